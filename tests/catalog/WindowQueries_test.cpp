/*
 * Runs the job, activity and book-count statements of WindowQueries against a real database opened
 * in a temporary folder for each test. Rows go in through plain SQL, then the statement under test
 * is read back either as Job records or as a single integer. Expected values are built from the
 * ids the inserts return, so a test states which rows qualify rather than what the SQL looks like.
 * Since job ids grow with each insert, the order of the addJob calls also fixes the expected
 * newest-first order.
 */
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Records/Job.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

using namespace catalogtest;

namespace {

class WindowQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
    }

    // A job row; an ended one finishes at `finishedAt`.
    std::int64_t addJob(std::string_view title, JobState state, std::optional<double> finishedAt = std::nullopt) {
        // Each job gets the same startedAt, so only the id and finishedAt can tell rows apart.
        // Without a finishedAt the bound value is NULL, which is how a job that hasn't ended is
        // stored.
        exec(*db, "INSERT INTO \"jobs\" (\"title\", \"completed\", \"total\", \"state\", \"startedAt\", \"finishedAt\") "
                  "VALUES (?, 0, 1, ?, 1, ?)",
             {title, static_cast<std::int64_t>(state),
              finishedAt ? DatabaseValue(*finishedAt) : DatabaseValue()});
        // The highest id is the row just inserted, as these tests add jobs one at a time and
        // delete none.
        return integer(*db, "SELECT max(\"id\") FROM \"jobs\"");
    }
    std::vector<Job> jobs(const SQLFragment& statement) {
        auto rows = db->read([&](Connection& c) { return c.fetchRecords<Job>(statement.text, statement.arguments); });
        EXPECT_TRUE(rows) << rows.error().description();
        // A failed read is reported by the expectation above and then yields no rows, so the test
        // carries on without touching a missing value.
        return rows.value_or(std::vector<Job>{});
    }
    std::int64_t count(const SQLFragment& statement) { return integer(*db, statement.text, statement.arguments); }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
};

std::vector<std::int64_t> idsOf(const std::vector<Job>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// Titles are bound values: one holding a quote is matched as written, and one shaped like SQL matches nothing
// and changes nothing of the statement.
TEST_F(WindowQueriesTest, JobTitlesAreMatchedAsWritten) {
    const auto adding = addJob("Adding books", JobState::running);
    const auto quoted = addJob("Bob's import", JobState::running);
    addJob("Adding books", JobState::finished, 5.0);
    addJob("Checking for New Releases", JobState::running);
    const auto newest = addJob("Bob's import", JobState::failed, 6.0);

    constexpr std::array<std::string_view, 2> titles = {"Adding books", "Bob's import"};
    // Ids 1 and 2 count. Ids 3 and 5 have wanted titles but have ended, and id 4 runs under a
    // title that wasn't asked for.
    EXPECT_EQ(count(WindowQueries::runningJobsCount(titles)), 2);
    constexpr std::array<std::string_view, 1> hostile = {"x') OR 1=1 OR ('"};
    EXPECT_EQ(count(WindowQueries::runningJobsCount(hostile)), 0);
    EXPECT_TRUE(jobs(WindowQueries::jobsTitled(hostile, 500)).empty());

    // Ended jobs belong here too, highest id first: 5, 3, 2, 1. The literal 3 is the finished
    // "Adding books", whose id wasn't kept.
    EXPECT_EQ(idsOf(jobs(WindowQueries::jobsTitled(titles, 500))), (std::vector<std::int64_t>{newest, 3, quoted, adding}));
    // The limit cuts after ordering, so the two newest remain.
    EXPECT_EQ(idsOf(jobs(WindowQueries::jobsTitled(titles, 2))), (std::vector<std::int64_t>{newest, 3}));
}

TEST_F(WindowQueriesTest, TheActivityHoldsTheRunningJobsAndTheLastEightEnded) {
    std::vector<std::int64_t> expected;
    expected.push_back(addJob("first running", JobState::running));
    // The ends run from 100 down to 91 while the ids rise, so the eight kept are 100 to 93, and
    // the two highest ids, ending at 92 and 91, drop out.
    for (int i = 0; i < 10; ++i) {
        // Ended out of id order: the newest ends are the ones kept, whatever their ids.
        const auto id = addJob("ended", i % 2 ? JobState::finished : JobState::failed, 100.0 - i);
        if (i < 8) expected.push_back(id);
    }
    // This one neither runs nor has an end time, so it is left out of the expected ids.
    addJob("interrupted, never ended", JobState::interrupted);
    expected.push_back(addJob("second running", JobState::running));
    // Both lists are sorted before comparing: the test is about which jobs are in the activity,
    // not their order.
    std::ranges::sort(expected);

    auto rows = jobs(SQLFragment(WindowQueries::activityJobs()));
    auto ids = idsOf(rows);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, expected);
}

TEST_F(WindowQueriesTest, BookCountsTellPresentFromDeletedAndMissing) {
    insertBook(*db, "present");
    insertBook(*db, "present, deleted", {1000.0}, "\"deletedAt\"");
    insertBook(*db, "missing", {1}, "\"isMissing\"");
    // A book that is both missing and deleted counts as deleted. The one that is only missing is
    // in neither count, which gives 2 and 2 out of five books.
    insertBook(*db, "missing, deleted", {1, 1000.0}, "\"isMissing\", \"deletedAt\"");
    insertBook(*db, "present too");

    EXPECT_EQ(integer(*db, WindowQueries::presentBooksCount()), 2);
    EXPECT_EQ(integer(*db, WindowQueries::deletedBooksCount()), 2);
    EXPECT_EQ(integer(*db, WindowQueries::hasLibraryCount()), 0);
    exec(*db, "INSERT INTO \"settings\" (\"key\", \"value\") VALUES ('hasLibrary', '1')");
    EXPECT_EQ(integer(*db, WindowQueries::hasLibraryCount()), 1);
}

}  // namespace
