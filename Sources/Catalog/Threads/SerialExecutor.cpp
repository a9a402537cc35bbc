/*
 * Empties its own queue through single turns posted to another executor. post adds the item and
 * posts a turn only if draining is false; drain clears that flag under the same lock as its last
 * look at the queue, so a later post starts a new turn.
 */
#include "Catalog/Threads/SerialExecutor.hpp"

namespace tomery::catalog {

SerialExecutor::SerialExecutor(std::shared_ptr<Executor> workers) : workers_(std::move(workers)) {}

void SerialExecutor::post(std::function<void()> work) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopped) return;
        queue_->items.push_back(std::move(work));
        if (queue_->draining) return;
        queue_->draining = true;
    }
    // std::function needs a copyable callable, so copies share one Turn and its destructor runs
    // once, with the last of them.
    workers_->post([turn = std::make_shared<Turn>(queue_)] {
        turn->ran = true;
        drain(turn->queue);
    });
}

SerialExecutor::Turn::~Turn() {
    if (ran) return;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue->mutex);
        dropped.swap(queue->items);
        queue->draining = false;
    }
    // Outside the lock: an item may hold this executor's last owner.
}

void SerialExecutor::drain(const std::shared_ptr<Queue>& queue) {
    std::unique_lock lock(queue->mutex);
    while (!queue->stopped && !queue->items.empty()) {
        auto item = std::move(queue->items.front());
        queue->items.pop_front();
        queue->running = std::this_thread::get_id();
        lock.unlock();
        item();
        // The item's captures go before running is cleared, so a stop() waiting on another thread
        // returns only after they are destroyed.
        item = nullptr;
        lock.lock();
        queue->running = {};
        queue->idle.notify_all();
    }
    queue->draining = false;
}

void SerialExecutor::stop() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(queue_->mutex);
    queue_->stopped = true;
    dropped.swap(queue_->items);
    if (queue_->running != std::this_thread::get_id())
        queue_->idle.wait(lock, [this] { return queue_->running == std::thread::id{}; });
    lock.unlock();
}

}  // namespace tomery::catalog
