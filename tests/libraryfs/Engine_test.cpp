/*
 * Drives the whole engine from open to stop on a real catalog in a temporary folder: the tasks it
 * starts, the threads it must not leave, its reactions to settings, and the locking, restoring and
 * tidying of its data folder. A test adjusts a Setup, opens an engine, changes settings, rows or
 * files, and polls until the effect shows, often as a row in the jobs table. What one launch hands
 * to the next lies in the data folder, and the earlier engine has to be stopped before the folder
 * can be opened again.
 */
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "ImportBooks.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/LibrarySweep.hpp"
#include "LibraryFS/Files/BookEditor.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "Metadata/CoreLog.hpp"
#include "TestSupport.hpp"
#include "ThreadsSettle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using namespace std::chrono_literals;

namespace {

using testsupport::threadCount;
using testsupport::threadsSettle;

// Polls every 20 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. The predicate runs many times and must not change what it looks at.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}


// The counters are atomic because the engine's tasks raise them on threads of their own while the
// test reads them. start returns at once, so the task that calls it has nothing left to wait for.
struct RecordingIndexer : SpotlightIndexer {
    std::atomic<int> starts{0};
    std::atomic<int> refreshes{0};
    void start(Duration, std::stop_token) override { ++starts; }
    void refresh() override { ++refreshes; }
    Rebuild rebuild() override { return Rebuild::unavailable(); }
    Status status(bool) override { return {}; }
    void stop() override {}
};

// One object can serve as both the release checker and the Amazon sync. Its single runSchedule
// overrides that of both bases, so runs reaches 2 once both schedules have started.
struct RecordingSchedule : ReleaseChecking, AmazonSyncing {
    std::atomic<int> runs{0};
    void runSchedule(std::chrono::steady_clock::duration, std::stop_token stop) override {
        ++runs;
        TaskGroup::sleep(std::chrono::hours(1), stop);  // runs for the life of the engine
    }
    bool checkNow(const std::optional<std::string>&) override { return true; }
    bool hasSource() const override { return false; }
    AmazonSyncStarted runAndWait() override { return {}; }
    std::expected<void, AmazonSyncFailure> signIn(const AmazonCredentials&) override { return {}; }
    std::expected<void, AmazonSyncFailure> signOut() override { return {}; }
    std::expected<void, AmazonSyncFailure> checkSignIn(const AmazonCredentials&, tomery::catalog::AmazonStore) override {
        return {};
    }
    bool hasReader(tomery::catalog::AmazonStore) const override { return false; }
    // Like the other answers here it reports success without doing anything; the tests look at
    // runs alone.
    std::expected<void, AmazonSyncFailure> syncNow() override { return {}; }
};

class EngineTest : public ::testing::Test {
protected:
    // Leaves every schedule unset, and names the same folder on each call within a test, so a
    // later open finds the catalog of the earlier one.
    Engine::Setup setup() {
        Engine::Setup s;
        s.folder = dir.path() / "data";
        return s;
    }
    std::int64_t jobsTitled(Engine& engine, const std::string& title) {
        auto count = engine.database()->read([&](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"jobs\" WHERE \"title\" = ?", {title});
        });
        // The outer check is for a failed read, the inner one for a missing value. Both give -1,
        // which no test expects, so a broken query can't pass for "no such job".
        return count && *count ? **count : -1;
    }
    testsupport::TempDir dir;
};

TEST_F(EngineTest, ACatalogThatCantBeOpenedGivesAnErrorAndNoEngine) {
    const int before = threadCount();
    auto s = setup();
    // A plain file sits where the data folder should be, so the folder can't be made and the open
    // has to fail.
    testsupport::writeFile(s.folder, "not a folder");
    auto engine = Engine::open(s);
    ASSERT_FALSE(engine);
    // Compared at once, without giving threads time to end: a failed open must have none running
    // when it returns.
    EXPECT_EQ(threadCount(), before);
}

