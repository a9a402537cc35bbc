// The side-by-side tasks of an import step run on the caller and the workers of the pool they are given, never on
// threads of their own, and finish even when every worker of the pool is busy, the caller among them.
#include "Catalog/Threads/WorkerPool.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using tomery::catalog::WorkerPool;
using tomery::libraryfs::runConcurrently;
using namespace std::chrono_literals;

TEST(ImportTasks, TasksRunOnTheCallerAndThePoolsWorkersOnly) {
    auto pool = std::make_shared<WorkerPool>(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int most = 0;
    std::vector<int> ran(200, 0);
    const int before = testsupport::threadCount();
    runConcurrently(pool, ran.size(), 8, [&](std::size_t i) {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        ++ran[i];
        threads.insert(std::this_thread::get_id());
        most = std::max(most, testsupport::threadCount());
    });
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 200);
    EXPECT_LE(threads.size(), 4u) << "the caller and at most the pool's three workers";
    EXPECT_LE(most, before + 3) << "no thread beyond the pool's own";
    EXPECT_LE(pool->workerCount(), 3u);
    pool->stop();
}

TEST(ImportTasks, AStepRunFromThePoolsOnlyWorkerFinishes) {
    auto pool = std::make_shared<WorkerPool>(1);
    std::promise<std::size_t> done;
    auto finished = done.get_future();
    pool->post([&] {
        std::atomic<std::size_t> count{0};
        runConcurrently(pool, 50, 4, [&](std::size_t) { ++count; });
        done.set_value(count);
    });
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << "the step waited for a worker that never came";
    EXPECT_EQ(finished.get(), 50u);
    pool->stop();
}

TEST(ImportTasks, WithoutAPoolTheCallerRunsEveryTaskAndAThrowComesBackAfterTheRest) {
    const auto caller = std::this_thread::get_id();
    std::vector<int> ran(10, 0);
    runConcurrently(nullptr, ran.size(), 8, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++ran[i];
    });
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 10);

    auto pool = std::make_shared<WorkerPool>(2);
    std::atomic<int> count{0};
    EXPECT_THROW(runConcurrently(pool, 40, 3,
                                 [&](std::size_t i) {
                                     ++count;
                                     if (i == 5) throw std::runtime_error("unreadable");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(count, 40) << "the other tasks still ran";
    pool->stop();
}

// A process held to some of the processors (a container's share, `taskset`) runs one task per processor it may use,
// not per processor of the machine.
TEST(ImportTasks, TheWidthIsTheProcessorsTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    // On a thread of its own, so that the test's own threads keep their processors.
    std::thread([first] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(tomery::libraryfs::processorWidth(), 1u);
    }).join();
    EXPECT_EQ(tomery::libraryfs::processorWidth(), static_cast<std::size_t>(CPU_COUNT(&before)));
}
