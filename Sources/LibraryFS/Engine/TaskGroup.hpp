#pragma once
// The engine's background tasks: each runs on a thread of its own with a stop token; stopAll() raises every
// token and waits until every task has ended. Tasks may start further tasks into the same group.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tomery::libraryfs {

class TaskGroup {
public:
    using Task = std::function<void(std::stop_token)>;

    TaskGroup() = default;
    ~TaskGroup() { stopAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task at once; after stopAll() it is not started.
    void start(std::string name, Task task);
    // Raises every task's stop token and joins them all, including tasks they started meanwhile.
    void stopAll();
    // Tasks started so far (running or ended), in start order.
    std::vector<std::string> startedNames() const;
    std::size_t runningCount() const;

    // Sleeps for `duration` unless `stop` is raised first; answers whether the whole duration passed.
    static bool sleep(std::chrono::steady_clock::duration duration, std::stop_token stop);

private:
    struct Entry {
        std::string name;
        std::jthread thread;
        bool ended = false;
    };

    mutable std::mutex mutex_;
    std::stop_source stop_;
    std::list<Entry> entries_;
    std::vector<std::string> names_;
    bool stopped_ = false;
};

}  // namespace tomery::libraryfs
