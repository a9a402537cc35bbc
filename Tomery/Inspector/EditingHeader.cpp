/*
 * Builds the title row with its two buttons, and holds the helpers that move the keyboard focus
 * from a form to the window's book list. leaveForm() clears the form's focus at once and calls
 * focusBookList() on the next turn, which searches the widget tree for a visible list.
 */
#include "EditingHeader.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace tomery::app {

using namespace inspector;

EditingHeader::EditingHeader(const QString& title, std::function<void()> save, std::function<void()> cancel,
                             QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    title_ = plainLabel(title, this);
    title_->setWordWrap(false);
    setCaption(title_, true);
    setSecondary(title_);
    row->addWidget(title_);
    row->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    // Auto-default stays off for both buttons, so that inside a dialog Return is not taken as a
    // click on one of them.
    cancel_->setAutoDefault(false);
    WalkTargets::label(cancel_, "inspector: Cancel");
    row->addWidget(cancel_);
    done_ = new QPushButton("Done", this);
    done_->setAutoDefault(false);
    done_->setDefault(false);
    WalkTargets::label(done_, "inspector: Done");
    row->addWidget(done_);
    connect(cancel_, &QPushButton::clicked, this, [cancel = std::move(cancel)] { cancel(); });
    connect(done_, &QPushButton::clicked, this, [save = std::move(save)] { save(); });
}

namespace {

// Searches depth first in child order and returns the first match, or null for a null view or when
// no list is visible.
QWidget* firstBookListView(QWidget* view) {
    if (!view) return nullptr;
    // isVisible() is also false when an ancestor is hidden, so a list on a page that is not
    // showing is passed over.
    if ((qobject_cast<BookCollectionView*>(view) || qobject_cast<BookTableView*>(view)) && view->isVisible())
        return view;
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
            if (auto* found = firstBookListView(widget)) return found;
    return nullptr;
}

}  // namespace

void focusBookList(QWidget* window) {
    if (auto* list = firstBookListView(window)) list->setFocus(Qt::OtherFocusReason);
}

namespace inspector {

void leaveForm(QWidget* content) {
    auto* window = content->window();
    // Only a focus inside `content` is cleared; one elsewhere stays until the next turn.
    if (auto* focused = window->focusWidget(); focused && content->isAncestorOf(focused)) focused->clearFocus();
    // The lambda holds the window and not `content`, which may therefore be deleted before the
    // next turn.
    QTimer::singleShot(0, window, [window = QPointer<QWidget>(window)] {
        if (window) focusBookList(window);
    });
}

}  // namespace inspector

}  // namespace tomery::app
