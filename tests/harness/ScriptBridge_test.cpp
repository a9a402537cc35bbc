// The result line, the script bridge over a fake book list (first screens, complete loads, other filters, the
// bounded waits) and the measurements the scripts share.
#include "AppTestSupport.hpp"

#include "Tomery/App/HangWatchdog.hpp"
#include "Tomery/Harness/ScriptBridge.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <cstdio>

using namespace tomery;
using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

// Only the search text differs from a default filter. The bridge matches reports to its current
// filter by content, so two calls with the same text stand for the same filter.
catalog::BookFilter searching(std::string text) {
    catalog::BookFilter filter;
    filter.search = std::move(text);
    return filter;
}

// Only the ids are set, as the tests look at nothing but the number of rows.
BookRows rowsOf(std::vector<std::int64_t> ids) {
    BookRows::Rows rows;
    for (const auto id : ids) {
        catalog::BookRow row;
        row.id = id;
        rows.push_back(row);
    }
    return BookRows(std::move(rows));
}

// A step that waits on the bridge and records what it got.
Task<void> waitFor(ScriptBridge::Wait wait, std::optional<bool>& answer) {
    // The answer stays empty while the step is suspended, so the tests can tell three states
    // apart: empty is still waiting, true is a complete load, false is a wait that ran out.
    answer = co_await wait;
}

class ScriptBridgeTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        context = std::make_unique<QObject>();
        // The context is set before a test starts its first step, and the object must outlive the
        // steps.
        setStepContext(context.get());
    }
    void TearDown() override {
        // The steps go first, while their context object still exists. The base class is torn down
        // last, in the reverse order of SetUp.
        tasks.reset();
        context.reset();
        AppTest::TearDown();
    }
    void start(Task<void> task) { tasks->start(std::move(task)); }
    // The condition is never true, so this runs the event loop for the full 20 ms. A resumed step
    // goes on from the event loop, which makes this necessary before checking that something did
    // or didn't resume.
    void settle() { apptest::waitUntil([] { return false; }, 20ms); }

    ScriptBridge bridge;
    std::unique_ptr<QObject> context;
    std::unique_ptr<ScriptTasks> tasks = std::make_unique<ScriptTasks>();
};

