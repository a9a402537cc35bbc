/*
 * Runs AmazonSyncStore against the catalog database that BookStoreFixture sets up, and pins down
 * how a listed title, a later reading and the one-row sync status end up in the tables. Most tests
 * follow one path: insert a book, record a listed page with list(), perhaps record a reading with
 * read(), then fetch the stored row with title() and compare its columns. What the two recording
 * calls return matters as much as what they store, because it tells which books have new progress.
 * Order counts: a reading for an ASIN that was never listed changes nothing, so list() comes
 * before read(). Some tests write raw SQL instead, to reach states the store's own methods don't
 * produce here.
 */
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tomery::catalog;
using namespace catalogtest;

namespace {

class AmazonSyncStoreTest : public BookStoreFixture {
protected:
    void SetUp() override {
        BookStoreFixture::SetUp();
        amazon = std::make_unique<AmazonSyncStore>(db);
    }

    // Records one page and returns the ids of the books with new progress. On failure it adds a
    // test failure and returns the single id 99999, not an empty list, so a broken call can't pass
    // for the "nothing new" result that several tests expect.
    std::vector<std::int64_t> list(std::vector<AmazonListed> listed, double seenAt = 1000) {
        auto ids = amazon->recordListed(listed, seenAt);
        EXPECT_TRUE(ids) << ids.error().description();
        return ids.value_or(std::vector<std::int64_t>{99999});
    }

    // The result is nested: the outer layer is success or error, the inner optional is the book
    // with new progress. value_or flattens a failed call to nullopt, which looks like "nothing
    // new", so the EXPECT_TRUE above it is what tells the two apart.
    std::optional<std::int64_t> read(const AmazonReading& reading, double time = 2000) {
        auto id = amazon->recordReading(reading, time);
        EXPECT_TRUE(id) << id.error().description();
        return id.value_or(std::nullopt);
    }

    AmazonTitle title(const std::string& asin) {
        auto rows = db->read([&](Connection& c) { return AmazonTitle::fetchAll(c, "WHERE \"asin\" = ?", {asin}); });
        // The size check is repeated in the return because EXPECT_TRUE doesn't stop the function:
        // with no row, front() on an empty vector would be undefined behaviour. A default title
        // comes back instead and the caller's own comparisons go on.
        EXPECT_TRUE(rows && rows->size() == 1) << asin;
        return rows && rows->size() == 1 ? rows->front() : AmazonTitle{};
    }

    AmazonSyncStatus status() {
        auto s = amazon->status();
        EXPECT_TRUE(s) << s.error().description();
        return s.value_or(AmazonSyncStatus{});
    }

    // Builds a listed title with rank 0 that isn't a sample. The match defaults to asin for the
    // common case of a title with a book.
    static AmazonListed listed(std::string asin, std::optional<std::int64_t> book, std::optional<double> fraction,
                               AmazonMatch match = AmazonMatch::asin) {
        // A title without a book can't claim an ASIN match, so the default turns into none. A
        // match given explicitly, such as sample, passes through unchanged.
        if (!book && match == AmazonMatch::asin) match = AmazonMatch::none;
        return AmazonListed{asin, "Title " + asin, "Jane Doe", false, 0, fraction, book, match};
    }

    std::int64_t book(const std::string& name) { return insertBook(*db, name); }

    std::unique_ptr<AmazonSyncStore> amazon;
};

TEST_F(AmazonSyncStoreTest, FreshCatalogHasTheDefaultStatusRowOnly) {
    // The row as the sqlite3 shell prints it.
    const auto printed = value(*db,
                               "SELECT \"id\" || '|' || \"session\" || '|' || ifnull(\"sessionChangedAt\", '') || '|' "
                               "|| ifnull(\"lastSyncAt\", '') || '|' || ifnull(\"lastError\", '') || '|' || "
                               "\"failures\" || '|' || ifnull(\"nextSyncAt\", '') || '|' || \"titles\" || '|' || "
                               "\"matched\" || '|' || \"updated\" FROM \"amazonSync\"");
    // In SQL, joining NULL to a text gives NULL, so the nullable columns go through ifnull and
    // show as nothing between two bars. Read from the left: id 1, session 0, three empty columns,
    // 0 failures, no next sync, then three zero counts.
    EXPECT_EQ(printed, DatabaseValue("1|0||||0||0|0|0"));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"amazonSync\""), 1);
    EXPECT_EQ(status(), AmazonSyncStatus{});
    // The table must hold one status row at most, so an insert under id 2 has to be refused by the
    // schema itself, without help from the store.
    auto second = db->write([](Connection& c) { return c.execute("INSERT INTO \"amazonSync\" (\"id\") VALUES (2)"); });
    EXPECT_FALSE(second);
    auto row = db->read([](Connection& c) { return AmazonSyncStatus::rowQuery().fetch(c); });
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::vector<AmazonSyncStatus>{AmazonSyncStatus{}});
}

