#include "Catalog/Threads/WorkerPool.hpp"

#include "Catalog/Threads/Memory.hpp"

#include <algorithm>

namespace tomery::catalog {

WorkerPool::WorkerPool(std::size_t limit, std::size_t heapRoom, std::chrono::milliseconds tidyEvery,
                       std::function<void()> tidy)
    : limit_(std::max<std::size_t>(limit, 1)), heapRoom_(heapRoom) {
    state_->tidyEvery = tidyEvery;
    state_->tidy = std::move(tidy);
}

void WorkerPool::post(std::function<void()> work) {
    std::shared_ptr<Waiter> handed;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;  // `work` goes when this call returns
        state_->queue.push_back(std::move(work));
        ++state_->posts;
        if (!state_->idle.empty()) {
            handed = std::move(state_->idle.back());
            state_->idle.pop_back();
        } else if (workers_.size() < limit_) {
            ++state_->workers;
            workers_.emplace_back(
                [state = state_, room = heapRoom_](std::stop_token stop) { WorkerPool::work(state, room, stop); });
        }
    }
    if (handed) handed->wake();
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::size_t heapRoom, std::stop_token stop) {
    if (heapRoom > 0) memory::growThisThreadsHeap(heapRoom);
    const auto waiter = std::make_shared<Waiter>();
    std::stop_callback stopped(stop, [&waiter] { waiter->wake(); });
    std::unique_lock lock(state->mutex);
    for (;;) {
        while (state->queue.empty()) {
            if (stop.stop_requested()) return;
            state->idle.push_back(waiter);
            if (state->tidy && state->ranSinceTidy && state->idle.size() == state->workers) {
                waitQuietly(*state, *waiter, lock);
            } else {
                lock.unlock();
                waiter->wait();
                lock.lock();
            }
            // Woken by the stop, or handed work another worker took first: no longer idle either way.
            std::erase(state->idle, waiter);
        }
        auto item = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        item();
        item = nullptr;  // what it holds goes on this worker, outside the lock (it may hold the pool's last owner)
        lock.lock();
        state->ranSinceTidy = true;
        if (tidyDue(*state)) {
            lock.unlock();
            state->tidy();
            lock.lock();
        }
    }
}

bool WorkerPool::tidyDue(State& state) {
    const auto now = std::chrono::steady_clock::now();
    if (!state.tidy || !state.ranSinceTidy || state.stopped || now - state.tidied < state.tidyEvery) return false;
    state.tidied = now;
    state.ranSinceTidy = false;
    return true;
}

void WorkerPool::waitQuietly(State& state, Waiter& waiter, std::unique_lock<std::mutex>& lock) {
    const auto posts = state.posts;
    lock.unlock();
    if (!waiter.waitFor(state.tidyEvery)) {
        lock.lock();
        const bool due = state.posts == posts && tidyDue(state);
        lock.unlock();
        // Still listed as idle: work handed over meanwhile leaves a wake that the wait below takes at once.
        if (due) state.tidy();
        waiter.wait();
    }
    lock.lock();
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
