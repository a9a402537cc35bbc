#pragma once
// A bounded set of worker threads that take posted work in the order it was posted. A worker is made when work
// waits, no worker is idle and fewer than `limit` exist; workers then stay until stop(). Work may run for long
// (a background task runs until its stop token is raised), so size the limit for the long-lived work plus room
// for short items. stop() drops what is still queued (destroying it on the calling thread), waits for the items
// running and joins every worker; work posted after it is dropped at once. A pool whose last owner goes with work
// on one of its own workers stops there too, and that worker ends by itself once the work returns.
//
// Work is handed to the worker that went idle last, so that a steady trickle of work keeps one warm thread (its
// caches, its allocator arena) busy instead of waking each idle worker in turn.
//
// With `heapRoom`, each worker first grows its own heap by that much (memory::growThisThreadsHeap): glibc grows a
// thread's heap a page at a time, by one system call per page that holds the process's memory map and so stalls
// every other thread's page faults, and a few workers each reading a long list (a connection's page cache, the rows)
// grow theirs by tens of megabytes at once.
//
// With `tidy`, the pool calls it on one of its workers at most once per `tidyEvery`, and only when work ran since
// its last call: after an item, once `tidyEvery` has passed since the last call, and when every worker has been idle
// for `tidyEvery` with nothing posted. The app gives its allocator's free pages back there (see TomeryApp).
#include "Catalog/Threads/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tomery::catalog {

class WorkerPool final : public Executor {
public:
    explicit WorkerPool(std::size_t limit, std::size_t heapRoom = 0, std::chrono::milliseconds tidyEvery = {},
                        std::function<void()> tidy = {});
    ~WorkerPool() override { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> work) override;
    void stop();

    std::size_t limit() const { return limit_; }
    // Workers made so far (for tests and diagnostics).
    std::size_t workerCount() const;

private:
    // What the workers share with the pool; each worker holds it, so it outlives a pool that ends on a worker.
    // An idle worker waits to be woken when work is handed to it or it is stopped. It sleeps at once (a condition
    // variable): the standard semaphore first spins and yields the processor over and over, which for the many
    // short waits of an import costs more than the waking.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable given;
        int wakes = 0;
        void wake() {
            {
                std::lock_guard lock(mutex);
                ++wakes;
            }
            given.notify_one();
        }
        void wait() {
            std::unique_lock lock(mutex);
            given.wait(lock, [this] { return wakes > 0; });
            --wakes;
        }
        // False when `time` passed without a wake.
        bool waitFor(std::chrono::milliseconds time) {
            std::unique_lock lock(mutex);
            if (!given.wait_for(lock, time, [this] { return wakes > 0; })) return false;
            --wakes;
            return true;
        }
    };
    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        std::vector<std::shared_ptr<Waiter>> idle;  // the last one went idle last
        bool stopped = false;
        std::size_t workers = 0;  // made so far
        std::uint64_t posts = 0;  // work posted so far
        std::chrono::milliseconds tidyEvery{};
        std::function<void()> tidy;
        std::chrono::steady_clock::time_point tidied = std::chrono::steady_clock::now();  // the last call
        bool ranSinceTidy = false;
    };
    static void work(const std::shared_ptr<State>& state, std::size_t heapRoom, std::stop_token stop);
    // Claims the call to tidy when it is due; under the lock.
    static bool tidyDue(State& state);
    // Waits for work as the last worker to go idle: tidies when nothing is posted for tidyEvery.
    static void waitQuietly(State& state, Waiter& waiter, std::unique_lock<std::mutex>& lock);

    const std::size_t limit_;
    const std::size_t heapRoom_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::jthread> workers_;  // under state_->mutex
};

}  // namespace tomery::catalog
