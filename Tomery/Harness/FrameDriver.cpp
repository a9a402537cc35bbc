/*
 * Calls a step once per painted frame and condenses the frame stamps into percentiles and a
 * dropped share. `run` sets up a pacing timer and a stall timer, then suspends in `TickWait`;
 * `tick` resumes it when the step answers false, `stallCheck` when frames stop coming. After a
 * stall, `timedLoop` carries on with the same step. `times_` and `stalled_` are not reset, so they
 * describe a single run.
 */
#include "FrameDriver.hpp"

#include "Tomery/Common/TestDisplay.hpp"

#include <QEvent>
#include <QLayout>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tomery::app {

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Stamps at 0, 1/60 and 3/60 s at 60 Hz give intervals of 16.7 and 33.3 ms: the second spans two
// frames, so one was missed, dropped is 1 / (2 + 1) = 33.3 % and fps is 2 / 0.05 = 40.
FrameTiming frameTiming(const std::vector<double>& times, int hz) {
    FrameTiming timing;
    timing.hz = hz;
    if (times.size() < 3) return timing;
    std::vector<double> intervals;
    for (std::size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
    const auto n = intervals.size();
    std::sort(intervals.begin(), intervals.end());
    const double frame = 1.0 / (hz > 0 ? hz : 60);
    double missed = 0;
    // An interval under half a frame rounds to 0; the clamp keeps its -1 from cancelling a frame
    // missed elsewhere.
    for (const double interval : intervals) missed += std::max(0.0, std::round(interval / frame) - 1);
    timing.count = static_cast<int>(times.size());
    const double span = times.back() - times.front();
    timing.fps = span > 0 ? static_cast<double>(n) / span : 0;
    timing.p50 = intervals[n / 2] * 1000;
    // Integer division keeps the index below n; up to 100 intervals it lands on the last one, so
    // p99 equals worst.
    timing.p99 = intervals[n * 99 / 100] * 1000;
    timing.worst = intervals[n - 1] * 1000;
    timing.droppedPct = missed / (static_cast<double>(n) + missed) * 100;
    return timing;
}

FrameTiming timedLoopTiming(std::vector<double> durations) {
    FrameTiming timing;
    timing.clock = "timed_loop";
    if (durations.empty()) return timing;
    std::sort(durations.begin(), durations.end());
    const auto c = durations.size();
    timing.count = static_cast<int>(c);
    timing.p50 = durations[c / 2] * 1000;
    timing.p99 = durations[c * 99 / 100] * 1000;
    timing.worst = durations[c - 1] * 1000;
    return timing;
}

FrameDriver::~FrameDriver() = default;

// A handle in `finished_` means the run is waiting; without one, `tick` and `stallCheck` do
// nothing.
struct FrameDriver::TickWait {
    FrameDriver* driver;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { driver->finished_ = handle; }
    void await_resume() const noexcept {}
};

Task<FrameTiming> FrameDriver::run(QWidget* view, Step step) {
    step_ = std::move(step);
    QPointer<QWidget> guarded(view);
    if (harnessWindowHidden) {
        auto loop = timedLoop(view, 0);
        co_return co_await loop;
    }

    int hz = 60;
    if (view)
        if (const auto screen = screenShowingMost(view->window()); screen && screen->refreshRate > 0)
            hz = screen->refreshRate;
    window_ = view && view->window() ? view->window()->windowHandle() : nullptr;
    if (window_) window_->installEventFilter(this);
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(static_cast<int>(std::lround(1000.0 / hz)));
    connect(timer_, &QTimer::timeout, this, [this] {
        if (!window_) return tick();
        // One frame asked for at a time; the window answers when it paints.
        if (frameAsked_) return;
        // Marks the request as the driver's own, so the event filter ignores update requests it
        // didn't ask for.
        frameAsked_ = true;
        window_->requestUpdate();
    });
    guard_ = new QTimer(this);
    guard_->setInterval(stallMilliseconds);
    connect(guard_, &QTimer::timeout, this, &FrameDriver::stallCheck);
    timer_->start();
    guard_->start();
    const bool byFrames = window_;
    co_await TickWait{this};
    if (window_) window_->removeEventFilter(this);
    delete timer_;
    delete guard_;
    timer_ = guard_ = nullptr;
    if (stalled_) {
        // After 12 stamped frames (0 to 11) the loop starts at index 12; the timing returned
        // covers the loop's steps alone.
        auto loop = timedLoop(guarded, static_cast<int>(times_.size()));
        co_return co_await loop;
    }
    auto timing = frameTiming(times_, hz);
    if (!byFrames) timing.clock = "timer";
    co_return timing;
}

bool FrameDriver::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::UpdateRequest && frameAsked_) {
        frameAsked_ = false;
        tick();
    }
    return false;  // the window paints the frame
}

// The stamp is taken before the step runs, so a slow step lengthens the next interval.
void FrameDriver::tick() {
    if (!finished_) return;
    times_.push_back(steadySeconds());
    const int index = static_cast<int>(times_.size()) - 1;
    // Restarts the countdown, so the guard fires only after a full second without a tick.
    guard_->start();
    if (step_(index)) return;
    timer_->stop();
    guard_->stop();
    // Emptying `finished_` here keeps a later tick or stall check from resuming the same coroutine
    // twice.
    resumeLater(std::exchange(finished_, {}));
}

void FrameDriver::stallCheck() {
    if (!finished_) return;
    const double last = times_.empty() ? 0 : times_.back();
    // A coarse timer can fire slightly early, so the age of the last stamp decides; the guard
    // repeats and asks again.
    if (!times_.empty() && steadySeconds() - last < stallMilliseconds / 1000.0) return;
    // No frame for a second: the remaining steps run as a timed loop.
    stalled_ = true;
    timer_->stop();
    guard_->stop();
    resumeLater(std::exchange(finished_, {}));
}

Task<FrameTiming> FrameDriver::timedLoop(QWidget* view, int firstIndex) {
    QPointer<QWidget> guarded(view);
    std::vector<double> durations;
    for (int index = firstIndex;; ++index) {
        const double start = steadySeconds();
        const bool more = step_(index);
        if (guarded && guarded->layout()) guarded->layout()->activate();
        // Taken before the sleep, so the pause isn't counted.
        durations.push_back(steadySeconds() - start);
        if (!more) break;
        co_await Sleep{std::chrono::milliseconds(1)};
    }
    co_return timedLoopTiming(std::move(durations));
}

}  // namespace tomery::app
