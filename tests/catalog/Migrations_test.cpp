/*
 * Each case stops a catalog at a named migration, fills it with rows that fit the schema of that
 * moment, runs the migrator up to a later identifier and queries what became of the rows. The
 * target is the identifier's full text, and every migration up to it runs. Two cases cover
 * failure: one goes through TomeryDatabase::open to see the remaining migrations retried, the
 * other plants a broken reference. Row ids are read back from the inserts or follow insertion
 * order in a fresh table.
 */
#include "Catalog/Database/DatabaseMigrator.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

using namespace catalogtest;
using testsupport::TempDir;

namespace {

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> applied(DatabaseWriter& db) {
    return db.read([](Connection& c) { return DatabaseMigrator::appliedIdentifiers(c); }).value();
}

// Counts pieces, not bytes: repeat("é", 20000) is 20000 characters in 40000 bytes of UTF-8. Zero
// or fewer times gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Migrations, V2FoldsSortKeysWithoutCaseAndAccents) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v1");
    const auto id = insertBook(*db, "x");
    // The accented text is written straight into the sort columns, so the folded values read below
    // can only come from the migration's rewrite of rows already there.
    exec(*db, "UPDATE \"books\" SET \"sortTitle\" = ?, \"authorSort\" = ? WHERE \"id\" = ?",
         {"Élan VITAL Ñandú", "ÉMILE Zola", id});
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v2 accent-insensitive sort keys"));
    EXPECT_EQ(*value(*db, "SELECT \"sortTitle\" FROM \"books\"").text(), "elan vital nandu");
    EXPECT_EQ(*value(*db, "SELECT \"authorSort\" FROM \"books\"").text(), "emile zola");
}

TEST(Migrations, V3GivesOnlyJobsFailedAsInterruptedTheirOwnState) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v2 accent-insensitive sort keys");
    struct Case {
        std::int64_t state;
        const char* detail;
        std::int64_t expected;
    };
    // Only state 2 with exactly "Interrupted" moves to 3. Another letter case, a longer text, a
    // missing detail or the same text under state 1 leaves the state alone.
    const std::vector<Case> cases = {
        {2, "Interrupted", 3}, {2, "interrupted", 2}, {2, "Interrupted by a quit", 2}, {1, "Interrupted", 1}, {2, nullptr, 2}};
    // The table starts empty, so case i becomes row i + 1, which the check below relies on. A
    // missing detail is bound as an empty DatabaseValue instead of being built from a null
    // pointer.
    for (const auto& c : cases)
        exec(*db, "INSERT INTO \"jobs\" (\"title\", \"state\", \"detail\", \"startedAt\") VALUES ('j', ?, ?, 0)",
             {c.state, c.detail ? DatabaseValue(c.detail) : DatabaseValue()});
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v3 interrupted jobs have their own state"));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(integer(*db, "SELECT \"state\" FROM \"jobs\" WHERE \"id\" = ?", {static_cast<std::int64_t>(i + 1)}),
                  cases[i].expected)
            << "case " << i;
}

TEST(Migrations, V7AndV11CarryAuthorSortAndDropKindleCopies) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v10 books Tomery copied to a Kindle");
    const auto id = insertBook(*db, "Dune");
    // The copy makes v11 drop a table with a row in it. The count from sqlite_master then shows
    // that the table itself is gone, not just emptied.
    exec(*db, "INSERT INTO \"kindleCopies\" VALUES (?, 'Dune.azw3', 1.0)", {id});
    EXPECT_EQ(*value(*db, "SELECT \"authorLastNameSort\" FROM \"books\"").text(), "") << "new rows get the default";
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v11 people, their books and their devices"));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'kindleCopies'"), 0);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"people\" WHERE \"name\" = 'You' AND \"isSelf\" = 1"), 1);

    // A second catalog is needed because the first is already past v7. Its book exists before the
    // column does and gets "Author, Ann", where the book inserted at v10 only had the empty
    // default.
    TempDir older;
    auto v6 = catalogAt(older.path(), "v6 reading positions");
    insertBook(*v6, "Emma");
    ASSERT_TRUE(TomeryDatabase::migrator(*v6, "v7 last-name author sort kept beside the one in effect"));
    EXPECT_EQ(*value(*v6, "SELECT \"authorLastNameSort\" FROM \"books\"").text(), "Author, Ann");
}

