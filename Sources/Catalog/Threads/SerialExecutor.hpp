#pragma once
// Runs posted work one item at a time, in the order it was posted, on the workers of another executor (a
// WorkerPool): at most one of its items runs at any time, and it holds no worker while it has nothing to do.
// stop() drops what is still queued and waits for the item running, unless it is called from that item. When the
// workers drop its turn without running it (they are stopping), what waits goes at once too: an item may hold this
// executor (a window's last save keeps it until the save has run), which would otherwise keep both alive for good.
#include "Catalog/Threads/Executor.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tomery::catalog {

class SerialExecutor final : public Executor {
public:
    explicit SerialExecutor(std::shared_ptr<Executor> workers);
    ~SerialExecutor() override { stop(); }
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> work) override;
    void stop();

private:
    // Shared with the drain posted to the workers, which may run (or be dropped) after this object has gone.
    struct Queue {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<void()>> items;
        bool draining = false;  // a drain is posted or running
        bool stopped = false;
        std::thread::id running;  // the thread running an item, if any
    };
    // The executor's turn on the workers; the last copy of a turn that never ran drops what waits.
    struct Turn {
        std::shared_ptr<Queue> queue;
        bool ran = false;
        ~Turn();
    };
    static void drain(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Executor> workers_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace tomery::catalog
