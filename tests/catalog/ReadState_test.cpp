/*
 * Tests how a book's read state moves between unread, reading and read, from the bare rules up to
 * the database. Two tables feed snapshots to the rules for hand marking and for progress, the JSON
 * tests send changes out and back, and a fixture runs the store against a database in a temporary
 * directory. There the tests insert rows with plain SQL, call the store and read the state back
 * through it. An edit counter and a commit observer show which calls count as the user's and how
 * large jobs are split.
 */
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

using namespace catalogtest;

namespace {

using S = ReadStateSnapshot;
// Stored and sent as 0, 1 and 2 in this order, which the JSON and SQL checks below rely on.
constexpr auto Unread = ReadState::unread;
constexpr auto Reading = ReadState::reading;
constexpr auto Read = ReadState::read;
constexpr std::optional<double> none;

class CommitCounter : public TransactionObserver {
public:
    // A slice of work is one transaction, so the number of commits tells how many slices a call
    // wrote.
    void databaseDidCommit(const DatabaseChanges&) override { ++commits; }
    int commits = 0;
};

// A list of changes as the notice carries it, and back; any bad element fails the list.
std::string encode(const std::vector<ReadStateChange>& changes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& change : changes) list.push_back(change.toJSON());
    return list.dump();
}
std::expected<std::vector<ReadStateChange>, std::string> decode(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw; valid JSON
    // that is no array ends in the same error.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::unexpected(std::string("not a list"));
    std::vector<ReadStateChange> changes;
    for (const auto& item : json) {
        auto change = ReadStateChange::fromJSON(item);
        if (!change) return std::unexpected(change.error());
        changes.push_back(*change);
    }
    return changes;
}

}  // namespace

TEST(ReadStateRules, HandSetTable) {
    const double now = 500;
    // Snapshot fields run bookID, state, startedAt, finishedAt, byHand. In the fifth row a reading
    // book has a stray finish of 30 and no start; marking it read gives 500 for both, since a
    // finish is kept from a read book alone. Every expected row has byHand true, even where the
    // state stays the same.
    const struct {
        S current;
        ReadState to;
        S expected;
    } cases[] = {
        // Marking read: an unread book starts and finishes now; a reading one keeps its start; a read one keeps both.
        {{1, Unread, none, none, false}, Read, {1, Read, 500.0, 500.0, true}},
        {{1, Reading, 10.0, none, false}, Read, {1, Read, 10.0, 500.0, true}},
        {{1, Read, 10.0, 20.0, false}, Read, {1, Read, 10.0, 20.0, true}},
        {{1, Read, 10.0, none, true}, Read, {1, Read, 10.0, 500.0, true}},
        {{1, Reading, none, 30.0, false}, Read, {1, Read, 500.0, 500.0, true}},
        // Marking reading keeps the start and drops the finish.
        {{1, Read, 10.0, 20.0, true}, Reading, {1, Reading, 10.0, none, true}},
        {{1, Unread, none, 20.0, false}, Reading, {1, Reading, 500.0, none, true}},
        // Marking unread forgets both.
        {{1, Read, 10.0, 20.0, true}, Unread, {1, Unread, none, none, true}},
        {{1, Unread, none, none, false}, Unread, {1, Unread, none, none, true}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].current.handSet(cases[i].to, now), cases[i].expected);
    }
}

