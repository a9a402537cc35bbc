/*
 * Each task gets an entry in a list guarded by one mutex and marks it ended as its last act; the
 * next start() joins and removes such entries. The tasks share the token of one stop source, so a
 * single request reaches them all.
 */
#include "LibraryFS/Engine/TaskGroup.hpp"

#include <algorithm>

namespace tomery::libraryfs {

void TaskGroup::start(std::string name, Task task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Reap tasks that have ended (their threads only have to exit).
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        it = entries_.erase(it);
    }
    names_.push_back(name);
    auto& entry = entries_.emplace_back();
    entry.name = std::move(name);
    // The task keeps a pointer to its entry, which stays valid because a std::list doesn't move
    // its elements, not even when stopAll() splices them.
    Entry* self = &entry;
    entry.thread = std::jthread([this, self, task = std::move(task), token = stop_.get_token()] {
        task(token);
        std::lock_guard lock(mutex_);
        self->ended = true;
    });
}

void TaskGroup::stopAll() {
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        stop_.request_stop();
    }
    // Tasks may start others until they see the stop; join until the list stays empty.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty()) break;
            entries.splice(entries.end(), entries_);
        }
        // Joined without the mutex, as a task that is ending needs it to mark its entry.
        for (auto& entry : entries)
            if (entry.thread.joinable()) entry.thread.join();
        entries.clear();
    }
}

std::vector<std::string> TaskGroup::startedNames() const {
    std::lock_guard lock(mutex_);
    return names_;
}

std::size_t TaskGroup::runningCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const Entry& e) { return !e.ended; }));
}

bool TaskGroup::sleep(std::chrono::steady_clock::duration duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up doesn't cut the sleep short.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace tomery::libraryfs
