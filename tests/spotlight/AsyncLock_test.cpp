/*
 * Checks a lock that runs the body passed to withLock: bodies exclude one another, their results
 * come back to the caller, and waiters are served in the order they arrived. Threads contend for
 * one lock while atomics and a list record what happened.
 */
#include "Spotlight/AsyncLock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

using tomery::spotlight::AsyncLock;

TEST(AsyncLock, BodiesNeverOverlapAndAFailingBodyReleasesTheLock) {
    AsyncLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                lock.withLock([&] {
                    // A count above 1 means another body is between its increment and decrement;
                    // the yield widens that window.
                    if (++inside > 1) ++overlaps;
                    std::this_thread::yield();
                    --inside;
                });
        });
    // Clearing the vector joins the threads, so the count read next is final.
    callers.clear();
    EXPECT_EQ(overlaps, 0);

    const auto failed = lock.withLock([]() -> std::expected<int, std::string> { return std::unexpected("no"); });
    EXPECT_EQ(failed, std::unexpected(std::string("no")));
    EXPECT_EQ(lock.withLock([] { return 7; }), 7);
}

TEST(AsyncLock, WaitersTakeTheirTurnOldestFirst) {
    AsyncLock lock;
    std::mutex orderMutex;
    std::vector<int> order;
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    std::jthread holder([&] {
        lock.withLock([&] {
            while (!release) std::this_thread::yield();
        });
    });
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each waiter starts waiting only after the one before it.
        while (waiting != i) std::this_thread::yield();
        waiters.emplace_back([&, i] {
            ++waiting;
            lock.withLock([&] {
                std::lock_guard guard(orderMutex);
                order.push_back(i);
            });
        });
        // waiting rises before withLock is entered, so it can't prove that the waiter is in line;
        // the pause gives it time to get there.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    release = true;
    holder.join();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}
