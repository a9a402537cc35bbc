/*
 * Exercises BackupStore on a real catalog in a temporary folder: making the daily file, pruning
 * old ones, listing them, keeping the latest-backup record and staging a restore. The fixture
 * opens the database, then a JobStore whose end callback collects results, then the store, which
 * takes its time from the fixture's clock member; a test moves time by assigning to it. backUp()
 * returns nothing, so tests learn the outcome from the collected job ends, the Backups folder and
 * the settings table. A restore takes two steps: scheduleRestore() only leaves a request file, and
 * the next opening of the database carries it out, so the old pool has to be closed in between.
 */
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

using namespace catalogtest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Takes UTC seconds, so the instant doesn't depend on the time zone, unlike localTime() below.
Clock::time_point at(std::time_t seconds) { return Clock::from_time_t(seconds); }

// A time in the test's time zone.
Clock::time_point localTime(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0) {
    // std::tm counts years from 1900 and months from 0, so 14 March 2026 is stored as 126, 2, 14.
    // tm_isdst is -1 so that mktime works out summer time itself; a fixed 0 would put summer dates
    // an hour off.
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    t.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&t));
}

std::string nameOf(Clock::time_point day) { return "tomery-" + BackupStore::dayText(day) + ".sqlite"; }

// Runs a query on a file of its own, outside any pool; the first column of the first row as text.
std::string askFile(const fs::path& file, const std::string& sql) {
    // Any failing step leaves the answer empty, and so does a NULL column, so callers compare with
    // the expected text. Opening read-only keeps the question from creating a missing file. The
    // statement is finalized before the close, which would otherwise be refused, and the close
    // also runs after a failed open because SQLite may still have allocated a handle.
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return answer;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted; expected lists have to be sorted
    // too. A missing folder makes the iterator throw.
    std::sort(names.begin(), names.end());
    return names;
}

class BackupStoreTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Also called by the restore test after close(), to build the whole set again on the same
    // folder. ASSERT_TRUE leaves only this function, so after a failure here the members stay
    // empty.
    void open() {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        // The callback can run on whichever thread does the backup, and one test runs two at once,
        // so the list of ends is guarded by the mutex here and wherever it is read.
        jobs = std::make_shared<JobStore>(db, [this](const JobEnd& end) {
            std::lock_guard lock(mutex);
            ends.push_back(end);
        });
        // The lambda reads the member at the moment of the call, so assigning to clock affects the
        // next backup without building a new store.
        store = std::make_unique<BackupStore>(db, SettingsStore(db), jobs, dir.path(), [this] { return clock; });
    }
    // Lets go of the users of the pool before the pool itself. The pool is shared, so the database
    // is only released once the store and the jobs have dropped their references as well.
    void close() {
        store.reset();
        jobs.reset();
        db.reset();
    }

    fs::path backups() const { return dir / "Backups"; }
    JobEnd lastEnd() {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(ends.empty());
        return ends.empty() ? JobEnd{} : ends.back();
    }
    void setSetting(const std::string& key, const std::string& text) {
        exec(*db, "INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?) "
                  "ON CONFLICT(\"key\") DO UPDATE SET \"value\" = excluded.\"value\"",
             {key, text});
    }
    // Gives nullopt for a missing setting, which lets tests tell "never written" from any stored
    // text.
    std::optional<std::string> settingText(const std::string& key) {
        auto v = value(*db, "SELECT \"value\" FROM \"settings\" WHERE \"key\" = ?", {key});
        if (auto text = v.text()) return std::string(*text);
        return std::nullopt;
    }
    // A missing or unreadable record comes back as a default BackupRecord, so tests that need to
    // know whether a record exists at all ask settingText() instead.
    BackupRecord latest() {
        auto text = settingText("latestBackup");
        return text ? BackupRecord::parse(*text).value_or(BackupRecord{}) : BackupRecord{};
    }
    // A valid backup file under that name, holding the catalog as it is now.
    void placeBackup(const std::string& name) {
        const auto saved = clock;
        store->backUp();
        fs::create_directories(backups());
        const fs::path made = backups() / nameOf(clock);
        if (made != backups() / name) fs::rename(made, backups() / name);
        clock = saved;
    }

    // Declared first and so destroyed last: the folder must outlive the database that has files
    // open in it.
    TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<JobStore> jobs;
    std::unique_ptr<BackupStore> store;
    Clock::time_point clock = localTime(2026, 3, 14, 9, 30);
    std::mutex mutex;
    std::vector<JobEnd> ends;
};

