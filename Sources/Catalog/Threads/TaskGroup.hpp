#pragma once
// Background tasks on the workers of an executor (a WorkerPool), each with the group's stop token. stopAll()
// raises the token and waits until every task has ended, including tasks that tasks started meanwhile and tasks
// still queued (those the executor drops count as ended). Tasks started after stopAll() are not started.
#include "Catalog/Threads/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::catalog {

class TaskGroup {
public:
    using Task = std::function<void(std::stop_token)>;

    explicit TaskGroup(std::shared_ptr<Executor> workers);
    ~TaskGroup() { stopAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void start(std::string name, Task task);
    // Must not be called from one of the group's own tasks.
    void stopAll();
    // Tasks started so far (running, queued or ended), in start order.
    std::vector<std::string> startedNames() const;
    // Tasks started and not yet ended.
    std::size_t runningCount() const;

    // Sleeps for `duration` unless `stop` is raised first; answers whether the whole duration passed.
    static bool sleep(std::chrono::steady_clock::duration duration, std::stop_token stop);
    // The same on the boot-time clock, which goes on counting while the machine is suspended: a schedule of hours
    // keeps its times across a night asleep.
    static bool sleepCountingSuspend(std::chrono::nanoseconds duration, std::stop_token stop);
    // The time on that clock: since the machine started, time asleep included.
    static std::chrono::nanoseconds bootTime();

private:
    // Shared with every task posted, so that a task's end is counted wherever it happens.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
        bool stopped = false;
        std::vector<std::string> names;
        std::stop_source stop;
    };
    // Held by a posted task; its end (run or dropped) counts the task as ended.
    struct Ticket;

    std::shared_ptr<Executor> workers_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tomery::catalog
