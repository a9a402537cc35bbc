/*
 * Runs jobs through a store on a real catalog database in a temporary directory and compares what
 * the caller gets back, what the "jobs" row holds and what the ended callback was told. A job's
 * path is: insert the row, hand its id to the started callback, do the work on the calling thread,
 * write the ending, then report it. The steps can also be taken one by one with start, setTotal,
 * progress and finish. SQL triggers make the database refuse an insert or an update, which shows
 * how a job ends when its record can't be written. The last test covers rows left running by an
 * earlier process.
 */
#include "Catalog/Records/Job.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace catalogtest;

namespace {

// What the `ended` callback saw: each JobEnd with the thread it ran on, whether the store still offered to
// cancel the job then, and the row's state as a fresh read found it (so: after the commit).
struct EndRecord {
    // Compared as a whole with an expected JobEnd, so title, outcome, detail and duration must all
    // match.
    JobEnd end;
    std::thread::id thread;
    // Stays false unless the test put a job id in `watched`.
    bool cancellable = false;
    std::int64_t storedState = -1;
};

// Holds one store on a fresh database per test. Its ended callback queries the store and the
// database before recording, so a report is a snapshot of that moment and not of the time the test
// looks at it.
class JobStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        // The callback reaches the store through the `store` member, which is set by the time a
        // job can end.
        store = std::make_unique<JobStore>(db, [this](const JobEnd& end) {
            EndRecord record{end, std::this_thread::get_id(), false, -1};
            // Zero means that no job is watched, and the store isn't asked.
            record.cancellable = watched.load() != 0 && store->canCancel(watched.load());
            // SQLite sorts NULL below other values, so in descending order rows still running come
            // last and the latest ended row is the one read.
            record.storedState = integer(*db, "SELECT \"state\" FROM \"jobs\" ORDER BY \"finishedAt\" DESC LIMIT 1");
            // Taken only after the queries, so the lock covers nothing but the list.
            std::lock_guard lock(mutex);
            ends.push_back(std::move(record));
        });
    }

    // Reads the row afresh on each call. A failed read or a missing row is recorded as a test
    // failure and gives a default Job, so callers can go on comparing without dereferencing
    // nothing.
    Job job(std::int64_t id) {
        auto row = db->read([&](Connection& c) { return Job::fetchOne(c, id); });
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : Job{};
    }
    // Returns a copy made under the lock, since a job run on another thread appends to the list
    // from there.
    std::vector<EndRecord> endsSoFar() {
        std::lock_guard lock(mutex);
        return ends;
    }
    std::int64_t lastJobID() { return integer(*db, "SELECT max(\"id\") FROM \"jobs\""); }

    // Declared before the pool and the store, so it is destroyed after them and the directory
    // outlives the fixture's hold on the database.
    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::unique_ptr<JobStore> store;
    // Id of the job whose canCancel the ended callback samples. Atomic because a test may run a
    // job on a thread of its own, where the callback reads it.
    std::atomic<std::int64_t> watched{0};
    std::mutex mutex;
    std::vector<EndRecord> ends;
};

}  // namespace