int modeOf(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself and not at its target. The mask drops the file type bits and
    // keeps the permissions, and -1, which no mode can equal, stands for a path that can't be
    // examined.
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

TEST_F(BackupStoreTest, ABackupIsAStandaloneCheckedCopyOfTheCatalogWithItsJobAndRecord) {
    insertBook(*db, "Kept");
    insertBook(*db, "Also kept");
    insertBook(*db, "Deleted", {1.0e9}, "\"deletedAt\"");
    store->backUp();

    const fs::path file = backups() / "tomery-2026-03-14.sqlite";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(namesIn(backups()), std::vector<std::string>{"tomery-2026-03-14.sqlite"}) << "no partial or side files";
    const std::string bytes = readFile(file);
    ASSERT_GT(bytes.size(), 20u);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 for a rollback
    // journal, 2 for WAL. A WAL copy would need side files next to it and couldn't stand alone.
    EXPECT_EQ(bytes[18], 1) << "rollback journal, not WAL, in the header";
    EXPECT_EQ(bytes[19], 1);
    EXPECT_EQ(askFile(file, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(askFile(file, "PRAGMA integrity_check"), "ok");
    // The copy holds all three rows, while the job detail below says 2 books, because deleted
    // books are copied but not counted.
    EXPECT_EQ(askFile(file, "SELECT count(*) FROM \"books\""), "3");
    EXPECT_EQ(modeOf(file), 0600) << "a backup is the user's alone";
    EXPECT_EQ(modeOf(backups()), 0700);

    const JobEnd end = lastEnd();
    EXPECT_EQ(end.title, "Backing up the catalog");
    EXPECT_EQ(end.outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(end.detail, "Backed up the catalog: 2 books");
    // The record holds the store's clock, not the file's modification time, together with the size
    // of the finished file.
    EXPECT_EQ(latest(), (BackupRecord{static_cast<double>(Clock::to_time_t(clock)), static_cast<std::int64_t>(fs::file_size(file))}));
}

TEST_F(BackupStoreTest, TheSecondBackupOfADayReplacesTheFirst) {
    insertBook(*db, "First");
    store->backUp();
    EXPECT_EQ(lastEnd().detail, "Backed up the catalog: 1 books");
    insertBook(*db, "Second");
    // 09:30 becomes 12:30 on the same day, so the file name stays the same and the second backup
    // has to take the first one's place.
    clock += std::chrono::hours(3);
    store->backUp();
    EXPECT_EQ(lastEnd().detail, "Backed up the catalog: 2 books");
    EXPECT_EQ(namesIn(backups()), std::vector<std::string>{"tomery-2026-03-14.sqlite"});
    EXPECT_EQ(BackupStore::countBooks(backups() / "tomery-2026-03-14.sqlite"), 2);
}

TEST_F(BackupStoreTest, TwoBackupsAtOnceBothFinishAndLeaveOneWholeFile) {
    for (int i = 0; i < 200; ++i) insertBook(*db, "Book " + std::to_string(i));
    std::jthread other([this] { store->backUp(); });
    store->backUp();
    // Joined by hand, since the jthread destructor would only join at the end of the test: both
    // ends must be in the list before it is counted. Both runs aim for the same file name, so the
    // loser of the race must still finish and leave an intact file.
    other.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& end : ends) EXPECT_EQ(end.detail, "Backed up the catalog: 200 books");
    EXPECT_EQ(namesIn(backups()), std::vector<std::string>{"tomery-2026-03-14.sqlite"});
    EXPECT_EQ(askFile(backups() / "tomery-2026-03-14.sqlite", "PRAGMA integrity_check"), "ok");
}

TEST_F(BackupStoreTest, DayNamesFollowTheTimeZoneAtTheMomentOfTheBackup) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may overwrite the text that getenv points to. The null check is kept
    // apart from the text so that an unset TZ is unset again at the end and doesn't become an
    // empty one, which would affect later tests in this process.
    const std::string previous = saved ? saved : "";
    // POSIX offsets count westwards, so -2 means ahead of UTC. The clock then reads 00:00:01 on 2
    // March while UTC is still on 1 March; the file takes the local day, and dayOfName gives local
    // midnight, one second before the clock.
    setenv("TZ", "XXX-2", 1);  // two hours east of UTC
    tzset();
    clock = at(1772402401);  // 2026-03-01 22:00:01 UTC, just after midnight of 2 March two hours east
    store->backUp();
    EXPECT_TRUE(fs::exists(backups() / "tomery-2026-03-02.sqlite"));
    EXPECT_EQ(BackupStore::stampText(clock), "2026-03-02-000001");
    EXPECT_EQ(BackupStore::dayOfName("tomery-2026-03-02.sqlite"), at(1772402400));
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(BackupStoreTest, PruningKeepsTheNewestAndNeverTouchesOtherFiles) {
    struct Case {
        std::optional<std::string> keep;
        std::size_t kept;
    };
    // Eleven backups exist after the run, so only "7" removes any. For "30" and "20" the limit
    // isn't reached, and a missing or unreadable setting must fall back to a limit of at least 11,
    // not to 0.
    const std::vector<Case> cases = {{"7", 7}, {"30", 11}, {"20", 11}, {std::nullopt, 11}, {"x", 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep.value_or("missing"));
        fs::remove_all(backups());
        exec(*db, "DELETE FROM \"settings\" WHERE \"key\" = 'backupKeep'");
        if (c.keep) setSetting("backupKeep", *c.keep);
        // Ten older backups (the first of March to the tenth), then today's makes eleven.
        placeBackup("tomery-2026-03-01.sqlite");
        for (int d = 2; d <= 10; ++d)
            fs::copy_file(backups() / "tomery-2026-03-01.sqlite",
                          backups() / fmt::format("tomery-2026-03-{:02}.sqlite", d));
        // Near misses of the backup name: a set-aside catalog, its side file, a partial file,
        // month 13, day 40 and numbers without leading zeros. They must neither be deleted nor use
        // up a place among the kept backups.
        const std::vector<std::string> others = {"tomery-replaced-2026-01-01-101010.sqlite",
                                                 "tomery-replaced-2026-01-01-101010.sqlite-wal",
                                                 ".partial-tomery-2026-02-01.sqlite", "tomery-2026-13-01.sqlite",
                                                 "tomery-2026-02-40.sqlite", "tomery-2026-2-1.sqlite", "notes.txt"};
        for (const auto& name : others) writeFile(backups() / name, "x");
        store->backUp();
        EXPECT_EQ(lastEnd().outcome, JobEnd::Outcome::finished);

        std::vector<std::string> expected = others;
        expected.push_back("tomery-2026-03-14.sqlite");
        // Adds older days from the newest down until the kept count is reached. With 7, today's
        // file and 10 to 5 March are expected, and 1 to 4 March are gone.
        for (int d = 10; d >= 1 && expected.size() < others.size() + std::min<std::size_t>(c.kept, 11); --d)
            expected.push_back(fmt::format("tomery-2026-03-{:02}.sqlite", d));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(backups()), expected);
    }
}

TEST_F(BackupStoreTest, ASurplusBackupThatCantBeDeletedFailsTheJobAfterTheNewBackupIsInPlace) {
    setSetting("backupKeep", "7");
    // Seven old names and today's make eight against a limit of 7, so the oldest, 1 March, is the
    // one to be pruned.
    for (int d = 1; d <= 7; ++d) writeFile(backups() / fmt::format("tomery-2026-03-{:02}.sqlite", d), "old");
    // The oldest "backup" is a folder with something in it: it can't be removed.
    fs::remove(backups() / "tomery-2026-03-01.sqlite");
    writeFile(backups() / "tomery-2026-03-01.sqlite" / "inside", "x");
    fs::remove(backups() / "tomery-2026-03-02.sqlite");
    fs::create_directory(backups() / "tomery-2026-03-02.sqlite");
    // A recognisable record from before the run. The job fails during pruning, so this record must
    // still be there afterwards, even though the new file is already in place.
    setSetting("latestBackup", "5 5");
    store->backUp();
    const JobEnd end = lastEnd();
    EXPECT_EQ(end.outcome, JobEnd::Outcome::failed);
    EXPECT_NE(end.detail.value_or("").find("tomery-2026-03-01.sqlite"), std::string::npos) << end.detail.value_or("");
    EXPECT_TRUE(fs::exists(backups() / "tomery-2026-03-14.sqlite"));
    EXPECT_TRUE(fs::exists(backups() / "tomery-2026-03-02.sqlite")) << "pruning stops at the first failure";
    EXPECT_EQ(latest(), (BackupRecord{5, 5}));
}

TEST_F(BackupStoreTest, ABackupsFolderThatCantBeMadeFailsTheJob) {
    // A plain file holds the folder's name, so the folder can't be created. The error has to name
    // the path, and no record may be written for a backup that never came about.
    writeFile(backups(), "a file where the folder should be");
    store->backUp();
    const JobEnd end = lastEnd();
    EXPECT_EQ(end.outcome, JobEnd::Outcome::failed);
    EXPECT_NE(end.detail.value_or("").find("Backups"), std::string::npos);
    EXPECT_EQ(settingText("latestBackup"), std::nullopt);
}

TEST_F(BackupStoreTest, ListingShowsDateSizeAndBooksOfBackupNamesOnly) {
    insertBook(*db, "One");
    insertBook(*db, "Gone", {1.0e9}, "\"deletedAt\"");
    // The real time, because a file's modification time can't follow the fixture's clock. If that
    // time falls on the day in the name, the list shows it exactly; otherwise, as for the 2020
    // copy, it shows midnight of the named day.
    clock = Clock::now();
    store->backUp();
    const std::string today = nameOf(clock);
    // Copied in later: today's modification time, an older name.
    fs::copy_file(backups() / today, backups() / "tomery-2020-05-06.sqlite");
    fs::last_write_time(backups() / "tomery-2020-05-06.sqlite", fs::file_time_type::clock::now());
    writeFile(backups() / "tomery-2019-01-01.sqlite", "not a database, just some bytes");
    writeFile(backups() / "tomery-2019-13-01.sqlite", "no such month");
    writeFile(backups() / "tomery-replaced-2019-01-01-000000.sqlite", "set aside");

    const auto list = store->backups();
    // Three of the five files are listed, newest day first. The unreadable one from 2019 stays in
    // the list with its 31 bytes and no book count, while month 13 and the set-aside catalog are
    // left out by name.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].url, backups() / today);
    EXPECT_EQ(list[0].books, 1);
    EXPECT_EQ(list[0].size, static_cast<std::int64_t>(fs::file_size(backups() / today)));
    EXPECT_LT(std::chrono::abs(list[0].madeAt - Clock::now()), std::chrono::minutes(1)) << "its exact time";
    EXPECT_EQ(list[1].url, backups() / "tomery-2020-05-06.sqlite");
    EXPECT_EQ(list[1].madeAt, localTime(2020, 5, 6, 0, 0, 0)) << "midnight of the named day";
    EXPECT_EQ(list[1].books, 1);
    EXPECT_EQ(list[2].url, backups() / "tomery-2019-01-01.sqlite");
    EXPECT_EQ(list[2].size, 31);
    EXPECT_EQ(list[2].books, std::nullopt);

    fs::remove_all(backups());
    EXPECT_TRUE(store->backups().empty());
}

TEST_F(BackupStoreTest, OnlyTheStoredTextZeroTurnsTheDailyBackupOff) {
    const auto day = localTime(2026, 3, 14);
    // An empty or unknown text leaves the daily backup on; only "0" turns it off.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"1", true}, {"yes", true}, {"", true}, {"0", false}};
    for (const auto& [text, due] : cases) {
        SCOPED_TRACE(text.value_or("missing"));
        exec(*db, "DELETE FROM \"settings\" WHERE \"key\" = 'backupDaily'");
        if (text) setSetting("backupDaily", *text);
        fs::remove_all(backups());
        EXPECT_EQ(store->needsBackup(day), due);
        EXPECT_FALSE(fs::exists(backups())) << "asking makes no folder";
        // The content is no database, yet the day counts as done: the question is settled by the
        // file name alone. The following day is due again, unless the setting is off.
        writeFile(backups() / nameOf(day), "made by hand");
        EXPECT_FALSE(store->needsBackup(day));
        EXPECT_EQ(store->needsBackup(day + std::chrono::hours(24)), due);
    }
}

TEST_F(BackupStoreTest, TheLatestRecordFollowsTheNewestFile) {
    store->syncLatestRecord();
    EXPECT_EQ(settingText("latestBackup"), std::nullopt) << "no backup and no record: nothing written";

    // The clock is the real one here: a backup's file then has the day of its record.
    clock = Clock::now() - std::chrono::hours(24);
    const fs::path older = backups() / nameOf(clock);
    placeBackup(nameOf(clock));
    insertBook(*db, "More");
    clock = Clock::now();
    const fs::path newest = backups() / nameOf(clock);
    store->backUp();
    const BackupRecord made = latest();
    store->syncLatestRecord();
    EXPECT_EQ(latest(), made) << "the record of the backup (its start time) stays while the file has its size and day";

    // The newest file deleted by hand: the record follows the next newest.
    fs::remove(newest);
    store->syncLatestRecord();
    const BackupRecord now = latest();
    EXPECT_EQ(now.size, static_cast<std::int64_t>(fs::file_size(older)));
    // The record now carries the older file's modification time. The file clock may count from
    // another epoch than the system clock, so the difference between the two current times is
    // added; the clocks are read at slightly different moments, hence the tolerance of 2 seconds.
    EXPECT_NEAR(now.madeAt,
                std::chrono::duration<double>(fs::last_write_time(older).time_since_epoch()).count() +
                    std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                                  fs::file_time_type::clock::now().time_since_epoch())
                        .count(),
                2.0);

    fs::remove_all(backups());
    store->syncLatestRecord();
    // An existing record is set to zeros when no backup is left. At the start of the test there
    // was no record, and then none was created.
    EXPECT_EQ(latest(), (BackupRecord{0, 0}));
}

TEST_F(BackupStoreTest, StagingARestoreAcceptsOnlyAListedBackupOfThisCatalog) {
    placeBackup("tomery-2026-03-01.sqlite");
    const fs::path good = backups() / "tomery-2026-03-01.sqlite";
    ASSERT_TRUE(store->scheduleRestore(good));
    EXPECT_EQ(readFile(dir / "Restore Pending"), "tomery-2026-03-01.sqlite") << "the name alone, no line end";

    // The copies in the other folder and under the replaced name are valid databases, so they can
    // only be refused for where they are or what they are called. The link has a proper name in
    // the proper folder and is refused for being a link.
    TempDir elsewhere;
    fs::copy_file(good, elsewhere / "tomery-2026-03-01.sqlite");
    fs::copy_file(good, backups() / "tomery-replaced-2026-03-01-101010.sqlite");
    writeFile(backups() / "tomery-2026-03-02.sqlite", "not a database at all, just bytes");
    fs::create_symlink(elsewhere / "tomery-2026-03-01.sqlite", backups() / "tomery-2026-03-03.sqlite");
    const std::vector<fs::path> refused = {
        elsewhere / "tomery-2026-03-01.sqlite",                    // another folder
        backups() / "tomery-replaced-2026-03-01-101010.sqlite",   // a set-aside catalog
        backups() / "tomery-2026-03-09.sqlite",                    // no such file
        backups() / "tomery-2026-03-02.sqlite",                    // not a database
        backups() / "tomery-2026-03-03.sqlite",                    // a link
        backups() / ".." / "tomery.sqlite",
        backups() / "tomery-2026-03-01.sqlite" / "..",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path.string());
        auto staged = store->scheduleRestore(path);
        ASSERT_FALSE(staged);
        EXPECT_FALSE(staged.error().description().empty());
        EXPECT_EQ(readFile(dir / "Restore Pending"), "tomery-2026-03-01.sqlite") << "the earlier request stays";
    }
}

