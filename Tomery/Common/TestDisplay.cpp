/*
 * Places a harness launch's first main window on a chosen screen. registerHarnessDefaults arms a
 * filter on the whole application; when a QMainWindow is shown, the filter calls
 * placeWindowOnTestDisplay, which takes the first of secondaryScreens and the frame from
 * testDisplayFrame. Once that succeeds the filter removes itself, and while there is no screen it
 * stays armed for the next show. screenShowingMost stands apart from this and only answers which
 * screen a window is on.
 */
#include "Tomery/Common/TestDisplay.hpp"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tomery::app {

namespace {

class SystemScreens final : public ScreenSource {
public:
    std::vector<ScreenInfo> screens() const override {
        std::vector<ScreenInfo> list;
        for (const auto* screen : QGuiApplication::screens())
            list.push_back({screen->geometry(), screen->availableGeometry(),
                            static_cast<int>(std::lround(screen->refreshRate()))});
        return list;
    }
};

// Waits for windows to show until it has placed one, then goes.
class HarnessPlacement final : public QObject {
public:
    explicit HarnessPlacement(const ScreenSource& source) : QObject(qApp), source_(source) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter sees every object's events, so the cheap type test comes first. Dialogs and
        // child widgets are shown too, but they are not main windows and do not use up the
        // placement.
        if (event->type() == QEvent::Show && qobject_cast<QMainWindow*>(watched)) {
            if (placeWindowOnTestDisplay(static_cast<QMainWindow*>(watched), source_)) {
                qApp->removeEventFilter(this);
                // The filter is still running its own method here, so it must be deleted later
                // from the event loop, not at once.
                deleteLater();
            }
        }
        // The event is only watched; returning true would keep the window from receiving its show
        // event.
        return false;
    }

private:
    const ScreenSource& source_;
};

// The guarded pointer turns null when the filter deletes itself, so it is set only while a
// placement is pending.
QPointer<HarnessPlacement>& placement() {
    static QPointer<HarnessPlacement> armed;
    return armed;
}

std::int64_t area(const QRect& a, const QRect& b) {
    const auto overlap = a.intersected(b);
    // Widened to 64 bits before multiplying, so large overlaps cannot overflow an int.
    return overlap.isEmpty() ? 0 : std::int64_t(overlap.width()) * overlap.height();
}

}  // namespace

const ScreenSource& ScreenSource::system() {
    static const SystemScreens screens;
    return screens;
}

std::vector<ScreenInfo> secondaryScreens(const ScreenSource& source) {
    auto list = source.screens();
    // The first screen goes only if another remains. With rates 60, 60 and 120 in system order,
    // the result is the 120 screen, then the second 60 one.
    if (list.size() > 1) list.erase(list.begin());
    std::stable_sort(list.begin(), list.end(),
                     [](const ScreenInfo& a, const ScreenInfo& b) { return a.refreshRate > b.refreshRate; });
    return list;
}

std::optional<ScreenInfo> screenShowingMost(const ScreenSource& source, const QRect& windowFrame) {
    const auto list = source.screens();
    if (list.empty()) return std::nullopt;
    auto best = list.front();
    for (std::size_t i = 1; i < list.size(); ++i)
        if (area(list[i].geometry, windowFrame) > area(best.geometry, windowFrame)) best = list[i];
    return best;
}

std::optional<ScreenInfo> screenShowingMost(const QWidget* window, const ScreenSource& source) {
    // An empty rectangle overlaps nothing, so a null widget gets the first screen.
    if (!window) return screenShowingMost(source, QRect());
    return screenShowingMost(source, window->window()->frameGeometry());
}

// For an available area of 1920×1055 with its top at 25, the frame is 1440×900, its left edge 240
// in and its top at 25 + 155 / 2 = 102, which leaves 77 pixels above and 78 below.
QRect testDisplayFrame(const QRect& available) {
    const int width = std::min(available.width(), 1440);
    const int height = std::min(available.height(), 900);
    QRect frame(0, 0, width, height);
    frame.moveCenter(available.center());
    // An odd leftover puts the extra pixel after the window, never before the area's edge.
    frame.moveLeft(available.left() + (available.width() - width) / 2);
    frame.moveTop(available.top() + (available.height() - height) / 2);
    return frame;
}

void registerHarnessDefaults(const ScreenSource& source) {
    // A second call while a placement is pending is ignored, and its source with it.
    if (!qApp || placement()) return;
    placement() = new HarnessPlacement(source);
    qApp->installEventFilter(placement());
}

bool placeWindowOnTestDisplay(QWidget* window, const ScreenSource& source) {
    if (!window || !window->isWindow()) return false;
    const auto screens = secondaryScreens(source);
    if (screens.empty()) return false;
    window->setGeometry(testDisplayFrame(screens.front().available));
    return true;
}

}  // namespace tomery::app