TEST(ReadStateRules, ProgressTable) {
    const double now = 900;
    // An empty expected value means no change. The threshold is a percentage while the fraction
    // runs up to 1: 0.57 * 100 comes out just under 57 in a double, so a plain comparison would
    // miss it, whereas 0.899999 falls short of 90 by far more than the allowance. Times come from
    // readAt, or from now (900) when it is absent, and a start already set is kept.
    const struct {
        S current;
        double fraction;
        std::optional<double> readAt;
        double threshold;
        std::optional<S> expected;
    } cases[] = {
        // Set by hand, or no progress: nothing.
        {{1, Unread, none, none, true}, 0.95, 50.0, 90, std::nullopt},
        {{1, Unread, none, none, false}, 0, 50.0, 90, std::nullopt},
        {{1, Unread, none, none, false}, -0.5, 50.0, 90, std::nullopt},
        // At or above the threshold, with the billionth allowance.
        {{1, Unread, none, none, false}, 0.57, 50.0, 57, S{1, Read, 50.0, 50.0, false}},
        {{1, Unread, none, none, false}, 0.9, none, 90, S{1, Read, 900.0, 900.0, false}},
        {{1, Reading, 10.0, none, false}, 0.95, 60.0, 90, S{1, Read, 10.0, 60.0, false}},
        {{1, Reading, 10.0, none, false}, 1.0, none, 90, S{1, Read, 10.0, 900.0, false}},
        {{1, Read, 10.0, 20.0, false}, 1.0, 60.0, 90, std::nullopt},
        // Below it: only an unread book moves, to reading, keeping its finish.
        {{1, Unread, none, none, false}, 0.899999, 50.0, 90, S{1, Reading, 50.0, none, false}},
        {{1, Unread, none, none, false}, 0.3, none, 90, S{1, Reading, 900.0, none, false}},
        {{1, Unread, 5.0, 7.0, false}, 0.3, 50.0, 90, S{1, Reading, 5.0, 7.0, false}},
        {{1, Reading, 10.0, none, false}, 0.5, 60.0, 90, std::nullopt},
        {{1, Read, 10.0, 20.0, false}, 0.1, 60.0, 90, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].current.progressed(cases[i].fraction, cases[i].readAt, cases[i].threshold, now),
                  cases[i].expected);
    }
}

TEST(ReadStateJSON, ChangesRoundTripAndLeaveAbsentTimesOut) {
    const std::vector<ReadStateChange> changes = {
        {"Harbour", {3, Unread, none, none, false}, {3, Read, 10.5, 20.0, false}},
        {"Caf\u00e9", {4, Reading, 1.0, none, true}, {4, Read, 1.0, 2.0, false}},
    };
    const auto text = encode(changes);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json[0]["before"], nlohmann::json::parse(R"({"bookID":3,"state":0,"byHand":false})"));
    EXPECT_EQ(json[0]["after"]["state"], 2);
    EXPECT_EQ(json[1]["title"], "Caf\u00e9");
    EXPECT_EQ(decode(text).value(), changes);

    // Reading is more lenient than writing: a null time counts as absent, and a whole number such
    // as 7 is accepted as a time.
    auto nullTimes = S::fromJSON(nlohmann::json::parse(R"({"bookID":1,"state":1,"startedAt":null,"byHand":true})"));
    ASSERT_TRUE(nullTimes) << nullTimes.error();
    EXPECT_EQ(*nullTimes, (S{1, Reading, none, none, true}));
    EXPECT_EQ(S::fromJSON(nlohmann::json::parse(R"({"bookID":1,"state":2,"startedAt":7,"finishedAt":8.5,"byHand":false})"))
                  .value(),
              (S{1, Read, 7.0, 8.5, false}));
}

TEST(ReadStateJSON, DecodingRejectsBadStatesAndMissingKeys) {
    const char* good = R"({"bookID":1,"state":0,"byHand":false})";
    // Doubled braces make fmt print a single one. States 3 and -1 lie just outside the range 0 to
    // 2, and a byHand of 1 fails because a number is not taken as a boolean.
    const std::string bad[] = {
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"state":3,"byHand":false}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"state":-1,"byHand":false}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"state":0,"byHand":false}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"byHand":false}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"state":0}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"state":0,"byHand":1}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{},"after":{{"bookID":1,"state":0,"startedAt":"x","byHand":false}}}}])", good),
        fmt::format(R"([{{"title":"T","before":{}}}])", good),
        fmt::format(R"([{{"before":{},"after":{}}}])", good, good),
        R"({"title":"T"})",
        "not json",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode(text));
    }
    // The same template with two good sides decodes, which shows that the failures above come from
    // the damaged part.
    EXPECT_TRUE(decode(fmt::format(R"([{{"title":"T","before":{},"after":{}}}])", good, good)));
}

