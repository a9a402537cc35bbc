#pragma once
// Time for the observation layer: a monotonic reading in seconds and delayed work. The app and the engine give a
// TimerQueue; tests give a ManualClock they advance by hand, so that gaps and rechecks need no real waiting.
#include <functional>

namespace tomery::catalog {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary fixed point; never goes back.
    virtual double now() const = 0;
    // Runs `work` once, no earlier than `seconds` from now, on the clock's own thread of delivery (a ManualClock:
    // the thread that advances it). It must only hand work on (post it), never block.
    virtual void after(double seconds, std::function<void()> work) = 0;
};

}  // namespace tomery::catalog
