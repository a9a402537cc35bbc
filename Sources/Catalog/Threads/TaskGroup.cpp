/*
 * Counts background tasks by the lifetime of a ticket. start raises the count and posts a closure
 * holding the ticket, whose destructor lowers it, whether the task ran or was dropped. stopAll
 * bars new starts, raises the shared token and waits for zero. The sleep functions take such a
 * token, so a waiting task can end early.
 */
#include "Catalog/Threads/TaskGroup.hpp"

#include <algorithm>
#include <ctime>

namespace tomery::catalog {

// Not copyable, so a task is counted down once; the posted closure holds it by shared pointer
// because std::function must be able to copy its callable.
struct TaskGroup::Ticket {
    std::shared_ptr<State> state;
    explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        std::lock_guard lock(state->mutex);
        if (--state->running == 0) state->ended.notify_all();
    }
};

TaskGroup::TaskGroup(std::shared_ptr<Executor> workers) : workers_(std::move(workers)) {}

void TaskGroup::start(std::string name, Task task) {
    std::stop_token token;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->names.push_back(std::move(name));
        // Counted before the post, so a stopAll() that comes in between still waits for this task.
        ++state_->running;
        token = state_->stop.get_token();
    }
    auto ticket = std::make_shared<Ticket>(state_);
    workers_->post([ticket = std::move(ticket), task = std::move(task), token]() mutable {
        task(token);
        task = nullptr;  // what the task holds goes before it counts as ended
    });
}

void TaskGroup::stopAll() {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    state_->stop.request_stop();
    state_->ended.wait(lock, [this] { return state_->running == 0; });
}

std::vector<std::string> TaskGroup::startedNames() const {
    std::lock_guard lock(state_->mutex);
    return state_->names;
}

std::size_t TaskGroup::runningCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::chrono::nanoseconds TaskGroup::bootTime() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool TaskGroup::sleepCountingSuspend(std::chrono::nanoseconds duration, std::stop_token stop) {
    // The deadline is fixed once and the rest is measured anew: if a three-hour sleep is suspended
    // for two hours after 30 minutes, 30 minutes remain on waking.
    const auto deadline = bootTime() + duration;
    // Waits in short slices of the steady clock, which stands still during a suspend, and looks at the boot-time
    // clock after each.
    for (auto left = duration; left > std::chrono::nanoseconds::zero(); left = deadline - bootTime()) {
        if (!sleep(std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)), stop)) return false;
    }
    return !stop.stop_requested();
}

bool TaskGroup::sleep(std::chrono::steady_clock::duration duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up doesn't end the wait; only the duration or
    // the stop does.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace tomery::catalog