TEST_F(AmazonSyncStoreTest, StatusTransitionsRowForRow) {
    // Start from a row with every column set, then apply each event and compare the whole row.
    AmazonSyncStatus full{1, AmazonSession::signedIn, 1.0, 2.0, "old error", 3, 4.0, 5, 6, 7};
    // Puts the row back before each case, so one event's result never feeds the next. The values
    // all differ from what the events write, which shows up a column that was wrongly left alone
    // or wrongly touched; session 1 is signedIn.
    auto setFull = [&] {
        exec(*db,
             "UPDATE \"amazonSync\" SET \"session\" = 1, \"sessionChangedAt\" = 1, \"lastSyncAt\" = 2, "
             "\"lastError\" = 'old error', \"failures\" = 3, \"nextSyncAt\" = 4, \"titles\" = 5, \"matched\" = 6, "
             "\"updated\" = 7");
    };
    struct Case {
        const char* event;
        std::function<DbResult<void>(AmazonSyncStore&)> apply;
        AmazonSyncStatus expected;
    };
    // What tells the events apart is what they leave alone. Signing in clears the error, the
    // failures and the next sync time; signing out clears only the error; expiring through
    // setSession keeps all three. A failure raises the count from 3 to 4 and keeps the session and
    // the title counts, while markExpired stores its text and the sync time but leaves the count
    // at 3.
    const std::vector<Case> cases = {
        {"sign in", [](auto& s) { return s.setSession(AmazonSession::signedIn, 50); },
         {1, AmazonSession::signedIn, 50.0, 2.0, std::nullopt, 0, std::nullopt, 5, 6, 7}},
        {"sign out", [](auto& s) { return s.setSession(AmazonSession::signedOut, 50); },
         {1, AmazonSession::signedOut, 50.0, 2.0, std::nullopt, 3, 4.0, 5, 6, 7}},
        {"set expired", [](auto& s) { return s.setSession(AmazonSession::expired, 50); },
         {1, AmazonSession::expired, 50.0, 2.0, "old error", 3, 4.0, 5, 6, 7}},
        {"success", [](auto& s) { return s.recordSuccess(10, 8, 2, 50); },
         {1, AmazonSession::signedIn, 1.0, 50.0, std::nullopt, 0, std::nullopt, 10, 8, 2}},
        {"failure", [](auto& s) { return s.recordFailure("Amazon didn’t answer (HTTP 503)", 90, 50); },
         {1, AmazonSession::signedIn, 1.0, 50.0, "Amazon didn’t answer (HTTP 503)", 4, 90.0, 5, 6, 7}},
        {"mark expired", [](auto& s) { return s.markExpired("ended", 50); },
         {1, AmazonSession::expired, 50.0, 50.0, "ended", 3, 4.0, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        setFull();
        ASSERT_EQ(status(), full);
        auto applied = c.apply(*amazon);
        ASSERT_TRUE(applied) << applied.error().description();
        EXPECT_EQ(status(), c.expected);
    }
}

// With the row gone, reading gives the defaults and the four updates still report success. None of
// them inserts a row, so the count stays 0 and the caller gets no sign that its update was lost.
TEST_F(AmazonSyncStoreTest, MissingStatusRowReadsAsDefaultAndUpdatesDoNothing) {
    exec(*db, "DELETE FROM \"amazonSync\"");
    EXPECT_EQ(status(), AmazonSyncStatus{});
    EXPECT_TRUE(amazon->setSession(AmazonSession::signedIn, 5));
    EXPECT_TRUE(amazon->recordSuccess(1, 1, 1, 5));
    EXPECT_TRUE(amazon->recordFailure("x", 6, 5));
    EXPECT_TRUE(amazon->markExpired("x", 5));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"amazonSync\""), 0);
}

