// The integration round: its rules as tables, and runs of the real program on a copy of the template (Quick Look,
// the menus, the desktop's hand-offs and entries, the local search index switched off from outside over the
// bridge), on a 2-book library (too few rows; the index steps alone) and without an index option.
#include "HarnessRunner.hpp"
#include "SettingsOverMCP.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Harness/IntegrationRound.hpp"

#include <sqlite3.h>

using namespace std::chrono_literals;
using namespace tomery::app;
using harnesstest::Line;
namespace fs = std::filesystem;

TEST(IntegrationRoundRules, FilesRowsHandOffIdsReadinessAndAddCases) {
    using integration::sameFiles;
    const fs::path a = "/l/A Tale.epub", b = "/l/b.epub", c = "/l/c.pdf";
    const struct {
        std::vector<fs::path> items, expected;
        bool match;
    } files[] = {
        {{a, b, c}, {c, a, b}, true},  // order does not matter
        {{a, b, b}, {a, b}, true},     // nor repeats
        {{a, b}, {a, b, c}, false},
        {{a, b, c}, {a, b}, false},
        {{}, {}, false},  // nothing read and nothing shown is no match
        {{a}, {}, false},
        {{}, {a}, false},
    };
    for (const auto& f : files) EXPECT_EQ(sameFiles(f.items, f.expected), f.match) << f.items.size() << "/" << f.expected.size();

    tomery::catalog::BookRow r1, r2, r3;
    r1.id = 7, r2.id = 3, r3.id = 12;
    const BookRows rows(BookRows::Rows{r1, r2, r3});
    // The result doesn't follow the order of the argument: indexes 2 and 0 give "7,12". With three
    // rows, index 5 has no row, so {1, 5} leaves the id 3.
    EXPECT_EQ(integration::selectedRowIDs({2, 0}, rows), "7,12");
    EXPECT_EQ(integration::selectedRowIDs({1, 5}, rows), "3") << "rows beyond the reported ones are left out";
    EXPECT_EQ(integration::selectedRowIDs({}, rows), "");

    // The first argument tells whether id 999999 is in use, the second is the highest id. A free
    // 999999 is taken even when higher ids exist; otherwise the answer is the highest id plus one,
    // 1200000 giving 1200001.
    EXPECT_EQ(integration::missingBookID(false, 40), 999999);
    EXPECT_EQ(integration::missingBookID(false, 1200000), 999999);
    EXPECT_EQ(integration::missingBookID(true, 999999), 1000000);
    EXPECT_EQ(integration::missingBookID(true, 1200000), 1200001);

    // Ready takes three things at once: a token, an empty queue and a definite answer that no job
    // runs. Each negative case below breaks one of them.
    tomery::libraryfs::SpotlightIndexer::Status built;
    built.state.token = "t1";
    auto queued = built;
    queued.queued = 2;
    const tomery::libraryfs::SpotlightIndexer::Status unbuilt;
    EXPECT_TRUE(integration::indexReady(built, false));
    EXPECT_FALSE(integration::indexReady(built, true));
    EXPECT_FALSE(integration::indexReady(built, std::nullopt)) << "a failed job question counts as a running job";
    EXPECT_FALSE(integration::indexReady(queued, false));
    EXPECT_FALSE(integration::indexReady(unbuilt, false));

    // The prefix must be exactly "add:", so "addx:/d" and "index-only" are passed over. A relative
    // path is joined to the given folder, an absolute one is kept.
    EXPECT_EQ(integration::addedFiles({"add:/x/a.epub", "index-only", "add:b/c.epub", "addx:/d"}, "/here"),
              (std::vector<fs::path>{"/x/a.epub", "/here/b/c.epub"}));
}

