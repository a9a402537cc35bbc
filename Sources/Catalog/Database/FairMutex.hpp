#pragma once
// A mutex that hands itself over in the order threads asked for it. A thread that releases it and asks again at
// once queues behind those already waiting, so a long run of short writes lets other writers in between.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tomery::catalog {

class FairMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace tomery::catalog