TEST_F(EngineTest, WithoutSchedulesExactlySevenTasksStartAndStopLeavesNoThread) {
    const int before = threadCount();
    {
        // The engine lives in an inner scope so that threads are counted twice, once after stop
        // and once after its destruction.
        auto engine = Engine::open(setup());
        ASSERT_TRUE(engine) << engine.error().description();
        EXPECT_EQ(engine->startedTasks(),
                  (std::vector<std::string>{"settings observation", "folder watcher", "long-description indexing",
                                            "unfinished re-sort", "backup bookkeeping", "Recently Deleted repair",
                                            "unmade covers"}));
        EXPECT_TRUE(std::filesystem::exists(engine->database() ? dir.path() / "data" / "tomery.sqlite" : ""));
        for (const auto& made : {engine->coversFolder(), engine->recentlyDeletedFolder(), engine->releaseCacheFolder()})
            EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
        engine->stop();
        EXPECT_TRUE(threadsSettle(before)) << threadCount() << " vs " << before;
    }
    EXPECT_TRUE(threadsSettle(before)) << threadCount() << " vs " << before;
}

TEST_F(EngineTest, OpeningAndStoppingAHundredTimesWithWorkInFlightLeavesNoThread) {
    // The same schedules object serves all the cycles, so it has to work for one engine after
    // another.
    auto schedules = std::make_shared<RecordingSchedule>();
    auto s = setup();
    s.releaseSetup.checksAfter = 0s;
    s.releaseSetup.checker = [schedules](const ReleaseSetup::Context&) { return schedules; };
    s.amazonSetup.syncsAfter = 0s;
    s.amazonSetup.sync = [schedules](const AmazonSetup::Context&) { return schedules; };
    // An hour is far longer than a cycle, so the Spotlight start and the daily work are still in
    // their first wait when stop comes, and stop has to cut that wait short.
    s.spotlightSetup.startsAfter = 1h;
    s.dailyWorkAfter = 1h;
    s.services.push_back([](const Engine&) {
        return Service{"sleeper",
                       [](std::stop_token stop) { TaskGroup::sleep(std::chrono::hours(1), stop); }};
    });
    // The settings stay in the folder from cycle to cycle, so the values alternate: an even i
    // stores lastName and turns watching on, an odd one stores asWritten and turns it off. Each
    // cycle thus changes what the one before it left behind.
    const auto cycle = [&](int i) {
        auto engine = Engine::open(s);
        ASSERT_TRUE(engine);
        // Reactions, a scheduled file upkeep run, the schedules and the sleepers are under way when stop comes.
        (void)engine->settings()->set(SettingKeys::authorSort(), i % 2 ? AuthorOrder::asWritten : AuthorOrder::lastName);
        (void)engine->settings()->set(SettingKeys::watchFolderEnabled(), i % 2 == 0);
        // The catalog has no books with these ids; the call is there to get an upkeep run
        // scheduled.
        engine->files()->bookChanged({1, 2, 3});
        // Every tenth cycle gives the tasks 50 ms to get further, while the others stop almost at
        // once, so stop meets both early and later stages of the start.
        if (i % 10 == 0) std::this_thread::sleep_for(50ms);
        engine->stop();
    };
    cycle(0);  // libraries may keep threads of their own after their first use
    const int before = threadCount();
    for (int i = 1; i <= 100; ++i) {
        cycle(i);
        ASSERT_TRUE(threadsSettle(before)) << "after cycle " << i << ": " << threadCount() << " vs " << before;
    }
}