TEST_F(AmazonSyncStoreTest, OutOfTableCodesFailToDecode) {
    // A session code with no enum value must be an error, unlike a missing row, which reads as the
    // default. The same goes for the match code 5 below, where one undecodable row fails the whole
    // allTitles call.
    exec(*db, "UPDATE \"amazonSync\" SET \"session\" = 3");
    EXPECT_FALSE(amazon->status());
    exec(*db, "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"match\", \"seenAt\") VALUES ('A', 'T', 5, 1)");
    EXPECT_FALSE(amazon->allTitles());
}

TEST_F(AmazonSyncStoreTest, ListFractionsAreNormalised) {
    struct Case {
        double given;
        double listFraction;
        std::optional<double> fraction;
    };
    // Finite values are clamped to 0 through 1, so 1.5 becomes 1 and -0.2 becomes 0. NaN and
    // infinity become 0 as well; infinity is not taken as "finished". A list fraction of 0 means
    // no known progress, so the title's own fraction then stays empty.
    const std::vector<Case> cases = {
        {1.5, 1, 1.0},
        {-0.2, 0, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt},
        {std::numeric_limits<double>::infinity(), 0, std::nullopt},
        {0.25, 0.25, 0.25},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new ASIN per case starts from no stored row; with a shared one, the 1.0 from the first
        // case could survive into the cases that expect no fraction.
        const std::string asin = "N" + std::to_string(n++);
        SCOPED_TRACE(c.given);
        list({listed(asin, std::nullopt, c.given)});
        const auto row = title(asin);
        EXPECT_EQ(row.listFraction, c.listFraction);
        EXPECT_EQ(row.fraction, c.fraction);
    }
}

TEST_F(AmazonSyncStoreTest, RecordListedReturnsTheBooksWithNewProgress) {
    const auto seven = book("Seven");
    const auto eight = book("Eight");
    // The first 0.4 is new, the same 0.4 again is not, and 0.5 is. The comparison is with the
    // stored row, so listing an unchanged page twice reports nothing the second time.
    EXPECT_EQ(list({listed("B7", seven, 0.4)}), std::vector<std::int64_t>{seven});
    EXPECT_EQ(list({listed("B7", seven, 0.4)}), std::vector<std::int64_t>{});
    EXPECT_EQ(list({listed("B7", seven, 0.5)}), std::vector<std::int64_t>{seven});

    // Unmatched first, then matched with a stored fraction: new although the fraction stayed.
    list({listed("C1", std::nullopt, std::nullopt)});
    // Written by SQL so that the title has a fraction while no book is attached. Attaching the
    // book is then the only change, and so is the later move from seven to eight: a changed book
    // counts as new progress for the book it now points to.
    exec(*db, "UPDATE \"amazonTitles\" SET \"fraction\" = 0.3 WHERE \"asin\" = 'C1'");
    EXPECT_EQ(list({listed("C1", seven, std::nullopt)}), std::vector<std::int64_t>{seven});
    EXPECT_EQ(title("C1").fraction, 0.3);
    EXPECT_EQ(list({listed("C1", eight, std::nullopt)}), std::vector<std::int64_t>{eight});

    // Matched, but no fraction anywhere.
    EXPECT_EQ(list({listed("D1", seven, std::nullopt)}), std::vector<std::int64_t>{});
    EXPECT_EQ(title("D1").fraction, std::nullopt);

    // Two titles of one book both count, in list order; a repeated ASIN sees what the first wrote.
    EXPECT_EQ(list({listed("E1", eight, 0.2), listed("E2", eight, 0.3), listed("E1", eight, 0.2)}),
              (std::vector<std::int64_t>{eight, eight}));

    EXPECT_EQ(list({}), std::vector<std::int64_t>{});
}