TEST(Migrations, V13RefillsTheSearchIndexWithOneLetterPrefixes) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v12 match a device's books by title without scanning the library");
    insertBook(*db, "Cafe Society");
    insertBook(*db, "Zebra");
    // Emptying the index first means the two rows counted afterwards were put there by the
    // migration and not kept from the inserts.
    exec(*db, "DELETE FROM \"booksFTS\"");
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v13 one-letter search prefixes"));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"booksFTS\""), 2);
    EXPECT_EQ(integer(*db, "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH 'c*'"), 1);
    // A prefix query such as 'c*' also answers without a prefix index, only more slowly, so the
    // table's own SQL is what shows that one-letter prefixes are indexed.
    EXPECT_NE(value(*db, "SELECT sql FROM sqlite_master WHERE name = 'booksFTS'").text()->find("prefix = '1 2 3'"),
              std::string::npos);
}

TEST(Migrations, V14DerivesReadStatesFromTheSelfPersonsProgress) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v13 one-letter search prefixes");
    const auto finished = insertBook(*db, "finished");
    const auto started = insertBook(*db, "started");
    const auto untouched = insertBook(*db, "untouched");
    const auto othersBook = insertBook(*db, "other's");
    exec(*db, "INSERT INTO \"people\" (\"name\", \"createdAt\") VALUES ('Ann', 0)");
    // The person is looked up by name because "You" was inserted by an earlier migration. The
    // fourth value is the time of the progress, and it may be null.
    const std::string progress =
        "INSERT INTO \"readingProgress\" VALUES (?, (SELECT \"id\" FROM \"people\" WHERE \"name\" = ?), ?, ?, 'Kindle')";
    exec(*db, progress, {finished, "You", 0.9, DatabaseValue()});
    exec(*db, progress, {started, "You", 0.5, 1000.0});
    exec(*db, progress, {untouched, "You", 0.0, DatabaseValue()});
    // Further along than the finished book's 0.9, yet this book must stay unread: only the self
    // person's progress counts.
    exec(*db, progress, {othersBook, "Ann", 0.95, 5.0});

    const double before = unixNow();
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v14 read state"));
    const double after = unixNow();

    // The first value() unwraps the read and the second the optional row, so a missing book throws
    // instead of passing. Columns 0 to 3 are the state, the start, the finish and the by-hand
    // flag.
    auto row = [&](std::int64_t id) {
        return db->read([&](Connection& c) {
                     return c.fetchOne("SELECT \"readState\", \"readStartedAt\", \"readFinishedAt\", \"readStateByHand\" "
                                       "FROM \"books\" WHERE \"id\" = ?",
                                       {id});
                 })
            .value()
            .value();
    };
    Row f = row(finished);
    EXPECT_EQ(*f[0].integer(), 2);
    EXPECT_EQ(f[1], f[2]) << "started and finished at the migration's time";
    // Progress of 0.9 without a time is stamped by the migration's own clock. The second of slack
    // on each side lets a stamp in whole seconds pass.
    EXPECT_GE(*f[1].real(), before - 1);
    EXPECT_LE(*f[1].real(), after + 1);
    Row s = row(started);
    EXPECT_EQ(*s[0].integer(), 1);
    EXPECT_EQ(*s[1].real(), 1000.0);
    EXPECT_TRUE(s[2].isNull());
    for (auto id : {untouched, othersBook}) {
        Row u = row(id);
        EXPECT_EQ(*u[0].integer(), 0);
        EXPECT_TRUE(u[1].isNull());
        EXPECT_TRUE(u[2].isNull());
        EXPECT_EQ(*u[3].integer(), 0);
    }
}

