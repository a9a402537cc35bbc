/*
 * Checks that ReadingStore keeps one reading position per book and hands back what was saved. Each
 * test opens a catalog in its own temporary directory, inserts books with SQL, saves through the
 * store, then reads through the store or directly from the table to see what was really written. A
 * position depends on its book's row: without one a save succeeds but writes nothing, and deleting
 * the row removes the position.
 */
#include "Catalog/Stores/ReadingStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace catalogtest;

namespace {

// Members are destroyed in reverse order of declaration, so the store and this reference to the
// pool go before the directory that holds the database.
class ReadingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use db and
        // store unchecked. The streamed message is evaluated only on failure, when error() is
        // valid to call.
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        store = std::make_unique<ReadingStore>(db);
    }
    // The time ends in .25, which a double holds exactly, so a saved position can be compared for
    // equality after reading it back.
    ReadingPosition at(std::int64_t bookID, double fraction, std::optional<std::string> chapter = std::nullopt) {
        return {bookID, "/books/a.epub", "epubcfi(/6/4!/4/2)", fraction, std::move(chapter), 1700000000.25};
    }
    // A failed read and a missing row both return nothing, but a failed read also marks the test
    // as failed.
    std::optional<ReadingPosition> stored(std::int64_t bookID) {
        auto p = store->position(bookID);
        EXPECT_TRUE(p) << p.error().description();
        return p ? *p : std::nullopt;
    }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::unique_ptr<ReadingStore> store;
};

TEST_F(ReadingStoreTest, SaveKeepsTheFractionWithinZeroAndOne) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values that are not finite become 0, even positive infinity, while finite ones are clamped
    // to the nearer end: 1.3 is kept as 1.
    const struct {
        double given, kept;
    } cases[] = {{std::nan(""), 0}, {inf, 0}, {-inf, 0}, {-0.2, 0}, {1.3, 1}, {0.42, 0.42}, {0, 0}, {1, 1}};
    const auto id = insertBook(*db, "Fractions");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(store->save(at(id, c.given)));
        EXPECT_EQ(stored(id)->fraction, c.kept);
        // Reading the column itself shows that the fraction was corrected before it was stored,
        // not while it was read.
        EXPECT_EQ(value(*db, "SELECT \"fraction\" FROM \"readingPositions\" WHERE \"bookID\" = ?", {id}),
                  DatabaseValue(c.kept));
    }
    // All eight saves were for the same book and must have landed in one row.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"readingPositions\""), 1);
}

TEST_F(ReadingStoreTest, ASaveReplacesTheWholeRowAndReadsBackEqual) {
    const auto id = insertBook(*db, "Replace");
    const auto other = insertBook(*db, "Other");
    EXPECT_FALSE(stored(id)) << "never opened";

    const ReadingPosition first = at(id, 0.3, "Chapter 1");
    ASSERT_TRUE(store->save(first));
    EXPECT_EQ(stored(id), first);

    // Every field but the book id differs, and the chapter is absent: it must overwrite "Chapter
    // 1" with NULL, not leave the old text standing.
    const ReadingPosition second{id, "/books/a.azw3", "loc-2", 0.6, std::nullopt, 1800000000.5};
    ASSERT_TRUE(store->save(second));
    EXPECT_EQ(stored(id), second);
    EXPECT_TRUE(value(*db, "SELECT \"chapter\" FROM \"readingPositions\" WHERE \"bookID\" = ?", {id}).isNull());
    EXPECT_EQ(std::hash<ReadingPosition>{}(*stored(id)), std::hash<ReadingPosition>{}(second));

    EXPECT_FALSE(stored(other)) << "another book's position is untouched";
}

TEST_F(ReadingStoreTest, BookRowDecidesWhetherAPositionIsKept) {
    // No book: nothing is written and no error is raised.
    ASSERT_TRUE(store->save(at(999, 0.5)));
    EXPECT_FALSE(stored(999));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"readingPositions\""), 0);

    // A book in Recently Deleted still has its row; deleting that row for good takes the position with it.
    const auto id = insertBook(*db, "Deleted");
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {id});
    ASSERT_TRUE(store->save(at(id, 0.5, "Last")));
    EXPECT_EQ(stored(id), at(id, 0.5, "Last"));
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {id});
    EXPECT_FALSE(stored(id));
}

TEST_F(ReadingStoreTest, ErrorsComeBackAndLeaveTheTableUnchanged) {
    const auto id = insertBook(*db, "Errors");
    // This row has to exist first, because the trigger below fires on updates and a first save
    // would be an insert. It also shows that saving again updates the row in place; replacing it
    // by delete and insert would not fire the trigger.
    ASSERT_TRUE(store->save(at(id, 0.25)));
    // A trigger stands in for a failing write (full disk, busy database).
    script(*db, "CREATE TRIGGER \"failing\" BEFORE UPDATE ON \"readingPositions\" "
                "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto saved = store->save(at(id, 0.75));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().description().find("disk full"), std::string::npos) << saved.error().description();
    EXPECT_EQ(stored(id)->fraction, 0.25);

    // The table's NOT NULL rules keep such rows out; a NULL in a required column fails the decode.
    auto broken = db->read([&](Connection& c) -> DbResult<ReadingPosition> {
        auto row = c.fetchOne("SELECT 1 AS \"bookID\", 'p' AS \"path\", NULL AS \"location\", 0.5 AS \"fraction\", "
                              "NULL AS \"chapter\", 1.0 AS \"updatedAt\"");
        if (!row) return std::unexpected(row.error());
        // The first dereference opens the result and the second the optional row, which is present
        // because a SELECT without FROM yields one row. The chapter may be NULL, so it is the NULL
        // location that fails.
        return ReadingPosition::decode(**row);
    });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, DatabaseError::Kind::missingColumn);
}

}  // namespace
