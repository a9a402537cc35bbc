#pragma once
// The right-hand column of a library window, chosen by how many books are selected: "No Selection" for none, the
// details of the one book, or the shared details of several. The window hands in what to show for one book and for
// several; when it has nothing for a case, the column stays blank. GUI thread only.
#include "BrowseState.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedLayout;

namespace tomery::app {

class EmptyStateView;

class InspectorHost : public QWidget {
    Q_OBJECT
public:
    struct Factories {
        // The details of one book, and of several.
        std::function<QWidget*(std::int64_t bookID, BrowseState& state, QWidget* parent)> book;
        std::function<QWidget*(BrowseState& state, QWidget* parent)> selection;
    };

    InspectorHost(BrowseState& state, Factories factories, QWidget* parent = nullptr);

    enum class Shown { noSelection, book, selection };
    Shown shown() const { return shown_; }
    QWidget* current() const;

private:
    void update();

    BrowseState& state_;
    Factories factories_;
    QStackedLayout* stack_ = nullptr;
    EmptyStateView* placeholder_ = nullptr;
    QPointer<QWidget> shownWidget_;
    Shown shown_ = Shown::noSelection;
    std::optional<std::int64_t> shownBook_;
};

}  // namespace tomery::app
