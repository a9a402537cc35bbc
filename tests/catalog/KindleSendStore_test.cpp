/*
 * Checks the record of books mailed to a Kindle, one row per book and try. begin writes rows as
 * sending, and finish later settles them by id as handed to the mailer or failed; refuse writes
 * rows that never had a file. The queries then decide which failures still matter and which try is
 * the newest. The fixture's helpers expect each store call to succeed, so tests that expect a
 * failure call the store directly.
 */
#include "Catalog/Stores/KindleSendStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using namespace catalogtest;
using tomery::catalog::KindleAttempt;
using tomery::catalog::KindleSend;
using tomery::catalog::KindleSendState;
using tomery::catalog::KindleSendStore;

class KindleSendStoreTest : public BookStoreFixture {
protected:
    // The base goes first because the store and the books need its database. The books must be
    // real rows, since a foreign key refuses a send without one.
    void SetUp() override {
        BookStoreFixture::SetUp();
        sends = std::make_unique<KindleSendStore>(db);
        a = insertBook(*db, "A");
        b = insertBook(*db, "B");
        c = insertBook(*db, "C");
    }

    // Makes one attempt per book with the same made-up file and returns the row ids in the order
    // of the books. The default time of 10 lies before the 20 that finish uses.
    std::vector<std::int64_t> begin(std::vector<std::int64_t> books, std::int64_t job, double at = 10) {
        std::vector<KindleAttempt> attempts;
        for (auto id : books) attempts.push_back({id, "book.epub", "epub", 1234});
        auto ids = sends->begin(attempts, job, "reader@kindle.example", "", at);
        EXPECT_TRUE(ids) << ids.error().description();
        return ids.value_or(std::vector<std::int64_t>{});
    }
    // No reason means that the mailer took the books; a reason means that they failed.
    void finish(const std::vector<std::int64_t>& ids, std::optional<std::string> reason, double at = 20) {
        auto done = sends->finish(ids, reason, at);
        EXPECT_TRUE(done) << done.error().description();
    }
    std::vector<std::int64_t> retryable(std::int64_t job) { return sends->retryable(job).value(); }
    // Runs a statement built by KindleSend that should give at most one row, and returns that row
    // or nothing.
    std::optional<KindleSend> one(const tomery::catalog::SQLFragment& statement) {
        auto rows = db->read([&](tomery::catalog::Connection& conn) {
            return conn.fetchRecords<KindleSend>(statement.text, statement.arguments);
        });
        EXPECT_TRUE(rows);
        EXPECT_LE(rows->size(), 1u);
        if (rows->empty()) return std::nullopt;
        return rows->front();
    }

    std::unique_ptr<KindleSendStore> sends;
    std::int64_t a = 0, b = 0, c = 0;
};

TEST_F(KindleSendStoreTest, BeginWritesSendingRowsInOrderAndFinishSettlesThem) {
    auto ids = sends->begin({{a, "a.epub", "epub", 10}, {b, "b.pdf", "pdf", 20}, {c, "c.txt", "txt", 30}}, 7,
                            "reader@kindle.example", "me@example.com", 100.5);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    // Ids rise in the order of the list, so they can stand for the order of the tries.
    EXPECT_LT((*ids)[0], (*ids)[1]);
    EXPECT_LT((*ids)[1], (*ids)[2]);
    auto rows = sends->rows(7).value();
    ASSERT_EQ(rows.size(), 3u);
    // Compares the whole row: a new one is sending, has no reason and carries the time given to
    // begin.
    EXPECT_EQ(rows[1], (KindleSend{(*ids)[1], b, 7, "reader@kindle.example", "me@example.com", "b.pdf", "pdf", 20,
                                   KindleSendState::sending, std::nullopt, 100.5}));

    finish({(*ids)[0]}, std::nullopt, 200);
    // One call settles several rows with the same reason and time.
    finish({(*ids)[1], (*ids)[2]}, "SMTP down", 300);
    rows = sends->rows(7).value();
    EXPECT_EQ(rows[0].state, KindleSendState::handedToMail);
    EXPECT_EQ(rows[0].reason, std::nullopt);
    // Settling replaces the time of begin, here 100.5 by 200.
    EXPECT_EQ(rows[0].at, 200);
    EXPECT_EQ(rows[1].state, KindleSendState::failed);
    EXPECT_EQ(rows[1].reason, "SMTP down");
    EXPECT_EQ(rows[2].at, 300);

    // Empty lists write nothing, and an id without a row changes nothing.
    EXPECT_TRUE(sends->begin({}, 7, "x@y.z", "", 1).value().empty());
    finish({}, "ignored");
    finish({9999}, "ignored");
    EXPECT_EQ(sends->rows(7).value(), rows);
}

