#pragma once
// A bounded set of worker threads that take posted work in the order it was posted. A worker is made when work
// waits, no worker is idle and fewer than `limit` exist; workers then stay until stop(). Work may run for long
// (a background task runs until its stop token is raised), so size the limit for the long-lived work plus room
// for short items. stop() drops what is still queued (destroying it on the calling thread), waits for the items
// running and joins every worker; work posted after it is dropped at once.
#include "Catalog/Threads/Executor.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tomery::catalog {

class WorkerPool final : public Executor {
public:
    explicit WorkerPool(std::size_t limit);
    ~WorkerPool() override { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> work) override;
    // Must not be called from one of the pool's own workers.
    void stop();

    std::size_t limit() const { return limit_; }
    // Workers made so far (for tests and diagnostics).
    std::size_t workerCount() const;

private:
    void work(std::stop_token stop);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> workers_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

}  // namespace tomery::catalog
