// The frame summary from stamps and from a timed loop, and runs of the driver on a window: frame counts of the
// waits, the timed loop when the harness window is hidden.
#include "AppTestSupport.hpp"

#include "Tomery/Harness/FrameDriver.hpp"
#include "Tomery/Harness/ScriptBridge.hpp"

#include <QEvent>
#include <QTest>
#include <QWindow>

#include <numeric>

using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

// Stamps 0, then each interval (seconds) after the one before.
std::vector<double> stampsOf(const std::vector<double>& intervals) {
    // The leading 0 turns n intervals into n + 1 stamps: {0.1, 0.2} gives 0, 0.1 and 0.3. The sums
    // round, so the tests compare within a tolerance.
    std::vector<double> times{0};
    for (const double interval : intervals) times.push_back(times.back() + interval);
    return times;
}

// At 60 Hz a frame lasts 16.7 ms. An interval of 50 ms spans three frames, so two were missed;
// beside the three intervals that makes 2 of 5, or 40 %. For 1.5 frames the one miss stands beside
// two intervals, 1 of 3. The median of two intervals is the longer one, which is why p50, p99 and
// worst agree in the first two rows.
TEST(FrameTiming, MissedFramesAndPercentilesFollowTheIntervals) {
    const double frame = 1.0 / 60;
    const struct {
        const char* what;
        std::vector<double> intervals;
        int count;
        double p50, p99, worst, dropped;
    } cases[] = {
        {"1.4 frames miss nothing", {frame, 1.4 * frame}, 3, 1.4 * frame * 1000, 1.4 * frame * 1000,
         1.4 * frame * 1000, 0},
        {"1.5 frames miss one", {frame, 1.5 * frame}, 3, 1.5 * frame * 1000, 1.5 * frame * 1000, 1.5 * frame * 1000,
         100.0 / 3},
        {"50 ms at 60 Hz misses two", {frame, frame, 0.050}, 4, frame * 1000, 50, 50, 2.0 / 5 * 100},
        {"even frames drop nothing", std::vector<double>(10, frame), 11, frame * 1000, frame * 1000, frame * 1000, 0},
    };
    for (const auto& c : cases) {
        const auto timing = frameTiming(stampsOf(c.intervals), 60);
        EXPECT_EQ(timing.hz, 60) << c.what;
        EXPECT_EQ(timing.count, c.count) << c.what;
        EXPECT_NEAR(timing.p50, c.p50, 1e-6) << c.what;
        EXPECT_NEAR(timing.p99, c.p99, 1e-6) << c.what;
        EXPECT_NEAR(timing.worst, c.worst, 1e-6) << c.what;
        EXPECT_NEAR(timing.droppedPct, c.dropped, 1e-6) << c.what;
        // The rate is intervals over elapsed time, not stamps: ten even frames have 11 stamps and
        // still give 60.
        const double span = std::accumulate(c.intervals.begin(), c.intervals.end(), 0.0);
        EXPECT_NEAR(timing.fps, static_cast<double>(c.intervals.size()) / span, 1e-6) << c.what;
    }
}

TEST(FrameTiming, P99OfTwoHundredIntervalsIsTheOneBeforeTheLongest) {
    std::vector<double> intervals;
    // i / 10000 s is i / 10 ms, so the intervals run from 0.1 to 20 ms. Sorted, index 198 holds
    // 19.9 and index 100 holds 10.1.
    for (int i = 1; i <= 200; ++i) intervals.push_back(i / 10000.0);
    std::swap(intervals[3], intervals[150]);  // arrival order doesn't matter
    const auto timing = frameTiming(stampsOf(intervals), 120);
    EXPECT_NEAR(timing.p99, 199 / 10.0, 1e-6) << "sorted[198]";
    EXPECT_NEAR(timing.worst, 20.0, 1e-6);
    EXPECT_NEAR(timing.p50, 101 / 10.0, 1e-6) << "the upper middle of an even count";
}

TEST(FrameTiming, FewerThanThreeStampsGiveTheRateAndZeros) {
    for (const auto& times : {std::vector<double>{}, std::vector<double>{1}, std::vector<double>{1, 2}})
        EXPECT_EQ(frameTiming(times, 60), (FrameTiming{60, 0, 0, 0, 0, 0, 0}));
    // A timed loop takes durations in seconds, not stamps, so one value is enough: 0.004 gives
    // count 1 and 4 ms for p50, p99 and worst.
    EXPECT_EQ(timedLoopTiming({0.004}), (FrameTiming{0, 1, 0, 4, 4, 4, 0, "timed_loop"}));
    const auto loop = timedLoopTiming({0.003, 0.001, 0.002});
    EXPECT_EQ(loop.count, 3);
    EXPECT_NEAR(loop.p50, 2, 1e-9);
    EXPECT_NEAR(loop.worst, 3, 1e-9);
    EXPECT_EQ(loop.hz, 0);
    EXPECT_EQ(loop.fps, 0);
}