TEST_F(EngineTest, StopCancelsALongDescriptionBacklogInsteadOfWaitingForIt) {
    const auto s = setup();
    {
        // The backlog is written through a plain catalog handle, which is gone at the end of this
        // scope, before the engine opens the same folder.
        auto catalog = TomeryDatabase::open(s.folder);
        ASSERT_TRUE(catalog);
        // With 2000 books this makes 120 million characters, enough that indexing is still busy
        // when the stop follows right after its job appears.
        const std::string summary(60'000, 'x');
        auto written = (*catalog)->write([&](Connection& c) -> DbResult<void> {
            for (int i = 0; i < 2000; ++i)
                if (auto r = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                       "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"summary\") "
                                       "VALUES (?, 0, 0, 't', 't', '', '', 0, ?)",
                                       {"/b" + std::to_string(i), summary});
                    !r)
                    return r;
            return {};
        });
        ASSERT_TRUE(written);
    }
    const int before = threadCount();
    {
        auto engine = Engine::open(s);
        ASSERT_TRUE(engine);
        // Waits for the job's row, because a stop before the indexing had begun would prove
        // nothing about cancelling it.
        EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Indexing long descriptions") == 1; }));
        engine->stop();
        // The database can still be read through a stopped engine, which the checks of the queue
        // rely on.
        auto left = engine->database()->read([](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"summaryQueue\"");
        });
        ASSERT_TRUE(left && *left);
        EXPECT_GT(**left, 0) << "the rest stays queued for the next start";
    }
    EXPECT_TRUE(threadsSettle(before, 10s)) << threadCount() << " vs " << before;
}

TEST_F(EngineTest, EverySetUpScheduleAddsItsTaskInOrder) {
    auto s = setup();
    auto schedules = std::make_shared<RecordingSchedule>();
    auto indexer = std::make_shared<RecordingIndexer>();
    // No delay for the two schedules and the Spotlight start, so the test can watch them run; the
    // daily work only has to be listed and waits an hour.
    s.releaseSetup.checksAfter = 0s;
    s.releaseSetup.checker = [schedules](const ReleaseSetup::Context&) { return schedules; };
    s.amazonSetup.syncsAfter = 0s;
    s.amazonSetup.sync = [schedules](const AmazonSetup::Context&) { return schedules; };
    s.spotlightSetup.startsAfter = 0s;
    s.spotlightSetup.indexer = [indexer](const SpotlightSetup::Context&) { return indexer; };
    s.dailyWorkAfter = 1h;
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    const auto names = engine->startedTasks();
    ASSERT_EQ(names.size(), 11u);
    // Skips the engine's own seven tasks, whose names another test compares, and checks the four
    // added ones in their order.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 7, names.end()),
              (std::vector<std::string>{"release schedule", "Amazon schedule", "Spotlight start", "daily work"}));
    EXPECT_TRUE(eventually([&] { return schedules->runs == 2 && indexer->starts == 1; }));
    engine->stop();  // ends the schedules and the daily work's first wait
}

TEST_F(EngineTest, AServiceHandedInStartsAfterTheEnginesOwnReactsToItsSettingAndStopsOnce) {
    auto s = setup();
    // Declared before the engine, because the service's functions refer to these counters and may
    // run until the engine is gone.
    std::atomic<int> runs{0}, reactions{0}, stops{0};
    // The factory is given the engine with its stores already made, so a service can take what it
    // needs from them.
    s.services.push_back([&](const Engine& engine) {
        EXPECT_TRUE(engine.books() && engine.settings());
        return Service{"outside service",
                       [&](std::stop_token stop) {
                           ++runs;
                           TaskGroup::sleep(std::chrono::hours(1), stop);
                       },
                       {SettingReaction::watch(SettingKeys::spotlight(), [&] { ++reactions; })},
                       [&] {
                           EXPECT_EQ(runs, 1);  // its task has ended by now
                           ++stops;
                       }};
    });
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->startedTasks().back(), "outside service");
    EXPECT_TRUE(eventually([&] { return runs == 1; }));
    std::this_thread::sleep_for(300ms);  // the observation's first snapshot fires nothing
    // Waits until the value is stored, so the time allowed below is spent on the reaction alone.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::spotlight(), false).wait());
    EXPECT_TRUE(eventually([&] { return reactions == 1; }));
    engine->stop();
    // A second stop must do nothing: the service's own stop function may run just once over both
    // calls.
    engine->stop();
    EXPECT_EQ(stops, 1);
}