namespace {

// Gives each test a new database, store and edit counter. Members are destroyed in reverse order,
// so the store goes first and the directory last.
class ReadStateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        store = std::make_unique<ReadStateStore>(db, edits);
        // Opening the database already provides the row of the self person; the second person lets
        // a test show whose progress counts.
        self = integer(*db, "SELECT \"id\" FROM \"people\" WHERE \"isSelf\"");
        exec(*db, "INSERT INTO \"people\" (\"name\", \"createdAt\") VALUES ('Other', 0)");
        other = integer(*db, "SELECT \"id\" FROM \"people\" WHERE \"name\" = 'Other'");
    }
    // Inserts a book, then overwrites its state columns. The bookID inside the passed snapshot is
    // ignored, so callers write 0 there and use the returned id. Plain SQL bypasses the store and
    // so leaves the edit counter alone.
    std::int64_t book(const S& state = {}, bool deleted = false) {
        const auto id = insertBook(*db, fmt::format("Book {}", ++books));
        exec(*db,
             "UPDATE \"books\" SET \"readState\" = ?, \"readStartedAt\" = ?, \"readFinishedAt\" = ?, "
             "\"readStateByHand\" = ?, \"deletedAt\" = ? WHERE \"id\" = ?",
             {state.state, state.startedAt, state.finishedAt, state.byHand,
              deleted ? DatabaseValue(1.0) : DatabaseValue(), id});
        return id;
    }
    // All rows go in with one write, and the first failing insert ends it with its error. The
    // numbered path continues the counter that book uses, so paths differ between calls.
    std::vector<std::int64_t> manyBooks(int count, const S& state = {}) {
        std::vector<std::int64_t> ids;
        mustWrite(*db, [&](Connection& c) -> DbResult<void> {
            for (int i = 0; i < count; ++i) {
                if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                       "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"readState\", "
                                       "\"readStartedAt\", \"readFinishedAt\", \"readStateByHand\") "
                                       "VALUES (?, 1, 1, 'T', 't', '', '', 1, ?, ?, ?, ?)",
                                       {fmt::format("/many/{}.epub", ++books), state.state, state.startedAt,
                                        state.finishedAt, state.byHand});
                    !s)
                    return s;
                ids.push_back(c.lastInsertedRowID());
            }
            return {};
        });
        return ids;
    }
    // An empty person stands for self, as a default argument cannot name a member variable.
    void device(std::int64_t id, double fraction, std::optional<double> readAt, std::optional<std::int64_t> person = {}) {
        exec(*db,
             "INSERT INTO \"readingProgress\" (\"bookID\", \"personID\", \"fraction\", \"readAt\", \"deviceName\") "
             "VALUES (?, ?, ?, ?, 'Kindle')",
             {id, person.value_or(self), fraction, readAt});
    }
    // Pads a running number to nine digits, B000000001 and so on, so that several titles can point
    // to one book without sharing an asin.
    void amazon(std::int64_t id, std::optional<double> fraction, std::optional<double> readAt) {
        exec(*db,
             "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"bookID\", \"fraction\", \"readAt\", \"seenAt\") "
             "VALUES (?, 'T', ?, ?, ?, 0)",
             {fmt::format("B{:09}", ++asins), id, fraction, readAt});
    }
    // Also finds books in Recently Deleted. A failed or empty lookup records a test failure and
    // yields a default snapshot, so the caller goes on to its comparison instead of touching a
    // missing element.
    S state(std::int64_t id) {
        auto s = store->snapshots({id});
        EXPECT_TRUE(s && s->size() == 1);
        return s && s->size() == 1 ? s->front() : S{};
    }
    std::uint64_t generation() const { return edits->generation(); }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<UserEdits> edits = std::make_shared<UserEdits>();
    std::unique_ptr<ReadStateStore> store;
    std::int64_t self = 0, other = 0;
    int books = 0, asins = 0;
};

}  // namespace

using Snapshots = std::unordered_set<S>;

