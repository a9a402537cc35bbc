#pragma once
// The walk's steps on the list's header and scroll, windows and e-readers: "column" clicks the middle of the
// ledger header section of that whole title (in the header's order, hidden columns too), "scroll-end" scrolls
// the cover grid, else the ledger, to its last screen, "close-window" closes the first window of that title,
// shown or not, and "wait-device" looks for e-readers up to 100 times, 0.1 s apart, until the first one's volume
// name is the argument ("none": no e-reader). GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QPointF>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

namespace tomery::app {
class WalkRun;
}

namespace tomery::app::walk {

inline constexpr int devicePasses = 100;
inline constexpr std::chrono::milliseconds devicePause{100};

// The middle of the ledger's header section titled so, in window coordinates.
std::optional<QPointF> columnPoint(const QString& title, QWidget* window);

Task<void> clickColumn(WalkRun& run, std::string title);
Task<void> scrollToEnd(WalkRun& run, std::string argument);
Task<void> closeWindow(WalkRun& run, std::string title);
Task<void> waitForDevice(WalkRun& run, std::string name);

}  // namespace tomery::app::walk