TEST_F(EngineTest, AFailedSettingsReadIsLoggedAndTheReactionsGoOn) {
    // The sink can be called from the engine's threads while the test counts lines, so both sides
    // take this lock.
    std::mutex logged;
    std::vector<std::string> lines;
    const auto previous = tomery::metadata::setLogSink(
        [&](tomery::metadata::LogLevel, std::string_view category, std::string_view message) {
            std::lock_guard lock(logged);
            // Other parts log through the same sink; without the filter their lines would be taken
            // for the failed read.
            if (category == "org.quennet.tomery.engine") lines.emplace_back(message);
        });
    const auto logLines = [&] {
        std::lock_guard lock(logged);
        return lines.size();
    };
    auto s = setup();
    std::atomic<int> reactions{0};
    s.services.push_back([&](const Engine&) {
        return Service{"outside service", {}, {SettingReaction::watch(SettingKeys::spotlight(), [&] { ++reactions; })}};
    });
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    std::this_thread::sleep_for(300ms);  // the first snapshot
    // A lambda without a return value, since ASSERT macros can't be used in a function that
    // returns one.
    const auto execute = [&](const std::string& sql) {
        ASSERT_TRUE(engine->database()->write([&](Connection& c) { return c.execute(sql); }));
    };
    // With the table gone every read fails; the change made while it is away still reacts once it is back.
    execute("ALTER TABLE \"settings\" RENAME TO \"settingsAway\"");
    // The table must stay away until a read has really failed; renaming it back sooner could let
    // the observation miss the gap altogether.
    EXPECT_TRUE(eventually([&] { return logLines() >= 1; }));
    execute("ALTER TABLE \"settingsAway\" RENAME TO \"settings\"");
    ASSERT_TRUE(engine->settings()->set(SettingKeys::spotlight(), false).wait());
    EXPECT_TRUE(eventually([&] { return reactions == 1; }));
    // A second change shows that the observation carries on, and didn't just deliver one last
    // reaction after the failure.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::spotlight(), true).wait());
    EXPECT_TRUE(eventually([&] { return reactions == 2; }));
    engine->stop();
    // The sink refers to locals of this test, so the earlier one is put back before they go. With
    // the engine stopped, the lines can then be read without the lock.
    tomery::metadata::setLogSink(previous);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(lines.front().starts_with("The settings couldn\u2019t be read (")) << lines.front();
}

TEST_F(EngineTest, SettingReactions) {
    auto s = setup();
    auto indexer = std::make_shared<RecordingIndexer>();
    s.spotlightSetup.indexer = [indexer](const SpotlightSetup::Context&) { return indexer; };
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    auto& settings = *engine->settings();
    // Let the observation take its first snapshot: reactions fire only for later changes.
    std::this_thread::sleep_for(300ms);
    // Written straight into the table so that the sorting has a row to work on; its sort names are
    // the ones for ordering by last name.
    auto added = engine->database()->write([](Connection& c) {
        return c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                         "\"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES "
                         "('/nowhere/a.epub', 1, 1, 'A', 'a', 'Ann Author', 'author, ann', 'author, ann', 1)");
    });
    ASSERT_TRUE(added);

    ASSERT_TRUE(settings.set(SettingKeys::spotlight(), false).wait());
    EXPECT_TRUE(eventually([&] { return indexer->refreshes == 1; }));

    ASSERT_TRUE(settings.set(SettingKeys::authorSort(), AuthorOrder::asWritten).wait());
    // The job's row can be there while the sorter is still at work, so both conditions are needed
    // before the result is checked.
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Re-sorting books") == 1 && !engine->resorter()->isRunning(); }));
    // A read that fails counts as still needing the sort, so it can't pass unnoticed.
    EXPECT_FALSE(engine->books()->needsResort().value_or(true));
    ASSERT_TRUE(settings.set(SettingKeys::titleArticles(), false).wait());
    // The count covers the whole catalog: the author order made the first such job and the title
    // articles make the second.
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Re-sorting books") == 2 && !engine->resorter()->isRunning(); }));
    EXPECT_FALSE(engine->books()->needsResort().value_or(true));

    // Turning "keep files updated" off fires nothing; on again updates the out-of-date files.
    ASSERT_TRUE(engine->database()->write([](Connection& c) {
        // Marks the one book as managed and out of date. Its file doesn't exist, which is no
        // matter here, since just the start of the job is checked.
        return c.execute("UPDATE \"books\" SET \"isManaged\" = 1, \"fileOutOfDate\" = 1");
    }));
    ASSERT_TRUE(settings.set(SettingKeys::keepFilesUpdated(), false).wait());
    // That nothing happens can't be polled for, so the test gives a wrong reaction half a second
    // to show itself.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(jobsTitled(*engine, "Updating book files"), 0);
    ASSERT_TRUE(settings.set(SettingKeys::keepFilesUpdated(), true).wait());
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Updating book files") == 1; }));

    // A new watched folder restarts the watcher on it.
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox);
    ASSERT_TRUE(settings.set(SettingKeys::watchFolderEnabled(), true).wait());
    ASSERT_TRUE(settings.set(SettingKeys::watchFolder(), WatchedFolder{inbox.string(), std::nullopt}).wait());
    // Polled because the watcher is restarted by a reaction, some time after the setting has been
    // stored.
    EXPECT_TRUE(eventually([&] { return engine->watcher()->watchedFolder() == inbox; }));
    engine->stop();
}

