/*
 * Checks that stopping a group wakes and ends its sleeping tasks, including one started by another
 * task, and that a sleep reports whether it ran its full time.
 */
#include "LibraryFS/Engine/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>

using tomery::libraryfs::TaskGroup;
using namespace std::chrono_literals;

namespace {

TEST(TaskGroup, StopAllEndsEveryTaskIncludingThoseStartedByTasks) {
    std::atomic<int> ended{0};
    TaskGroup group;
    for (int i = 0; i < 3; ++i)
        group.start("sleeper", [&](std::stop_token stop) {
            TaskGroup::sleep(1h, stop);
            ++ended;
        });
    // Three sleepers, this starter and its child make the 5 tasks waited for below; stopping
    // before all have started could leave some out of the count. The hour-long sleeps return early
    // only because of the stop.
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

TEST(TaskGroup, SleepTellsWhetherTheWholeTimePassed) {
    std::stop_source source;
    EXPECT_TRUE(TaskGroup::sleep(1ms, source.get_token()));
    source.request_stop();
    EXPECT_FALSE(TaskGroup::sleep(1h, source.get_token()));
}

}  // namespace