TEST_F(AmazonSyncStoreTest, ListingKeepsTheReadingColumnsAndRewritesTheRest) {
    const auto seven = book("Seven");
    list({listed("K1", seven, std::nullopt)});
    ASSERT_EQ(read({"K1", 0.3, 500.0, "Kindle", 1, 101}, 600), seven);
    // This listing has neither a book nor a fraction. The book is therefore cleared, since the
    // list decides the match, while the 0.3 from the reading stays, along with the device, the
    // positions and both reading times.
    AmazonListed again{"K1", "New Title", "Other Author", true, 9, std::nullopt, std::nullopt, AmazonMatch::sample};
    list({again}, 2000);
    const auto row = title("K1");
    EXPECT_EQ(row.title, "New Title");
    EXPECT_EQ(row.author, "Other Author");
    EXPECT_TRUE(row.sample);
    EXPECT_EQ(row.rank, 9);
    EXPECT_EQ(row.bookID, std::nullopt);
    EXPECT_EQ(row.match, AmazonMatch::sample);
    EXPECT_EQ(row.fraction, 0.3);
    EXPECT_EQ(row.readAt, 500.0);
    EXPECT_EQ(row.deviceName, "Kindle");
    EXPECT_EQ(row.startPosition, 1);
    EXPECT_EQ(row.endPosition, 101);
    EXPECT_EQ(row.checkedAt, 600.0);
    EXPECT_EQ(row.seenAt, 2000.0);
}

TEST_F(AmazonSyncStoreTest, AFailingTitleRollsBackTheWholePage) {
    const auto seven = book("Seven");
    script(*db,
           "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"amazonTitles\" WHEN NEW.\"asin\" = 'BAD' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Calls the store directly because list() would report the expected error as a test failure.
    // OK1 comes first and could be written before the trigger aborts BAD; a count of 0 shows that
    // the page is one transaction.
    auto ids = amazon->recordListed({listed("OK1", seven, 0.5), listed("BAD", seven, 0.5)}, 10);
    EXPECT_FALSE(ids);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"amazonTitles\""), 0);
}