TEST_F(EngineTest, TheWatchedFolderFeedsTheBookImporter) {
    auto s = setup();
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox);
    {
        // The first launch does no more than store the settings, so the second one finds the
        // watched folder already turned on when it opens.
        auto engine = Engine::open(s);
        ASSERT_TRUE(engine);
        // The importer needs a library to add books to, so its location is stored before watching
        // is turned on.
        ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (dir.path() / "Library").string()).wait());
        ASSERT_TRUE(engine->settings()->set(SettingKeys::watchFolder(), WatchedFolder{inbox.string(), std::nullopt}).wait());
        ASSERT_TRUE(engine->settings()->set(SettingKeys::watchFolderEnabled(), true).wait());
        engine->stop();
    }
    // A file that arrives while nothing runs is offered at the next launch.
    std::this_thread::sleep_for(1100ms);
    // A whole ZIP (its end record after the bytes), but no book.
    testsupport::writeFile(inbox / "new.epub", "book" + std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // The file just written ends in a four-byte signature and 18 zero bytes, together the 22 bytes
    // of a ZIP end record without a comment. It therefore looks complete, and not like a download
    // still under way.
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    // The file is no book: the job "Adding books" runs and ends saying it couldn't be added.
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Adding books") == 1; }, 15s));
    engine->stop();
}

}  // namespace