// One run per way the work can end. A finished or stopped job is counted up to its total of 10,
// while a failed one keeps the 3 it had reached.
TEST_F(JobStoreTest, RunEndsEachOutcomeAsStoredAndReported) {
    struct Case {
        const char* name;
        JobStore::Operation operation;
        JobState state;
        std::optional<std::string> detail;
        // Separate from the state because a stopped job has no state of its own: its row says
        // finished and only the outcome says stopped.
        JobEnd::Outcome outcome;
        std::int64_t completed;  // total is 10; the work reports 3 done first
    };
    const std::vector<Case> cases = {
        {"detail", [](std::int64_t, std::stop_token) -> JobResult { return "12 books"; }, JobState::finished,
         "12 books", JobEnd::Outcome::finished, 10},
        {"no detail", [](std::int64_t, std::stop_token) -> JobResult { return std::nullopt; }, JobState::finished,
         std::nullopt, JobEnd::Outcome::finished, 10},
        {"error", [](std::int64_t, std::stop_token) -> JobResult { return std::unexpected(JobError("Disk full")); },
         JobState::failed, "Disk full", JobEnd::Outcome::failed, 3},
        {"database error",
         [](std::int64_t, std::stop_token) -> JobResult {
             // The detail is the error's description, which for code 13 is "No space left on
             // device", and not the message passed in here.
             return std::unexpected(JobError(DatabaseError::sqlite(13, "database or disk is full")));
         },
         JobState::failed, DatabaseError::sqlite(13, "database or disk is full").description(),
         JobEnd::Outcome::failed, 3},
        {"exception", [](std::int64_t, std::stop_token) -> JobResult { throw std::runtime_error("boom"); },
         JobState::failed, "boom", JobEnd::Outcome::failed, 3},
        {"cancellation", [](std::int64_t, std::stop_token) -> JobResult { return std::unexpected(JobError::cancellation()); },
         JobState::finished, "Adding books stopped", JobEnd::Outcome::stopped, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one report, so those of the case before must go.
        ends.clear();
        const auto caller = std::this_thread::get_id();
        std::int64_t startedID = 0;
        auto status = store->run(
            "Adding books", 10,
            [&](std::int64_t id, std::stop_token stop) -> JobResult {
                EXPECT_EQ(std::this_thread::get_id(), caller) << "the job is work of its caller, on no thread of its own";
                // Written before the outcome is known, so the final count shows whether the ending
                // left it at 3 or raised it to 10.
                EXPECT_TRUE(store->progress(id, 3));
                return c.operation(id, stop);
            },
            [&](std::int64_t id) {
                startedID = id;
                EXPECT_EQ(std::this_thread::get_id(), caller);
            });
        // Holds for the failed cases too: the status of run says whether the job was recorded, not
        // whether its work succeeded. An exception from the work is likewise turned into a failed
        // job and doesn't reach the caller.
        ASSERT_TRUE(status) << status.error().description();
        const Job row = job(startedID);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.completed, c.completed);
        EXPECT_EQ(row.total, 10);
        ASSERT_TRUE(row.finishedAt);
        const auto reported = endsSoFar();
        ASSERT_EQ(reported.size(), 1u);
        // The duration is compared exactly, so the report must be computed from the same two times
        // that the row stores.
        const JobEnd expected{"Adding books", c.outcome, c.detail, *row.finishedAt - row.startedAt};
        EXPECT_EQ(reported[0].end, expected);
        EXPECT_GE(reported[0].end.seconds, 0);
        EXPECT_EQ(reported[0].thread, caller);
        // Read inside the callback, so it matches only if the ending was committed before the
        // report.
        EXPECT_EQ(reported[0].storedState, static_cast<std::int64_t>(c.state));
        EXPECT_FALSE(store->canCancel(startedID));
    }
}

// The job is cancelled from its started callback, which runs before the work. The stop is
// therefore already requested when the work begins to wait, and the test needs no second thread.
TEST_F(JobStoreTest, CancelStopsTheWorkThroughItsStopToken) {
    std::int64_t id = 0;
    bool sawCancellable = false;
    auto status = store->run(
        "Moving books", 4,
        [&](std::int64_t, std::stop_token stop) -> JobResult {
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock lock(m);
            // The predicate is never true, so only the stop request can end this wait; without one
            // the test would hang.
            wake.wait(lock, stop, [] { return false; });
            return std::unexpected(JobError::cancellation());
        },
        [&](std::int64_t jobID) {
            id = jobID;
            // Lets the ended callback record whether this job could still be cancelled at that
            // moment.
            watched = jobID;
            sawCancellable = store->canCancel(jobID);
            store->cancel(jobID);
        });
    ASSERT_TRUE(status) << status.error().description();
    EXPECT_TRUE(sawCancellable);
    const Job row = job(id);
    EXPECT_EQ(row.state, JobState::finished);
    EXPECT_EQ(row.detail, "Moving books stopped");
    // The work reported no progress, yet a stopped job is counted up to its total.
    EXPECT_EQ(row.completed, 4);
    auto reported = endsSoFar();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].end.outcome, JobEnd::Outcome::stopped);
    EXPECT_EQ(reported[0].end.detail, "Moving books stopped");
    EXPECT_TRUE(reported[0].cancellable) << "cancellable until the ended callback returned";
    EXPECT_FALSE(store->canCancel(id));
}

