// Runs of the real program on the generated test library: the refusals without a data directory, the "open" and
// "work" scripts, an unknown script, the test display with two screens, and the measure run (on the library and
// on an empty folder). Each script run works on its own copy of the template data directory.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

using namespace std::chrono_literals;
using harnesstest::Line;

namespace {

class ScriptedRunTest : public apptest::AppTest {
protected:
    const harnesstest::Template& library() {
        const auto& made = harnesstest::sharedTemplate();
        // A non-fatal check, because the fatal ones return without a value and can't be used in a
        // function that returns one. The test goes on with the empty template and fails further
        // on.
        EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
        return made;
    }
    // A script run on a fresh copy of the template.
    harnesstest::Run script(const std::string& name, const QString& platform = "offscreen") {
        // The copy lies in the test's own folder, so whatever the run writes to its catalog never
        // reaches the template that other tests share.
        const auto data = folder / "data";
        harnesstest::copyDataDirectory(library(), data);
        return harnesstest::runTomery({"--data-dir", data.string(), "--script", name}, folder / "home",
                                      harnesstest::runDeadline(), platform);
    }
    static std::string events(const harnesstest::Run& run) {
        std::string list;
        // Each event is followed by a space, the last one too, so expected strings end in a space.
        for (const auto& line : run.lines) list += line.event + " ";
        return list;
    }
    // A missing field reads as -9, which fails the comparisons with counts and times instead of
    // throwing.
    static long number(const Line& line, const std::string& key) { return std::stol(line.value(key).value_or("-9")); }
};

// The measure block's "name value" lines in order.
std::vector<std::pair<std::string, std::string>> blockLines(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space splits the line, as a value can hold spaces itself: a query line
        // keeps its row count and search text together. A line without a space gets an empty
        // value.
        const auto space = line.find(' ');
        lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return lines;
}

// Each kind of launch refuses in its own output format: a result line for a script, tab-separated
// lines closed by walk_done for the walk, and a plain sentence for the measure run. All three exit
// with 2.
TEST_F(ScriptedRunTest, WithoutADataDirectoryAHarnessLaunchPrintsOneLineAndOpensNothing) {
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"--script", "open"}, "vorn script_failed reason=no_data_dir\n"},
        {{"--script", "walk"}, "walk_error\tno_data_dir\nwalk_done\n"},
        {{"--measure", "--library", (folder / "books").string()}, "measure_failed no data directory\n"},
    };
    for (const auto& c : cases) {
        // The second argument differs in each case (open, walk, --library), so every run has a
        // fresh home and a catalog found there can only come from that run.
        const auto home = folder / ("home-" + c.arguments[1]);
        const auto run = harnesstest::runTomery(c.arguments, home, 30s);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_FALSE(std::filesystem::exists(home / "data" / "Tomery")) << "no catalog is made";
    }
}

// A catalog that can't open leaves the run without its library window: the launch says why and exits.
TEST_F(ScriptedRunTest, AHarnessLaunchWhoseCatalogCantOpenSaysWhyAndExits) {
    const auto data = folder / "broken";
    // The file has the catalog's name but no SQLite header, so SQLite refuses it with error 26,
    // its code for a file that isn't a database.
    testsupport::writeFile(data / "tomery.sqlite", std::string(4096, 'x'));
    // The walk and the measure run print this text as it is. The script's result line has
    // underscores for its spaces, so that the error stays one field.
    const std::string why = "SQLite error 26: file is not a database";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"--script", "open"}, "vorn script_failed reason=catalog error=SQLite_error_26:_file_is_not_a_database\n"},
        {{"--script", "walk", "--case", "empty"}, "walk_error\tcatalog: " + why + "\nwalk_done\n"},
        {{"--measure", "--library", (folder / "books").string()}, "measure_failed catalog: " + why + "\n"},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        // The data directory goes in front of a copy, so c.arguments[1] below still names the
        // case.
        arguments.insert(arguments.begin(), {"--data-dir", data.string()});
        const auto run = harnesstest::runTomery(arguments, folder / ("home-" + c.arguments[1]), 30s);
        EXPECT_TRUE(run.finished) << c.arguments[1] << ": still running at the deadline";
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(ScriptedRunTest, OpenPrintsOnlyItsTimingLine) {
    const auto run = script("open");
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The open script prints no display line, unlike work, so its timing line is the first and
    // only one.
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    const auto& open = run.lines[0];
    EXPECT_EQ(open.event, "open");
    EXPECT_EQ(open.keys(), (std::vector<std::string>{"usable_ms", "all_rows_ms", "rows", "showing"}));
    EXPECT_GT(number(open, "usable_ms"), 0);
    // The window is usable once the first rows show, which can't be later than the moment all rows
    // are there.
    EXPECT_LE(number(open, "usable_ms"), number(open, "all_rows_ms"));
    const auto& counts = library().counts;
    EXPECT_EQ(number(open, "rows"), counts.at("epub_files")) << "every .epub file is listed, unreadable ones too";
    EXPECT_EQ(open.value("showing"), "1");
}