namespace {

// Runs `body` in a child process; its exit status (-1 when it didn't exit normally).
template <class Body>
int inChild(Body body) {
    // The child has its own copy of memory, so a gtest failure recorded there would never reach
    // the parent. The body has to tell its result through the number it returns, which must lie
    // between 0 and 255.
    const pid_t child = ::fork();
    // _exit ends the child without running destructors of static objects or exit handlers, which
    // belong to the parent's test run.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status; -1 can't be mixed up with a real one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// One engine per data directory: a second open, in this process or another, is refused before it reads the
// catalog, until the first stops; a holder that is killed lets go.
TEST_F(EngineTest, OnlyOneEngineAtATimeOpensADataDirectory) {
    auto s = setup();
    auto first = Engine::open(s);
    ASSERT_TRUE(first) << first.error().description();
    // A staged restore is the first thing an open does to the catalog: a refused open must not get to it.
    testsupport::writeFile(s.folder / "Restore Pending", "tomery-2026-01-01.sqlite");

    auto second = Engine::open(s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, EngineLock::heldMessage);
    // The child returns 0 if the open succeeds and 3 if it is refused, so a crash, which gives -1,
    // isn't taken for a refusal.
    EXPECT_EQ(inChild([&] { return Engine::open(s) ? 0 : 3; }), 3);
    // Asks for the lock alone and tells the reasons apart: 3 means that someone else holds it, 4
    // any other error, such as a folder that can't be used.
    EXPECT_EQ(inChild([&] {
                  auto lock = EngineLock::acquire(s.folder);
                  return lock ? 0 : lock.error().value() == EWOULDBLOCK ? 3 : 4;
              }),
              3);
    EXPECT_TRUE(std::filesystem::exists(s.folder / "Restore Pending")) << "the refused opens touched nothing";
    // The request names a backup that was never made, so it is taken away before an open that is
    // meant to succeed.
    std::filesystem::remove(s.folder / "Restore Pending");

    first->stop();
    auto third = Engine::open(s);
    ASSERT_TRUE(third) << third.error().description();
    third->stop();

    // A process that holds the lock and is killed.
    int ready[2];
    // The child writes one byte once it has tried for the lock, and the read below blocks until
    // then. Without the pipe the parent could open the folder before the child held it.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The lock stays in scope while the child pauses, so it is held until the kill.
        auto lock = EngineLock::acquire(s.folder);
        (void)!::write(ready[1], lock ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, '1');
    EXPECT_FALSE(Engine::open(s));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The child has been waited for, so it is really gone. A killed process runs no destructors;
    // its lock falls because the system closes its files.
    auto afterKill = Engine::open(s);
    ASSERT_TRUE(afterKill) << afterKill.error().description();
    afterKill->stop();
    ::close(ready[0]);
    ::close(ready[1]);
}

// A restore brings back rows whose files moved or went after the backup: the next open finds the moved files and
// marks the rest missing, and says so as a finished job.
TEST_F(EngineTest, AfterARestoreTheOpenFindsMovedFilesAndCountsTheMissingOnes) {
    const auto root = dir.path() / "Library";
    const auto book = [&](Engine& engine, const std::string& title) {
        const auto path = root / "Ann" / title / (title + ".epub");
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so all the bytes are
        // on disk before the stamp is taken.
        std::ofstream(path) << "bytes of " << title;
        ManagedBook b;
        b.sourceID = "src-" + title;
        b.files.push_back(BookFileInfo{"epub", path.string(), *fileStamp(path), std::nullopt});
        b.sourcePaths.push_back(path.string());
        b.metadata.title = title;
        return engine.books()->saveImported({b}).value().at(b.sourceID);
    };
    // The ids outlive the first engine because the restore brings back the same rows under the
    // same ids.
    std::int64_t moved = 0, gone = 0;
    {
        auto engine = Engine::open(setup());
        ASSERT_TRUE(engine) << engine.error().description();
        ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), root.string()).wait());
        moved = book(*engine, "Moved");
        gone = book(*engine, "Gone");
        // Taken while both files are still at their first places, so these are the paths the
        // restored rows will name.
        engine->backups()->backUp();
        const auto made = engine->backups()->backups();
        ASSERT_EQ(made.size(), 1u);
        // After the backup: one file moves with its row, the other goes.
        const auto to = root / "Bea" / "Moved Again.epub";
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::rename(root / "Ann" / "Moved" / "Moved.epub", to);
        auto files = engine->books()->files(moved).value();
        files[0].path = to.string();
        // The catalog follows the move here, so it is the restore alone that sets the row back to
        // the old path.
        ASSERT_TRUE(engine->books()->relocate(moved, files));
        std::filesystem::remove(root / "Ann" / "Gone" / "Gone.epub");
        // This only stages the restore; it is carried out when the folder is opened next, before
        // the checks below.
        ASSERT_TRUE(engine->backups()->scheduleRestore(made[0].url));
        engine->stop();
    }
    auto engine = Engine::open(setup());
    ASSERT_TRUE(engine) << engine.error().description();
    EXPECT_EQ(engine->books()->book(moved).value()->path, (root / "Bea" / "Moved Again.epub").string());
    EXPECT_TRUE(engine->books()->book(gone).value()->isMissing);
    // The count shown to the user must agree with the mark on the row: the moved book is not among
    // the missing.
    EXPECT_EQ(engine->queries()->counts().value().missing, 1);
    auto detail = engine->database()->read([](Connection& c) {
        return c.fetchValue<std::string>("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = ?",
                                         {std::string(LibrarySweep::jobTitle)});
    });
    EXPECT_EQ(detail.value().value_or(""), "Found the files of 1 book, 1 book is missing");
    engine->stop();
}