TEST(Migrations, V21MovesOnlySummariesLongerThan20000CharactersToTheQueue) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v20 Spotlight");
    const auto longOne = insertBook(*db, "long", {repeat("a", 20001)}, "\"summary\"");
    // 20000 characters but 40000 bytes: not long.
    const auto exactly = insertBook(*db, "exactly", {repeat("é", 20000)}, "\"summary\"");
    const auto none = insertBook(*db, "none");
    ASSERT_TRUE(TomeryDatabase::migrator(*db, "v21 long descriptions searched through a queue"));

    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"summaryQueue\""), 1);
    EXPECT_EQ(integer(*db, "SELECT \"generation\" FROM \"summaryQueue\" WHERE \"bookID\" = ?", {longOne}), 0);
    // The long book keeps its row in the index, still found by title, but its summary there is
    // null until the queue is worked through.
    EXPECT_TRUE(value(*db, "SELECT \"summary\" FROM \"booksFTS\" WHERE rowid = ?", {longOne}).isNull());
    EXPECT_EQ(*value(*db, "SELECT \"title\" FROM \"booksFTS\" WHERE rowid = ?", {longOne}).text(), "long");
    EXPECT_EQ(*value(*db, "SELECT length(\"summary\") FROM \"booksFTS\" WHERE rowid = ?", {exactly}).integer(), 20000);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"booksFTS\" WHERE rowid = ?", {none}), 1);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"summaryFTS\""), 0) << "the indexer fills it later";
}

TEST(Migrations, AFailingMigrationRollsBackAloneAndIsRetriedAtTheNextOpen) {
    TempDir dir;
    {
        // The block lets go of this catalog before open takes the same folder.
        auto db = catalogAt(dir.path(), "v10 books Tomery copied to a Kindle");
        insertBook(*db, "Kept");
        // Something in the way of v11.
        script(*db, "CREATE TABLE \"people\" (\"x\" INTEGER)");
    }
    auto failed = TomeryDatabase::open(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DatabaseError::Kind::sqlite);
    EXPECT_NE(failed.error().message.find("people"), std::string::npos) << failed.error().message;
    {
        // Stopping at v10 again runs nothing new, so the catalog can be inspected without setting
        // off v11. Ten identifiers mean that v11 was not recorded and that the earlier ones
        // stayed.
        auto db = catalogAt(dir.path(), "v10 books Tomery copied to a Kindle");
        EXPECT_EQ(applied(*db).size(), 10u);
        EXPECT_EQ(integer(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'kindleCopies'"), 1)
            << "v11's drop was rolled back with it";
        script(*db, "DROP TABLE \"people\"");
    }
    auto db = TomeryDatabase::open(dir.path());
    ASSERT_TRUE(db) << db.error().description();
    EXPECT_EQ(applied(**db).size(), 21u);
    EXPECT_EQ(integer(**db, "SELECT count(*) FROM \"books\" WHERE \"title\" = 'Kept'"), 1);
}

TEST(Migrations, ADeferredMigrationFailsOnAForeignKeyViolationFoundBeforeCommit) {
    TempDir dir;
    auto db = catalogAt(dir.path(), "v1");
    // A dangling row, written with enforcement off (as an old or damaged catalog may have).
    ASSERT_TRUE(db->writeWithoutTransaction([](Connection& c) -> DbResult<void> {
        if (auto s = c.execute("PRAGMA foreign_keys = OFF"); !s) return s;
        if (auto s = c.execute("INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'sf')"); !s) return s;
        if (auto s = c.execute("INSERT INTO \"bookTags\" VALUES (99, 1)"); !s) return s;
        return c.execute("PRAGMA foreign_keys = ON");
    }));
    auto result = TomeryDatabase::migrator(*db, "v2 accent-insensitive sort keys");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(applied(*db), std::vector<std::string>{"v1"});
    // The setting belongs to a connection, so it is asked of the writer and not of a reader.
    auto enforced = db->writeWithoutTransaction([](Connection& c) { return c.fetchValue<std::int64_t>("PRAGMA foreign_keys"); });
    EXPECT_EQ(enforced.value(), 1) << "the writer enforces foreign keys again after the failed migration";
}

TEST(Migrations, AnUnknownTargetIsRefused) {
    // The target is checked before anything runs: not even v1 is applied.
    auto db = DatabaseQueue::inMemory().value();
    auto result = TomeryDatabase::migrator(*db, "v99");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DatabaseError::Kind::misuse);
    EXPECT_EQ(applied(*db).size(), 0u);
}
