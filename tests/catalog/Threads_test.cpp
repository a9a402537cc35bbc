#include "Catalog/Threads/SerialExecutor.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

using namespace tomery::catalog;
using namespace std::chrono_literals;

namespace {

TEST(WorkerPool, MakesNoMoreWorkersThanItsLimitAndStopDropsWhatIsQueued) {
    WorkerPool pool(2);
    std::latch release(1);
    std::atomic<int> started{0}, ran{0};
    for (int i = 0; i < 5; ++i)
        pool.post([&] {
            ++started;
            release.wait();
            ++ran;
        });
    EXPECT_EQ(pool.workerCount(), 2u);
    // Both workers hold an item before stop() comes; on a busy machine that can take a while.
    for (int i = 0; i < 1000 && started.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), 2) << "a third item ran while two were blocked";
    EXPECT_EQ(ran.load(), 0);
    // stop() drops the three items that wait; the two running finish.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        release.count_down();
    });
    pool.stop();
    opener.join();
    EXPECT_EQ(ran.load(), 2);
    pool.post([&] { ++ran; });  // dropped
    EXPECT_EQ(ran.load(), 2);
}

// The last owner of a pool can go with work that ran on one of its workers: the pool ends there without joining
// that worker (which would end the process), and the worker ends by itself.
TEST(WorkerPool, EndsWhenItsLastOwnerGoesOnOneOfItsWorkers) {
    auto pool = std::make_shared<WorkerPool>(2);
    std::weak_ptr<WorkerPool> watched = pool;
    std::latch dropped(1);
    pool->post([owner = pool, &dropped] { dropped.wait(); });
    pool.reset();
    dropped.count_down();
    for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(watched.expired());
    std::this_thread::sleep_for(20ms);  // the worker's last steps, after the pool is gone
}

// Work that comes one item at a time goes to the worker that went idle last, so that one warm thread serves it
// instead of each idle worker in turn.
TEST(WorkerPool, WorkOneItemAtATimeStaysOnTheLastIdleWorker) {
    WorkerPool pool(4);
    std::latch running(4), release(1);
    for (int i = 0; i < 4; ++i)
        pool.post([&] {
            running.count_down();
            release.wait();
        });
    running.wait();
    release.count_down();
    std::this_thread::sleep_for(20ms);  // all four idle
    std::set<std::thread::id> workers;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> ran;
        auto worker = ran.get_future();
        pool.post([&] { ran.set_value(std::this_thread::get_id()); });
        workers.insert(worker.get());
        std::this_thread::sleep_for(2ms);  // the worker is idle again before the next item
    }
    EXPECT_EQ(pool.workerCount(), 4u);
    EXPECT_EQ(workers.size(), 1u);
}

