/*
 * Callers put work into a map ordered by due time, and one thread takes the earliest item, runs it
 * unlocked and looks again. The mutex guards the map, the sequence number and the stopped flag.
 */
#include "Catalog/Observation/TimerQueue.hpp"

namespace tomery::catalog {

// The thread is the last member declared, so the mutex, the map and the flag exist before run uses
// them.
TimerQueue::TimerQueue() : thread_([this](std::stop_token stop) { run(stop); }) {}

TimerQueue::~TimerQueue() { stop(); }

double TimerQueue::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void TimerQueue::after(double seconds, std::function<void()> work) {
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // The sequence number keeps work due at the same instant in posting order.
        due_.emplace(std::pair{std::chrono::steady_clock::now() + delay, sequence_++}, std::move(work));
    }
    wake_.notify_one();
}

void TimerQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        due_.clear();
    }
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (due_.empty()) {
            wake_.wait(lock, stop, [&] { return !due_.empty(); });
            continue;
        }
        const auto when = due_.begin()->first.first;
        if (std::chrono::steady_clock::now() < when) {
            // Wakes early only for a stop or for work due sooner than the item waited for.
            wake_.wait_until(lock, stop, when, [&] { return !due_.empty() && due_.begin()->first.first < when; });
            continue;
        }
        auto work = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        lock.unlock();
        work();
        // Destroys the captures before locking again, since their destructors may call after,
        // which takes this mutex.
        work = nullptr;
        lock.lock();
    }
}

}  // namespace tomery::catalog
