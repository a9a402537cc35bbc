// The edit rounds' probes and rules: the rows check and the frame step of a retitle, the write-time record, the
// longest series and its middle book, new titles, the batch statistics, the tag scroll offsets, and both rounds on
// a window without an undo stack.
#include "AppTestSupport.hpp"

#include "Tomery/Harness/EditRounds.hpp"

#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace tomery;
using namespace tomery::app;
using namespace std::chrono_literals;
using catalog::BookRow;

namespace {

// Leaves every other field of the row at its default, so a case can turn only on id, title and
// series.
BookRow row(std::int64_t id, std::string title, std::optional<std::string> series = std::nullopt,
            std::optional<double> index = std::nullopt) {
    BookRow r;
    r.id = id;
    r.title = std::move(title);
    r.seriesName = std::move(series);
    r.seriesIndex = index;
    return r;
}

TEST(EditRounds, TheRowsCheckTakesTheFirstReportHoldingTheBookWithItsNewTitle) {
    const struct {
        const char* name;
        std::vector<std::vector<BookRow>> reports;
        std::optional<double> applied;  // reports arrive at times 1, 2, 3, …
    } cases[] = {
        {"old title first, new title later", {{row(7, "Old")}, {row(8, "New"), row(7, "New")}}, 2},
        {"another book with the title", {{row(8, "New")}}, std::nullopt},
        {"same id, old title before the match", {{row(7, "Old"), row(7, "New")}}, 1},
        {"the title must match exactly", {{row(7, "New ")}, {row(7, "new")}}, std::nullopt},
        {"set once, later reports change nothing", {{row(7, "New")}, {row(7, "New")}}, 1},
        {"no reports", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh Seen for each case, because a time once set is kept: with a shared one, the 2
        // from the first case would still stand in the second, which expects none.
        Seen seen;
        double now = 0;
        for (const auto& rows : c.reports) seenRowCheck(seen, 7, "New", rows, ++now);
        EXPECT_EQ(seen.applied, c.applied) << c.name;
    }
}

TEST(EditRounds, TheFrameStepEndsOnTheFrameAfterTheTitleWasSeenOrAfterThreeSeconds) {
    // Each case starts the wait at 10.0, so the three seconds end at 13.0 and that instant already
    // counts as timed out. A title seen wins over the time-out: applied at 14.0, the frame at 14.1
    // is still recorded as the shown one. A shown time that is already set, such as 10.25, isn't
    // overwritten by a later frame.
    const struct {
        const char* name;
        std::optional<double> applied;
        std::optional<double> shownBefore;
        double now;
        bool goesOn;
        std::optional<double> shownAfter;
    } cases[] = {
        {"not seen, early", std::nullopt, std::nullopt, 10.5, true, std::nullopt},
        {"not seen, just under 3 s", std::nullopt, std::nullopt, 12.999, true, std::nullopt},
        {"not seen, at 3 s", std::nullopt, std::nullopt, 13.0, false, std::nullopt},
        {"seen: this frame is the shown one", 10.2, std::nullopt, 10.3, false, 10.3},
        {"seen late, after the time-out", 14.0, std::nullopt, 14.1, false, 14.1},
        {"shown already: kept", 10.2, 10.25, 10.4, false, 10.25},
    };
    for (const auto& c : cases) {
        Seen seen{c.applied};
        // A copy, because the step writes the shown time through its argument; the result is false
        // once no further frame is wanted.
        auto shownAt = c.shownBefore;
        EXPECT_EQ(appliedOrTimeoutStep(seen, shownAt, 10.0, c.now), c.goesOn) << c.name;
        EXPECT_EQ(shownAt, c.shownAfter) << c.name;
    }
}

TEST(EditRounds, TimesRecordEachChunkAndTheGapSinceTheRecordBefore) {
    Times fresh(5.0);
    EXPECT_TRUE(fresh.figures().all.empty());
    EXPECT_TRUE(fresh.figures().between.empty());
    EXPECT_EQ(fresh.figures().last, 5.0) << "a Times never fed keeps its creation time";

    Times times(1.0);
    times.record(std::chrono::microseconds(1500), 1.010);
    times.record(std::chrono::microseconds(2250), 1.015);
    // Moves the reference point without recording a chunk. The next gap is therefore 2.004 - 2.0 =
    // 4 ms, where it would otherwise be 2.004 - 1.015 = 989 ms.
    times.setLast(2.0);
    times.record(std::chrono::nanoseconds(250'000), 2.004);
    const auto figures = times.figures();
    EXPECT_EQ(figures.all, (std::vector<double>{1.5, 2.25, 0.25}));
    ASSERT_EQ(figures.between.size(), 3u);
    // The gaps come from subtracting times in seconds and scaling to milliseconds, so they are
    // compared with a tolerance; the durations 1.5, 2.25 and 0.25 have exact binary values and can
    // be compared directly.
    EXPECT_NEAR(figures.between[0], 10, 1e-6) << "since creation";
    EXPECT_NEAR(figures.between[1], 5, 1e-6);
    EXPECT_NEAR(figures.between[2], 4, 1e-6) << "since the reset of last";
    EXPECT_EQ(figures.last, 2.004);

    // The store's progress callback records the chunk's duration and ignores the count.
    auto fed = std::make_shared<Times>();
    const auto progress = recordWriteDuration(fed);
    progress(200, std::chrono::milliseconds(3));
    progress(400, std::chrono::milliseconds(1));
    EXPECT_EQ(fed->figures().all, (std::vector<double>{3, 1}));
    // The callback is handed no time, so the gaps depend on when the two calls ran and only their
    // number can be checked.
    EXPECT_EQ(fed->figures().between.size(), 2u);
}

TEST(EditRounds, TheLongestSeriesIsSortedByNumberAndItsMiddleBookIsNumber51Of100) {
    std::vector<BookRow> rows;
    for (int n = 1; n <= 100; ++n) rows.push_back(row(n, "Tide " + std::to_string(n), "The Long Tide", n));
    // The fixed seed makes the order repeatable, so a sorting failure shows up again on the next
    // run.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(7));
    for (int n = 1; n <= 40; ++n) rows.push_back(row(1000 + n, "Short " + std::to_string(n), "Short Run", n));
    rows.push_back(row(2000, "Alone"));
    const auto series = longestSeries(rows);
    ASSERT_EQ(series.size(), 100u);
    // 100 / 2 is the zero-based index 50, which is the 51st book. For an even count this is the
    // upper of the two middle books.
    EXPECT_EQ(series[series.size() / 2].seriesIndex, 51);
    EXPECT_EQ(series.front().seriesIndex, 1);
    EXPECT_EQ(series.back().seriesIndex, 100);

    // Books without a number sort first, in list order; equal numbers keep their list order too.
    const auto mixed = longestSeries({row(1, "b", "S", 2), row(2, "x", "S"), row(3, "a", "S", 2), row(4, "y", "S"),
                                      row(5, "z", "T", 1)});
    std::vector<std::int64_t> ids;
    for (const auto& book : mixed) ids.push_back(book.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 1, 3}));
    EXPECT_TRUE(longestSeries({row(1, "a"), row(2, "b")}).empty()) << "no book has a series";
}

TEST(EditRounds, NewTitlesKeepTheirFirstSixtyCharacters) {
    const std::string eighty(80, 'a');
    const struct {
        std::string title;
        std::string retitled;
    } cases[] = {
        {eighty, std::string(60, 'a') + " (retitled)"},
        {"Ten chars.", "Ten chars. (retitled)"},
        {std::string(60, 'b'), std::string(60, 'b') + " (retitled)"},
        {"", " (retitled)"},
        // Characters as the user sees them: "é" twice over (one code point, and e with a combining accent).
        {std::string(58, 'c') + "é" + "e\u0301" + "xyz", std::string(58, 'c') + "é" + "e\u0301" + " (retitled)"},
    };
    // The suffix comes after the cut, so a full title grows to 71 characters. The accent case
    // holds 60 visible characters in 61 code points and 63 bytes: a cut by code points would lose
    // the combining accent, and one by bytes would lose the whole second letter.
    for (const auto& c : cases) EXPECT_EQ(retitledTitle(c.title), c.retitled) << c.title;
}

TEST(EditRounds, BatchStatisticsReadTheSortedDurationsByIndex) {
    const struct {
        std::vector<double> durations;
        std::string fields;
    } cases[] = {
        {{4, 1, 9}, "p50_ms=4.00 longest_ms=9.00 top_ms=1.00,4.00,9.00"},
        {{7, 1, 6, 2, 5, 3, 4}, "p50_ms=4.00 longest_ms=7.00 top_ms=3.00,4.00,5.00,6.00,7.00"},
        {{2, 6}, "p50_ms=6.00 longest_ms=6.00 top_ms=2.00,6.00"},
        {{}, "p50_ms=-1.00 longest_ms=-1.00 top_ms="},
    };
    // The middle is the sorted value at index n / 2: {4, 1, 9} gives index 1, so 4, and {2, 6}
    // gives index 1, so 6. The top list holds at most the five longest in ascending order, and an
    // empty input reads as -1 with an empty list.
    for (const auto& c : cases) EXPECT_EQ(batchStatistics(c.durations), c.fields);
    EXPECT_EQ(upperMiddle({2, 6}), 6);
    EXPECT_EQ(upperMiddle({}), -1);
}

TEST(EditRounds, TagScrollingGoesFortyAFrameAndWrapsToTheTop) {
    std::vector<double> offsets;
    double offset = 0;
    // Each offset is fed back into the next call: 40, 80, then 120 exceeds the maximum of 100 and
    // becomes 0, after which the cycle repeats.
    for (int frame = 0; frame < 5; ++frame) offsets.push_back(offset = nextTagScrollOffset(offset, 100));
    EXPECT_EQ(offsets, (std::vector<double>{40, 80, 0, 40, 80})) << "120 is past a document 100 taller";
    EXPECT_EQ(nextTagScrollOffset(0, 0), 0) << "a list shorter than its view stays at the top";
    EXPECT_EQ(nextTagScrollOffset(40, 0), 0);
}

class EditRoundsWindowTest : public apptest::AppTest {};

TEST_F(EditRoundsWindowTest, AWindowWithoutAnUndoStackPrintsOneLinePerRoundAndChangesNothing) {
    QWidget window;
    window.resize(800, 600);
    auto bridge = std::make_shared<ScriptBridge>();
    int layouts = 0;
    int filters = 0;
    int selections = 0;
    // The hooks only count their calls, so the zeros at the end show that both rounds gave up
    // before touching layout, filter or selection.
    bridge->setLayout = [&](LibraryLayout) { ++layouts; };
    bridge->setFilter = [&](const catalog::BookFilter&) { ++filters; };
    bridge->setSelection = [&](const std::set<std::int64_t>&) { ++selections; };
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ScriptedRun run;
    run.bridge = bridge;
    run.out = out;
    auto edits = EditRounds::edits(run, &window);
    edits.startDetachedFromAwaiter();
    EXPECT_TRUE(apptest::waitUntil([&] { return edits.done(); }, 5s));
    // C streams need a repositioning call between writing and reading; it also takes the read back
    // to the first line.
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    // Both lines are expected, so the first round's error must not keep the second from running
    // and reporting its own.
    EXPECT_EQ(text, "vorn retitle error=no_undo_manager\nvorn select_all error=no_undo_manager\n");
    EXPECT_EQ(layouts, 0);
    EXPECT_EQ(filters, 0);
    EXPECT_EQ(selections, 0);
}

}  // namespace
