// Runs of the real program with the browsing scripts on a copy of the template (150 books) and on a 4-book
// library: the lines each script prints, in order, with their fields; never their timings.
#include "HarnessRunner.hpp"

#include "../devices/KindleVolumes.hpp"
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include <QProcess>

using namespace std::chrono_literals;
using harnesstest::Line;

namespace {

// The data directory of a library of four sample books, made once per test program.
const std::filesystem::path& smallDataDirectory() {
    return harnesstest::sampleLibrary("small",
                                      {"moby-dick.epub", "wasteland.epub", "trees.epub", "linear-algebra.epub"});
}

// Runs the program on a private copy of a library and offers ways to read what it printed and
// stored. Copy and home directory carry the number of the run, so several runs in one test do not
// see each other's changes.
class BrowsingScriptsTest : public apptest::AppTest {
protected:
    // A script run on a fresh copy of the template, or of the 4-book library.
    harnesstest::Run script(const std::string& name, std::vector<std::string> extra = {}, bool small = false) {
        // The number is raised once here and used again for the home directory below.
        // storedLayout() depends on both sharing it.
        const auto data = folder / ("data-" + std::to_string(++runs_));
        // A run may import books or store settings, so it works on a copy and leaves the library
        // shared by the tests as it was.
        if (small) std::filesystem::copy(smallDataDirectory(), data, std::filesystem::copy_options::recursive);
        else {
            const auto& made = harnesstest::sharedTemplate();
            EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
            harnesstest::copyDataDirectory(made, data);
        }
        std::vector<std::string> arguments = {"--data-dir", data.string(), "--script", name};
        // Extra arguments keep their order, which matters to the ui script because it works
        // through its cases in the order given.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto run = harnesstest::runTomery(arguments, folder / ("home-" + std::to_string(runs_)), harnesstest::runDeadline(),
                                          harnesstest::desktopScreen(folder));
        // These checks hold for every run, so a script that reports an error line, such as
        // no_library or no_device, must still finish with exit code 0.
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // "event" or "event:name" per line, after the display line.
    static std::vector<std::string> shape(const harnesstest::Run& run) {
        std::vector<std::string> list;
        for (const auto& line : run.lines) {
            // Dropping the display line shifts the positions: entry i of this list is run.lines[i
            // + 1] when the display line comes first.
            if (line.event == "display") continue;
            const auto name = line.value("name");
            const auto error = line.value("error");
            // The name follows a colon and the error a space. A frames line with name=grid_end
            // becomes "frames:grid_end", and a whale line with error=not_found becomes "whale
            // not_found".
            list.push_back(line.event + (name ? ":" + *name : "") + (error ? " " + *error : ""));
        }
        return list;
    }
    int runs_ = 0;
    // The layout the window of the last run stored, from its preferences.
    std::string storedLayout() const {
        // Call this after a run: the directory iterator throws when the home directory of that
        // number does not exist.
        const auto config = folder / ("home-" + std::to_string(runs_)) / "config";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(config))
            if (entry.path().extension() == ".json") {
                const auto text = testsupport::readFile(entry.path());
                // The match is on the exact JSON text, with one space after the colon. The first
                // file that holds either layout decides, and an empty result means that no layout
                // was stored.
                if (text.find("\"libraryLayout\": \"list\"") != std::string::npos) return "list";
                if (text.find("\"libraryLayout\": \"grid\"") != std::string::npos) return "grid";
            }
        return "";
    }
    // std::stol stops at the first character that is not part of a whole number, so "12.7" reads
    // as 12. A missing key reads as -9, which fails the checks for values above 0, and a value
    // without leading digits throws.
    static long number(const Line& line, const std::string& key) { return std::stol(line.value(key).value_or("-9")); }
    // The result points into run.lines, so the run must outlive it. It is the first line of that
    // event, or null if there is none.
    static const Line* find(const harnesstest::Run& run, const std::string& event) {
        for (const auto& line : run.lines)
            if (line.event == event) return &line;
        return nullptr;
    }
};

// The order counts, because the tests compare it with the keys as printed. Scripts append their
// own keys after these.
const std::vector<std::string> frameKeys = {"name", "hz", "count", "fps", "p50_ms", "p99_ms", "worst_ms", "dropped_pct"};

// The list is taken by value, so frameKeys itself stays unchanged when a test adds keys to it.
std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<std::string> more) {
    keys.insert(keys.end(), more);
    return keys;
}

