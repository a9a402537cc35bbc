// The read-state script: its states text, the wait on a real catalog, and runs of the real program with
// "--script readstate" on a copy of the template and on a 2-book library, with the catalog read afterwards.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Harness/ReadStateScript.hpp"

#include "Catalog/Stores/ReadStateStore.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <QProcess>

using namespace std::chrono_literals;
using tomery::app::ReadStateScript;
using tomery::catalog::ReadState;
using tomery::catalog::ReadStateSnapshot;

namespace {

// Sets just the three fields the states text depends on; the others keep their defaults.
ReadStateSnapshot snapshot(std::int64_t id, ReadState state, bool byHand) {
    ReadStateSnapshot s;
    s.bookID = id;
    s.state = state;
    s.byHand = byHand;
    return s;
}

TEST(ReadStateText, EntriesInAscendingIdOrderWithAStarForHandSetStates) {
    // The first case passes ids 9, 2, 5 and expects the states of 2, 5, 9, so the order comes from
    // the ids and not from the list.
    const struct {
        std::vector<ReadStateSnapshot> snapshots;
        std::string text;
    } cases[] = {
        {{snapshot(9, ReadState::read, true), snapshot(2, ReadState::unread, false),
          snapshot(5, ReadState::reading, true)},
         "unread,reading*,read*"},
        {{snapshot(3, ReadState::reading, true), snapshot(1, ReadState::read, false)}, "read,reading*"},
        {{snapshot(1, ReadState::unread, true)}, "unread*"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadStateScript::statesText(c.snapshots), c.text);
}

// Adds nothing to the base fixture; it gives the test a temporary folder for a real catalog.
class ReadStateWait : public apptest::AppTest {};

TEST_F(ReadStateWait, ReadsTheCatalogAndReturnsTheLastTextWhetherOrNotItMatched) {
    auto engine = apptest::openEngine(folder / "data");
    const auto first = apptest::addBook(engine, "First");
    const auto second = apptest::addBook(engine, "Second");
    ASSERT_TRUE(engine.readStates()->setByHand({second}, ReadState::reading, 100));
    auto workers = std::make_shared<tomery::catalog::WorkerPool>(1);
    // Out of order and with an id that no book has, so the list must be sorted and the unknown id
    // skipped.
    const std::vector<std::int64_t> ids = {second, first, 999};

    // Shared between the test and the coroutine, so the coroutine can still write to it if a
    // failed assertion ends the test early.
    struct Results {
        std::string list, matched, unmatched;
        bool done = false;
    };
    auto results = std::make_shared<Results>();
    struct Runner {
        // A static function with parameters by value: the coroutine keeps its own copies across
        // each suspension, where a lambda's captures would live in the lambda object and could be
        // gone by then.
        static tomery::app::Task<void> run(std::shared_ptr<tomery::catalog::ReadStateStore> store,
                                           std::shared_ptr<tomery::catalog::Executor> workers,
                                           std::vector<std::int64_t> ids, std::shared_ptr<Results> results) {
            auto listing = ReadStateScript::readStateList(store, workers, ids);
            results->list = co_await listing;
            // This text is already true of the catalog, so the wait can end at once.
            auto matching = ReadStateScript::waitForReadStates("unread,reading*", store, workers, ids);
            results->matched = co_await matching;
            // Nothing ever marks the books this way, so this wait can end only by running out.
            auto waiting = ReadStateScript::waitForReadStates("read*,read*", store, workers, ids);
            results->unmatched = co_await waiting;
            // Set last, so the test reads the texts only after all three are written.
            results->done = true;
        }
    };
    tomery::app::ScriptTasks tasks;
    tasks.start(Runner::run(engine.readStates(), workers, ids, results));
    ASSERT_TRUE(apptest::waitUntil([&] { return results->done; }, 10s));
    EXPECT_EQ(results->list, "unread,reading*") << "ascending ids; an unknown id has no entry";
    EXPECT_EQ(results->matched, "unread,reading*");
    EXPECT_EQ(results->unmatched, "unread,reading*") << "the wait ran out and shows what was left";

    // A fresh object is needed: in the first one "done" is already true and the wait below would
    // end at once.
    auto failing = std::make_shared<Results>();
    // All three calls run without a store, and the waits must still end within the 10 seconds.
    tasks.start(Runner::run(nullptr, workers, ids, failing));
    ASSERT_TRUE(apptest::waitUntil([&] { return failing->done; }, 10s));
    EXPECT_EQ(failing->list, "") << "no store reads as the empty text";
}

// The data directory of a library of two sample books, made once per test program.
const std::filesystem::path& twoBookDataDirectory() {
    return harnesstest::sampleLibrary("readstate-two", {"moby-dick.epub", "wasteland.epub"});
}

// Runs the real program on a private copy of a library, then reads the catalog it left.
class ReadStateRun : public apptest::AppTest {
protected:
    // Set by script() and read by query(), so a query makes sense only after a run and looks at
    // the latest one.
    std::filesystem::path data;
    harnesstest::Run script(bool two = false) {
        // The counter goes up first and also names the home folder below, so a second run in one
        // test shares neither data nor settings with the first.
        data = folder / ("data-" + std::to_string(++runs_));
        if (two) std::filesystem::copy(twoBookDataDirectory(), data, std::filesystem::copy_options::recursive);
        else {
            const auto& made = harnesstest::sharedTemplate();
            // An EXPECT, because an ASSERT can't be used in a function that returns a value.
            EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
            harnesstest::copyDataDirectory(made, data);
        }
        auto run = harnesstest::runTomery({"--data-dir", data.string(), "--script", "readstate"},
                                          folder / ("home-" + std::to_string(runs_)), harnesstest::runDeadline());
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    std::string query(const std::string& sql) const {
        QProcess lookup;
        // Reads through the sqlite3 command-line tool, which must be installed, and read-only, so
        // the check can't alter what the run left.
        lookup.start("sqlite3", {"-readonly", QString::fromStdString((data / "tomery.sqlite").string()),
                                 QString::fromStdString(sql)});
        EXPECT_TRUE(lookup.waitForFinished(10'000));
        // Trimming takes off the newline after the result, so a count compares equal to plain "3".
        return lookup.readAllStandardOutput().trimmed().toStdString();
    }
    static std::vector<std::string> scriptLines(const harnesstest::Run& run) {
        std::vector<std::string> lines;
        for (const auto& line : run.lines)
            if (line.event != "display") lines.push_back(line.text);
        return lines;
    }
    int runs_ = 0;
};

TEST_F(ReadStateRun, MarksUndoesAndRedoesTheFirstThreeBooksAsTwoNamedSteps) {
    const auto run = script();
    // Two marks, two undos, two redos. The second undo gives "unread" without a star, so undoing
    // restores the set-by-hand flag along with the state.
    const std::vector<std::string> expected = {
        "vorn readstate step=start states=unread,unread,unread",
        "vorn readstate step=read states=read*,read*,read* undo=Mark as Read",
        "vorn readstate step=reading states=reading*,reading*,reading* undo=Mark as Reading",
        "vorn readstate step=undo1 states=read*,read*,read* redo=Mark as Reading",
        "vorn readstate step=undo2 states=unread,unread,unread can_redo=1",
        "vorn readstate step=redo1 states=read*,read*,read* can_redo=1",
        "vorn readstate step=redo2 states=reading*,reading*,reading*",
    };
    EXPECT_EQ(scriptLines(run), expected)
        << run.out;
    // State 1 is reading, the state the last redo brings back.
    EXPECT_EQ(query("SELECT count(*) FROM \"books\" WHERE \"readState\" = 1 AND \"readStateByHand\" = 1"), "3")
        << "the three books are left reading by hand";
    // Counts hand-set books of whatever state; together with the check above, it shows that the
    // three are the only ones.
    EXPECT_EQ(query("SELECT count(*) FROM \"books\" WHERE \"readStateByHand\" = 1"), "3") << "no other book changed";
}

// The script needs three books. With two it prints a single failure line with the count, and
// script() still expects exit code 0.
TEST_F(ReadStateRun, TwoBooksAreTooFewToStart) {
    const auto run = script(true);
    EXPECT_EQ(scriptLines(run), (std::vector<std::string>{"vorn readstate_failed reason=rows count=2"})) << run.out;
}

}  // namespace
