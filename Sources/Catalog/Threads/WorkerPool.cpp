#include "Catalog/Threads/WorkerPool.hpp"

#include <algorithm>

namespace tomery::catalog {

WorkerPool::WorkerPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

void WorkerPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;  // `work` goes when this call returns
        state_->queue.push_back(std::move(work));
        if (state_->idle < state_->queue.size() && workers_.size() < limit_)
            workers_.emplace_back([state = state_](std::stop_token stop) { WorkerPool::work(state, stop); });
    }
    state_->wake.notify_one();
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::stop_token stop) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        const bool hasWork = state->wake.wait(lock, stop, [&] { return !state->queue.empty(); });
        --state->idle;
        if (!hasWork) return;
        auto item = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        item();
        item = nullptr;  // what it holds goes on this worker, outside the lock (it may hold the pool's last owner)
        lock.lock();
    }
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->queue);
        workers.swap(workers_);
    }
    dropped.clear();
    for (auto& worker : workers) worker.request_stop();
    for (auto& worker : workers) {
        // On one of its own workers (the pool's last owner went there): that worker can't be joined; it ends by
        // itself when the work it runs returns.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

std::size_t WorkerPool::workerCount() const {
    std::lock_guard lock(state_->mutex);
    return workers_.size();
}

}  // namespace tomery::catalog