// Of the five ids passed first, two are written. The book readByHand already holds the target
// state and the mark, deleted is skipped, and 9999 matches no book and is no error; readByProgress
// changes in its mark alone.
TEST_F(ReadStateStoreTest, SetByHandWritesOnlyWhatChangesAndReturnsTheEarlierStates) {
    const auto readByHand = book({0, Read, 10.0, 20.0, true});
    const auto readByProgress = book({0, Read, 10.0, 20.0, false});
    const auto fresh = book();
    const auto deleted = book({}, true);
    exec(*db, "UPDATE \"books\" SET \"readState\" = 7 WHERE \"id\" = ?", {fresh});  // reads as unread

    auto earlier = store->setByHand({readByHand, readByProgress, fresh, deleted, 9999}, Read, 500);
    ASSERT_TRUE(earlier) << earlier.error().description();
    EXPECT_EQ(Snapshots(earlier->begin(), earlier->end()),
              (Snapshots{{readByProgress, Read, 10.0, 20.0, false}, {fresh, Unread, none, none, false}}));
    EXPECT_EQ(state(readByHand), (S{readByHand, Read, 10.0, 20.0, true}));
    EXPECT_EQ(state(readByProgress), (S{readByProgress, Read, 10.0, 20.0, true}));
    EXPECT_EQ(state(fresh), (S{fresh, Read, 500.0, 500.0, true}));
    EXPECT_EQ(integer(*db, "SELECT \"readState\" FROM \"books\" WHERE \"id\" = ?", {fresh}), 2);
    EXPECT_EQ(state(deleted), (S{deleted, Unread, none, none, false})) << "Recently Deleted is left alone";

    // All three are read and marked by now, so there is nothing to write, and the new time of 600
    // is not taken up.
    auto again = store->setByHand({readByHand, readByProgress, fresh}, Read, 600);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    ASSERT_TRUE(store->setByHand({fresh}, Reading, 700));
    EXPECT_EQ(state(fresh), (S{fresh, Reading, 500.0, none, true}));
    ASSERT_TRUE(store->setByHand({fresh}, Unread, 800));
    EXPECT_EQ(state(fresh), (S{fresh, Unread, none, none, true}));

    // Undo by restoring what came back.
    ASSERT_TRUE(store->restore(*earlier));
    // Restore writes whole snapshots, the mark included: readByProgress keeps its times but is
    // open to progress again.
    EXPECT_EQ(state(readByProgress), (S{readByProgress, Read, 10.0, 20.0, false}));
    EXPECT_EQ(state(fresh), (S{fresh, Unread, none, none, false}));
}

// Each book gets sources that disagree, chosen so that a wrong pick would show as another state or
// an extra change. A timed row goes before an untimed one, then the later time wins, then the
// larger fraction.
TEST_F(ReadStateStoreTest, ProgressLookupTakesTheMostRecentSourceThenTheLargerFraction) {
    // A newer device row at 0 beats an older Amazon title at 0.4: nothing to move.
    const auto newerZero = book();
    device(newerZero, 0, 200.0);
    amazon(newerZero, 0.4, 100.0);
    // A timed row beats an untimed larger one.
    const auto timed = book();
    device(timed, 0.95, none);
    amazon(timed, 0.3, 50.0);
    // Same time: the larger fraction.
    const auto sameTime = book();
    amazon(sameTime, 0.3, 50.0);
    amazon(sameTime, 0.95, 50.0);
    // No times: the larger fraction.
    const auto untimed = book();
    device(untimed, 0.2, none);
    amazon(untimed, 0.92, none);
    // Only the self person's device rows count; Amazon rows at 0 or NULL are ignored.
    const auto othersOnly = book();
    device(othersOnly, 0.99, 300.0, other);
    amazon(othersOnly, 0, 400.0);
    amazon(othersOnly, std::nullopt, 400.0);
    // The newest of several Amazon titles.
    const auto amazonNewest = book();
    amazon(amazonNewest, 0.95, 10.0);
    amazon(amazonNewest, 0.5, 20.0);

    // With a threshold of 90, timed takes 0.3 at 50 and becomes reading; untimed takes 0.92, has
    // no time and so uses now, 1000, for both ends. Neither newerZero nor othersOnly appears in
    // the result, since a fraction of 0 or no usable row moves nothing.
    auto changes = store->applyProgress({newerZero, timed, sameTime, untimed, othersOnly, amazonNewest}, 1000, 90);
    ASSERT_TRUE(changes) << changes.error().description();
    std::vector<S> after;
    for (const auto& c : *changes) after.push_back(c.after);
    EXPECT_EQ(after, (std::vector<S>{{timed, Reading, 50.0, none, false},
                                     {sameTime, Read, 50.0, 50.0, false},
                                     {untimed, Read, 1000.0, 1000.0, false},
                                     {amazonNewest, Reading, 20.0, none, false}}));
}

