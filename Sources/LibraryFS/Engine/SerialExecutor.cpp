/*
 * A deque under one mutex hands work from post() to a single loop, which sleeps on the condition
 * variable while the deque is empty.
 */
#include "LibraryFS/Engine/SerialExecutor.hpp"

namespace tomery::libraryfs {

SerialExecutor::SerialExecutor() {
    thread_ = std::jthread([this](std::stop_token stop) {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs after the lock is released, so the work may itself call post().
            work();
        }
    });
}

void SerialExecutor::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (thread_.get_stop_token().stop_requested()) return;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialExecutor::stop() {
    thread_.request_stop();
    // Work that calls stop() runs on this very thread, and a thread can't join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mutex_);
    queue_.clear();
}

}  // namespace tomery::libraryfs
