/*
 * Computes where popups and new windows go. screenOf picks a screen, availableAreaOf gives its
 * usable area, and the two placing functions build a frame that keptWithin finally fits into that
 * area. keptWithin and popupFrame are plain geometry and touch no widget or screen.
 */
#include "Tomery/Common/ScreenPlacement.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tomery::app {

namespace {

// Room for the title bar and borders the window manager adds around a window's contents.
constexpr int frameWidth = 16;
constexpr int frameHeight = 48;

// A visible window is judged by its largest overlap with a screen, so one spanning two screens
// belongs to the one showing more of it. Otherwise the widget's position, the window's own screen,
// the pointer and the primary screen are tried in turn.
QScreen* screenOf(const QWidget* widget) {
    if (widget) {
        const QWidget* window = widget->window();
        if (window->isVisible()) {
            const QRect frame = window->frameGeometry();
            QScreen* most = nullptr;
            qint64 mostArea = 0;
            for (auto* screen : QGuiApplication::screens()) {
                const QRect overlap = screen->geometry() & frame;
                const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
                if (area > mostArea) {
                    mostArea = area;
                    most = screen;
                }
            }
            if (most) return most;
        }
        if (auto* screen = QGuiApplication::screenAt(widget->mapToGlobal(QPoint(0, 0)))) return screen;
        if (auto* screen = window->screen()) return screen;
    }
    if (auto* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
    return QGuiApplication::primaryScreen();
}

}  // namespace

QRect keptWithin(QRect rect, const QRect& area) {
    if (area.isEmpty()) return rect;
    // Shrinking comes first: only a rectangle no larger than the area can satisfy both opposite
    // edges, and the later left and top moves would otherwise push the far side out again.
    rect.setWidth(std::min(rect.width(), area.width()));
    rect.setHeight(std::min(rect.height(), area.height()));
    if (rect.right() > area.right()) rect.moveRight(area.right());
    if (rect.bottom() > area.bottom()) rect.moveBottom(area.bottom());
    if (rect.left() < area.left()) rect.moveLeft(area.left());
    if (rect.top() < area.top()) rect.moveTop(area.top());
    return rect;
}

QRect popupFrame(const QSize& size, const QRect& anchor, const QRect& area) {
    QRect frame(QPoint(), size);
    frame.moveTop(anchor.bottom() + 1);
    frame.moveLeft(anchor.center().x() - size.width() / 2);
    // For an anchor spanning rows 700 to 729, a popup 400 high and an area ending at row 799, the
    // frame below would end at 1129. Above there is room, as 700 - 400 = 300, so it covers rows
    // 300 to 699. With room on neither side it stays below and keptWithin shifts it, possibly over
    // the button.
    if (!area.isEmpty() && frame.bottom() > area.bottom() && anchor.top() - size.height() >= area.top())
        frame.moveBottom(anchor.top() - 1);
    return keptWithin(frame, area);
}

QRect availableAreaOf(const QWidget* widget) {
    auto* screen = screenOf(widget);
    return screen ? screen->availableGeometry() : QRect();
}

// The popup's current size is used as it is, so it must have its final size before this call.
void placePopup(QWidget* popup, const QWidget* button) {
    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    popup->setGeometry(popupFrame(popup->size(), anchor, availableAreaOf(button)));
}

void placeOnParentScreen(QWidget* window, const QWidget* parent) {
    const QRect area = availableAreaOf(parent);
    if (area.isEmpty()) return;
    // An area of 1920 by 1080 leaves 1904 by 1032 for the contents; the lower bound of 1 keeps the
    // size valid on a tiny area.
    const QSize room(std::max(1, area.width() - frameWidth), std::max(1, area.height() - frameHeight));
    QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize().boundedTo(room));
    window->resize(size);
    QRect frame(QPoint(), size + QSize(frameWidth, frameHeight));
    const QWidget* over = parent ? parent->window() : nullptr;
    // The centring uses the size with the frame allowance added back, so the borders are kept on
    // the screen too. A hidden parent has no useful position, so the area's centre serves instead.
    frame.moveCenter(over && over->isVisible() ? over->frameGeometry().center() : area.center());
    frame = keptWithin(frame, area);
    // The window's own position is that of its frame's corner.
    window->move(frame.topLeft());
}

}  // namespace tomery::app
