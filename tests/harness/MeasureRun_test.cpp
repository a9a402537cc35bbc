// The measure run's block and its failure line, the process start time from the kernel's records, the memory
// footprint, and what a harness launch without a data directory prints.
#include "AppTestSupport.hpp"

#include "Tomery/Harness/MeasureRun.hpp"
#include "Tomery/Harness/ScriptedRun.hpp"

#include "Catalog/Threads/WorkerPool.hpp"
#include "Metadata/WallClock.hpp"

#include <cstdio>

using namespace tomery;
using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

// The whole block is compared character by character, so a change to any name, order or number
// format shows here. Nine fixed lines come first, then one line per search, one per stall, and two
// closing stall lines.
TEST(MeasureRun, TheBlockHasNineFixedLinesTheSearchesInOrderAndTheWatchdogLines) {
    MeasureRun::Figures figures;
    // Seconds print as whole milliseconds with the rest cut off: 1.2345 s gives 1234, and the
    // 0.0009 s of metadata below is 0.9 ms and gives 0, not 1.
    figures.startUpSeconds = 1.2345;
    figures.report.found = 150;
    figures.report.changed = 147;
    // Only the number of entries reaches the block, so these three print as "unreadable 3".
    figures.report.unreadable = {"a", "b", "c"};
    figures.report.coversMade = 140;
    figures.report.coversAbsent = 4;
    figures.report.metadataSeconds = 0.0009;
    figures.report.coverSeconds = 2.5;
    figures.summariesSeconds = 0.25;
    // A search's figure is printed as it stands with two decimals, 0.5 as "0.50"; it isn't
    // multiplied by 1000 like the figures in seconds.
    for (const auto& text : MeasureRun::searches()) figures.queries.push_back({text, 0.5, 3});
    // The first number is when the stall ended, the second how long it lasted: "stall_ms 125
    // ended_at 1.50s". At 125 ms it also counts as the one hang over 100 ms.
    figures.stalls = {{1.5, 0.125}};
    figures.longestStall = 0.125;
    EXPECT_EQ(MeasureRun::block(figures),
              "first_frame_ms 1234\nbooks_found 150\nbooks_changed 147\nunreadable 3\ncovers_made 140\n"
              "covers_absent 4\nmetadata_ms 0\ncovers_ms 2500\nsummaries_ms 250\n"
              "query_ms 0.50 rows=3 v\nquery_ms 0.50 rows=3 vo\nquery_ms 0.50 rows=3 vor\nquery_ms 0.50 rows=3 vorn\n"
              "query_ms 0.50 rows=3 author:le\nquery_ms 0.50 rows=3 the dark\n"
              "stall_ms 125 ended_at 1.50s\nlongest_main_stall_ms 125\nmain_hangs_over_100ms 1\n");
    figures.startUpSeconds.reset();
    figures.stalls.clear();
    const auto block = MeasureRun::block(figures);
    EXPECT_EQ(block.rfind("first_frame_ms -1\n", 0), 0u) << "an unreadable start time is never a perfect 0";
    // The newline in the searched text matters: "longest_main_stall_ms " is still in the block and
    // would match a bare "stall_ms ".
    EXPECT_EQ(block.find("\nstall_ms "), std::string::npos);
    EXPECT_NE(block.find("main_hangs_over_100ms 0\n"), std::string::npos);
}

// Runs a measurement whose steps are supplied by the test and returns what it printed; a single
// worker thread serves every run within one test.
class MeasureRunTest : public apptest::AppTest {
protected:
    // The measurement is taken by value, so the workers, stream and end callback set here don't
    // reach the caller's copy.
    std::string run(MeasureRun measure) {
        char buffer[4096] = {};
        // The stream writes into the zeroed buffer above, which therefore ends in a null character
        // as long as the output stays shorter than 4096 bytes.
        auto* out = fmemopen(buffer, sizeof buffer, "w");
        bool ended = false;
        measure.workers = workers;
        measure.out = out;
        measure.endRun = [&ended] { ended = true; };
        ScriptTasks tasks;
        tasks.start(measure.start());
        EXPECT_TRUE(apptest::waitUntil([&] { return ended; }, 10s));
        // Closing flushes the stream; before that, the text may not yet be in the buffer.
        std::fclose(out);
        return buffer;
    }
    std::shared_ptr<catalog::WorkerPool> workers = std::make_shared<catalog::WorkerPool>(1);
};

TEST_F(MeasureRunTest, AFailedStepPrintsOnlyTheFailureLine) {
    MeasureRun failingImport;
    failingImport.importLibrary = []() -> std::expected<libraryfs::ImportReport, std::string> {
        return std::unexpected("disk I/O error");
    };
    // Reaching this step fails the test by itself, whatever is printed, so a failed import must
    // end the run before the searches.
    failingImport.runSearches = [](const std::vector<std::string>&) {
        ADD_FAILURE() << "nothing runs after a failed import";
        return std::vector<catalog::CatalogBenchmarks::QueryTiming>{};
    };
    EXPECT_EQ(run(failingImport), "measure_failed disk I/O error\n");

    MeasureRun failingSearch;
    // Here the import succeeds and the searches fail. The output must still be the one failure
    // line, so no figure of the finished import may be printed ahead of it.
    failingSearch.importLibrary = [] { return libraryfs::ImportReport{}; };
    failingSearch.runSearches =
        [](const std::vector<std::string>&) -> std::expected<std::vector<catalog::CatalogBenchmarks::QueryTiming>,
                                                              std::string> { return std::unexpected("no such table"); };
    EXPECT_EQ(run(failingSearch), "measure_failed no such table\n");
}

