// The settings store on a real catalog: writes, staging, applying staged changes, failures and observation.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "TestSupport.hpp"

using namespace tomery::catalog;
using testsupport::TempDir;
using Rows = std::map<std::string, std::string>;

namespace {

// A failed open is recorded here and returned as null, because a helper with a return value can't
// use the fatal ASSERT macros. The text after << is evaluated only when the expectation fails, so
// error() isn't touched on success.
std::shared_ptr<DatabasePool> openCatalog(const TempDir& dir) {
    auto db = TomeryDatabase::open(dir / "data");
    EXPECT_TRUE(db) << db.error().description();
    return db ? *db : nullptr;
}

// Reads the stored texts directly, without the decoding and defaults of a settings snapshot, so
// tests can tell a missing row from one that holds the default. A failed read counts as a test
// failure and gives an empty map.
Rows rowsOf(DatabaseWriter& db) {
    auto rows = db.read([](Connection& c) { return Setting::fetchAll(c); });
    EXPECT_TRUE(rows) << rows.error().description();
    Rows out;
    if (rows)
        for (auto& row : *rows) out[row.key] = row.value;
    return out;
}

// Runs SQL past the store and its value checks. Tests use it to plant texts a key would refuse, to
// delete rows, and to break the table on purpose.
DbResult<void> execute(DatabaseWriter& db, std::string_view sql, const Arguments& arguments = {}) {
    return db.write([&](Connection& c) { return c.execute(sql, arguments); });
}

// Blocks until the write has finished, so a rowsOf() or settings() call after it sees the outcome.
void expectStored(const SettingWrite& write) {
    auto result = write.wait();
    EXPECT_TRUE(result) << result.error().description();
}

}  // namespace

class SettingsStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: the catalog is opened inside dir, and the store is built from db.
    // Destruction runs in reverse, so the store and the pool reference go before the directory.
    TempDir dir;
    std::shared_ptr<DatabasePool> db = openCatalog(dir);
    SettingsStore store{db};
};

TEST_F(SettingsStoreTest, SetStoresTheTextAndSnapshotsReadIt) {
    auto empty = store.settings();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->texts().empty());
    // No row exists yet, so 90.0 is the key's default and not a stored value.
    EXPECT_EQ(empty->value(SettingKeys::readThreshold()), 90.0);

    expectStored(store.set(SettingKeys::readThreshold(), 75.0));
    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::asWritten));
    expectStored(store.set(SettingKeys::latestBackup(), BackupRecord{1700000000.5, 4096}));
    expectStored(store.set(SettingKeys::watchFolder(), WatchedFolder{"/srv/in", std::nullopt}));
    // The expected map pins the stored format: a double keeps its decimal point (75.0), the backup
    // record is two numbers split by a space, and the folder given with std::nullopt leaves
    // nothing before the newline.
    EXPECT_EQ(rowsOf(*db), (Rows{{"readThreshold", "75.0"},
                                 {"authorSort", "asWritten"},
                                 {"latestBackup", "1700000000.5 4096"},
                                 {"watchFolder", "\n/srv/in"}}));

    // The later of two writes wins.
    expectStored(store.set(SettingKeys::readThreshold(), 60.0));
    expectStored(store.set(SettingKeys::readThreshold(), 55.0));
    auto snapshot = store.settings();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->value(SettingKeys::readThreshold()), 55.0);
    EXPECT_EQ(snapshot->value(SettingKeys::authorSort()), AuthorOrder::asWritten);
    EXPECT_EQ(snapshot->value(SettingKeys::latestBackup()), (BackupRecord{1700000000.5, 4096}));
}

TEST_F(SettingsStoreTest, ARefusedValueChangesNothingAndSaysSo) {
    expectStored(store.set(SettingKeys::readThreshold(), 75.0));
    const auto before = rowsOf(*db);

    struct Refusal {
        std::string name;
        SettingWrite write;
    };
    // Building the list already issues the writes, in order. The two staged entries are expected
    // to report the plain key name, without the ".pending" suffix their rows would have.
    const std::vector<Refusal> refusals{
        {"readThreshold", store.set(SettingKeys::readThreshold(), 120.0)},
        {"backupKeep", store.set(SettingKeys::backupKeep(), std::int64_t{20})},
        {"watchFolderSince", store.set(SettingKeys::watchFolderSince(), std::nan(""))},
        {"kindleEmail", store.set(SettingKeys::kindleEmail(), std::string("ann at kindle"))},
        {"openApp", store.set(SettingKeys::openApp(), std::string("/usr/bin/okular"))},
        {"libraryLocation", store.stage(SettingKeys::Staged::libraryLocation(), std::string("relative"))},
        {"folderStructure", store.stage(SettingKeys::Staged::folderStructure(), std::string("  "))},
    };
    for (const auto& [name, write] : refusals) {
        SCOPED_TRACE(name);
        // Checked before wait(), so a refused write must have a finished handle without anyone
        // having waited for it.
        EXPECT_TRUE(write.isFinished());
        auto result = write.wait();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, SettingWriteError::Kind::refused);
        // The name is searched for with its quotes, so a longer key that merely contains it would
        // not match.
        EXPECT_NE(result.error().description().find('"' + name + '"'), std::string::npos)
            << result.error().description();
    }
    EXPECT_EQ(rowsOf(*db), before);
}

