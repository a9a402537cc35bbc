/*
 * Times the GUI thread with one outstanding ping at a time. The timer thread calls tick and, if
 * that sets pingSentAt_, queues answer on the thread of answers_, which clears it and records the
 * delay; the mutex guards the figures both threads share.
 */
#include "HangWatchdog.hpp"

#include <condition_variable>
#include <QMetaObject>

Q_LOGGING_CATEGORY(hangLog, "org.quennet.tomery.hang")

namespace tomery::app {

HangWatchdog::HangWatchdog() : answers_(std::make_unique<QObject>()) {}

HangWatchdog::~HangWatchdog() {
    // Joining first matters: the timer thread uses answers_ and the mutex, which must still exist.
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
}

void HangWatchdog::start() {
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
    {
        std::lock_guard lock(mutex_);
        startedAt_ = Clock::now();
    }
    timer_ = std::jthread([this](std::stop_token stop) {
        auto next = Clock::now();
        std::mutex sleepMutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            if (tick(Clock::now())) {
                QMetaObject::invokeMethod(answers_.get(), [this] { answer(Clock::now()); }, Qt::QueuedConnection);
            }
            // Advancing from the last due time, not from now, keeps late wake-ups from adding up.
            next += period;
            std::unique_lock lock(sleepMutex);
            // The predicate is never true, so only the due time or a stop request ends the wait.
            wake.wait_until(lock, stop, next, [] { return false; });
        }
    });
}

bool HangWatchdog::tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // During a 400 ms block later ticks stop here, so the first ping's answer reports the whole
    // 0.4 s once.
    if (pingSentAt_) return false;
    pingSentAt_ = now;
    return true;
}

void HangWatchdog::answer(Clock::time_point now) {
    std::unique_lock lock(mutex_);
    if (!pingSentAt_) return;
    const double delay = std::chrono::duration<double>(now - *pingSentAt_).count();
    pingSentAt_.reset();
    longest_ = std::max(longest_, delay);
    if (delay > stallSeconds) {
        stalls_.push_back({std::chrono::duration<double>(now - startedAt_).count(), delay});
        // Logging happens outside the lock, so a slow log output doesn't hold up tick or the
        // readers.
        lock.unlock();
        qCCritical(hangLog, "Main thread stalled for %ld ms", static_cast<long>(delay * 1000));
    }
}

void HangWatchdog::clear() {
    std::lock_guard lock(mutex_);
    longest_ = 0;
    stalls_.clear();
}

double HangWatchdog::longest() const {
    std::lock_guard lock(mutex_);
    return longest_;
}

std::vector<HangWatchdog::Stall> HangWatchdog::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

}  // namespace tomery::app
