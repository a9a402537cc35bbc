#pragma once
// A scroll bar that paints from a picture of itself while it would look the same: scrolling a long list moves the
// handle by less than a pixel a page, and the style's gradients are then drawn again for nothing (every fill that
// tall is handed to Qt's painting threads and waited for). Only under the Fusion style, which draws a scroll bar
// from its option alone; under any other style the bar is left as it is. GUI thread only.
#include <QScrollBar>

namespace tomery::app {

void keepScrollBarPicture(QScrollBar& bar);

}  // namespace tomery::app
