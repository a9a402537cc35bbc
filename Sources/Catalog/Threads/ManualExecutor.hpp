#pragma once
#include "Catalog/Threads/Executor.hpp"

#include <deque>
#include <functional>
#include <mutex>

namespace tomery::catalog {

// An executor that only queues; runPending() runs what was posted, in order, on the calling thread.
class ManualExecutor final : public Executor {
public:
    void post(std::function<void()> work) override;
    // Runs the queued work (and work it posts meanwhile); returns how many items ran.
    int runPending();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace tomery::catalog