TEST_F(BrowsingScriptsTest, RoundsPrintsEveryRoundInOrderOnTheTemplate) {
    const auto run = script("rounds");
    // These 25 entries plus the display line make the 26 lines asserted next. The indexes below
    // count in run.lines: 1 to 3 are the first frames, 4 to 6 the sorts, 8 the search, 9 to 13 the
    // queries, 14 stale, 15 whale, 16 to 19 the groups and 20 to 25 the format search with its
    // queries. A round added in the middle moves the ones after it.
    EXPECT_EQ(shape(run), (std::vector<std::string>{
                              "frames:grid_end", "frames:list_end", "frames:end_resize", "sort:author", "sort:series",
                              "sort:title", "frames:middle_resize", "search", "query", "query", "query", "query",
                              "query", "stale", "whale", "group:series", "group:none", "group:series", "group:none",
                              "format_search", "format_query", "format_query", "format_query", "format_query",
                              "format_query"}))
        << run.out;
    ASSERT_EQ(run.lines.size(), 26u) << run.out;
    const auto& lines = run.lines;
    EXPECT_EQ(lines[1].keys(), with(frameKeys, {"height", "stall_ms"}));
    EXPECT_GT(number(lines[1], "height"), 0) << "the grid scrolls";
    EXPECT_EQ(lines[3].keys(), with(frameKeys, {"stall_ms"}));
    EXPECT_EQ(number(lines[3], "count"), 241) << "one resize cycle";
    EXPECT_EQ(lines[4].keys(), (std::vector<std::string>{"name", "load_ms", "drift_pt", "stall_ms"}));
    EXPECT_EQ(lines[8].keys(), (std::vector<std::string>{"keys", "p50_ms", "p95_ms", "max_ms", "full_p50_ms",
                                                         "full_max_ms", "stall_ms"}));
    // 76 is the count for typing and then deleting "vorn dick" and "author:quellin unread
    // tag:sea", 18 + 58 keys.
    EXPECT_EQ(lines[8].value("keys"), "76");
    // Spaces are printed as underscores, so a query of three words still comes back as one value.
    const std::vector<std::string> texts = {"m", "vorn", "author:quellin", "the", "author:quellin_unread_tag:sea"};
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lines[9 + i].value("text"), texts[i]);
    EXPECT_EQ(lines[10].value("rows"), "1") << "the whale";
    EXPECT_EQ(lines[14].value("shown"), lines[14].value("expected")) << lines[14].text;
    // Without this check two zeros would count as agreement between the shown and the expected
    // rows.
    EXPECT_GT(number(lines[14], "shown"), 0);
    EXPECT_EQ(lines[15].keys(), (std::vector<std::string>{"first_frame_ms", "worst_frame_ms", "stall_ms"}));
    const std::vector<std::string> groupKeys = {"name",   "layout",        "load_ms", "drift_pt",
                                                "groups", "headers_shown", "stall_ms"};
    // Grouping by series and then by none runs first in the grid and then again in the list, which
    // gives two lines for each layout.
    const char* layouts[] = {"grid", "grid", "list", "list"};
    for (int i = 0; i < 4; ++i) {
        const auto& group = lines[16 + i];
        EXPECT_EQ(group.keys(), groupKeys);
        EXPECT_EQ(group.value("layout"), layouts[i]);
        if (group.value("name") == "none") {
            EXPECT_EQ(group.value("groups"), "0");
            EXPECT_EQ(group.value("headers_shown"), "0");
        } else {
            EXPECT_GE(number(group, "groups"), 1);
            EXPECT_GE(number(group, "headers_shown"), 1) << "the top of a grouped list shows a header";
            // Only headers in view are counted, so a long list may show fewer headers than it has
            // groups, but not more.
            EXPECT_LE(number(group, "headers_shown"), number(group, "groups"));
        }
    }
    EXPECT_EQ(lines[20].value("keys"), "52");
    EXPECT_EQ(lines[25].value("text"), "format:epub_vorn");
    EXPECT_EQ(lines[25].value("rows"), "1");
    EXPECT_EQ(storedLayout(), "grid") << "the run ends in the grid";
}

