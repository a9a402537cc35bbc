#pragma once
// The keys a book list view takes while it has the focus: the book commands' key equivalents, offered as shortcut
// overrides so they come before the window's shortcuts, and Return, Enter (open) and Space (quick open) for the
// selected books. Keys it does not take go on to the view's own handling. One per view; GUI thread only.
#include <QKeyEvent>

namespace tomery::app {

class BookListDriver;

class ListKeys {
public:
    // From the view's event(): whether a shortcut override was a key equivalent (then run and accepted).
    bool shortcutOverride(QEvent* event, BookListDriver* driver, bool hasFocus);
    // From the view's keyPressEvent(): whether the press was taken.
    bool keyPress(const QKeyEvent& event, BookListDriver* driver, bool hasFocus);

private:
    bool handledOverride_ = false;  // the press that follows an accepted override
};

}  // namespace tomery::app
