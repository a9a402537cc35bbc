/*
 * Runs the daily work loop against fakes that write their steps into one shared trace, so a test
 * can compare the order of sleeps, job questions, backups and purges with a literal list. Time is
 * fake as well: the sleep function moves the clock on and requests the stop once the allowed
 * sleeps are used up, which is what ends a run. The last two tests leave the harness, one for the
 * real sleep and one for a real backup store and job store.
 */
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/DailyWork.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace tomery;
using libraryfs::DailyWork;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

namespace {

// What the loop did, in order: "sleep 120", "backup", "purge 1,2" and so on.
using Trace = std::vector<std::string>;

struct FakeBackups : DailyWork::Backups {
    Trace& trace;
    bool due = true;
    bool madeToday = false;
    explicit FakeBackups(Trace& t) : trace(t) {}
    // Nothing sets madeToday back, so one harness can trace at most one backup however many passes
    // it runs.
    bool needsBackup(Clock::time_point) override { return due && !madeToday; }
    void backUp() override {
        trace.push_back("backup");
        madeToday = true;
    }
};

struct FakePurge : DailyWork::Purge {
    Trace& trace;
    std::map<std::int64_t, double> deletedAt;  // book id -> deletion time
    bool failing = false;
    std::vector<double> cutoffs;
    explicit FakePurge(Trace& t) : trace(t) {}
    catalog::DbResult<std::vector<std::int64_t>> deletedBefore(double cutoff) override {
        // Recorded before the failure is returned, so a test can count the passes that asked even
        // when the list can't be read.
        cutoffs.push_back(cutoff);
        if (failing) return std::unexpected(catalog::DatabaseError::sqlite(1, "no catalog"));
        std::vector<std::pair<double, std::int64_t>> found;
        // The comparison is strict: a book deleted exactly at the cutoff is kept for a later pass.
        for (auto [id, at] : deletedAt)
            if (at < cutoff) found.emplace_back(at, id);
        // The map yields books by id; sorting the pairs puts the longest deleted first, and equal
        // times fall back to the id.
        std::sort(found.begin(), found.end());
        std::vector<std::int64_t> ids;
        for (auto [at, id] : found) ids.push_back(id);
        return ids;
    }
    void purge(const std::vector<std::int64_t>& ids) override {
        std::string text = "purge";
        for (auto id : ids) {
            text += " " + std::to_string(id);
            // A purged book leaves the map, otherwise the next pass would list it again.
            deletedAt.erase(id);
        }
        trace.push_back(text);
    }
};

// Drives the loop on a fake clock: every sleep advances it and is traced; after `passes` sleeps the loop is
// stopped.
struct Harness {
    // The fakes hold references to this trace and the functions made in work() hold this harness,
    // so the harness must stay where it is and outlive the DailyWork built from it.
    Trace trace;
    std::shared_ptr<FakeBackups> backups = std::make_shared<FakeBackups>(trace);
    std::shared_ptr<FakePurge> purge = std::make_shared<FakePurge>(trace);
    Clock::time_point now = Clock::from_time_t(1'800'000'000);
    std::vector<catalog::DbResult<bool>> jobAnswers;  // answered in turn; then no job runs
    std::size_t asked = 0;
    // Must start at 1 or more, because the stop is requested when the countdown lands exactly on
    // zero.
    int sleepsLeft = 6;
    std::stop_source stop;

    DailyWork work() {
        return DailyWork(
            backups, purge,
            [this]() -> catalog::DbResult<bool> {
                trace.push_back("jobs?");
                return asked < jobAnswers.size() ? jobAnswers[asked++] : catalog::DbResult<bool>(false);
            },
            [this] { return now; },
            [this](DailyWork::Duration d, std::stop_token) {
                trace.push_back("sleep " + std::to_string(std::chrono::duration_cast<seconds>(d).count()));
                now += std::chrono::duration_cast<Clock::duration>(d);
                if (--sleepsLeft == 0) stop.request_stop();
            });
    }
    double seconds1970() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
};

}  // namespace

TEST(DailyWork, WaitsAMinuteAtATimeWhileJobsRunThenBacksUpAndPurgesHourly) {
    Harness h;
    // Two running jobs put the pass off by a minute each, the failed third answer lets it through
    // to the backup, and the fourth puts off the next pass: sleeps of 120, 60, 60, 3600 and 60.
    // The purge list is empty and leaves no "purge" in the trace, so an empty list isn't passed
    // on.
    h.jobAnswers = {true, true, std::unexpected(catalog::DatabaseError::sqlite(1, "locked")), true};
    h.sleepsLeft = 5;
    h.work().run(h.stop.get_token(), DailyWork::defaultDelay);
    // A failing question counts as no job running.
    EXPECT_EQ(h.trace, (Trace{"sleep 120", "jobs?", "sleep 60", "jobs?", "sleep 60", "jobs?", "backup", "sleep 3600",
                              "jobs?", "sleep 60"}));
}

TEST(DailyWork, PurgesBooksOlderThanThirtyDaysStrictlyAndBacksUpOncePerDay) {
    Harness h;
    h.sleepsLeft = 3;
    // The purge runs after the first delay, so deletion times are set against that moment.
    const double passTime = h.seconds1970() + 120;
    // Thirty days are 2,592,000 seconds. At the first pass book 1 lies exactly on the cutoff and
    // stays, while 3 and 2 go, oldest first. An hour later the cutoff has moved 3600 seconds on
    // and takes book 1; book 4 is still far too young.
    h.purge->deletedAt = {{1, passTime - 2'592'000}, {2, passTime - 2'592'001}, {3, passTime - 3'000'000},
                          {4, passTime - 10}};
    h.work().run(h.stop.get_token(), seconds(120));
    EXPECT_EQ(h.trace, (Trace{"sleep 120", "jobs?", "backup", "purge 3 2", "sleep 3600", "jobs?", "purge 1",
                              "sleep 3600"}));
    ASSERT_FALSE(h.purge->cutoffs.empty());
    EXPECT_DOUBLE_EQ(h.purge->cutoffs[0], passTime - 2'592'000);
}

TEST(DailyWork, WithBackupsOffOrAFailingListThePassGoesOn) {
    Harness h;
    h.backups->due = false;
    h.purge->deletedAt = {{7, 0}};
    h.purge->failing = true;
    h.sleepsLeft = 3;
    h.work().run(h.stop.get_token(), seconds(1));
    EXPECT_EQ(h.trace, (Trace{"sleep 1", "jobs?", "sleep 3600", "jobs?", "sleep 3600"}));
    EXPECT_EQ(h.purge->cutoffs.size(), 2u) << "asked every pass";

    // The same old book with a list that can be read: it is purged, so its absence from the trace
    // above comes from the failure alone.
    Harness off;
    off.backups->due = false;
    off.purge->deletedAt = {{7, 0}};
    off.sleepsLeft = 2;
    off.work().run(off.stop.get_token(), seconds(1));
    EXPECT_EQ(off.trace, (Trace{"sleep 1", "jobs?", "purge 7", "sleep 3600"}));
}

TEST(DailyWork, NoFirstDelayMeansNothingRunsAndAStopEndsTheLoop) {
    Harness h;
    // The harness would allow six sleeps, so a loop that started anyway would show up in the
    // trace.
    h.work().run(h.stop.get_token(), std::nullopt);
    EXPECT_TRUE(h.trace.empty());

    Harness stopped;
    stopped.sleepsLeft = 1;  // stopped during the first delay
    stopped.work().run(stopped.stop.get_token(), seconds(120));
    EXPECT_EQ(stopped.trace, (Trace{"sleep 120"}));
}

TEST(DailyWork, TheContinuousSleepReturnsWhenStopped) {
    std::stop_source stop;
    // Declared after the stop source it refers to, so the thread is joined before the source goes
    // away.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    DailyWork::sleepContinuously(std::chrono::hours(1), stop.get_token());
    // The bound leaves a slow machine plenty of room beyond the 50 ms and is still far below the
    // hour asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto shortStart = std::chrono::steady_clock::now();
    // A default stop token can never be stopped, so this sleep has to last its full time.
    DailyWork::sleepContinuously(std::chrono::milliseconds(20), std::stop_token{});
    EXPECT_GE(std::chrono::steady_clock::now() - shortStart, std::chrono::milliseconds(20));
}

TEST(DailyWork, WithTheBackupStoreTheFirstPassBacksUpAndTheNextPassOfTheDayDoesNot) {
    testsupport::TempDir dir;
    auto db = catalog::TomeryDatabase::open(dir.path());
    ASSERT_TRUE(db) << db.error().description();
    std::vector<catalog::JobEnd> ends;
    auto jobs = std::make_shared<catalog::JobStore>(*db, [&](const catalog::JobEnd& end) { ends.push_back(end); });
    // One fixed moment serves both the store and the loop, so a test running across midnight can't
    // put its two passes on different days.
    const auto day = Clock::now();
    auto store = std::make_shared<catalog::BackupStore>(*db, catalog::SettingsStore(*db), jobs, dir.path(),
                                                        [&] { return day; });
    int sleeps = 0;
    std::stop_source stop;
    DailyWork work(DailyWork::backupsOf(store), nullptr, DailyWork::jobsOf(jobs), [&] { return day; },
                   [&](DailyWork::Duration, std::stop_token) {
                       // The first sleep is the initial delay and the other two follow a pass
                       // each, so two passes run and only one may end a backup job.
                       if (++sleeps == 3) stop.request_stop();
                   });
    work.run(stop.get_token(), seconds(0));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].title, "Backing up the catalog");
    EXPECT_EQ(store->backups().size(), 1u);
}
