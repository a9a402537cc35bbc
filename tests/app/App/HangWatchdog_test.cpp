/*
 * Drives a hang watchdog, first with invented times and then on a GUI thread that is really
 * blocked. In the first test tick and answer are called by hand, so every delay is exact. The
 * second test starts the watchdog, sleeps on the thread it watches, and checks that the recorded
 * stall and the logged line agree on the length.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/HangWatchdog.hpp"

#include <QApplication>
#include <QTimer>

using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

class HangWatchdogTest : public apptest::AppTest {};

TEST_F(HangWatchdogTest, MeasuresEachPingOnceAndCountsOnlyDelaysOverATenthOfASecond) {
    HangWatchdog watchdog;
    const auto t0 = HangWatchdog::Clock::now();
    ASSERT_TRUE(watchdog.tick(t0));
    EXPECT_FALSE(watchdog.tick(t0 + 16ms)) << "no new ping while one is unanswered";
    watchdog.answer(t0 + 100ms);
    EXPECT_TRUE(watchdog.stalls().empty()) << "exactly 0.1 s is no stall";
    EXPECT_NEAR(watchdog.longest(), 0.1, 1e-9);
    watchdog.answer(t0 + 900ms);
    EXPECT_TRUE(watchdog.stalls().empty()) << "an answer without a ping measures nothing";

    ASSERT_TRUE(watchdog.tick(t0 + 1s));
    watchdog.clear();
    // The ping went out at 1 s and is answered at 1.25 s, so 0.25 s is measured although clear ran
    // in between.
    watchdog.answer(t0 + 1s + 250ms);
    ASSERT_EQ(watchdog.stalls().size(), 1u) << "clearing keeps the outstanding ping";
    EXPECT_NEAR(watchdog.stalls().front().seconds, 0.25, 1e-9);
    EXPECT_NEAR(watchdog.longest(), 0.25, 1e-9);
}

std::vector<std::string> stallLines;
void recordStall(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (context.category && std::string(context.category) == "org.quennet.tomery.hang")
        stallLines.push_back(message.toStdString());
}

TEST_F(HangWatchdogTest, ATwoSecondBlockOfTheGuiThreadGivesOneStallAndOneLogLine) {
    stallLines.clear();
    const auto previous = qInstallMessageHandler(recordStall);
    {
        // The inner block destroys the watchdog before the previous message handler comes back.
        HangWatchdog watchdog;
        watchdog.start();
        // The predicate never holds, so this only runs the event loop for 200 ms; clear then drops
        // delays from starting up.
        apptest::waitUntil([] { return false; }, 200ms);
        watchdog.clear();
        QTimer::singleShot(0, [] { std::this_thread::sleep_for(2s); });
        apptest::waitUntil([&] { return !watchdog.stalls().empty(); }, 5s);
        // Leaves time for a second, unwanted stall to be recorded.
        apptest::waitUntil([] { return false; }, 300ms);
        const auto stalls = watchdog.stalls();
        ASSERT_EQ(stalls.size(), 1u);
        EXPECT_NEAR(stalls.front().seconds, 2.0, 0.1);
    }
    qInstallMessageHandler(previous);
    ASSERT_EQ(stallLines.size(), 1u);
    ASSERT_EQ(stallLines.front().rfind("Main thread stalled for ", 0), 0u) << stallLines.front();
    // The prefix is 24 characters long, and stol stops at the first character after the digits.
    const auto milliseconds = std::stol(stallLines.front().substr(24));
    EXPECT_NEAR(milliseconds, 2000, 100);
}

}  // namespace