TEST(HarnessLine, IsThePrefixTheEventASpaceTheFieldsAndALineFeed) {
    const struct {
        const char* event;
        const char* fields;
        const char* line;
    } cases[] = {
        {"work_done", "jobs_running=0", "vorn work_done jobs_running=0\n"},
        {"work_done", "", "vorn work_done \n"},
        {"display", "showing=1 hz=60 primary=1 screens=1", "vorn display showing=1 hz=60 primary=1 screens=1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(harnessLine(c.event, c.fields), c.line);
        // The stream writes into this buffer only when flushed. Reading it before fclose therefore
        // proves that printHarnessLine flushes by itself, and the zero fill ends the string.
        char buffer[256] = {};
        auto* out = fmemopen(buffer, sizeof buffer, "w");
        printHarnessLine(c.event, c.fields, out);
        EXPECT_STREQ(buffer, c.line) << "written and flushed at once";
        std::fclose(out);
    }
    EXPECT_EQ(twoDecimals(1000.0 / 60), "16.67");
    EXPECT_EQ(twoDecimals(-1), "-1.00");
    EXPECT_EQ(lineText("The Dark Mile"), "The_Dark_Mile");
}

TEST(HarnessLine, FrameTimingLineHasItsFieldsInOrder) {
    // The values are given by position. The percentiles, the worst frame and the dropped share are
    // cut to two decimals by rounding, so 8.333 prints as 8.33.
    const FrameTiming timing{120, 400, 119.82, 8.333, 9.1, 16.7, 0.25};
    EXPECT_EQ(frameTimingLine(timing),
              "hz=120 count=400 fps=119.82 p50_ms=8.33 p99_ms=9.10 worst_ms=16.70 dropped_pct=0.25");
}

TEST_F(ScriptBridgeTest, AFirstScreenStampsTheTimeButOnlyACompleteLoadStoresRowsAndResumes) {
    std::optional<bool> first;
    start(waitFor(bridge.firstRows(), first));
    EXPECT_TRUE(bridge.hasFirstWaiter());

    // The last argument says whether the load is complete. False stands for the first screen of
    // rows only.
    bridge.report(bridge.current, rowsOf({1, 2}), false);
    settle();
    EXPECT_TRUE(bridge.firstResultsAt.has_value());
    EXPECT_TRUE(bridge.rows.empty());
    EXPECT_FALSE(bridge.loadedOnce);
    EXPECT_FALSE(first.has_value()) << "a first screen resumes nobody";

    const auto stamp = bridge.firstResultsAt;
    // This report is complete, yet its filter isn't the current one, so it may neither store its
    // row nor resume the waiter.
    bridge.report(searching("other"), rowsOf({9}), true);
    settle();
    EXPECT_FALSE(first.has_value()) << "a report for another filter changes nothing";
    EXPECT_TRUE(bridge.rows.empty());

    bridge.report(bridge.current, rowsOf({1, 2, 3}), true);
    EXPECT_FALSE(first.has_value()) << "the step goes on after the report returns";
    settle();
    EXPECT_EQ(first, true);
    EXPECT_EQ(bridge.rows.size(), 3u);
    EXPECT_TRUE(bridge.loadedOnce);
    EXPECT_EQ(bridge.firstResultsAt, stamp) << "stamped once per filter";
    EXPECT_FALSE(bridge.hasFirstWaiter());

    std::optional<bool> again;
    start(waitFor(bridge.firstRows(), again));
    // There is no settle before this check: the wait doesn't suspend once a complete load has been
    // seen.
    EXPECT_EQ(again, true) << "after the first complete load it answers at once";
}

TEST_F(ScriptBridgeTest, ApplyShowsTheFilterAndWaitsForItsCompleteLoad) {
    std::vector<catalog::BookFilter> shown;
    bridge.setFilter = [&shown](const catalog::BookFilter& filter) { shown.push_back(filter); };
    // This gives the bridge a first result time, so that the check after apply can see it being
    // cleared.
    bridge.report(bridge.current, rowsOf({1}), true);
    ASSERT_TRUE(bridge.firstResultsAt);

    std::optional<bool> applied;
    start(waitFor(bridge.apply(searching("vorn")), applied));
    // The filter is passed on while the step starts, before it suspends, so no settle is needed.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].search, "vorn");
    EXPECT_EQ(bridge.current.search, "vorn");
    EXPECT_FALSE(bridge.firstResultsAt) << "cleared for the new filter";

    bridge.report(catalog::BookFilter{}, rowsOf({1, 2}), true);  // an older load finishing late
    settle();
    EXPECT_FALSE(applied.has_value());
    // A first screen for the new filter sets the time again but leaves the step waiting for the
    // complete load.
    bridge.report(searching("vorn"), rowsOf({7}), false);
    settle();
    EXPECT_TRUE(bridge.firstResultsAt);
    EXPECT_FALSE(applied.has_value());
    bridge.report(searching("vorn"), rowsOf({7}), true);
    settle();
    EXPECT_EQ(applied, true);
    EXPECT_EQ(bridge.rows.size(), 1u);
    EXPECT_FALSE(bridge.hasWaiter());

    const auto stamp = bridge.firstResultsAt;
    std::optional<bool> same;
    start(waitFor(bridge.apply(searching("vorn")), same));
    EXPECT_EQ(same, true) << "the filter shown answers at once";
    EXPECT_EQ(shown.size(), 1u) << "and asks nothing of the window";
    EXPECT_EQ(bridge.firstResultsAt, stamp);

    bridge.report(searching("vorn"), rowsOf({7, 8}), true);
    EXPECT_EQ(bridge.rows.size(), 2u) << "a complete report while nobody waits only stores the rows";
}

TEST_F(ScriptBridgeTest, AWaitThatRunsOutAnswersFalseAndLeavesNoWaiter) {
    // The limit is set before either wait begins. Both waits are then open together, one for the
    // first rows and one for the filter, and each has to end by itself.
    bridge.waitLimit = 50ms;
    std::optional<bool> first;
    std::optional<bool> applied;
    start(waitFor(bridge.firstRows(), first));
    start(waitFor(bridge.apply(searching("never")), applied));
    EXPECT_TRUE(apptest::waitUntil([&] { return first && applied; }, 5s));
    EXPECT_EQ(first, false);
    EXPECT_EQ(applied, false);
    EXPECT_FALSE(bridge.hasWaiter());
    EXPECT_FALSE(bridge.hasFirstWaiter());
    // The filter matches the current one and the load is complete, so a waiter left behind would
    // be resumed here although its step has already finished.
    bridge.report(searching("never"), rowsOf({1}), true);
    settle();
    EXPECT_EQ(applied, false) << "a late report resumes nothing twice";
}

TEST_F(ScriptBridgeTest, ScrollViewsAndTheBookListAreFoundDepthFirst) {
    QWidget window;
    window.resize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* fits = new QScrollArea(&window);
    auto* fitsContent = new QWidget;
    fitsContent->setMinimumHeight(10);
    fits->setWidget(fitsContent);
    fits->setWidgetResizable(true);
    layout->addWidget(fits);
    auto* splitter = new QSplitter(&window);
    layout->addWidget(splitter);
    auto* narrow = new QScrollArea(splitter);
    auto* tall = new QWidget;
    // Content 5000 high in a window of 600 leaves at least 4400 to scroll, which is where the
    // bound of 4000 below gets its margin.
    tall->setFixedSize(100, 5000);
    narrow->setWidget(tall);
    auto* table = new BookTableView(splitter);
    splitter->addWidget(narrow);
    splitter->addWidget(table);
    window.show();
    // The widgets need a turn of the event loop to be laid out. Scroll ranges read before that
    // wouldn't reflect the final sizes.
    apptest::waitUntil([] { return false; }, 50ms);

    EXPECT_EQ(maxScrollOffset(fits), 0);
    EXPECT_EQ(widestScrollView(&window), narrow) << "the only one that can scroll";
    EXPECT_GT(maxScrollOffset(narrow), 4000);
    EXPECT_EQ(bookListView(&window), table) << "found through the splitter";
    // With its content shrunk to one pixel this view can't scroll either, and the book list has no
    // rows, so nothing is left to find.
    tall->setFixedSize(100, 1);
    apptest::waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(widestScrollView(&window), nullptr) << "none can scroll";
    EXPECT_EQ(findBookList(fits), nullptr);
    EXPECT_EQ(bookListView(nullptr), nullptr);
}

TEST(HarnessMeasurements, TheLongestStallIsInWholeMilliseconds) {
    // This test has no fixture to create the application, so it does so itself.
    apptest::ensureApplication();
    HangWatchdog watchdog;
    EXPECT_EQ(longestMainStallMilliseconds(nullptr), 0);
    const auto now = HangWatchdog::Clock::now();
    // Both times are passed in, so the stall needs no real waiting: a tick answered 250,400
    // microseconds later counts as 250 whole milliseconds.
    ASSERT_TRUE(watchdog.tick(now));
    watchdog.answer(now + std::chrono::microseconds(250400));
    EXPECT_EQ(longestMainStallMilliseconds(&watchdog), 250);
    watchdog.clear();
    EXPECT_EQ(longestMainStallMilliseconds(&watchdog), 0);
}

}  // namespace