// Four books need no scrolling, so the rounds that scroll print an error under their own event
// instead of a frames line. The script has to carry on after such an error, which is why the test
// also looks at the lines that follow.
TEST_F(BrowsingScriptsTest, RoundsOnALibraryThatFitsTheWindowReportEachMissingScrollView) {
    const auto run = script("rounds", {}, true);
    const auto lines = shape(run);
    // The event itself differs here: a successful scroll is "frames:grid_end", a failed one is
    // "grid_end" with its error. The resize round needs no scrolling and still reports frames.
    const std::vector<std::string> expectedStart = {"grid_end no_scroll_view", "list_end no_scroll_view",
                                                    "frames:end_resize", "middle no_scroll_view", "search"};
    // The comparison below builds a range of five entries, so a shorter list has to stop the test
    // first.
    ASSERT_GE(lines.size(), expectedStart.size()) << run.out;
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 5), expectedStart) << run.out;
    const auto at = [&lines](const std::string& shape) { return std::find(lines.begin(), lines.end(), shape); };
    EXPECT_NE(at("whale not_found"), lines.end()) << run.out;
    // Two errors stand where the large library prints four group lines, so the error comes once
    // for each layout and not once for each grouping.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "group no_scroll_view"), 2) << run.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sort:author"), 0);
    // The last format query still prints, which shows that the earlier errors did not cut the
    // script short.
    EXPECT_EQ(lines.back(), "format_query") << run.out;
    EXPECT_EQ(storedLayout(), "grid");
}

TEST_F(BrowsingScriptsTest, StormScrollsWhileAFolderIsImportedAndReportsWhatChanged) {
    // The books to import lie outside the run's data directory and reach the script through
    // --library.
    const auto books = folder / "storm-books";
    std::filesystem::create_directories(books);
    for (const char* name : {"moby-dick.epub", "trees.epub"})
        std::filesystem::copy_file(testsupport::fixturesDir() / "books" / name, books / name);
    const auto run = script("storm", {"--library", books.string()});
    EXPECT_EQ(shape(run), (std::vector<std::string>{"frames:storm_scroll", "storm"})) << run.out;
    const auto* storm = find(run, "storm");
    ASSERT_NE(storm, nullptr);
    EXPECT_EQ(storm->keys(), (std::vector<std::string>{"changed", "height_after"}));
    EXPECT_EQ(storm->value("changed"), "2") << "both new books were imported";
    EXPECT_GT(number(*storm, "height_after"), 0);
    EXPECT_EQ(find(run, "frames")->keys(), with(frameKeys, {"height", "stall_ms"}));

    // Without --library the script prints one error line and still ends normally, as script()
    // checks. This run uses a new copy, so the books imported above are not in it.
    const auto bare = script("storm");
    ASSERT_EQ(bare.lines.size(), 2u) << bare.out;
    EXPECT_EQ(bare.lines[1].text, "vorn storm error=no_library");
}

TEST_F(BrowsingScriptsTest, BoardingTypesWhileAKindleConnectsAndNeedsOne) {
    // A plain directory plays the part of the place where devices are mounted, so no real reader
    // is needed.
    const auto volumes = folder / "volumes";
    const auto kindle = devicetests::makeKindle(volumes, "Kindle");
    devicetests::put(kindle / ".tomery-serial", "G0001234");
    // The file is a real MOBI sample, and it is the one book that the books field must count
    // below.
    devicetests::put(kindle / "documents" / "Held Book.mobi",
                     testsupport::readFile(testsupport::fixturesDir() / "kindle" / "sample-ncx.mobi"));
    const auto run = script("boarding", {"--boarding-volumes", volumes.string()});
    ASSERT_EQ(shape(run), (std::vector<std::string>{"boarding"})) << run.out;
    const auto& line = run.lines.back();
    EXPECT_EQ(line.keys(), (std::vector<std::string>{"books", "connect_s", "keys", "keys_during", "p50_ms", "p95_ms",
                                                     "max_ms", "stall_ms"}));
    EXPECT_EQ(line.value("books"), "1") << "the book on the reader";
    EXPECT_GT(number(line, "keys"), 0);
    // One pass types "vorn dick" and "author:quellin unread tag:sea" without deleting, 9 + 29 = 38
    // keys. Together with the check above for more than 0, this demands at least one complete pass
    // and no partial one.
    EXPECT_EQ(number(line, "keys") % 38, 0) << "whole passes of both queries";
    // The keys typed during the connection are a part of those typed in the whole run, so they
    // cannot outnumber them.
    EXPECT_LE(number(line, "keys_during"), number(line, "keys"));

    // The directory exists but holds no reader, so the error is about the device and not about a
    // missing path.
    std::filesystem::create_directories(folder / "empty-volumes");
    const auto none = script("boarding", {"--boarding-volumes", (folder / "empty-volumes").string()});
    ASSERT_EQ(none.lines.size(), 2u) << none.out;
    EXPECT_EQ(none.lines[1].text, "vorn boarding error=no_device");
}

