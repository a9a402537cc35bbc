#pragma once
// The inspector column of a library window, chosen by the number of selected books: "No Selection" for none, the
// book inspector for one, the selection inspector for two or more. The two inspectors come from the factories the
// window is given; without one, the column stays blank for that case. GUI thread only.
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
        // The inspector of one book; `follow` moves the window to a place its links name.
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
    QPointer<QWidget> inspector_;
    Shown shown_ = Shown::noSelection;
    std::optional<std::int64_t> shownBook_;
};

}  // namespace tomery::app