TEST_F(MeasureRunTest, ARunPrintsItsBlockWithTheSearchesItWasAskedFor) {
    MeasureRun measure;
    std::vector<std::string> asked;
    measure.importLibrary = [] { return libraryfs::ImportReport{}; };
    // Records the texts it is given and answers each with 0.01 and no rows, so the test sees both
    // what was asked and how the answers are printed.
    measure.runSearches = [&asked](const std::vector<std::string>& texts) {
        asked = texts;
        std::vector<catalog::CatalogBenchmarks::QueryTiming> timings;
        for (const auto& text : texts) timings.push_back({text, 0.01, 0});
        return timings;
    };
    const auto out = run(measure);
    EXPECT_EQ(asked, (std::vector<std::string>{"v", "vo", "vor", "vorn", "author:le", "the dark"}));
    EXPECT_NE(out.find("books_found 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("query_ms 0.01 rows=0 the dark\n"), std::string::npos) << out;
}

// The wall time when this test program's globals were built: a moment after its process started.
const double programStartedBy = tomery::metadata::secondsNow();

TEST(ProcessStart, IsTheWallTimeLessTheProcessAge) {
    // The state letter S is field 3, so the numbers 1 to 18 fill fields 4 to 21. A case puts "(a
    // b) (c)" before it: spaces and brackets in the name must not shift the count.
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 250 20 21";  // field 22 is 250
    const struct {
        std::string self;
        double bootNow;
        // Empty where no start can be worked out: the start lies after the reading, the fields end
        // too early, or the text is empty. A start equal to the reading is valid and means an age
        // of zero.
        std::optional<double> start;
    } cases[] = {
        // Started 2.5 s after boot, read 3.2 s after boot at 1700000000.75: 0.7 s old.
        {"123 (tomery)" + fields, 3.2, 1700000000.05},
        {"123 (a b) (c)" + fields, 2.5, 1700000000.75},
        {"123 (tomery)" + fields, 2.4, std::nullopt},  // a start after the reading
        {"123 (tomery) S 1 2", 3.2, std::nullopt},
        {"", 3.2, std::nullopt},
    };
    for (const auto& c : cases) {
        // At 100 ticks a second, 250 ticks are 2.5 s after boot. Read at 3.2 s, the process is 0.7
        // s old, and 1700000000.75 less 0.7 is 1700000000.05.
        const auto start = processStartFrom(c.self, c.bootNow, 1700000000.75, 100);
        // Stops the test on a mismatch, since the next line reads both values.
        ASSERT_EQ(start.has_value(), c.start.has_value()) << c.self;
        if (start) EXPECT_NEAR(*start, *c.start, 1e-6) << c.self;
    }
    // This process: not after its globals were built, and at most seconds before (the kernel's boot time in whole
    // seconds puts it up to a second early, and on a busy machine loading the program's libraries takes seconds
    // more); a wrong clock tick or boot time would put it hours away.
    const auto mine = processStartedAt();
    ASSERT_TRUE(mine);
    EXPECT_LE(*mine, programStartedBy + 0.02);
    EXPECT_GT(*mine, programStartedBy - 10);
}

TEST(Footprint, IsTheResidentSizeInWholeMebibytes) {
    // The peak line, VmHWM, is 204800 / 1024 = 200 exactly; the current one, VmRSS, is 1 kB short
    // of a mebibyte and rounds down to 0. The flag set to true picks the peak.
    const std::string status = "Name:\ttomery\nVmHWM:\t  204800 kB\nVmRSS:\t    1023 kB\n";
    EXPECT_EQ(footprintMegabytes(status, false), 0);
    EXPECT_EQ(footprintMegabytes(status, true), 200);
    // A missing line and one without a number both give -1, which stays distinct from a real size
    // of 0.
    EXPECT_EQ(footprintMegabytes("Name:\tx\n", false), -1);
    EXPECT_EQ(footprintMegabytes("VmRSS:\tlots\n", false), -1);
    EXPECT_GT(footprintMegabytes(false), 0);
    EXPECT_GE(footprintMegabytes(true), footprintMegabytes(false));
}

TEST(HarnessRefusal, ScriptsAndMeasurementsNeedADataDirectory) {
    const struct {
        std::vector<std::string> switches;
        // The exact text to print when the launch is refused; empty when it may go on. With both
        // switches given, the script's refusal wins over the measurement's, and "walk" has its own
        // two-line form.
        std::optional<std::string> line;
    } cases[] = {
        {{"--script", "open"}, "vorn script_failed reason=no_data_dir\n"},
        {{"--script", "walk"}, "walk_error\tno_data_dir\nwalk_done\n"},
        {{"--measure", "--library", "/books"}, "measure_failed no data directory\n"},
        {{"--measure", "--script", "work"}, "vorn script_failed reason=no_data_dir\n"},
        {{"--script", "open", "--data-dir", "/d"}, std::nullopt},
        {{"--measure", "--data-dir", "/d"}, std::nullopt},
        {{"--search", "vorn"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(harnessRefusal(apptest::options(c.switches)), c.line) << c.switches[0];
}

}  // namespace
