/*
 * Runs a Resorter against a real database in a temporary folder and checks which books it
 * rewrites, in what batches, and how the job ends. The fixture puts a book store and a job store
 * over one pool; the job store's end callback and the resorter's batch callback each fill a list.
 * Tests seed rows, change a setting and call resortIfNeeded, which does its work before it
 * returns, so lists and tables can be read straight after. The batch hook lets a test act in the
 * middle of a job.
 */
#include "Catalog/Database/TomeryDatabase.hpp"
#include "LibraryFS/Files/Resorter.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace tomery::catalog;
using tomery::libraryfs::Resorter;

namespace {

class ResorterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<BookStore>(db);
        jobs = std::make_shared<JobStore>(db, [this](const JobEnd& end) {
            std::lock_guard lock(mutex);
            ends.push_back(end);
        });
        resorter = std::make_unique<Resorter>(books, jobs, [this](const ResortBatch& batch) {
            {
                std::lock_guard lock(mutex);
                batches.push_back(batch);
            }
            // Called after the lock is released: a hook may cancel the job or call the resorter
            // again, and a callback that locked the same non-recursive mutex from this thread
            // would deadlock.
            if (onBatch) onBatch(batch);
        });
    }

    // `count` books whose keys are right under the default rules.
    void addBooks(int count) {
        // The recursive query counts from 1 up to the bound value, so 3 gives books 1, 2 and 3; a
        // count of 0 would still insert the first. Book 1 gets the title 'The Book 1' and the sort
        // key 'book 1', without its article.
        auto done = db->write([&](Connection& c) {
            return c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
                "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\",\n"
                "  \"authorSort\", \"authorLastNameSort\", \"addedAt\")\n"
                "SELECT '/b/' || i || '.epub', 1, 1, 'The Book ' || i, 'book ' || i, 'Ann Author', 'author, ann',\n"
                "  'author, ann', 1 FROM n",
                {count});
        });
        ASSERT_TRUE(done) << done.error().description();
    }
    void setting(const std::string& key, const std::string& value) {
        auto done = db->write([&](Connection& c) {
            return c.execute("INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?) ON CONFLICT(\"key\") DO "
                             "UPDATE SET \"value\" = excluded.\"value\"",
                             {key, value});
        });
        ASSERT_TRUE(done);
    }
    std::vector<std::int64_t> counts() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> out;
        for (const auto& b : batches) out.push_back(b.count);
        return out;
    }
    template <class T>
    T scalar(const std::string& sql) {
        // Both the read and the value inside it must be there; otherwise the test is marked failed
        // with the SQL and goes on with T{}, such as 0.
        auto v = db->read([&](Connection& c) { return c.fetchValue<T>(sql); });
        EXPECT_TRUE(v && *v) << sql;
        return v && *v ? **v : T{};
    }
    std::int64_t jobCount() { return scalar<std::int64_t>("SELECT count(*) FROM \"jobs\""); }

    // Declared first, so the folder is destroyed last, after the fixture's handles to the pool and
    // the stores.
    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<JobStore> jobs;
    std::unique_ptr<Resorter> resorter;
    std::function<void(const ResortBatch&)> onBatch;
    std::mutex mutex;
    std::vector<ResortBatch> batches;
    std::vector<JobEnd> ends;
};

TEST_F(ResorterTest, NothingToDoStartsNoJob) {
    addBooks(3);
    resorter->resortIfNeeded();
    EXPECT_EQ(jobCount(), 0);
    EXPECT_FALSE(resorter->isRunning());
}

TEST_F(ResorterTest, SwitchingAuthorOrderRunsOneJobInBatchesOf500) {
    addBooks(1234);
    setting("authorSort", "asWritten");
    resorter->resortIfNeeded();
    // 1234 books make two full batches and a short one of 1234 - 1000 = 234, which ends the pass.
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{500, 500, 234}));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].title, "Re-sorting books");
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(scalar<std::int64_t>("SELECT \"total\" FROM \"jobs\""), 1234);
    EXPECT_EQ(scalar<std::string>("SELECT \"value\" FROM \"settings\" WHERE \"key\" = 'sortKeysWritten'"),
              "asWritten 1");
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"authorSort\" = 'ann author'"), 1234);

    // The rules recorded under sortKeysWritten now match the settings, so this call adds no job
    // row.
    resorter->resortIfNeeded();
    EXPECT_EQ(jobCount(), 1);
}

TEST_F(ResorterTest, ExactlyFiveHundredBooksTakeASecondEmptyBatch) {
    addBooks(500);
    setting("titleArticles", "0");
    resorter->resortIfNeeded();
    // A full batch doesn't show that it was the last, so after 500 books one more is taken and
    // finds 0.
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{500, 0}));
    EXPECT_EQ(scalar<std::string>("SELECT \"sortTitle\" FROM \"books\" WHERE \"id\" = 1"), "the book 1");
}

TEST_F(ResorterTest, RulesChangedDuringTheJobStartOverFromTheFirstBook) {
    addBooks(1234);
    setting("authorSort", "asWritten");
    // -1 can't be a count of finished books, so a hook that never reached the fourth batch would
    // fail the check for 0.
    std::int64_t progressAtRestart = -1;
    int seen = 0;
    onBatch = [&](const ResortBatch&) {
        ++seen;
        if (seen == 2) setting("titleArticles", "0");
        if (seen == 4) progressAtRestart = scalar<std::int64_t>("SELECT \"completed\" FROM \"jobs\"");
    };
    resorter->resortIfNeeded();
    // 500, 500 under the old rules; the third batch sees the new rules and the pass starts again.
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{500, 500, 234, 500, 500, 234}));
    EXPECT_EQ(progressAtRestart, 0);
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(scalar<std::string>("SELECT \"value\" FROM \"settings\" WHERE \"key\" = 'sortKeysWritten'"),
              "asWritten 0");
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"sortTitle\" LIKE 'the book %'"), 1234);
}

TEST_F(ResorterTest, ASecondCallWhileRunningReturnsAtOnce) {
    addBooks(600);
    setting("authorSort", "asWritten");
    // The hook runs inside the outer call, so a nested call that waited for the running job would
    // never return.
    onBatch = [&](const ResortBatch&) {
        EXPECT_TRUE(resorter->isRunning());
        resorter->resortIfNeeded();  // returns at once: no second job
    };
    resorter->resortIfNeeded();
    EXPECT_EQ(jobCount(), 1);
    EXPECT_FALSE(resorter->isRunning());
}

TEST_F(ResorterTest, StoppingKeepsDoneBatchesAndTheNextCallStartsOver) {
    addBooks(1234);
    setting("authorSort", "asWritten");
    onBatch = [&](const ResortBatch& batch) {
        // Ids in a fresh table run from 1, so the first batch ends at id 500 and the job is
        // cancelled before the second.
        if (batch.lastID == 500) jobs->cancel(scalar<std::int64_t>("SELECT \"id\" FROM \"jobs\""));
    };
    resorter->resortIfNeeded();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::stopped);
    EXPECT_EQ(ends[0].detail, "Re-sorting books stopped");
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"authorSort\" = 'ann author'"), 500);
    EXPECT_TRUE(books->needsResort().value());
    EXPECT_FALSE(resorter->isRunning());

    onBatch = {};
    batches.clear();
    resorter->resortIfNeeded();
    // A call that went on from where the stopped one ended would report only 500 and 234, for the
    // 734 books left.
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{500, 500, 234}));
    EXPECT_FALSE(books->needsResort().value());
}

}  // namespace
