/*
 * Handles a command key in two steps: the shortcut override runs the command at once, and a flag
 * then makes the following key press count as taken, so the command does not run twice.
 */
#include "ListKeys.hpp"

#include "BookListDriver.hpp"
#include "Tomery/Common/KeyPress.hpp"

namespace tomery::app {

bool ListKeys::shortcutOverride(QEvent* event, BookListDriver* driver, bool hasFocus) {
    if (event->type() != QEvent::ShortcutOverride || !hasFocus || !driver) return false;
    if (!driver->keyEquivalent(*static_cast<QKeyEvent*>(event))) return false;
    handledOverride_ = true;
    event->accept();
    return true;
}

bool ListKeys::keyPress(const QKeyEvent& event, BookListDriver* driver, bool hasFocus) {
    // Tested before the driver and the focus, so the flag is used up even when either has gone
    // since the override.
    if (handledOverride_) {
        handledOverride_ = false;
        return true;
    }
    if (!driver) return false;
    if (hasFocus && driver->keyEquivalent(event)) return true;
    const auto ids = driver->selectedIDs();
    if (ids.empty() || !keys::holdsExactly(event, {})) return false;
    const int key = event.key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        driver->open(ids, BookOpener::Kind::open);
        return true;
    }
    if (key == Qt::Key_Space) {
        driver->open(ids, BookOpener::Kind::quick);
        return true;
    }
    return false;
}

}  // namespace tomery::app
