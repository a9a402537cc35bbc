#pragma once
// A real clock and a serial executor in one: posted and delayed work runs on one thread that the queue owns, one
// item at a time, each at its due time (posted work at once, in order). stop() drops what has not started, waits for
// the running item and joins the thread; work posted afterwards is dropped. Work it runs must not hold the last
// owner of the queue (it can't join itself): posted closures hold their objects weakly.
#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tomery::catalog {

class TimerQueue final : public Clock, public Executor {
public:
    TimerQueue();
    ~TimerQueue() override;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    double now() const override;
    void after(double seconds, std::function<void()> work) override;
    void post(std::function<void()> work) override { after(0, std::move(work)); }
    void stop();

private:
    using Instant = std::chrono::steady_clock::time_point;
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<Instant, std::uint64_t>, std::function<void()>> due_;
    bool stopped_ = false;
    std::jthread thread_;
};

}  // namespace tomery::catalog
