/*
 * Checks that scheduled work waits for the main executor, whichever thread submits it, and that
 * schedulers compare by their executor. ManualExecutor holds the work until runPending, so each
 * test decides when it runs.
 */
#include "Catalog/Observation/OffMainScheduler.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

using namespace tomery::catalog;

TEST(OffMainScheduler, DeliversLaterOnTheMainExecutorInSubmissionOrder) {
    auto main = std::make_shared<ManualExecutor>();
    OffMainScheduler scheduler(main);
    EXPECT_FALSE(scheduler.immediateInitialValue());

    std::vector<int> delivered;
    scheduler.schedule([&] { delivered.push_back(1); });
    std::thread other([&] { scheduler.schedule([&] { delivered.push_back(2); }); });
    // Joining before the third submission fixes the order; otherwise 2 and 3 could swap.
    other.join();
    scheduler.schedule([&] { delivered.push_back(3); });
    EXPECT_TRUE(delivered.empty()) << "nothing runs during the call that schedules it";
    EXPECT_EQ(main->runPending(), 3);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
}

TEST(OffMainScheduler, SchedulersOnOneMainExecutorAreEqual) {
    auto main = std::make_shared<ManualExecutor>();
    // The set merges the two only if their hashes agree as well as their equality.
    std::unordered_set<OffMainScheduler> set{OffMainScheduler(main), OffMainScheduler(main)};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_NE(OffMainScheduler(main), OffMainScheduler(std::make_shared<ManualExecutor>()));
}
