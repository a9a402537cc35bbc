#pragma once
// An executor that runs posted work one item at a time, in order, on a thread of its own. stop() drops what is
// still queued and waits for the running item.
#include "Catalog/Threads/Executor.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tomery::libraryfs {

class SerialExecutor final : public catalog::Executor {
public:
    SerialExecutor();
    ~SerialExecutor() override { stop(); }

    void post(std::function<void()> work) override;
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;
    std::jthread thread_;
};

}  // namespace tomery::libraryfs
