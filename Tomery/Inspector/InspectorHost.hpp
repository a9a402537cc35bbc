#pragma once
// Right-hand column of the library window. It rebuilds its content whenever the selection changes: a placeholder
// while nothing is selected, otherwise a widget made by one of the two factories the window passes in (a blank
// widget when that factory is missing). GUI thread only.
#include "Tomery/Common/BrowseState.hpp"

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
        // Called for a single selected book, and for a multiple selection.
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
