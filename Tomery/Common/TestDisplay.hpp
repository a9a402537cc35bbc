#pragma once
// The test display of harness launches: the screens other than the first (one screen answers itself), ordered by
// refresh rate, highest first (equal rates keep the system's order); the screen showing most of a window (only a
// strictly larger overlap wins, so ties keep the earlier screen); and the frame a harness window takes on a
// screen: at most 1440×900, centred in the screen's available area. Screens come from a `ScreenSource`, the
// system's (`QScreen`) or a test's. GUI thread only.
#include <QRect>

#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace tomery::app {

struct ScreenInfo {
    QRect geometry;
    QRect available;
    int refreshRate = 60;  // whole frames per second
    bool operator==(const ScreenInfo&) const = default;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual std::vector<ScreenInfo> screens() const = 0;
    // The system's screens, in the order the system lists them.
    static const ScreenSource& system();
};

std::vector<ScreenInfo> secondaryScreens(const ScreenSource& source);
std::optional<ScreenInfo> screenShowingMost(const ScreenSource& source, const QRect& windowFrame);
// The screen showing most of the widget's window; none without screens.
std::optional<ScreenInfo> screenShowingMost(const QWidget* window, const ScreenSource& source = ScreenSource::system());
QRect testDisplayFrame(const QRect& available);

// Launches on a data directory call this once, before any window exists: the first main window (a QMainWindow)
// to be shown is placed on the test display, once; later windows open where they are put. The source must outlive
// that placement.
void registerHarnessDefaults(const ScreenSource& source = ScreenSource::system());
// Moves the window to the first secondary screen, at the test display's frame; false without a screen.
bool placeWindowOnTestDisplay(QWidget* window, const ScreenSource& source = ScreenSource::system());

}  // namespace tomery::app
