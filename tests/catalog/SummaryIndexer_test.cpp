/*
 * Checks how long book descriptions get from the books table into the full-text table summaryFTS.
 * A write to a book with a long summary leaves a row in summaryQueue; pending() reads a batch of
 * those rows, and index() handles part of the batch from a given position in one transaction and
 * returns how many it took. SummaryIndexer drives these two between start() and stop(), waiting a
 * settle time after a commit and recording large drains as a job. Most tests call the store
 * directly or move the rig's clock by hand, while the last one runs on real timers.
 */
#include "ObservationTestSupport.hpp"

#include "Catalog/Observation/TimerQueue.hpp"
#include "Catalog/Stores/SummaryIndexer.hpp"

#include <fmt/format.h>

#include <thread>

using namespace catalogtest;

namespace {

// Appends whole phrases until the length is reached, so the text can run over by less than one
// phrase. The word is repeated throughout, which lets a search for it find the book.
std::string longText(const std::string& word, std::size_t length) {
    std::string text;
    while (text.size() < length) text += word + " lorem ipsum dolor ";
    return text;
}

struct Indexing : ::testing::Test {
    // Declared first because the store and the jobs below are initialised from its database.
    ObservationRig rig;
    std::shared_ptr<SummaryIndexStore> store = std::make_shared<SummaryIndexStore>(rig.db);
    std::shared_ptr<JobStore> jobs = std::make_shared<JobStore>(rig.db, nullptr);

    // The runtime is read at the time of the call, so a test that swaps rig.runtime must do so
    // before it asks for an indexer.
    std::shared_ptr<SummaryIndexer> indexer(std::chrono::milliseconds settle = std::chrono::milliseconds(500)) {
        return std::make_shared<SummaryIndexer>(store, jobs, settle, rig.runtime);
    }
    std::int64_t book(const std::string& title, const std::string& summary) {
        return insertBook(*rig.db, title, {summary}, "\"summary\"");
    }
    // Rows in summaryFTS carry the book's id as their rowid, so the result compares directly with
    // the ids from book().
    std::vector<std::int64_t> found(const std::string& word) {
        std::vector<std::int64_t> ids;
        auto rows = rig.db->read([&](Connection& c) {
            return c.fetchAll("SELECT rowid FROM \"summaryFTS\" WHERE \"summaryFTS\" MATCH ? ORDER BY rowid", {word});
        });
        EXPECT_TRUE(rows) << rows.error().description();
        if (rows)
            for (const auto& row : *rows) ids.push_back(*row[0].integer());
        return ids;
    }
    // Adds `count` books with descriptions of `length` characters ("w0 ...", "w1 ...") in one transaction.
    void queueBooks(int count, std::size_t length) {
        // Returning the first error ends the write early. Each book gets its own path and its own
        // word, so one search finds one book.
        mustWrite(*rig.db, [&](Connection& c) -> DbResult<void> {
            for (int i = 0; i < count; ++i)
                if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                       "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"summary\") VALUES "
                                       "(?, 0, 0, 't', 't', '', '', 0, ?)",
                                       {fmt::format("/b{}", i), longText(fmt::format("w{}", i), length)});
                    !s)
                    return s;
            return {};
        });
    }
    std::int64_t queued() { return integer(*rig.db, "SELECT count(*) FROM \"summaryQueue\""); }
    std::int64_t jobCount() { return integer(*rig.db, "SELECT count(*) FROM \"jobs\""); }
};

}  // namespace

