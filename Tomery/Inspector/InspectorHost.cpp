/*
 * Maps the number of selected books to a placeholder, a one-book widget or a multi-selection
 * widget in a stack. update() runs once at construction and then on selectionChanged, and replaces
 * the shown widget only when the kind or the single book differs.
 */
#include "Tomery/Inspector/InspectorHost.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"

#include <QStackedLayout>

namespace tomery::app {

InspectorHost::InspectorHost(BrowseState& state, Factories factories, QWidget* parent)
    : QWidget(parent), state_(state), factories_(std::move(factories)) {
    setObjectName("selectionDetails");
    stack_ = new QStackedLayout(this);
    placeholder_ = new EmptyStateView(this);
    placeholder_->setContent({"No Selection", "book.closed", {}});
    stack_->addWidget(placeholder_);
    connect(&state_, &BrowseState::selectionChanged, this, &InspectorHost::update);
    // With nothing selected this returns early, and the placeholder shows as the stack's first
    // widget.
    update();
}

QWidget* InspectorHost::current() const { return stack_->currentWidget(); }

void InspectorHost::update() {
    const auto& selection = state_.selection();
    const Shown shown = selection.empty() ? Shown::noSelection : selection.size() == 1 ? Shown::book : Shown::selection;
    const std::optional<std::int64_t> book = shown == Shown::book ? std::optional(*selection.begin()) : std::nullopt;
    // Going from 2 to 3 selected books keeps the widget, since neither case has a single id. A
    // widget deleted elsewhere nulls shownWidget_ and is made again.
    if (shown == shown_ && book == shownBook_ && (shown == Shown::noSelection || shownWidget_)) return;
    shown_ = shown;
    shownBook_ = book;
    // Deletion waits for the event loop, so a handler still running inside the old widget can
    // finish.
    if (shownWidget_) shownWidget_->deleteLater();
    shownWidget_ = nullptr;
    if (shown == Shown::noSelection) {
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    QWidget* made = nullptr;
    if (shown == Shown::book && factories_.book) made = factories_.book(*book, state_, this);
    if (shown == Shown::selection && factories_.selection) made = factories_.selection(state_, this);
    // A missing factory or a null answer gives a blank widget, so the old content does not stay on
    // show.
    if (!made) made = new QWidget(this);
    shownWidget_ = made;
    stack_->addWidget(made);
    stack_->setCurrentWidget(made);
}

}  // namespace tomery::app