class FrameDriverTest : public apptest::AppTest {
protected:
    void TearDown() override {
        // The flag is static and would turn a later test's run into a timed loop if it stayed set.
        FrameDriver::harnessWindowHidden = false;
        tasks.reset();
        AppTest::TearDown();
    }
    std::optional<FrameTiming> runOn(QWidget* view, FrameDriver::Step step) {
        std::optional<FrameTiming> result;
        // The lambda captures nothing and takes what it needs as parameters, because those are
        // copied into the coroutine's frame and last across its suspensions. The driver lives in
        // that frame too, for as long as its run is awaited.
        auto body = [](QWidget* view, FrameDriver::Step step, std::optional<FrameTiming>& out) -> Task<void> {
            FrameDriver driver;
            auto run = driver.run(view, std::move(step));
            out = co_await run;
        };
        tasks->start(body(view, std::move(step), result));
        apptest::waitUntil([&] { return result.has_value(); }, 10s);
        return result;
    }
    std::unique_ptr<ScriptTasks> tasks = std::make_unique<ScriptTasks>();
};

TEST_F(FrameDriverTest, TheSettleWaitIsThirtyOneFramesAndTheShortWaitTwo) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    const struct {
        int last;
        int count;
    } cases[] = {{30, 31}, {1, 0}, {0, 0}};
    // The step returns true while it wants another frame, so last = 30 runs indexes 0 to 30, 31
    // steps. last = 1 runs two steps, under the three stamps a summary needs, and its count is 0.
    for (const auto& c : cases) {
        std::vector<int> indexes;
        const auto timing = runOn(&window, [&indexes, last = c.last](int index) {
            indexes.push_back(index);
            return index < last;
        });
        ASSERT_TRUE(timing);
        EXPECT_EQ(indexes.size(), static_cast<std::size_t>(c.last + 1));
        EXPECT_EQ(indexes.back(), c.last);
        EXPECT_EQ(timing->count, c.count) << "fewer than three frames count as none";
        EXPECT_EQ(timing->hz, 60) << "the offscreen screen";
        if (c.count > 2) {
            EXPECT_GT(timing->fps, 20);
        }
    }
}

// Each step runs on a frame the window was asked for and paints; a view without a window of its own yet is paced
// by the timer, and says so.
TEST_F(FrameDriverTest, StepsRunOnTheFramesTheWindowPaints) {
    struct CountUpdates : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            // The comparison adds 1 for an update request and 0 for other events; returning false
            // lets the window still handle the event and paint.
            count += event->type() == QEvent::UpdateRequest;
            return false;
        }
    } updates;
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.windowHandle()->installEventFilter(&updates);
    int steps = 0;
    const auto timing = runOn(&window, [&steps](int index) {
        ++steps;
        return index < 9;
    });
    ASSERT_TRUE(timing);
    EXPECT_EQ(steps, 10);
    EXPECT_GE(updates.count, steps) << "every step is a frame the window was asked to paint";
    EXPECT_EQ(timing->clock, "frames");

    QWidget unshown;
    const auto timed = runOn(&unshown, [](int index) { return index < 4; });
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->clock, "timer");
    EXPECT_NE(frameTimingLine(*timed).find(" clock=timer"), std::string::npos) << frameTimingLine(*timed);
    EXPECT_EQ(frameTimingLine(*timing).find("clock="), std::string::npos);
}

TEST_F(FrameDriverTest, AHiddenHarnessWindowRunsTheStepsAsATimedLoop) {
    // An unshown widget would otherwise be paced by the timer, as in the test above. With the
    // flag, five steps give five durations, so the count is 5 and there is no rate.
    FrameDriver::harnessWindowHidden = true;
    QWidget window;
    std::vector<int> indexes;
    const auto timing = runOn(&window, [&indexes](int index) {
        indexes.push_back(index);
        return index < 4;
    });
    ASSERT_TRUE(timing);
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(timing->count, 5);
    EXPECT_EQ(timing->hz, 0);
    EXPECT_EQ(timing->fps, 0);
    EXPECT_EQ(timing->droppedPct, 0);
    EXPECT_LE(timing->p50, timing->worst);
}

}  // namespace