TEST_F(BackupStoreTest, ARestoreRoundTripBringsBackTheChosenBackupsContent) {
    insertBook(*db, "A");
    clock = localTime(2026, 3, 12);
    store->backUp();
    insertBook(*db, "B");
    clock = localTime(2026, 3, 13);
    store->backUp();
    insertBook(*db, "C");

    const auto list = store->backups();
    ASSERT_EQ(list.size(), 2u);
    // Newest first: the 13 March backup holds A and B, the 12 March one only A. C is in no backup,
    // which later shows that the set-aside file is the live catalog and not one of the backups.
    EXPECT_EQ(list[0].books, 2);
    EXPECT_EQ(list[1].books, 1);
    ASSERT_TRUE(store->scheduleRestore(list[1].url));
    close();

    const auto reopenedAt = localTime(2026, 3, 15, 8, 5, 9);
    // Opening carries out the pending restore. The time passed in names the set-aside file:
    // 08:05:09 on 15 March becomes 2026-03-15-080509.
    auto reopened = TomeryDatabase::open(dir.path(), reopenedAt);
    ASSERT_TRUE(reopened) << reopened.error().description();
    auto rows = (*reopened)->read([](Connection& c) { return c.fetchAll("SELECT \"title\" FROM \"books\" ORDER BY \"id\""); });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].get<std::string>("title").value(), "A");
    // The request must be gone, or each later opening would restore the same backup again and
    // discard newer changes.
    EXPECT_FALSE(fs::exists(dir / "Restore Pending"));
    const fs::path setAside = backups() / "tomery-replaced-2026-03-15-080509.sqlite";
    ASSERT_TRUE(fs::exists(setAside));
    EXPECT_EQ(BackupStore::countBooks(setAside), 3) << "the replaced catalog, whole";
    EXPECT_EQ(modeOf(setAside), 0600);
    EXPECT_EQ(modeOf(dir / "tomery.sqlite"), 0600) << "the restored catalog";
    // Releases this pool before the fixture opens its own on the same folder. With no request
    // left, that second opening is an ordinary one.
    reopened->reset();
    open();
    const auto after = store->backups();
    ASSERT_EQ(after.size(), 2u) << "the chosen backup stays listed; the set-aside catalog is not";
    EXPECT_EQ(after[1].url, list[1].url);
}