TEST_F(BrowsingScriptsTest, VoyageReportsMemoryBeforeAndAfterEveryLap) {
    // With no time to sail, the script prints the starting memory as lap 0 and starts no rounds.
    const auto still = script("voyage", {"--voyage-seconds", "0"});
    ASSERT_EQ(still.lines.size(), 2u) << still.out;
    EXPECT_EQ(still.lines[1].event, "memory");
    EXPECT_EQ(still.lines[1].keys(), (std::vector<std::string>{"lap", "footprint_mb", "peak_mb"}));
    EXPECT_EQ(still.lines[1].value("lap"), "0");

    const auto run = script("voyage", {"--voyage-seconds", "1"});
    std::vector<std::string> memory;
    // Carries the peak from one memory line to the next, so the check below covers the order of
    // the lines as well as each line by itself.
    long peak = 0;
    for (const auto& line : run.lines) {
        if (line.event != "memory") continue;
        memory.push_back(*line.value("lap"));
        EXPECT_GE(number(line, "peak_mb"), number(line, "footprint_mb"));
        EXPECT_GE(number(line, "peak_mb"), peak) << "the peak never falls";
        peak = number(line, "peak_mb");
    }
    EXPECT_EQ(memory, (std::vector<std::string>{"0", "1"})) << run.out;
    const auto lap = shape(run);
    // The two indexes below need a first memory line, at least one round and a closing memory
    // line.
    ASSERT_GE(lap.size(), 3u);
    EXPECT_EQ(lap[1], "frames:grid_end");
    // The last entry is the memory line of lap 1, so the round before it is the second from the
    // end. A lap stops at whale and leaves out the group and format rounds that the rounds script
    // prints after it.
    EXPECT_EQ(lap[lap.size() - 2], "whale") << "a lap's rounds come before its memory line";
}

TEST_F(BrowsingScriptsTest, PanelsMeasuresBothPanelsInBothLayoutsAndEndsInTheList) {
    const auto run = script("panels");
    EXPECT_EQ(shape(run), (std::vector<std::string>{"panel:inspector_grid", "panel:sidebar_grid", "panel:inspector_list",
                                                    "panel:sidebar_list"}))
        << run.out;
    ASSERT_EQ(run.lines.size(), 5u);
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(run.lines[i].keys(), (std::vector<std::string>{"name", "worst_ms", "dropped_pct", "moved_pt",
                                                                 "covers_first_move_ms", "stall_ms"}));
    EXPECT_GT(number(run.lines[2], "moved_pt"), 0) << "hiding the sidebar widens the grid";
    EXPECT_EQ(run.lines[3].value("covers_first_move_ms"), "-1.00");
    EXPECT_EQ(run.lines[4].value("covers_first_move_ms"), "-1.00");
    // Unlike rounds, which returns to the grid, this script leaves the window in the layout it
    // measured last.
    EXPECT_EQ(storedLayout(), "list");
}

// The case lines of the ui script (not harness lines): their tab-separated fields.
std::vector<std::vector<std::string>> caseLines(const std::string& out) {
    // Empty fields are kept, so "ui_case", "sea", "4" and an empty title still give four fields
    // and the tests can rely on fixed positions.
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("ui_case\t")) continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // The loop has no condition because the text after the last tab is a field too. It is
        // added first, and only then does the missing tab end the loop.
        for (auto tab = line.find('\t'); ; tab = line.find('\t', start)) {
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        lines.push_back(fields);
    }
    return lines;
}

