#include "Catalog/Threads/WorkerPool.hpp"

#include <algorithm>

namespace tomery::catalog {

WorkerPool::WorkerPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

void WorkerPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;  // `work` goes when this call returns
        queue_.push_back(std::move(work));
        if (idle_ < queue_.size() && workers_.size() < limit_)
            workers_.emplace_back([this](std::stop_token stop) { this->work(stop); });
    }
    wake_.notify_one();
}

void WorkerPool::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool hasWork = wake_.wait(lock, stop, [this] { return !queue_.empty(); });
        --idle_;
        if (!hasWork) return;
        auto item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        item();
        item = nullptr;  // what it holds goes on this worker, outside the lock
        lock.lock();
    }
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
        workers.swap(workers_);
    }
    dropped.clear();
    for (auto& worker : workers) worker.request_stop();
    for (auto& worker : workers) worker.join();
}

std::size_t WorkerPool::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace tomery::catalog