TEST_F(SettingsStoreTest, StagingKeepsOnePendingRowAndStagingTheValueInEffectWithdrawsIt) {
    // A staged key writes to a row of its own, named after the applied key plus ".pending";
    // key.applied is the key whose value is in effect.
    const auto key = SettingKeys::Staged::folderStructure();
    // The value in effect with nothing staged: nothing to withdraw.
    expectStored(store.stage(key, std::string(LibrarySettings::defaultFolderStructure)));
    EXPECT_TRUE(rowsOf(*db).empty());

    expectStored(store.stage(key, std::string("{title}")));
    // Replaces the pending text of the line before, so one row is left and not two.
    expectStored(store.stage(key, std::string("{author}/{title}")));
    EXPECT_EQ(rowsOf(*db), (Rows{{"folderStructure.pending", "{author}/{title}"}}));
    auto snapshot = store.settings();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->hasPendingChanges());
    EXPECT_EQ(snapshot->pendingValue(key), "{author}/{title}");
    // Staging leaves the value in effect alone; only applyPending() moves it over.
    EXPECT_EQ(snapshot->value(key.applied), LibrarySettings::defaultFolderStructure);

    // Staging the applied value (here the default, as no row exists) withdraws the change.
    expectStored(store.stage(key, std::string(LibrarySettings::defaultFolderStructure)));
    EXPECT_TRUE(rowsOf(*db).empty());

    // Against a stored applied row.
    expectStored(store.set(SettingKeys::fileNameLimit(), std::int64_t{64}));
    expectStored(store.stage(SettingKeys::Staged::fileNameLimit(), std::int64_t{100}));
    EXPECT_EQ(rowsOf(*db), (Rows{{"fileNameLimit", "64"}, {"fileNameLimit.pending", "100"}}));
    // The comparison is with the stored row: 64 equals the applied 64, so the pending 100 is
    // withdrawn and no pending row for 64 is written.
    expectStored(store.stage(SettingKeys::Staged::fileNameLimit(), std::int64_t{64}));
    EXPECT_EQ(rowsOf(*db), (Rows{{"fileNameLimit", "64"}}));

    // An applied row the key refuses counts as the default.
    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('asciiFileNames', 'yes')"));
    // 'yes' is not a text this key accepts, so the value in effect is the default, false. Staging
    // false is then no change, while staging true below differs and is stored as "1".
    expectStored(store.stage(SettingKeys::Staged::asciiFileNames(), false));
    EXPECT_FALSE(rowsOf(*db).contains("asciiFileNames.pending"));
    expectStored(store.stage(SettingKeys::Staged::asciiFileNames(), true));
    EXPECT_EQ(rowsOf(*db).at("asciiFileNames.pending"), "1");
}