// The tidy call comes on a worker while work keeps coming, even with another worker busy all along (a pool that is
// never quiet still tidies), once more after the last work, and not again without work.
TEST(WorkerPool, TidiesWhileBusyAndAfterTheLastWorkButNotWithoutWork) {
    std::atomic<int> tidied = 0;
    std::atomic<bool> onCaller = false;
    const auto caller = std::this_thread::get_id();
    auto pool = std::make_shared<WorkerPool>(2, 0, 20ms, [&] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        ++tidied;
    });
    std::latch started(1), release(1);
    pool->post([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    for (int i = 0; i < 2000 && tidied.load() == 0; ++i) {  // on the second worker, one item at a time
        std::promise<void> ran;
        pool->post([&] { ran.set_value(); });
        ran.get_future().wait();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(tidied.load(), 1) << "no tidy while one worker stayed busy";
    release.count_down();
    // The first worker's item has ended: one more tidy follows, then none while nothing runs.
    const int before = tidied.load();
    for (int i = 0; i < 2000 && tidied.load() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tidied.load(), before + 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tidied.load(), before + 1) << "tidied again without work";
    pool->stop();
    EXPECT_FALSE(onCaller.load());
}

// Within the interval work never brings a tidy, however much of it runs, and a stop does not wait the interval
// out (a stop that did would hold this test for an hour).
TEST(WorkerPool, TidiesAtMostOncePerIntervalAndStopsWithoutWaitingItOut) {
    std::atomic<int> tidied = 0;
    auto pool = std::make_shared<WorkerPool>(2, 0, std::chrono::hours(1), [&] { ++tidied; });
    std::atomic<int> ran = 0;
    for (int i = 0; i < 200; ++i) pool->post([&] { ++ran; });
    for (int i = 0; i < 2000 && ran.load() < 200; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran.load(), 200);
    std::this_thread::sleep_for(50ms);  // the last worker waits out its quiet time
    pool->stop();
    EXPECT_EQ(tidied.load(), 0);
}

TEST(SerialExecutor, RunsOneItemAtATimeInOrderOnThePool) {
    auto pool = std::make_shared<WorkerPool>(4);
    SerialExecutor serial(pool);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0};
    std::latch done(100);
    for (int i = 0; i < 100; ++i)
        serial.post([&, i] {
            most = std::max(most.load(), ++inside);
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --inside;
            done.count_down();
        });
    done.wait();
    EXPECT_EQ(most.load(), 1);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialExecutor, StopWaitsForTheRunningItemAndDropsTheRest) {
    auto pool = std::make_shared<WorkerPool>(2);
    SerialExecutor serial(pool);
    std::latch started(1);
    std::atomic<bool> finished{false};
    std::atomic<int> later{0};
    serial.post([&] {
        started.count_down();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    serial.post([&] { ++later; });
    started.wait();
    serial.stop();
    EXPECT_TRUE(finished);
    serial.post([&] { ++later; });
    pool->stop();
    EXPECT_EQ(later.load(), 0);
}

// A window going away posts an item that holds its executor until its last save has run. On a pool that never
// runs the executor's turn (stopped before the post, or while the turn waited) that item, the executor and the
// pool must still go, not keep each other alive.
TEST(SerialExecutor, WhatThePoolNeverRunsGoesWithTheExecutorThatHoldsIt) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "pool stopped before the post" : "pool stopped while the turn waited");
        auto pool = std::make_shared<WorkerPool>(1);
        std::latch busy(1), release(1);
        if (stopFirst) {
            pool->stop();
        } else {
            pool->post([&] {
                busy.count_down();
                release.wait();
            });
            busy.wait();
        }
        auto serial = std::make_shared<SerialExecutor>(pool);
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<SerialExecutor> watchedSerial = serial;
        const std::weak_ptr<int> watchedItem = held;
        const std::weak_ptr<WorkerPool> watchedPool = pool;
        serial->post([keep = serial, held] {});
        serial.reset();
        held.reset();
        if (!stopFirst) {
            std::thread opener([&] {
                std::this_thread::sleep_for(20ms);
                release.count_down();
            });
            pool->stop();
            opener.join();
        }
        pool.reset();
        EXPECT_TRUE(watchedItem.expired());
        EXPECT_TRUE(watchedSerial.expired());
        EXPECT_TRUE(watchedPool.expired());
    }
}

TEST(TaskGroup, StopAllEndsEveryTaskIncludingThoseStartedByTasks) {
    auto pool = std::make_shared<WorkerPool>(8);
    std::atomic<int> ended{0};
    TaskGroup group(pool);
    for (int i = 0; i < 3; ++i)
        group.start("sleeper", [&](std::stop_token stop) {
            TaskGroup::sleep(1h, stop);
            ++ended;
        });
    group.start("starter", [&](std::stop_token stop) {
        group.start("child", [&](std::stop_token inner) {
            TaskGroup::sleep(1h, inner);
            ++ended;
        });
        TaskGroup::sleep(1h, stop);
        ++ended;
    });
    while (group.runningCount() < 5) std::this_thread::sleep_for(1ms);
    group.stopAll();
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(group.runningCount(), 0u);
    group.start("late", [&](std::stop_token) { ++ended; });  // not started after the stop
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(group.startedNames().size(), 5u);
}

TEST(TaskGroup, ATaskThePoolDropsCountsAsEnded) {
    auto pool = std::make_shared<WorkerPool>(1);
    TaskGroup group(pool);
    pool->stop();
    bool ran = false;
    group.start("dropped", [&](std::stop_token) { ran = true; });
    EXPECT_EQ(group.runningCount(), 0u);
    group.stopAll();  // returns: nothing is left to wait for
    EXPECT_FALSE(ran);
}

TEST(TaskGroup, SleepTellsWhetherTheWholeTimePassed) {
    std::stop_source source;
    EXPECT_TRUE(TaskGroup::sleep(1ms, source.get_token()));
    source.request_stop();
    EXPECT_FALSE(TaskGroup::sleep(1h, source.get_token()));
}

}  // namespace