TEST_F(KindleSendStoreTest, RefusedRowsHaveNoFileAndAreNeverRetried) {
    ASSERT_TRUE(sends->refuse({{a, "has only MOBI, which Amazon no longer takes by email"}}, 3, "r@k.example",
                              "", 5));
    auto rows = sends->rows(3).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, KindleSendState::refused);
    EXPECT_EQ(rows[0].fileName, "");
    EXPECT_EQ(rows[0].format, "");
    EXPECT_EQ(rows[0].size, 0);
    EXPECT_EQ(rows[0].reason, "has only MOBI, which Amazon no longer takes by email");
    // A refusal is not a failed try: sending again wouldn't help, so neither query returns it.
    EXPECT_TRUE(retryable(3).empty());
    EXPECT_FALSE(one(KindleSend::unresolvedFailure(3)));
    EXPECT_TRUE(sends->refuse({}, 3, "r@k.example", "", 6));
    EXPECT_EQ(sends->rows(3).value().size(), 1u);
}

// A failure counts only until a later try of the same book is sending or has reached the mailer,
// whichever job that try belongs to.
TEST_F(KindleSendStoreTest, RetryableAndUnresolvedFailureFollowLaterTries) {
    // Job 1: b fails, then a fails twice, then c reaches the mailer.
    finish(begin({b}, 1), "down");
    finish(begin({a}, 1), "down");
    finish(begin({a}, 1), "down again");
    finish(begin({c}, 1), std::nullopt);
    EXPECT_EQ(retryable(1), (std::vector<std::int64_t>{b, a}));  // a once, placed by its earlier row
    // Two books have failed here, but the statement still gives a single row.
    ASSERT_TRUE(one(KindleSend::unresolvedFailure(1)));

    // A later try of b in another job, still sending, takes b out; a reaching the mailer takes a out.
    auto pending = begin({b}, 2);
    EXPECT_EQ(retryable(1), (std::vector<std::int64_t>{a}));
    finish(begin({a}, 3), std::nullopt);
    EXPECT_TRUE(retryable(1).empty());
    EXPECT_FALSE(one(KindleSend::unresolvedFailure(1)));

    // Once b's later try fails too, nothing later is sending or handed: b is retryable in both jobs.
    finish(pending, "down");
    // Job 1 gets b back although nothing in that job has changed. Book a stays out because its try
    // in job 3 was handed over.
    EXPECT_EQ(retryable(1), (std::vector<std::int64_t>{b}));
    EXPECT_EQ(retryable(2), (std::vector<std::int64_t>{b}));
}

// Of three rows only the first is still sending. It becomes failed with the fixed reason and keeps
// 50, the time it was begun, while the settled rows keep their state and reason.
TEST_F(KindleSendStoreTest, FailInterruptedChangesOnlySendingRowsAndKeepsTheirTime) {
    auto left = begin({a, b}, 4, 50);
    finish({left[1]}, std::nullopt, 60);
    finish(begin({c}, 4, 55), "down", 70);
    ASSERT_TRUE(sends->failInterrupted());
    auto rows = sends->rows(4).value();
    EXPECT_EQ(rows[0].state, KindleSendState::failed);
    EXPECT_EQ(rows[0].reason, std::string(KindleSendStore::interruptedReason));
    EXPECT_EQ(rows[0].at, 50);
    EXPECT_EQ(rows[1].state, KindleSendState::handedToMail);
    EXPECT_EQ(rows[2].reason, "down");
    // No sending row is left, so a second call changes nothing.
    ASSERT_TRUE(sends->failInterrupted());
    EXPECT_EQ(sends->rows(4).value(), rows);
}

TEST_F(KindleSendStoreTest, NewestQueriesOrderByTimeThenId) {
    auto first = begin({a}, 1, 10);
    finish(first, std::nullopt, 30);
    // Both rows now have the time 30. The second is the newest by its id, but it is only sending,
    // so the newest handed one is still the first.
    auto second = begin({a}, 2, 30);  // the same time: the greater id wins
    EXPECT_EQ(one(KindleSend::newest(a))->id, second[0]);
    EXPECT_EQ(one(KindleSend::newestHanded(a))->id, first[0]);
    // The second row moves from 30 back to 25, behind the first at 30, although its id is greater.
    finish(second, "down", 25);  // settled earlier than the first: "at" decides
    EXPECT_EQ(one(KindleSend::newest(a))->id, first[0]);
    EXPECT_FALSE(one(KindleSend::newest(b)));
    EXPECT_FALSE(one(KindleSend::newestHanded(b)));
}

// The rows of a deleted book go with it, and the other book of the same job keeps its own.
TEST_F(KindleSendStoreTest, DeletingABookRemovesItsRows) {
    begin({a, b}, 1);
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {a});
    auto rows = sends->rows(1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bookID, b);
}

TEST_F(KindleSendStoreTest, AFailedBeginLeavesNoRow) {
    // The second attempt names no book: the foreign key fails the insert and the whole list is rolled back.
    auto ids = sends->begin({{a, "a.epub", "epub", 1}, {99999, "x.epub", "epub", 1}}, 1, "r@k.example", "", 1);
    EXPECT_FALSE(ids);
    EXPECT_TRUE(sends->rows(1).value().empty());
}

}  // namespace