// Cancelling is only a request. The outcome follows what the work returns, so a result given after
// the stop was requested still counts as finished, with its own detail.
TEST_F(JobStoreTest, WorkThatIgnoresAStopRequestFinishes) {
    std::int64_t id = 0;
    auto status = store->run(
        "Indexing", 1,
        [&](std::int64_t, std::stop_token stop) -> JobResult {
            while (!stop.stop_requested()) std::this_thread::yield();
            return "done anyway";
        },
        [&](std::int64_t jobID) {
            id = jobID;
            store->cancel(jobID);
        });
    ASSERT_TRUE(status);
    EXPECT_EQ(job(id).state, JobState::finished);
    EXPECT_EQ(job(id).detail, "done anyway");
    ASSERT_EQ(endsSoFar().size(), 1u);
    EXPECT_EQ(endsSoFar()[0].end.outcome, JobEnd::Outcome::finished);
}

// A job opened by start has no work for the store to stop, so cancel leaves its row running, and
// an unknown id such as 999 is ignored as well.
TEST_F(JobStoreTest, JobsOfStartHaveNoCancelHandler) {
    auto id = store->start("Reading Kindle", 2);
    ASSERT_TRUE(id);
    EXPECT_FALSE(store->canCancel(*id));
    store->cancel(*id);  // does nothing
    store->cancel(999);
    EXPECT_EQ(job(*id).state, JobState::running);
}

TEST_F(JobStoreTest, AFailedInsertFailsRunAtOnce) {
    // Makes every insert into "jobs" abort with a message that can be recognised in the returned
    // error.
    script(*db, R"sql(CREATE TRIGGER "noJobs" BEFORE INSERT ON "jobs" BEGIN SELECT RAISE(ABORT, 'no jobs today'); END;)sql");
    bool ran = false, started = false;
    auto status = store->run(
        "Backup", 1,
        [&](std::int64_t, std::stop_token) -> JobResult {
            ran = true;
            return std::nullopt;
        },
        [&](std::int64_t) { started = true; });
    // Without a row there is no id to hand out, so neither the work nor the started callback runs
    // and no end is reported.
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("no jobs today"), std::string::npos);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(started);
    EXPECT_TRUE(endsSoFar().empty());
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"jobs\""), 0);
}

// The work deletes its own row before it returns. An ending that finds no row is not an error: run
// succeeds, reports nothing and doesn't insert the row again.
TEST_F(JobStoreTest, ARowDeletedMidRunEndsQuietly) {
    auto status = store->run("Backup", 1, [&](std::int64_t id, std::stop_token) -> JobResult {
        exec(*db, "DELETE FROM \"jobs\" WHERE \"id\" = ?", {id});
        return "saved";
    });
    ASSERT_TRUE(status) << status.error().description();
    EXPECT_TRUE(endsSoFar().empty());
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"jobs\""), 0);
}

TEST_F(JobStoreTest, AFailingEndingStepIsTheOnlyErrorRunReturns) {
    std::int64_t id = 0;
    auto status = store->run(
        "Backup", 1,
        [&](std::int64_t, std::stop_token) -> JobResult {
            // Refuses updates only. The row was inserted before the work began, so it is the
            // ending that can't be written.
            script(*db, R"sql(CREATE TRIGGER "frozen" BEFORE UPDATE ON "jobs" BEGIN SELECT RAISE(ABORT, 'frozen'); END;)sql");
            return "saved";
        },
        [&](std::int64_t jobID) { id = jobID; });
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("frozen"), std::string::npos);
    EXPECT_FALSE(store->canCancel(id));
    // The row couldn't take the ending, but the app still hears that the job failed, and why.
    const auto ends = endsSoFar();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].end.title, "Backup");
    // The work itself succeeded with "saved", but the job is reported as failed because its ending
    // couldn't be stored.
    EXPECT_EQ(ends[0].end.outcome, JobEnd::Outcome::failed);
    EXPECT_NE(ends[0].end.detail.value_or("").find("frozen"), std::string::npos);
    // The trigger is still in place, so the row keeps the state it was inserted with.
    EXPECT_EQ(job(id).state, JobState::running);
}