namespace {

// The data directory of a library of two sample books, made once per test program.
const fs::path& twoBookDataDirectory() {
    return harnesstest::sampleLibrary("two", {"moby-dick.epub", "trees.epub"});
}

// Each call of integration() leaves its data directory in data and the bridge's answer in
// switched, where the output callback and the tests find them. A test may call it several times;
// the numbered folders keep a run from starting on what the one before left.
class IntegrationRoundTest : public apptest::AppTest {
protected:
    // An integration run on a fresh copy of the template (or of the 2-book library); "spotlight" is switched off
    // over the bridge once the index line is out.
    harnesstest::Run integration(std::vector<std::string> extra, bool small = false, const std::string& sql = {}) {
        // The counter goes up before its first use, and the home folder below takes the same
        // number.
        data = folder / ("data-" + std::to_string(++runs_));
        if (small) fs::copy(twoBookDataDirectory(), data, fs::copy_options::recursive);
        else {
            const auto& made = harnesstest::sharedTemplate();
            // ASSERT macros return without a value and can't be used in a function that returns a
            // Run, so the checks in here are EXPECTs and the run goes on after a failure.
            EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
            harnesstest::copyDataDirectory(made, data);
        }
        // The SQL runs before the launch, so the program finds the changed rows when it opens the
        // catalog. The connection is closed again before that.
        if (!sql.empty()) {
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open((data / "tomery.sqlite").c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        std::vector<std::string> arguments = {"--data-dir", data.string(), "--script", "integration"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Cleared so that a run that never switches the setting doesn't show the answer of an
        // earlier one.
        switched.clear();
        auto run = harnesstest::runTomery(arguments, folder / ("home-" + std::to_string(runs_)), 300s, "offscreen",
                                          [this](const Line& line) {
                                              // The change has to reach the program while it still
                                              // runs, so it is made from the output callback and
                                              // not after runTomery returns. A skipped index line
                                              // has no switching-off step after it and leaves the
                                              // setting alone.
                                              if (line.event == "spotlight_index" && !line.value("skipped"))
                                                  switched = harnesstest::changeSetting(data, "spotlight", false);
                                          });
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The web engine shuts down with the application: every web page (the Quick Look panel's too) went before.
        EXPECT_EQ(run.err.find("WebEnginePage still not deleted"), std::string::npos) << run.err;
        return run;
    }
    // Leaves out the display line, so positions in this list are not positions in run.lines.
    static std::vector<std::string> events(const harnesstest::Run& run) {
        std::vector<std::string> list;
        for (const auto& line : run.lines)
            if (line.event != "display") list.push_back(line.event);
        return list;
    }
    // Points into run.lines, so the run must outlive the result. It is null without such a line;
    // the test below dereferences it after its ASSERT on the event list has shown that the lines
    // are there.
    static const Line* find(const harnesstest::Run& run, const std::string& event) {
        for (const auto& line : run.lines)
            if (line.event == event) return &line;
        return nullptr;
    }
    fs::path data;
    std::string switched;
    int runs_ = 0;
};

// The order matters: both tests compare it with keys(), which keeps the order of the printed line.
const std::vector<std::string> indexKeys = {"built", "books", "queued", "counted", "waited_s", "stall_ms"};

TEST_F(IntegrationRoundTest, AFullRoundOnTheTemplateReachesQuickLookTheHandOffsTheEntriesAndTheIndex) {
    const auto added = folder / "to add" / "The Waste Land.epub";
    fs::create_directories(added.parent_path());
    fs::copy_file(testsupport::fixturesDir() / "books" / "wasteland.epub", added);
    // The last book takes the id a missing book's hand-off would use.
    const auto run = integration({"--spotlight-index", "test", "--case", "add:" + added.string()}, false,
                                 "UPDATE \"books\" SET \"id\" = 999999 WHERE \"id\" = (SELECT max(\"id\") FROM \"books\")");
    // An ASSERT, because the lookups below dereference lines that must exist.
    ASSERT_EQ(events(run), (std::vector<std::string>{"ql_open", "ql_step", "ql_close", "ql_follow", "spotlight_open",
                                                     "spotlight_missing", "service_search", "service_add",
                                                     "service_add_empty", "spotlight_index", "spotlight_off"}))
        << run.out << run.err;
    for (const auto& line : run.lines) {
        // The prefix "spotlight_o" covers spotlight_open and spotlight_off but not
        // spotlight_missing. The lines passed over have their keys or text checked further down;
        // service_add_empty, for one, has no stall_ms at all.
        if (line.event == "display" || line.event == "service_add_empty" || line.event.rfind("spotlight_o", 0) == 0 ||
            line.event == "spotlight_index")
            continue;
        EXPECT_EQ(line.keys().back(), "stall_ms") << line.text;
    }
    const auto& open = *find(run, "ql_open");
    EXPECT_EQ(open.keys(), (std::vector<std::string>{"items", "match", "open", "primary", "window", "first", "stall_ms"}));
    EXPECT_EQ(open.value("items"), "3") << open.text;
    EXPECT_EQ(open.value("match"), "1") << open.text;
    EXPECT_EQ(open.value("open"), "1");
    EXPECT_EQ(open.value("primary"), "1") << "one screen";
    EXPECT_NE(open.value("window"), "0");
    EXPECT_FALSE(open.value("first").value_or("").empty());
    EXPECT_EQ(find(run, "ql_step")->value("index"), "1") << find(run, "ql_step")->text;
    EXPECT_EQ(find(run, "ql_step")->value("selected"), "3");
    EXPECT_EQ(find(run, "ql_close")->value("open"), "0");

    const auto& follow = *find(run, "ql_follow");
    EXPECT_EQ(follow.value("book_menu"), "1") << follow.text;
    EXPECT_EQ(follow.value("context"), "1");
    EXPECT_EQ(follow.value("items"), "1");
    EXPECT_EQ(follow.value("followed"), "1") << follow.text;

    const auto& handOff = *find(run, "spotlight_open");
    EXPECT_EQ(handOff.keys(), (std::vector<std::string>{"taken", "book", "book", "found", "selected", "selected_now",
                                                        "stall_ms"}))
        << handOff.text;
    EXPECT_EQ(handOff.value("taken"), "1");
    // "book" comes twice, and value() would give the first both times, so the two are compared by
    // position: field 0 is "taken", field 1 the requested book, field 2 the reported one.
    EXPECT_EQ(handOff.fields[1].second, handOff.fields[2].second) << "the requested book is the one reported";
    EXPECT_EQ(handOff.value("found"), "1");
    EXPECT_EQ(handOff.value("selected"), handOff.fields[1].second);
    const auto& missing = *find(run, "spotlight_missing");
    // The SQL above moved the highest id to 999999, so the missing id is 999999 + 1.
    EXPECT_EQ(missing.value("book"), "1000000") << "999999 is taken: " << missing.text;
    EXPECT_EQ(missing.value("found"), "0");

    const auto& search = *find(run, "service_search");
    EXPECT_EQ(search.value("error"), "0") << search.text;
    EXPECT_FALSE(search.value("search").value_or("").empty()) << search.text;
    EXPECT_NE(search.value("rows"), "0");
    // Compares the start alone, since the line goes on to a stall time that differs from run to
    // run.
    EXPECT_EQ(find(run, "service_add")->text.substr(0, std::string("vorn service_add given=1 books=1 error=0").size()),
              "vorn service_add given=1 books=1 error=0");
    EXPECT_EQ(find(run, "service_add_empty")->text, "vorn service_add_empty error=1");

    const auto& index = *find(run, "spotlight_index");
    EXPECT_EQ(index.keys(), indexKeys) << index.text;
    EXPECT_EQ(index.value("built"), "1");
    EXPECT_EQ(index.value("queued"), "0");
    EXPECT_EQ(index.value("counted"), index.value("books"));
    // A missing field becomes "0" and fails the comparison, where an empty string would make stol
    // throw.
    EXPECT_GT(std::stol(index.value("books").value_or("0")), 3);
    // The bridge accepted the change; the spotlight_off line below shows its effect in the running
    // program, with the setting off and nothing counted.
    EXPECT_NE(switched.find("\"isError\":false"), std::string::npos) << switched;
    const auto& off = *find(run, "spotlight_off");
    EXPECT_EQ(off.text.substr(0, std::string("vorn spotlight_off on=0 counted=0 token=0 books=").size()),
              "vorn spotlight_off on=0 counted=0 token=0 books=")
        << off.text;
}

TEST_F(IntegrationRoundTest, TwoBooksAreTooFewAndTheIndexStepsRunAloneOrAreSkipped) {
    const auto few = integration({"--spotlight-index", "test"}, true);
    // The display line and the failure are the whole output: the round stops before its first
    // step, and the index option doesn't bring the index steps in. The program still exits with 0,
    // which integration() checks.
    ASSERT_EQ(few.lines.size(), 2u) << few.out;
    EXPECT_EQ(few.lines[1].text, "vorn integration_failed reason=few_rows rows=2");

    const auto alone = integration({"--spotlight-index", "test", "--case", "index-only"}, true);
    ASSERT_EQ(events(alone), (std::vector<std::string>{"launch_stall", "spotlight_index", "spotlight_off"})) << alone.out;
    // The display line is in lines but not in events(), so lines[1] is the first event,
    // launch_stall.
    EXPECT_EQ(alone.lines[0].event, "display");
    EXPECT_EQ(alone.lines[1].keys(), std::vector<std::string>{"stall_ms"});
    EXPECT_EQ(alone.lines[2].keys(), indexKeys);
    EXPECT_EQ(alone.lines[2].value("books"), "2") << alone.lines[2].text;
    EXPECT_EQ(alone.lines[2].value("counted"), "2");
    // The first 39 characters end with the word "token", so its value and the fields after it are
    // not compared.
    EXPECT_EQ(alone.lines[3].text.substr(0, 39), "vorn spotlight_off on=0 counted=0 token") << alone.lines[3].text;

    // Without the index option the index line says skipped=1 and the callback changes nothing, so
    // no spotlight_off line follows.
    const auto skipped = integration({"--case", "index-only"}, true);
    ASSERT_EQ(events(skipped), (std::vector<std::string>{"launch_stall", "spotlight_index"})) << skipped.out;
    EXPECT_EQ(skipped.lines[2].keys(), (std::vector<std::string>{"skipped", "stall_ms"}));
    EXPECT_EQ(skipped.lines[2].value("skipped"), "1");
}

}  // namespace