// Books edited after the backup with their files kept updated have their files renamed and rewritten (another
// size, another hash): after the restore their rows find them again, none is missing, and no file a row named
// before the restore is left unnamed.
TEST_F(EngineTest, AfterARestoreBooksEditedWithTheirFilesKeptUpdatedAreFound) {
    namespace fs = std::filesystem;
    const auto root = dir.path() / "Library";
    std::vector<std::int64_t> ids;
    std::set<std::string> namedBefore;
    {
        auto engine = Engine::open(setup());
        ASSERT_TRUE(engine) << engine.error().description();
        ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), root.string()).wait());
        // Delta is never edited and shows that a book whose file stayed as it was comes through
        // the restore as well.
        for (const std::string title : {"Alpha", "Beta", "Gamma", "Delta"}) {
            const auto path = root / "Ann Author" / title / (title + ".epub");
            // Real EPUBs, because the upkeep has to be able to rewrite them; the differing text
            // keeps the files from being alike.
            testsupport::writeFile(path, importtest::epub(title, "Ann Author", title + " text"));
            ManagedBook b;
            b.sourceID = "src-" + title;
            b.files.push_back(BookFileInfo{"epub", path.string(), *fileStamp(path), std::nullopt});
            b.sourcePaths.push_back(path.string());
            b.metadata.title = title;
            b.metadata.authors = {tomery::metadata::BookAuthor("Ann Author")};
            ids.push_back(engine->books()->saveImported({b}).value().at(b.sourceID));
        }
        engine->backups()->backUp();
        const auto made = engine->backups()->backups();
        ASSERT_EQ(made.size(), 1u);
        // Three edits after the backup: a new title, a series (a new folder) and new tags (the same place).
        DetailsEdit retitled;
        retitled.title = "Alpha Revised";
        DetailsEdit series;
        series.series = std::optional<std::string>("Cycle");
        series.seriesIndex = std::optional<double>(2);
        DetailsEdit tagged;
        tagged.tags = std::vector<std::string>{"kept"};
        ASSERT_FALSE(engine->editor()->edit({ids[0]}, retitled).empty());
        ASSERT_FALSE(engine->editor()->edit({ids[1]}, series).empty());
        ASSERT_FALSE(engine->editor()->edit({ids[2]}, tagged).empty());
        // The edits just mark the files as out of date; the renaming and rewriting must be done
        // before the paths are looked at.
        engine->files()->runPending();
        for (int i = 0; i < 3; ++i) {
            const auto row = engine->books()->book(ids[i]).value().value();
            EXPECT_FALSE(row.fileOutOfDate) << row.title << " was rewritten";
            EXPECT_TRUE(fs::exists(row.path)) << row.path;
        }
        EXPECT_NE(engine->books()->book(ids[0]).value()->path, (root / "Ann Author" / "Alpha" / "Alpha.epub").string());
        EXPECT_NE(engine->books()->book(ids[1]).value()->path, (root / "Ann Author" / "Beta" / "Beta.epub").string());
        // Collected after the upkeep, so the set holds the places where the files really are when
        // the restore comes.
        for (const auto id : ids) namedBefore.insert(engine->books()->book(id).value()->path);
        ASSERT_TRUE(engine->backups()->scheduleRestore(made[0].url));
        engine->stop();
    }
    auto engine = Engine::open(setup());
    ASSERT_TRUE(engine) << engine.error().description();
    EXPECT_EQ(engine->queries()->counts().value().missing, 0);
    std::set<std::string> namedAfter;
    for (const auto id : ids) {
        const auto row = engine->books()->book(id).value().value();
        EXPECT_FALSE(row.isMissing) << row.title;
        EXPECT_TRUE(fs::exists(row.path)) << row.path;
        namedAfter.insert(row.path);
    }
    // Comparing sets also catches two rows that settle on the same file: four books would then
    // name just three paths.
    EXPECT_EQ(namedAfter, namedBefore) << "every file a row named before the restore is named again";
    EXPECT_EQ(engine->books()->book(ids[0]).value()->title, "Alpha") << "the details are the backup's";
    auto detail = engine->database()->read([](Connection& c) {
        return c.fetchValue<std::string>("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = ?",
                                         {std::string(LibrarySweep::jobTitle)});
    });
    // The retagged book's file stayed at its name; the other two moved.
    EXPECT_EQ(detail.value().value_or(""), "Found the files of 2 books");
    engine->stop();
}