TEST_F(Indexing, ALongDescriptionIsFoundHalfASecondAfterItsCommitWithoutAJob) {
    const auto licence = testsupport::readFile("/usr/share/common-licenses/GPL-3");
    if (licence.size() < 30'000) GTEST_SKIP() << "no licence text on this system";
    auto summaries = indexer();
    summaries->start();
    rig.pass(1);  // the first look finds nothing queued
    const auto id = book("Licence", licence);
    // Together the two passes straddle the settle time of 500 ms: 0.45 s is too early and 0.55 s
    // is past it.
    rig.pass(0.45);
    EXPECT_TRUE(found("copyleft").empty()) << "not before the settle time";
    rig.pass(0.1);
    EXPECT_EQ(found("copyleft"), (std::vector<std::int64_t>{id}));
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(jobCount(), 0);
    summaries->stop();
}

TEST_F(Indexing, AQueueOfMoreThan200RunsAsOneJob) {
    queueBooks(250, 20'001);
    auto summaries = indexer();
    summaries->start();  // a queue left over: drained without any new write
    rig.pass(0.6);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(found("w249").size(), 1u);
    // At about 20,010 characters each, 13 descriptions fit into the budget of 262,144, so 250 of
    // them need at least 20 transactions. All of these share one job.
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(value(*rig.db, "SELECT \"title\" || '|' || \"total\" || '|' || \"detail\" FROM \"jobs\""),
              DatabaseValue("Indexing long descriptions|250|250 descriptions indexed"));
    summaries->stop();
}

TEST_F(Indexing, ADescriptionChangedAfterItsBatchWasReadIsIndexedAgain) {
    const auto id = book("Moving", longText("first", 25'000));
    auto batch = store->pending(200);
    ASSERT_TRUE(batch);
    exec(*rig.db, "UPDATE \"books\" SET \"summary\" = ? WHERE \"id\" = ?", {longText("second", 25'000), id});
    // index() reads the summary again inside its transaction, but removes the queue row only if
    // its generation is the one in the batch. The book counts as handled although its row stays.
    ASSERT_EQ(store->index(*batch, 0), std::size_t(1));
    EXPECT_EQ(found("second"), (std::vector<std::int64_t>{id})) << "the text of the transaction is indexed";
    EXPECT_EQ(queued(), 1) << "the newer generation stays queued";
    auto again = store->pending(200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().generation, batch->front().generation + 1);
    ASSERT_TRUE(store->index(*again, 0));
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(found("first").empty());
}

TEST_F(Indexing, AShortenedOrDeletedQueuedBookInsertsNothing) {
    const auto shortened = book("Shortened", longText("alpha", 25'000));
    const auto deleted = book("Deleted", longText("beta", 25'000));
    auto batch = store->pending(200);
    ASSERT_TRUE(batch);
    exec(*rig.db, "UPDATE \"books\" SET \"summary\" = 'a short gamma text' WHERE \"id\" = ?", {shortened});
    exec(*rig.db, "DELETE FROM \"books\" WHERE \"id\" = ?", {deleted});
    EXPECT_EQ(queued(), 1) << "deleting a book removes its queue row";
    // The shortened book is still queued. Indexing it clears the row without adding to summaryFTS,
    // and its text is found through booksFTS instead.
    auto after = store->pending(200);
    ASSERT_TRUE(after);
    ASSERT_TRUE(store->index(*after, 0));
    ASSERT_TRUE(store->index(*batch, 0));  // a batch that still lists the deleted book
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(integer(*rig.db, "SELECT count(*) FROM \"summaryFTS\""), 0);
    EXPECT_EQ(integer(*rig.db, "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH 'gamma'"), shortened);
}

TEST_F(Indexing, TransactionsStayWithinTheirCharacterBudgetAndAHugeOneGoesAlone) {
    book("Small", longText("small", 20'500));
    book("Huge", longText("huge", 300'000));
    book("Other", longText("other", 20'500));
    auto batch = store->pending(200);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    // The second argument is the position in the batch to start from. The first call stops before
    // the huge text, since 20,520 and 300,000 characters together exceed the budget; the next call
    // takes the huge one although it exceeds the budget alone, as otherwise it could never be
    // indexed.
    EXPECT_EQ(store->index(*batch, 0), std::size_t(1)) << "the huge one would pass 262,144 characters";
    EXPECT_EQ(store->index(*batch, 1), std::size_t(1)) << "alone, but indexed";
    EXPECT_EQ(store->index(*batch, 2), std::size_t(1));
    EXPECT_EQ(found("huge").size(), 1u);
}

TEST_F(Indexing, WritesThatLeaveTheQueueAloneOrEmptySendNoSignal) {
    const auto id = book("Plain", "short");
    auto summaries = indexer();
    summaries->start();
    rig.pass(1);
    exec(*rig.db, "UPDATE \"books\" SET \"title\" = 'Renamed' WHERE \"id\" = ?", {id});
    // Checked before anything is allowed to run: a write that does not touch the queue must not
    // even cause a look at it.
    EXPECT_EQ(rig.fetches->pendingCount(), 0u) << "the queue was not written";
    book("Another", "also short");  // the insert trigger may write the queue: looked at, found empty
    rig.settle();
    // The look has run by now and found nothing, so no settle timer may be waiting on the clock.
    EXPECT_EQ(rig.clock->pendingCount(), 0u) << "no drain is scheduled";
    summaries->stop();
}

TEST_F(Indexing, StopCancelsADrainUnderWayAndTheRestWaitsForTheNextStart) {
    queueBooks(1000, 60'000);
    auto timers = std::make_shared<TimerQueue>();
    // Real timers replace the rig's hand-moved clock, since stop() has to arrive while a drain is
    // running on another thread.
    rig.runtime = {timers, timers};
    auto summaries = indexer(std::chrono::milliseconds(10));
    summaries->start();
    while (queued() == 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen the first transaction commit. At about 60,000 characters each, at
    // most four descriptions fit into one transaction, so the 1000 books need 250 or more and
    // plenty is left to interrupt.
    summaries->stop();
    const auto left = queued();
    EXPECT_GT(left, 0) << "the backlog was not waited for";
    EXPECT_EQ(value(*rig.db, "SELECT \"detail\" FROM \"jobs\""), DatabaseValue("Indexing long descriptions stopped"));
    // Five times the settle time of 10 ms, long enough for a drain that was still scheduled to
    // show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queued(), left) << "nothing runs after stop";

    // The same indexer can be started again and picks up the rows left in the queue without a new
    // write.
    summaries->start();
    while (queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    summaries->stop();
    timers->stop();
    // One row per book shows that the interruption neither lost nor doubled a description.
    EXPECT_EQ(integer(*rig.db, "SELECT count(*) FROM \"summaryFTS\""), 1000);
}