TEST_F(SettingsStoreTest, ApplyPendingMovesEveryStagedTextAsStored) {
    // The result has two layers: whether the call succeeded, and a bool telling whether anything
    // was pending. With nothing staged it succeeds with false.
    auto none = store.applyPending();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    expectStored(store.set(SettingKeys::folderStructure(), std::string("{title}")));
    expectStored(store.stage(SettingKeys::Staged::folderStructure(), std::string("{author}/{title}")));
    expectStored(store.stage(SettingKeys::Staged::libraryLocation(), std::string("/srv/books")));
    // A pending text is applied as it is, even one its key refuses.
    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('fileNameLimit.pending', '65')"));

    auto applied = store.applyPending();
    ASSERT_TRUE(applied) << applied.error().description();
    EXPECT_TRUE(*applied);
    // Moving a text replaces an applied row ({title} becomes {author}/{title}) or creates a
    // missing one (libraryLocation), and the pending rows are gone afterwards.
    EXPECT_EQ(rowsOf(*db), (Rows{{"folderStructure", "{author}/{title}"},
                                 {"libraryLocation", "/srv/books"},
                                 {"fileNameLimit", "65"}}));
    auto snapshot = store.settings();
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->hasPendingChanges());
    EXPECT_EQ(snapshot->libraryFolder(), std::filesystem::path("/srv/books"));
    // The text '65' was moved unchecked, but the key refuses it on reading, so the value falls
    // back to 0 although the row is there.
    EXPECT_EQ(snapshot->value(SettingKeys::fileNameLimit()), 0);

    auto again = store.applyPending();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(SettingsStoreTest, ApplyPendingIsAllOrNothing) {
    // Two pending rows are needed: one that could be applied alone and one that the trigger below
    // makes fail.
    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('asciiFileNames.pending', '1'), "
                             "('folderStructure.pending', '{title}')"));
    // A TEMP trigger exists only on the SQLite connection that created it, so this test relies on
    // applyPending() writing through the same connection as execute().
    ASSERT_TRUE(execute(*db, "CREATE TEMP TRIGGER refuse BEFORE INSERT ON \"settings\" "
                             "WHEN new.\"key\" = 'folderStructure' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto before = rowsOf(*db);
    auto applied = store.applyPending();
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().description().find("refused"), std::string::npos);
    // Both pending rows must still be there and no asciiFileNames row may remain, whichever of the
    // two was moved first.
    EXPECT_EQ(rowsOf(*db), before);
}

TEST_F(SettingsStoreTest, SetIfAbsentKeepsAnExistingRowAndStoresTheRawText) {
    expectStored(store.set(SettingKeys::backupKeep(), std::int64_t{30}));
    // The row already holds 30, so the call succeeds without writing 7.
    ASSERT_TRUE(store.setIfAbsent(SettingKeys::backupKeep(), std::int64_t{7}));
    // set() refuses 120.0 for this key, but setIfAbsent() stores it without that check. The
    // snapshot below then reads the row as the default, 90.0.
    ASSERT_TRUE(store.setIfAbsent(SettingKeys::readThreshold(), 120.0));
    EXPECT_EQ(rowsOf(*db), (Rows{{"backupKeep", "30"}, {"readThreshold", "120.0"}}));
    auto snapshot = store.settings();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->value(SettingKeys::readThreshold()), 90.0);
}

TEST_F(SettingsStoreTest, AWriteToAReadOnlyCatalogFailsThroughItsHandleAndChangesNothing) {
    expectStored(store.set(SettingKeys::readThreshold(), 75.0));
    // Leaves a pending row behind, so that applyPending() on the read-only catalog has something
    // to write and must fail instead of reporting that nothing was staged.
    expectStored(store.stage(SettingKeys::Staged::asciiFileNames(), true));
    const auto before = rowsOf(*db);
    // Taken before the reset, as db is null from there on.
    const auto path = db->path();
    db.reset();
    // The fixture's store was built from the same pool, so it is replaced along with db before the
    // catalog is opened again. It has no database after this; the rest of the test uses
    // readOnlyStore.
    store = SettingsStore(nullptr);

    DatabaseConfiguration readOnly;
    readOnly.readOnly = true;
    auto opened = DatabasePool::open(path, readOnly);
    ASSERT_TRUE(opened) << opened.error().description();
    SettingsStore readOnlyStore(*opened);

    // Both values are ones their keys accept, so the failure has to come from the database and not
    // from a refusal.
    for (auto write : {readOnlyStore.set(SettingKeys::readThreshold(), 80.0),
                       readOnlyStore.stage(SettingKeys::Staged::fileNameLimit(), std::int64_t{64})}) {
        auto result = write.wait();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, SettingWriteError::Kind::database);
        ASSERT_TRUE(result.error().databaseError.has_value());
        EXPECT_FALSE(result.error().description().empty());
    }
    // Tests the result itself, not the bool inside it: a successful "nothing pending" would fail
    // this expectation.
    EXPECT_FALSE(readOnlyStore.applyPending());
    EXPECT_FALSE(readOnlyStore.setIfAbsent(SettingKeys::spotlight(), false));
    EXPECT_EQ(rowsOf(**opened), before);
    auto snapshot = readOnlyStore.settings();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->value(SettingKeys::readThreshold()), 75.0);
}

