/*
 * Delayed work waits in a map keyed by due time, then sequence number; one mutex guards all state
 * but is never held while work runs.
 */
#include "Catalog/Observation/ManualClock.hpp"

namespace tomery::catalog {

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::after(double seconds, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // A zero or negative delay falls due at the current time, after work already queued for it.
    due_.emplace(std::pair{now_ + (seconds > 0 ? seconds : 0), sequence_++}, std::move(work));
}

int ManualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + seconds;
    }
    int count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            auto first = due_.begin();
            if (first == due_.end() || first->first.first > target) {
                now_ = target;
                return count;
            }
            if (first->first.first > now_) now_ = first->first.first;
            work = std::move(first->second);
            due_.erase(first);
        }
        // Runs unlocked, so work may call after(): in advance(5) from 1000, work at 1002 adding a
        // 2-second delay also runs, at 1004.
        work();
        ++count;
    }
}

std::size_t ManualClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

}  // namespace tomery::catalog