// An ending the catalog refuses (its disk is full) is written as soon as the catalog takes it again, with what the
// work gave, without waiting for another job; the app heard at once what the work did and why the record wasn't
// saved.
TEST_F(JobStoreTest, AnEndingTheCatalogRefusedIsWrittenOnceItCanWithoutAnotherJob) {
    // Declared before the store, as is the list, so both outlive it and its callback can use them
    // for as long as the store exists.
    std::mutex toldMutex;
    std::vector<JobEnd> told;
    // A store of its own, given 10 milliseconds so that the ending is tried again soon enough for
    // a test.
    JobStore retrying(db, [&](const JobEnd& end) {
        std::lock_guard lock(toldMutex);
        told.push_back(end);
    }, std::chrono::milliseconds(10));
    std::int64_t id = 0;
    auto status = retrying.run(
        "Adding books", 39,
        [&](std::int64_t, std::stop_token) -> JobResult {
            script(*db, R"sql(CREATE TRIGGER "frozen" BEFORE UPDATE ON "jobs" BEGIN SELECT RAISE(ABORT, 'frozen'); END;)sql");
            return "Added 39 books";
        },
        [&](std::int64_t jobID) { id = jobID; });
    ASSERT_FALSE(status);
    {
        // Held in a block of its own, so that a callback during the wait below would not be
        // blocked.
        std::lock_guard lock(toldMutex);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].outcome, JobEnd::Outcome::failed);
        // The report joins the work's own result with the reason the record wasn't saved, so
        // neither is lost.
        EXPECT_TRUE(told[0].detail.value_or("").starts_with("Added 39 books; the job's record couldn't be saved: "))
            << told[0].detail.value_or("");
    }
    script(*db, R"sql(DROP TRIGGER "frozen";)sql");
    // Polls the row up to 500 times, 20 milliseconds apart, which gives the store about ten
    // seconds; if it is still running then, the next check fails.
    for (int i = 0; i < 500 && job(id).state == JobState::running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(job(id).state, JobState::finished);
    // The row gets the plain result of the work, without the remark about saving that the report
    // carried.
    EXPECT_EQ(job(id).detail, "Added 39 books");
    EXPECT_EQ(job(id).completed, 39);
    // The ending went into the existing row and not into a new one.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"jobs\""), 1);
    std::lock_guard lock(toldMutex);
    EXPECT_EQ(told.size(), 1u) << "the app isn't told twice";
}

// SQLite's "database or disk is full" reads as the system says it.
TEST(DatabaseErrors, AFullDiskSaysSo) {
    EXPECT_EQ(DatabaseError::sqlite(13, "database or disk is full").description(), "No space left on device");
    // Other codes keep the number and the SQLite message.
    EXPECT_EQ(DatabaseError::sqlite(19, "constraint failed").description(), "SQLite error 19: constraint failed");
}