TEST_F(ReadStateStoreTest, ApplyProgressMovesOnlyBooksLeftToProgressAndReportsChanges) {
    const auto byHand = book({0, Unread, none, none, true});
    const auto deleted = book({}, true);
    const auto fresh = book();
    const auto alreadyRead = book({0, Read, 1.0, 2.0, false});
    const auto noProgress = book();
    // These four share a fraction of 0.95, over the threshold of 90, so what separates them is
    // their own state: marked by hand, deleted, unread or already read. The book noProgress has no
    // row at all.
    for (const auto id : {byHand, deleted, fresh, alreadyRead}) device(id, 0.95, 40.0);

    const auto before = generation();
    auto changes = store->applyProgress({noProgress, alreadyRead, fresh, deleted, byHand, 9999}, 1000, 90);
    ASSERT_TRUE(changes) << changes.error().description();
    // The title is "Book 3" because fresh was the third book made. Both times are the row's 40,
    // not the 1000 passed as now.
    EXPECT_EQ(*changes, (std::vector<ReadStateChange>{
                            {"Book 3", {fresh, Unread, none, none, false}, {fresh, Read, 40.0, 40.0, false}}}));
    EXPECT_EQ(state(fresh), (S{fresh, Read, 40.0, 40.0, false}));
    EXPECT_EQ(state(byHand), (S{byHand, Unread, none, none, true}));
    EXPECT_EQ(state(deleted), (S{deleted, Unread, none, none, false}));
    EXPECT_EQ(generation(), before) << "progress is not the user's edit";
}

TEST_F(ReadStateStoreTest, ApplyProgressOverSeveralSlicesReturnsOneListByBookID) {
    // Ten more than one slice holds: 250 and 10 give the two commits expected below.
    auto ids = manyBooks(260);
    mustWrite(*db, [&](Connection& c) -> DbResult<void> {
        for (const auto id : ids)
            if (auto s = c.execute("INSERT INTO \"readingProgress\" (\"bookID\", \"personID\", \"fraction\", "
                                   "\"readAt\", \"deviceName\") VALUES (?, ?, 0.5, 10, 'K')",
                                   {id, self});
                !s)
                return s;
        return {};
    });
    // Passed in descending order, so a sorted answer shows that the store orders the changes
    // itself, across both slices.
    std::reverse(ids.begin(), ids.end());
    // Registered after the setup writes, so that those do not enter the count.
    auto counter = std::make_shared<CommitCounter>();
    ASSERT_TRUE(db->addTransactionObserver(counter));
    auto changes = store->applyProgress(ids, 1000, 90);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 260u);
    EXPECT_TRUE(std::ranges::is_sorted(*changes, {}, [](const ReadStateChange& c) { return c.after.bookID; }));
    EXPECT_EQ(counter->commits, 2);
    EXPECT_EQ(generation(), 0u);
}