TEST_F(BrowsingScriptsTest, UiCasesRunInOrderAndEachPrintsWhatItFound) {
    const auto none = script("ui");
    // The whole output is compared, newline included, so any additional line would fail the test.
    EXPECT_EQ(none.out, "vorn display showing=1 hz=60 primary=1 screens=1\n") << "no case, no line";

    // The cases act on one window one after another, and earlier ones affect later ones:
    // shown:grid still reports the 4 books of search:sea, and layout:list reports the rows left by
    // scope-all. Changing the order changes the expected numbers.
    const std::vector<std::string> cases = {"bogus",       "search:sea",  "shown:grid",  "scope-all",  "layout:list",
                                            "select-all",  "toolbar:640", "toolbar:abc", "layout:grid"};
    std::vector<std::string> arguments;
    // Each case gets its own --case flag in front of it, and the flags keep the order of the list.
    for (const auto& c : cases) arguments.insert(arguments.end(), {"--case", c});
    const auto run = script("ui", arguments);
    // With no filter left the window shows one row for each EPUB file of the template, so this
    // count serves for the selection and for both checks of scope-all.
    const auto rows = std::to_string(harnesstest::sharedTemplate().counts.at("epub_files"));
    // Per harness line after the display line: its text starts with this.
    const std::vector<std::string> starts = {
        "vorn ui_case error=unknown_case",
        "vorn ui_layout case=shown:grid table_rows=-1 rows=4 y=-1",
        "vorn ui_layout case=list table_rows=",
        "vorn ui_select_all selected=" + rows + " handled_ms=",
        "vorn ui_toolbar width=640 search_visible=1 search_w=",
        "vorn ui_toolbar width=abc search_visible=1 search_w=",
        "vorn ui_layout case=grid table_rows=-1 rows=",
    };
    ASSERT_EQ(run.lines.size(), starts.size() + 1) << run.out;
    for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_TRUE(run.lines[i + 1].text.starts_with(starts[i])) << run.lines[i + 1].text << " vs " << starts[i];
    EXPECT_GT(number(run.lines[3], "table_rows"), 0) << "the ledger's rows";
    EXPECT_EQ(run.lines[3].value("rows"), rows) << "the rows of the last filter, scope-all";
    for (const auto i : {5, 6})
        EXPECT_EQ(run.lines[i].keys(),
                  (std::vector<std::string>{"width", "search_visible", "search_w", "visible", "overflow"}));

    const auto lines = caseLines(run.out);
    // The three are bogus, search:sea and scope-all, in the order they were given. Their fields
    // are the marker, the case, the number of books and the first title.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0][1], "bogus");
    EXPECT_EQ(lines[0].size(), 4u);
    EXPECT_EQ(lines[1][1], "search:sea");
    EXPECT_EQ(lines[1][2], "4") << "the unread sea books";
    EXPECT_FALSE(lines[1][3].empty()) << "the first book's title";
    EXPECT_EQ(lines[2][1], "scope-all");
    EXPECT_EQ(lines[2][2], rows);
    // The two kinds of line are parsed separately, which loses their order, so this compares their
    // positions in the raw output.
    EXPECT_LT(run.out.find("vorn ui_case error"), run.out.find("ui_case\tbogus")) << "the error line comes first";
}

TEST_F(BrowsingScriptsTest, TheDeviceCopyCaseCopiesToTheConnectedReaderAndFailsWithoutOne) {
    // No volumes directory is given, so there is no reader and the copy has to fail with its menu
    // item disabled.
    const auto alone = script("ui", {"--case", "device-copy:1"});
    ASSERT_EQ(alone.lines.size(), 2u) << alone.out;
    EXPECT_EQ(alone.lines[1].text, "vorn device menu_enabled=false device=none outcome=failed");

    // The template's ids follow the import's order, so the book to copy is the first one that can be read.
    QProcess lookup;
    // The template's catalog is read by a separate sqlite3 process in read-only mode, so the
    // lookup cannot change what other tests copy. Books under a Broken folder are left out.
    lookup.start("sqlite3", {"-readonly",
                             QString::fromStdString((harnesstest::sharedTemplate().dataDirectory / "tomery.sqlite").string()),
                             "SELECT min(\"id\") FROM \"books\" WHERE \"path\" NOT LIKE '%/Broken/%'"});
    ASSERT_TRUE(lookup.waitForFinished(10'000));
    const std::string readable = lookup.readAllStandardOutput().trimmed().toStdString();
    // An empty answer, for example when no book qualifies, would turn the first case below into
    // one without an id, so the test stops here.
    ASSERT_FALSE(readable.empty());
    const auto volumes = folder / "volumes";
    const auto kindle = devicetests::makeKindle(volumes, "READER");
    devicetests::put(kindle / ".tomery-serial", "G0001234");
    // The second case has no argument and the third has one that is not a number. Both fall back
    // to the same missing book, so only the first case copies anything.
    const auto run = script("ui", {"--device-volumes", volumes.string(), "--case", "device-copy:" + readable, "--case",
                                   "device-copy", "--case", "device-copy:x"});
    ASSERT_EQ(run.lines.size(), 4u) << run.out;
    EXPECT_TRUE(run.lines[1].text.starts_with("vorn device menu_enabled=true device=READER outcome=copied("))
        << run.lines[1].text;
    // Book -1 is gone: the copy skips it and still runs, copying nothing.
    EXPECT_EQ(run.lines[2].text, "vorn device menu_enabled=true device=READER outcome=copied([])");
    EXPECT_EQ(run.lines[3].text, "vorn device menu_enabled=true device=READER outcome=copied([])");
    // The reader starts with no documents, so exactly one after three copy cases shows that the
    // two for a missing book left nothing behind.
    std::size_t documents = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(kindle / "documents")) ++documents;
    EXPECT_EQ(documents, 1u) << "the book is on the reader: " << run.out;
}

}  // namespace
