/*
 * Holds posted work in a locked queue until a caller of runPending takes it out, front first.
 */
#include "Catalog/Threads/ManualExecutor.hpp"

namespace tomery::catalog {

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
}

int ManualExecutor::runPending() {
    int count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return count;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the mutex released: the item may post to this executor, and locking the mutex
        // twice on one thread is not allowed.
        work();
        ++count;
    }
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tomery::catalog