TEST_F(AmazonSyncStoreTest, RecordReading) {
    const auto seven = book("Seven");
    list({listed("L6", seven, 0.6), listed("R1", seven, std::nullopt), listed("U1", std::nullopt, std::nullopt)});

    // A positive list fraction wins; the rest is refreshed; no change of fraction and no read time: nothing new.
    EXPECT_EQ(read({"L6", 0.25, std::nullopt, "Phone", 3, 300}, 700), std::nullopt);
    auto row = title("L6");
    EXPECT_EQ(row.fraction, 0.6);
    EXPECT_EQ(row.deviceName, "Phone");
    EXPECT_EQ(row.startPosition, 3);
    EXPECT_EQ(row.checkedAt, 700.0);
    EXPECT_EQ(read({"L6", 0.25, 100.0, std::nullopt, std::nullopt, std::nullopt}), seven);

    // The reading's own fraction, normalised.
    EXPECT_EQ(read({"R1", 0.4, 100.0, std::nullopt, std::nullopt, std::nullopt}), seven);
    EXPECT_EQ(read({"R1", 0.4, 100.0, std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(read({"R1", 0.4, 101.0, std::nullopt, std::nullopt, std::nullopt}), seven);
    EXPECT_EQ(read({"R1", 7.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}), seven);
    EXPECT_EQ(title("R1").fraction, 1.0);
    // Missing values never erase.
    EXPECT_EQ(read({"R1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
    row = title("R1");
    EXPECT_EQ(row.fraction, 1.0);
    EXPECT_EQ(row.readAt, 101.0);

    // No book, or no row.
    EXPECT_EQ(read({"U1", 0.5, 100.0, std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(title("U1").fraction, 0.5);
    EXPECT_EQ(read({"NOPE", 0.5, 100.0, std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"amazonTitles\" WHERE \"asin\" = 'NOPE'"), 0);
}

TEST_F(AmazonSyncStoreTest, PruneKeepsWhatTheRunListed) {
    list({listed("OLD", std::nullopt, std::nullopt)}, 100);
    list({listed("NEW", std::nullopt, std::nullopt)}, 200);
    // The limit is exclusive: OLD, seen at 100, goes, while NEW, seen at exactly 200, stays. A run
    // can therefore prune with the same time it passed to recordListed.
    ASSERT_TRUE(amazon->prune(200));
    auto all = amazon->allTitles();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().asin, "NEW");
}

TEST_F(AmazonSyncStoreTest, QueriesOrderAndFilter) {
    const auto seven = book("Seven");
    // Given out of rank order, so the results can't match by insertion order. titles() leaves out
    // S1 as a sample and the three with a book, and sorts the rest by rank: M1 at 1 comes before
    // A1 at 2, although "apple" precedes "Mango" by title.
    std::vector<AmazonListed> titles = {
        {"S1", "a sample", "", true, 4, std::nullopt, std::nullopt, AmazonMatch::sample},
        {"Z1", "Zebra", "", false, 3, std::nullopt, std::nullopt, AmazonMatch::none},
        {"A1", "apple", "", false, 2, std::nullopt, std::nullopt, AmazonMatch::none},
        {"M1", "Mango", "", false, 1, std::nullopt, std::nullopt, AmazonMatch::ambiguous},
        {"B1", "Bound", "", false, 0, std::nullopt, seven, AmazonMatch::titleAuthor},
        {"B2", "Bound 2", "", false, 5, std::nullopt, seven, AmazonMatch::asin},
        {"B3", "Bound 3", "", false, 6, std::nullopt, seven, AmazonMatch::asin},
    };
    list(titles);
    auto unmatched = amazon->titles();
    ASSERT_TRUE(unmatched);
    std::vector<std::string> asins;
    for (const auto& t : *unmatched) asins.push_back(t.asin);
    EXPECT_EQ(asins, (std::vector<std::string>{"M1", "A1", "Z1"}));

    auto all = amazon->allTitles();
    ASSERT_TRUE(all);
    asins.clear();
    for (const auto& t : *all) asins.push_back(t.asin);
    EXPECT_EQ(asins, (std::vector<std::string>{"B1", "M1", "A1", "Z1", "S1", "B2", "B3"}));

    // For the book: read yesterday, read last year, never read.
    read({"B1", std::nullopt, 1000.0, std::nullopt, std::nullopt, std::nullopt});
    read({"B3", std::nullopt, 900000.0, std::nullopt, std::nullopt, std::nullopt});
    auto forBook = db->read([&](Connection& c) { return AmazonTitle::forBook(seven).fetch(c); });
    ASSERT_TRUE(forBook);
    asins.clear();
    for (const auto& t : *forBook) asins.push_back(t.asin);
    // Latest reading first, and never read last: B2 follows B1 even though nothing about its rank,
    // 5 against 0 and 6, would place it at the end by reading time.
    EXPECT_EQ(asins, (std::vector<std::string>{"B3", "B1", "B2"}));

    // Deleting the book keeps the match but drops the book.
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {seven});
    const auto row = title("B2");
    EXPECT_EQ(row.bookID, std::nullopt);
    EXPECT_EQ(row.match, AmazonMatch::asin);
    // B2 outlived its book, so its ASIN is still taken and a second row under it must be refused.
    EXPECT_FALSE(db->write([](Connection& c) {
        return c.execute("INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('B2', 'x', 1)");
    }));
}

TEST_F(AmazonSyncStoreTest, CandidatesAreTheBooksOutsideRecentlyDeleted) {
    const auto kept = insertBook(*db, "Kept", {"B00KEPT"}, "\"asin\"");
    // A deletion time is enough to keep a book out of the matching candidates, even though its row
    // is still in the table.
    insertBook(*db, "Gone", {42.0}, "\"deletedAt\"");
    auto candidates = amazon->candidates();
    ASSERT_TRUE(candidates);
    EXPECT_EQ(*candidates, (std::vector<AmazonCandidate>{{kept, "Kept", "Ann Author", "B00KEPT"}}));
}

TEST(AmazonSessionLabel, Texts) {
    EXPECT_EQ(label(AmazonSession::signedOut), "signed out");
    EXPECT_EQ(label(AmazonSession::signedIn), "signed in");
    EXPECT_EQ(label(AmazonSession::expired), "expired");
}

}  // namespace