// The thumbnails folder is swept beside the start-up: a leftover from before the open goes, and a file changed
// since the open (a cover being written) stays. When the rest of the sweep removed something, the thumbnails are
// swept with it before any service starts, everything of ours, and the one tidying job tells both.
TEST_F(EngineTest, LeftoverThumbnailsGoInTheTidyingJobAndThoseWrittenSinceTheOpenStay) {
    struct Case {
        // True puts one more leftover straight into the data folder, outside the thumbnails.
        bool dataLeftover;
        std::string detail;
        bool writtenStays;
    };
    // In the first case only the old thumbnail goes, which makes 1. In the second the leftover
    // request is removed first, so the thumbnails are swept without regard to their age: the
    // request, the old one and the new one make 3.
    for (const auto& c : {Case{false, "Removed 1 leftover file", true}, Case{true, "Removed 3 leftover files", false}}) {
        const auto s = setup();
        // Both cases use the same folder, so it is emptied to keep the first case's job and files
        // out of the second.
        std::filesystem::remove_all(s.folder);
        const auto covers = s.folder / "Covers";
        const auto old = covers / ".7.jpg.aB3xZ9";
        const auto writing = covers / ".8.jpg.Qw12Er";
        testsupport::writeFile(old, "half a thumbnail");
        testsupport::writeFile(writing, "a thumbnail being written");
        testsupport::writeFile(covers / "7.jpg", "jpeg");
        const auto now = std::filesystem::file_time_type::clock::now();
        // The times are set by hand, an hour to either side, so the result doesn't hang on how
        // fast the open follows. The later one counts as written since the open although it was
        // there before.
        std::filesystem::last_write_time(old, now - 1h);
        std::filesystem::last_write_time(writing, now + 1h);
        if (c.dataLeftover) testsupport::writeFile(s.folder / ".Restore Pending.Zx34Cv", "half a request");
        {
            auto engine = Engine::open(s);
            ASSERT_TRUE(engine) << engine.error().description();
            engine->stop();
            auto detail = engine->database()->read([](Connection& c) {
                // Joins the details of all tidying jobs, so a second job would show up as "... |
                // ..." and fail the comparison. Within this function c is the connection; in the
                // check below it is the case again.
                return c.fetchValue<std::string>("SELECT group_concat(\"detail\", ' | ') FROM \"jobs\" WHERE \"title\" = ?",
                                                 {std::string(LibrarySweep::jobTitle)});
            });
            EXPECT_EQ(detail.value().value_or(""), c.detail) << c.dataLeftover;
        }
        EXPECT_FALSE(std::filesystem::exists(old)) << c.dataLeftover;
        EXPECT_EQ(std::filesystem::exists(writing), c.writtenStays) << c.dataLeftover;
        // A finished thumbnail has no leading dot and no suffix, and it stays even when the sweep
        // ignores the files' age.
        EXPECT_TRUE(std::filesystem::exists(covers / "7.jpg")) << c.dataLeftover;
    }
}