TEST_F(ScriptedRunTest, WorkReportsTheDisplayAndThatNoJobRuns) {
    const auto run = script("work");
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2u) << run.out;
    // The test platform has a single screen by default, so the window has nowhere to move and
    // stays on the primary one.
    EXPECT_EQ(run.lines[0].text, "vorn display showing=1 hz=60 primary=1 screens=1");
    EXPECT_EQ(run.lines[1].text, "vorn work_done jobs_running=0");
}

TEST_F(ScriptedRunTest, AScriptNameMatchesExactly) {
    const auto run = script("Rounds");
    ASSERT_TRUE(run.finished) << run.err;
    // An unknown script is reported only after the window is up and the display line is printed,
    // and the run still ends with 0. The launches refused earlier end with 2.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(events(run), "display script_failed ");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1].text, "vorn script_failed reason=unknown_script");
}

TEST_F(ScriptedRunTest, WithTwoScreensTheWindowGoesToTheSecond) {
    const auto config = folder / "screens.json";
    // The second screen begins at x = 1280, right where the first ends, so the two lie side by
    // side without overlapping.
    testsupport::writeFile(config, R"({"screens": [
        {"name": "first", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpiX": 96, "logicalDpiY": 96},
        {"name": "second", "x": 1280, "y": 0, "width": 2560, "height": 1415, "logicalDpiX": 96, "logicalDpiY": 96}
    ]})");
    const auto run = script("work", QString::fromStdString("offscreen:configfile=" + config.string()));
    ASSERT_TRUE(run.finished) << run.err;
    // Stops the test before the first line is read, which would be out of range if the program
    // printed nothing.
    ASSERT_FALSE(run.lines.empty()) << run.err;
    EXPECT_EQ(run.lines[0].text, "vorn display showing=1 hz=60 primary=0 screens=2");
}

TEST_F(ScriptedRunTest, TheMeasureRunPrintsItsBlockWithCountsOfTheLibrary) {
    const auto& made = library();
    // The block was kept from the run that made the template, so this test starts no program of
    // its own.
    const auto lines = blockLines(made.measureOut);
    const std::vector<std::string> fixed = {"first_frame_ms", "books_found",  "books_changed",
                                            "unreadable",     "covers_made",  "covers_absent",
                                            "metadata_ms",    "covers_ms",    "summaries_ms"};
    // The block is 9 fixed lines, 6 queries, any number of stall lines and 2 closing lines. At
    // least 17 lines are needed for the fixed indexes below to be valid.
    ASSERT_GE(lines.size(), fixed.size() + 6 + 2) << made.measureOut;
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i].first, fixed[i]);
    const std::vector<std::string> searches = {"v", "vo", "vor", "vorn", "author:le", "the dark"};
    for (std::size_t i = 0; i < searches.size(); ++i) {
        EXPECT_EQ(lines[9 + i].first, "query_ms");
        const auto& value = lines[9 + i].second;
        // The search text is all that follows the space after the row count. In a value such as "3
        // rows=1 the dark", rows= is found at 2, the next space at 8, and the text from 9 on is
        // "the dark". Without rows= the sum wraps to 0 and the whole value is compared, which
        // fails.
        EXPECT_EQ(value.substr(value.find(' ', value.find("rows=")) + 1), searches[i]) << value;
    }
    EXPECT_EQ(lines[lines.size() - 2].first, "longest_main_stall_ms");
    EXPECT_EQ(lines.back().first, "main_hangs_over_100ms");
    // The stall lines lie between the queries and the last two lines. Adding 2 to i avoids
    // subtracting from an unsigned size, and with exactly 17 lines the loop doesn't run.
    for (std::size_t i = 15; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].first, "stall_ms");

    EXPECT_GT(std::stol(lines[0].second), 0);
    EXPECT_EQ(std::stol(lines[1].second), made.counts.at("epub_files")) << "every .epub file is found";
    EXPECT_EQ(std::stol(lines[2].second), made.counts.at("epub_files"));
    // The generated count is only a lower bound: the program may find more files unreadable than
    // were made so.
    EXPECT_GE(std::stol(lines[3].second), made.counts.at("unreadable"));
    EXPECT_NE(lines[12].second.find("rows=1 vorn"), std::string::npos) << "the whale";
    EXPECT_NE(lines[14].second.find("rows=3 the dark"), std::string::npos) << lines[14].second;
}

TEST_F(ScriptedRunTest, AMeasureRunOnAnEmptyFolderPrintsZeros) {
    // The library folder has to exist, or the run would be about a missing folder instead of an
    // empty one.
    std::filesystem::create_directories(folder / "empty");
    const auto run = harnesstest::runTomery(
        {"--data-dir", (folder / "data").string(), "--measure", "--library", (folder / "empty").string()},
        folder / "home", harnesstest::runDeadline());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = blockLines(run.out);
    ASSERT_GE(lines.size(), 9u + 6 + 2) << run.out;
    EXPECT_EQ(lines.back().first, "main_hangs_over_100ms");
    for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(lines[i].second, "0") << lines[i].first;
    // All six searches still run on the empty catalog and each reports no rows.
    for (std::size_t i = 9; i < 15; ++i) EXPECT_NE(lines[i].second.find(" rows=0 "), std::string::npos);
}

}  // namespace