// The hand mark is cleared and progress then acts by its usual rules. A fraction of 0.1 does not
// take readLowProgress back from read, unreadNoProgress loses only its mark, and unreadFinished
// has 0.97 at 60, so it becomes read with 60 for both times.
TEST_F(ReadStateStoreTest, DeriveFromProgressGivesHandSetBooksBackToProgress) {
    const auto notByHand = book({0, Reading, 5.0, none, false});
    const auto readLowProgress = book({0, Read, 10.0, 20.0, true});
    const auto unreadNoProgress = book({0, Unread, none, none, true});
    const auto unreadFinished = book({0, Unread, none, none, true});
    const auto deleted = book({0, Read, 10.0, 20.0, true}, true);
    device(notByHand, 0.95, 30.0);
    device(readLowProgress, 0.1, 30.0);
    amazon(unreadFinished, 0.97, 60.0);
    device(deleted, 0.95, 30.0);

    auto earlier = store->deriveFromProgress({notByHand, readLowProgress, unreadNoProgress, unreadFinished, deleted},
                                             1000, 90);
    ASSERT_TRUE(earlier) << earlier.error().description();
    // Books without the mark are left out even when progress could move them: notByHand has 0.95
    // and is still reading afterwards.
    EXPECT_EQ(Snapshots(earlier->begin(), earlier->end()),
              (Snapshots{{readLowProgress, Read, 10.0, 20.0, true},
                         {unreadNoProgress, Unread, none, none, true},
                         {unreadFinished, Unread, none, none, true}}));
    EXPECT_EQ(state(notByHand), (S{notByHand, Reading, 5.0, none, false})) << "neither written nor returned";
    EXPECT_EQ(state(readLowProgress), (S{readLowProgress, Read, 10.0, 20.0, false}));
    EXPECT_EQ(state(unreadNoProgress), (S{unreadNoProgress, Unread, none, none, false}));
    EXPECT_EQ(state(unreadFinished), (S{unreadFinished, Read, 60.0, 60.0, false}));
    EXPECT_EQ(state(deleted), (S{deleted, Read, 10.0, 20.0, true}));

    ASSERT_TRUE(store->restore(*earlier));
    EXPECT_EQ(state(unreadFinished), (S{unreadFinished, Unread, none, none, true}));
}

// A change is undone while the book's current state equals the change's after state. That holds
// for a and for the deleted c; it fails for b, which the user marked later, and 9999 has no row to
// compare.
TEST_F(ReadStateStoreTest, UndoChangesPutsBackOnlyBooksThatStillHoldTheAfterState) {
    const auto a = book(), b = book(), c = book({}, true);
    for (const auto id : {a, b}) device(id, 0.95, 40.0);
    auto changes = store->applyProgress({a, b}, 1000, 90);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 2u);
    // A change of a book in Recently Deleted, written as progress would have.
    const ReadStateChange deletedChange{"C", {c, Unread, none, none, false}, {c, Reading, 7.0, none, false}};
    // Puts the deleted book into the state that the change names as after. Restore reaches deleted
    // books, whereas setByHand passes them over.
    ASSERT_TRUE(store->restore({deletedChange.after}));
    changes->push_back(deletedChange);
    changes->push_back({"Gone", {9999, Unread, none, none, false}, {9999, Read, 1.0, 1.0, false}});

    ASSERT_TRUE(store->setByHand({b}, Reading, 1100));  // the user changed b since
    // Taken this late because the restore and the hand mark above move the counter too.
    const auto before = generation();
    auto undone = store->undoChanges(*changes);
    ASSERT_TRUE(undone) << undone.error().description();
    EXPECT_EQ(*undone, (std::vector<std::int64_t>{a, c}));
    EXPECT_EQ(generation(), before + 1);
    // The mark is set although the change's before state has none; without it, the 0.95 still on
    // record would make the book read again at the next applyProgress.
    EXPECT_EQ(state(a), (S{a, Unread, none, none, true})) << "left set by hand";
    EXPECT_EQ(state(b), (S{b, Reading, 40.0, none, true}));
    EXPECT_EQ(state(c), (S{c, Unread, none, none, true}));

    auto twice = store->undoChanges(*changes);
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->empty());

    // Restoring a snapshot with mark 0 gives the book back to progress.
    ASSERT_TRUE(store->restore({{a, Unread, none, none, false}}));
    auto reapplied = store->applyProgress({a}, 1200, 90);
    ASSERT_TRUE(reapplied);
    EXPECT_EQ(reapplied->size(), 1u);
}