// Observation: the loop runs on a thread of its own; actions start on threads the test owns and joins.
class SettingsObservationTest : public SettingsStoreTest {
protected:
    void TearDown() override {
        // Opens the latch first, so actions blocked on it can end. The loop is stopped next, so it
        // starts no further action while the thread list is cleared.
        releaseActions();
        stopObserving();
        std::lock_guard lock(mutex);
        actionThreads.clear();
    }

    // Returns once observe() has called its ready callback. A test must not write before that,
    // since a change made earlier could be part of the first snapshot, which fires nothing.
    void startObserving(std::vector<SettingReaction> reactions) {
        observer = std::jthread([this, reactions = std::move(reactions)](std::stop_token stop) {
            auto result = store.observe(
                stop, reactions,
                [this](std::function<void()> action) {
                    std::lock_guard lock(mutex);
                    actionThreads.emplace_back(std::move(action));
                },
                [this] { note("ready"); });
            // Reached however observe() ends. endError stays empty after a normal stop, so the two
            // fields together tell a stop from a failure.
            std::lock_guard lock(mutex);
            ended = true;
            if (!result) endError = result.error().description();
            changed.notify_all();
        });
        waitFor("ready", 1);
    }

    // May be called twice: after the join the thread is no longer joinable, so the call from
    // TearDown() does nothing if the test has stopped the loop itself.
    void stopObserving() {
        if (observer.joinable()) {
            observer.request_stop();
            observer.join();
        }
    }

    // Lets actions waiting on `release` go on; idempotent.
    void releaseActions() {
        std::lock_guard lock(mutex);
        // Counting a std::latch below zero is undefined behaviour, so the flag lets only the first
        // call through.
        if (!released) release.count_down();
        released = true;
    }

    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        ++counts[event];
        changed.notify_all();
    }

    int count(const std::string& event) {
        std::lock_guard lock(mutex);
        // An event that has not happened yet gets an entry of 0 here, so asking for it is fine.
        return counts[event];
    }

    // Waits (with a generous safety limit) until the event happened `times` times.
    void waitFor(const std::string& event, int times) {
        // Counts are totals since the test began, so an event that came before this call is
        // included and the wait can return at once. A timeout ends only this function; the calling
        // test runs on with the failure recorded.
        std::unique_lock lock(mutex);
        const bool reached = changed.wait_for(lock, std::chrono::seconds(20), [&] { return counts[event] >= times; });
        ASSERT_TRUE(reached) << event << " happened " << counts[event] << " times, expected " << times;
    }

    SettingReaction::Action noting(std::string event) {
        return [this, event] { note(event); };
    }

    // A change that fires the probe reaction: once it fired, every earlier change has been handled.
    void settle() {
        // Needs a reaction on spotlight that notes "probe". The written value alternates with the
        // count: false at 0 probes, true at 1, false at 2. Writing the same value twice would fire
        // nothing and the wait would time out.
        const int probes = count("probe");
        expectStored(store.set(SettingKeys::spotlight(), probes % 2 != 0));
        waitFor("probe", probes + 1);
    }

    // Guards released, counts, actionThreads, ended and endError, which the test, the loop and the
    // actions share.
    std::mutex mutex;
    std::latch release{1};
    bool released = false;
    std::condition_variable changed;
    std::map<std::string, int> counts;
    std::vector<std::jthread> actionThreads;
    bool ended = false;
    std::string endError;
    // Declared last so that it is destroyed first: a jthread requests a stop and joins, so the
    // loop has ended before the members it uses go away.
    std::jthread observer;
};

TEST_F(SettingsObservationTest, WatchFiresOnAChangedValueOnly) {
    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('authorSort', 'lastName')"));
    startObserving({SettingReaction::watch(SettingKeys::authorSort(), noting("authorSort")),
                    SettingReaction::watch(SettingKeys::spotlight(), noting("probe"))});

    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::lastName));  // same value again
    // A zero count alone could mean that the loop has not got there yet. After settle() the
    // earlier write has been handled, so zero means it fired nothing.
    settle();
    EXPECT_EQ(count("authorSort"), 0);

    ASSERT_TRUE(execute(*db, "DELETE FROM \"settings\" WHERE \"key\" = 'authorSort'"));  // the default is lastName
    settle();
    EXPECT_EQ(count("authorSort"), 0);

    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('authorSort', 'asWritten')"));
    waitFor("authorSort", 1);

    ASSERT_TRUE(execute(*db, "UPDATE \"settings\" SET \"value\" = 'bogus' WHERE \"key\" = 'authorSort'"));
    waitFor("authorSort", 2);  // an unreadable text reads as the default, which differs

    // Rows of other keys, and rows that read the same, fire nothing.
    ASSERT_TRUE(execute(*db, "UPDATE \"settings\" SET \"value\" = 'lastName' WHERE \"key\" = 'authorSort'"));
    expectStored(store.set(SettingKeys::backupKeep(), std::int64_t{7}));
    settle();
    // The change from 'bogus' to 'lastName' alters the text but not the value, as both read as
    // lastName, so the count stays at 2.
    EXPECT_EQ(count("authorSort"), 2);
    EXPECT_EQ(count("ready"), 1);
}

