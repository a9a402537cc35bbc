#pragma once
// Keeping windows and popups on the screen: a popup below its button that would run past a screen edge is moved
// (or opened above) to lie within the screen's available area, and a new window opens wholly on the screen that
// shows its parent, no larger than that screen's available area. GUI thread only.
#include <QRect>

class QWidget;

namespace tomery::app {

// `rect` moved, and shrunk where it is larger, to lie wholly within `area`.
QRect keptWithin(QRect rect, const QRect& area);

// The frame of a popup of `size` for a button at `anchor` (global): below it and centred on it, above it when there
// is no room below, kept within `area`.
QRect popupFrame(const QSize& size, const QRect& anchor, const QRect& area);

// The available area of the screen that shows most of the widget's window (the screen at its position, else the
// primary screen's); empty without screens.
QRect availableAreaOf(const QWidget* widget);

// Shows the popup for a button at its frame from popupFrame, within the button's screen.
void placePopup(QWidget* popup, const QWidget* button);

// Sizes and places a new top-level window before it is first shown: at most the available area of the screen
// showing `parent` (less room for the window manager's frame), centred over `parent`, wholly on that screen.
// Without a parent, the screen under the pointer.
void placeOnParentScreen(QWidget* window, const QWidget* parent);

}  // namespace tomery::app
