#pragma once
// Paces a scripted action by the frames its window presents and times how smoothly they come. A driver runs once:
// at the refresh rate of the screen showing most of the view's window (60 without one) it asks the window for a
// frame (QWindow::requestUpdate); each frame the window then paints calls the step with the frame index (0 first),
// stamped on the steady clock, before it is painted and shown. The run ends on the frame whose step answers false.
// A view without a native window is paced by the timer alone (clock "timer"). When no frame comes for a second,
// or when `harnessWindowHidden` is set, the steps go on as a timed loop (clock "timed_loop"): step, layout, a 1 ms
// pause, each step and layout timed. GUI thread only.
#include "ScriptedRunSteps.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <string>
#include <vector>

class QTimer;
class QWindow;

namespace tomery::app {

struct FrameTiming {
    int hz = 0;
    int count = 0;
    double fps = 0;
    double p50 = 0;    // milliseconds
    double p99 = 0;    // milliseconds
    double worst = 0;  // milliseconds
    double droppedPct = 0;
    // What paced the run: "frames" (presented frames), "timer" or "timed_loop".
    std::string clock = "frames";
    bool operator==(const FrameTiming&) const = default;
};

// The summary of frame stamps (seconds) at a refresh rate; fewer than 3 stamps give the rate and zeros.
FrameTiming frameTiming(const std::vector<double>& times, int hz);
// The summary of a timed loop's step durations (seconds): rate, rate of frames and dropped frames 0.
FrameTiming timedLoopTiming(std::vector<double> durations);

class FrameDriver : public QObject {
    Q_OBJECT
public:
    using Step = std::function<bool(int)>;
    static constexpr int stallMilliseconds = 1000;

    // Set by the harness placement when no screen showed its window; never cleared.
    static inline bool harnessWindowHidden = false;

    FrameDriver() = default;
    ~FrameDriver() override;

    // Calls the step once per frame of the view's window until it answers false.
    Task<FrameTiming> run(QWidget* view, Step step);

    // The stamps of the frames so far.
    const std::vector<double>& times() const { return times_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TickWait;
    void tick();
    void stallCheck();
    Task<FrameTiming> timedLoop(QWidget* view, int firstIndex);

    Step step_ = [](int) { return false; };
    std::vector<double> times_;
    QTimer* timer_ = nullptr;
    QTimer* guard_ = nullptr;
    QPointer<QWindow> window_;  // the window whose frames pace the run; none: the timer does
    bool frameAsked_ = false;
    std::coroutine_handle<> finished_;
    bool stalled_ = false;
};

}  // namespace tomery::app