TEST_F(SettingsObservationTest, WatchKeyFiresWhenTheSwitchIsTurnedOn) {
    // Starts switched off, so the first set below is a real change from false to true. Turning it
    // off again fires nothing.
    ASSERT_TRUE(execute(*db, "INSERT INTO \"settings\" VALUES ('keepFilesUpdated', '0')"));
    startObserving({SettingReaction::watchKey(SettingKeys::keepFilesUpdated(), noting("keep")),
                    SettingReaction::watch(SettingKeys::spotlight(), noting("probe"))});

    expectStored(store.set(SettingKeys::keepFilesUpdated(), true));
    waitFor("keep", 1);
    expectStored(store.set(SettingKeys::keepFilesUpdated(), false));
    settle();
    EXPECT_EQ(count("keep"), 1);
    // Deleting a "0" row turns it on: the default is true.
    ASSERT_TRUE(execute(*db, "DELETE FROM \"settings\" WHERE \"key\" = 'keepFilesUpdated'"));
    waitFor("keep", 2);
    expectStored(store.set(SettingKeys::keepFilesUpdated(), true));  // true to true
    settle();
    EXPECT_EQ(count("keep"), 2);
}

TEST_F(SettingsObservationTest, TheFirstSnapshotFiresNothing) {
    // Rows that differ from every default before observation starts.
    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::asWritten));
    expectStored(store.set(SettingKeys::titleArticles(), false));
    startObserving({SettingReaction::watch(SettingKeys::authorSort(), noting("authorSort")),
                    SettingReaction::watch(SettingKeys::titleArticles(), noting("titleArticles")),
                    SettingReaction::watch(SettingKeys::spotlight(), noting("probe"))});
    // Makes the loop handle a later snapshot, so the zeros below also cover the step from the
    // first snapshot to the next.
    settle();
    EXPECT_EQ(count("authorSort"), 0);
    EXPECT_EQ(count("titleArticles"), 0);
}

TEST_F(SettingsObservationTest, ActionsRunConcurrentlyAndAreNotAwaited) {
    startObserving({SettingReaction::watch(SettingKeys::authorSort(),
                                           [this] {
                                               note("started");
                                               release.wait();
                                               note("finished");
                                           }),
                    SettingReaction::watch(SettingKeys::spotlight(), noting("probe"))});

    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::asWritten));
    waitFor("started", 1);
    // The first action is still blocked; the loop goes on and starts the next actions meanwhile.
    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::lastName));
    // Can be reached only if the loop did not wait for the first action, which is still held by
    // the latch.
    waitFor("started", 2);
    settle();
    EXPECT_EQ(count("finished"), 0);
    releaseActions();
    // The latch was counted down once, and that frees both waiting actions.
    waitFor("finished", 2);
}

TEST_F(SettingsObservationTest, StoppingEndsTheLoopWithoutAnError) {
    startObserving({});
    stopObserving();
    // Locked only after the join, because the loop's thread needs this mutex to record its end.
    // The join also means ended is already set, so no wait is needed.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ended);
    EXPECT_EQ(endError, "");
}

TEST_F(SettingsObservationTest, AFetchErrorEndsTheLoopWithTheError) {
    startObserving({SettingReaction::watch(SettingKeys::authorSort(), [this] {
        note("started");
        release.wait();
        note("finished");
    })});
    expectStored(store.set(SettingKeys::authorSort(), AuthorOrder::asWritten));
    waitFor("started", 1);
    // The change makes the loop fetch again, and that read fails because the table is gone. The
    // error text is expected to name it.
    ASSERT_TRUE(execute(*db, "DROP TABLE \"settings\""));
    {
        // Waits on the ended flag, which waitFor() can't do as it looks only at event counts. The
        // block releases the lock before count() below takes the same non-recursive mutex.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }));
        EXPECT_NE(endError.find("settings"), std::string::npos) << endError;
    }
    // The action started before keeps running after the loop ended.
    EXPECT_EQ(count("finished"), 0);
    releaseActions();
    waitFor("finished", 1);
}