TEST_F(ReadStateStoreTest, SlicesOf250AndEditBumpsOnlyForUserWrites) {
    const auto ids = manyBooks(251, {0, Unread, none, none, true});
    for (const auto id : ids) amazon(id, 0.5, 10.0);
    std::vector<S> snapshots;
    std::vector<ReadStateChange> changes;
    for (const auto id : ids) {
        snapshots.push_back({id, Read, 1.0, 2.0, true});
        changes.push_back({"T", {id, Unread, none, none, false}, {id, Read, 1.0, 2.0, true}});
    }
    auto counter = std::make_shared<CommitCounter>();
    ASSERT_TRUE(db->addTransactionObserver(counter));

    // The cases depend on their order. First setByHand moves all books to reading, and restore
    // writes the state that the changes name as after. Then undoChanges matches every book and
    // leaves it marked by hand, deriveFromProgress clears the marks and turns 0.5 into reading
    // under a threshold of 90, and applyProgress with 50 makes all 251 read. With 251 books there
    // are two slices; a user write moves the edit counter once per slice, progress commits without
    // moving it, and empty input does neither.
    const struct {
        const char* name;
        std::function<bool()> run;
        int commits;
        std::uint64_t bumps;
    } cases[] = {
        {"setByHand", [&] { return store->setByHand(ids, Reading, 10).has_value(); }, 2, 2},
        {"restore", [&] { return store->restore(snapshots).has_value(); }, 2, 2},
        {"undoChanges", [&] { return store->undoChanges(changes).has_value(); }, 2, 2},
        {"deriveFromProgress", [&] { return store->deriveFromProgress(ids, 10, 90).has_value(); }, 2, 2},
        {"applyProgress", [&] { return store->applyProgress(ids, 10, 50).value().size() == 251; }, 2, 0},
        {"snapshots", [&] { return store->snapshots(ids).has_value() && store->snapshots(ids)->size() == 251; }, 0, 0},
        {"setByHand empty", [&] { return store->setByHand({}, Read, 10).value().empty(); }, 0, 0},
        {"restore empty", [&] { return store->restore({}).has_value(); }, 0, 0},
        {"undoChanges empty", [&] { return store->undoChanges({}).value().empty(); }, 0, 0},
        {"deriveFromProgress empty", [&] { return store->deriveFromProgress({}, 10, 90).value().empty(); }, 0, 0},
        {"applyProgress empty", [&] { return store->applyProgress({}, 10, 90).value().empty(); }, 0, 0},
        {"snapshots empty", [&] { return store->snapshots({}).value().empty(); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters keep running through the loop, so a case is judged by the difference it
        // makes.
        const int commits = counter->commits;
        const auto generationBefore = generation();
        EXPECT_TRUE(c.run());
        EXPECT_EQ(counter->commits - commits, c.commits);
        EXPECT_EQ(generation() - generationBefore, c.bumps);
    }
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"readStateByHand\" = 0"), 251)
        << "deriveFromProgress wrote every hand-set book";
}

TEST_F(ReadStateStoreTest, AFailingSliceKeepsTheEarlierSlicesCommitted) {
    // Index 260 lies in the second slice, 250 to 299. The trigger aborts that one update and the
    // whole slice is rolled back with it, so the border between read and unread runs between index
    // 249 and 250.
    const auto ids = manyBooks(300);
    script(*db, fmt::format("CREATE TRIGGER \"failing\" BEFORE UPDATE OF \"readState\" ON \"books\" "
                            "WHEN new.\"id\" = {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                            ids[260]));
    auto result = store->setByHand(ids, Read, 10);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description().find("refused"), std::string::npos);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"readState\" = 2"), 250);
    EXPECT_EQ(state(ids[249]).state, Read);
    EXPECT_EQ(state(ids[250]).state, Unread);

    // The keeping form answers the earlier states of the slice it committed, with the error, so that they can be
    // restored exactly.
    auto written = store->writeByHand(ids, Reading, 20);
    // The trigger stops the second slice again, so an error and 250 snapshots come back together.
    // Their read state with 10 for both times dates from the setByHand above, whose first slice
    // stayed committed.
    ASSERT_TRUE(written.error);
    ASSERT_EQ(written.earlier.size(), 250u);
    EXPECT_EQ(written.earlier.front(), (S{ids[0], Read, 10.0, 10.0, true}));
    EXPECT_EQ(state(ids[0]).state, Reading);
    ASSERT_TRUE(store->restore(written.earlier));
    EXPECT_EQ(state(ids[0]), (S{ids[0], Read, 10.0, 10.0, true}));
    // The first 250 books carry the mark and are written. The book at index 260 never got one,
    // because its slice was rolled back both times, so it is skipped and the trigger does not
    // fire.
    auto derived = store->writeFromProgress(ids, 30, 90);
    EXPECT_FALSE(derived.error) << "no write of the trigger's state";
}