// Takes a job through its steps without run, once to a failure and once to success.
TEST_F(JobStoreTest, ExplicitStepsWriteTheRowAndFinishReportsOnce) {
    auto id = store->start("Copying to Kindle", 5);
    ASSERT_TRUE(id);
    EXPECT_EQ(job(*id).state, JobState::running);
    EXPECT_EQ(job(*id).completed, 0);
    ASSERT_TRUE(store->setTotal(*id, 7));
    ASSERT_TRUE(store->progress(*id, 2));
    EXPECT_EQ(job(*id).total, 7);
    EXPECT_EQ(job(*id).completed, 2);
    EXPECT_TRUE(store->progress(12345, 1)) << "no row is no error";
    EXPECT_TRUE(store->setTotal(12345, 1));

    // With both an error and a detail given, the error decides: the job fails and "ignored" is
    // stored nowhere.
    ASSERT_TRUE(store->finish(*id, std::string("Device full"), std::string("ignored")));
    Job row = job(*id);
    EXPECT_EQ(row.state, JobState::failed);
    EXPECT_EQ(row.detail, "Device full");
    EXPECT_EQ(row.completed, 2);

    auto other = store->start("Reading Kindle", 3);
    ASSERT_TRUE(store->finish(*other, std::nullopt, std::nullopt));
    row = job(*other);
    EXPECT_EQ(row.state, JobState::finished);
    EXPECT_EQ(row.detail, std::nullopt);
    // No progress was written for this job; finishing without an error raised the count from 0 to
    // its total of 3.
    EXPECT_EQ(row.completed, 3);

    auto reported = endsSoFar();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].end.title, "Copying to Kindle");
    EXPECT_EQ(reported[0].end.outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(reported[0].end.detail, "Device full");
    EXPECT_EQ(reported[1].end.outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(reported[1].end.detail, std::nullopt);

    ASSERT_TRUE(store->finish(999));  // no row: nothing reported
    EXPECT_EQ(endsSoFar().size(), 2u);
}

TEST_F(JobStoreTest, MarkInterruptedTouchesOnlyRowsLeftByAnEarlierProcess) {
    // Written by plain SQL, so the store doesn't know these rows as its own: two are running
    // (state 0), one is finished and one failed.
    script(*db, R"sql(
INSERT INTO "jobs" ("title", "state", "startedAt") VALUES ('left 1', 0, 1.0), ('left 2', 0, 2.0);
INSERT INTO "jobs" ("title", "state", "detail", "startedAt", "finishedAt") VALUES ('done', 1, 'ok', 1.0, 2.0),
  ('broke', 2, 'bad', 1.0, 3.0);
)sql");
    // True although this store started nothing, so the answer comes from the rows.
    EXPECT_EQ(store->isRunning(), true);
    ASSERT_TRUE(store->markInterrupted());
    EXPECT_EQ(store->isRunning(), false);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"jobs\" WHERE \"state\" = 3"), 2);
    // Both rows were marked in one step and share one finish time.
    EXPECT_EQ(integer(*db, "SELECT count(DISTINCT \"finishedAt\") FROM \"jobs\" WHERE \"state\" = 3"), 1);
    EXPECT_EQ(value(*db, "SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'left 1'"), DatabaseValue());
    EXPECT_EQ(value(*db, "SELECT \"finishedAt\" FROM \"jobs\" WHERE \"title\" = 'done'"), DatabaseValue(2.0));
    EXPECT_EQ(integer(*db, "SELECT \"state\" FROM \"jobs\" WHERE \"title\" = 'broke'"), 2);
    // Interrupted jobs change in the table only; the ended callback isn't called for them.
    EXPECT_TRUE(endsSoFar().empty());

    // Rows this process started stay running, also for a second store of the same catalog.
    auto own = store->start("Copying", 1);
    ASSERT_TRUE(own);
    std::atomic<bool> release{false};
    std::atomic<std::int64_t> runningID{0};
    // run keeps its calling thread until the work returns, so it needs a thread of its own while
    // the test goes on.
    std::jthread runner([&] {
        (void)store->run(
            "Importing", 1,
            [&](std::int64_t, std::stop_token) -> JobResult {
                while (!release) std::this_thread::yield();
                return std::nullopt;
            },
            [&](std::int64_t id) { runningID = id; });
    });
    while (runningID == 0) std::this_thread::yield();
    // This store started neither job and still must leave both running, so what counts is the
    // process and not the store object.
    JobStore second(db, {});
    ASSERT_TRUE(second.markInterrupted());
    ASSERT_TRUE(store->markInterrupted());
    EXPECT_EQ(job(*own).state, JobState::running);
    EXPECT_EQ(job(runningID).state, JobState::running);
    EXPECT_EQ(store->isRunning(), true);
    // Must come before the join, since the work spins until it is set.
    release = true;
    runner.join();
    EXPECT_EQ(job(runningID).state, JobState::finished);
}
