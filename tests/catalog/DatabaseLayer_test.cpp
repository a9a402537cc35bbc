/*
 * Checks the SQLite layer under the stores: connection settings, transactions, change reports,
 * snapshots and statement reuse. Most tests open a pool on a file in their own TempDir through
 * openPool(), write through the pool's single writer and read through its separate reader
 * connections. Where change reports matter, a RecordingObserver is added after the schema is in
 * place and collects row events, commits and rollbacks. The temporary folder is declared before
 * the pool so that it outlives it.
 */
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/DatabaseQueue.hpp"
#include "Catalog/Database/TransactionObserver.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

using namespace tomery::catalog;
using testsupport::TempDir;

namespace {

// Keeps whatever it is told for later comparison. It takes no lock, so it depends on the callbacks
// arriving one at a time, also in the test where eight threads write.
class RecordingObserver : public TransactionObserver {
public:
    void databaseDidChangeRow(const RowChange& change) override { rows.push_back(change); }
    void databaseDidCommit(const DatabaseChanges& changes) override { commits.push_back(changes); }
    void databaseDidRollback() override { ++rollbacks; }

    std::vector<RowChange> rows;
    std::vector<DatabaseChanges> commits;
    int rollbacks = 0;
};

// Reduces a change report to the touched table names, for tests in which the kind of change does
// not matter.
std::set<std::string> names(const DatabaseChanges& changes) {
    std::set<std::string> out;
    for (const auto& [name, _] : changes.tables()) out.insert(name);
    return out;
}

// Each part offers another way for a change to reach a table: bookTags loses rows by cascade and
// has no rowid, events has a column set to NULL when its book goes, and booksFTS is filled by a
// trigger.
const char* schema = R"sql(
CREATE TABLE "books" ("id" INTEGER PRIMARY KEY, "title" TEXT NOT NULL, "summary" TEXT) STRICT;
CREATE TABLE "tags" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL UNIQUE) STRICT;
CREATE TABLE "bookTags" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "tagID" INTEGER NOT NULL REFERENCES "tags"("id") ON DELETE CASCADE,
  PRIMARY KEY ("bookID", "tagID")) STRICT, WITHOUT ROWID;
CREATE TABLE "events" ("id" INTEGER PRIMARY KEY, "bookID" INTEGER REFERENCES "books"("id") ON DELETE SET NULL) STRICT;
CREATE VIRTUAL TABLE "booksFTS" USING fts5(title);
CREATE TRIGGER "books_insert" AFTER INSERT ON "books" BEGIN
  INSERT INTO "booksFTS" (rowid, title) VALUES (new."id", new."title");
END;
)sql";

// Needs a folder without an earlier test.sqlite, because the CREATE statements fail on tables that
// exist. The configuration is a copy, so adding the step does not change the caller's.
std::shared_ptr<DatabasePool> openPool(const TempDir& dir, DatabaseConfiguration config = {}) {
    config.prepareSteps.push_back("PRAGMA synchronous = NORMAL");
    auto pool = DatabasePool::open((dir / "test.sqlite").string(), config);
    EXPECT_TRUE(pool) << pool.error().description();
    auto created = (*pool)->write([](Connection& c) { return c.executeScript(schema); });
    EXPECT_TRUE(created) << created.error().description();
    return *pool;
}

// Returns the error to the caller without failing the test, since many tests want a statement to
// fail.
DbResult<void> exec(Connection& c, std::string_view sql, const Arguments& args = {}) { return c.execute(sql, args); }

}  // namespace

TEST(DatabasePool, EveryConnectionRunsInWALWithForeignKeysAndNormalSync) {
    TempDir dir;
    auto pool = openPool(dir);
    // The same function runs on the writer and on a reader, because foreign_keys and synchronous
    // are settings of a single connection and not of the file.
    auto settings = [](Connection& c) -> DbResult<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA foreign_keys", "PRAGMA synchronous"}) {
            auto row = c.fetchOne(pragma);
            if (!row) return std::unexpected(row.error());
            out.push_back((**row)[0].debugDescription());
        }
        return out;
    };
    // debugDescription() puts quotes around text but not around numbers. For synchronous, 1 means
    // NORMAL.
    const std::vector<std::string> expected = {"'wal'", "1", "1"};
    EXPECT_EQ(pool->writeWithoutTransaction(settings).value(), expected);
    EXPECT_EQ(pool->read(settings).value(), expected);
}

TEST(DatabasePool, WriteCommitsOnSuccessAndRollsBackOnFailureWithSQLiteMessageAndCode) {
    TempDir dir;
    auto pool = openPool(dir);
    // Parameters are bound: quotes and SQL in a value are stored as they are.
    const std::string title = "Robert'); DROP TABLE \"books\"; --";
    auto id = pool->write([&](Connection& c) -> DbResult<std::int64_t> {
        if (auto s = exec(c, "INSERT INTO \"books\" (\"title\") VALUES (?)", {title}); !s)
            return std::unexpected(s.error());
        // Has to be read inside the same write: the value belongs to this connection and the next
        // insert on it changes it.
        return c.lastInsertedRowID();
    });
    ASSERT_TRUE(id);
    auto stored = pool->read([&](Connection& c) {
        return c.fetchValue<std::string>("SELECT \"title\" FROM \"books\" WHERE \"id\" = ?", {*id});
    });
    EXPECT_EQ(stored.value(), title);

    // The first insert works and the second breaks the UNIQUE rule on the name, so there is
    // something to roll back when the error is returned.
    auto failed = pool->write([&](Connection& c) -> DbResult<void> {
        if (auto s = exec(c, "INSERT INTO \"tags\" (\"name\") VALUES (?)", {"sf"}); !s) return s;
        return exec(c, "INSERT INTO \"tags\" (\"name\") VALUES (?)", {"sf"});
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DatabaseError::Kind::sqlite);
    EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT_UNIQUE);
    // The extended code holds the primary one in its low byte: SQLITE_CONSTRAINT_UNIQUE is 2067,
    // and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
    EXPECT_EQ(failed.error().primaryCode(), SQLITE_CONSTRAINT);
    EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: tags.name");
    auto count = pool->read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"tags\""); });
    EXPECT_EQ(count.value(), 0) << "the first insert of the failed write was rolled back";

    // A store's own error type passes through unchanged and still rolls back.
    struct StoreError {
        std::string text;
        StoreError(std::string t) : text(std::move(t)) {}
        // This conversion lets a database error travel in the store's own type, as when the insert
        // below fails.
        StoreError(const DatabaseError& e) : text(e.message) {}
    };
    auto refused = pool->write([&](Connection& c) -> std::expected<int, StoreError> {
        if (auto s = exec(c, "INSERT INTO \"tags\" (\"name\") VALUES ('x')"); !s) return std::unexpected(s.error());
        // No statement has failed at this point, so it is the returned error alone that makes the
        // write roll back.
        return std::unexpected(StoreError("no"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no");
    EXPECT_EQ(pool->read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"tags\""); })
                  .value(),
              0);

    // Wrong argument counts and several statements in one execute are refused, not guessed at.
    auto wrongCount = pool->write([](Connection& c) { return exec(c, "SELECT ?", {}); });
    EXPECT_EQ(wrongCount.error().kind, DatabaseError::Kind::misuse);
    auto twoStatements = pool->write([](Connection& c) { return exec(c, "SELECT 1; SELECT 2"); });
    EXPECT_EQ(twoStatements.error().kind, DatabaseError::Kind::misuse);
}

TEST(DatabasePool, RowsDecodeByColumnName) {
    auto queue = DatabaseQueue::inMemory().value();
    auto row = queue->read([](Connection& c) {
        return c.fetchOne("SELECT 1 AS \"id\", 'T' AS \"title\", NULL AS \"series\", 2.5 AS \"index\", 'x' AS \"n\"");
    });
    // Two separate questions: whether the query succeeded and whether it produced a row.
    ASSERT_TRUE(row && *row);
    const Row& r = **row;
    EXPECT_EQ(r.get<std::int64_t>("id").value(), 1);
    EXPECT_EQ(r.get<std::string>("TITLE").value(), "T") << "names match without regard to ASCII case";
    EXPECT_EQ(r.get<std::optional<std::string>>("series").value(), std::nullopt);
    EXPECT_EQ(r.get<double>("index").value(), 2.5);
    // NULL read into a plain string gives the same error as a column that does not exist. Only an
    // optional type accepts NULL, as nullopt.
    EXPECT_EQ(r.get<std::string>("series").error().kind, DatabaseError::Kind::missingColumn);
    EXPECT_EQ(r.get<std::string>("nope").error().kind, DatabaseError::Kind::missingColumn);
    // The column is there and not NULL, but the text 'x' is no integer, so this is a different
    // kind of error.
    EXPECT_EQ(r.get<std::int64_t>("n").error().kind, DatabaseError::Kind::dataCorruption);
}

// SQLite's update hook is not called for WITHOUT ROWID tables, so a report built on that hook
// alone would miss bookTags.
TEST(DatabasePool, CommitReportsEveryTouchedTableIncludingTriggersCascadesAndWithoutRowidTables) {
    TempDir dir;
    auto pool = openPool(dir);
    auto observer = std::make_shared<RecordingObserver>();
    ASSERT_TRUE(pool->addTransactionObserver(observer));

    ASSERT_TRUE(pool->write([](Connection& c) -> DbResult<void> {
        if (auto s = exec(c, "INSERT INTO \"books\" (\"id\", \"title\") VALUES (1, 'A')"); !s) return s;
        if (auto s = exec(c, "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'sf')"); !s) return s;
        if (auto s = exec(c, "INSERT INTO \"bookTags\" VALUES (1, 1)"); !s) return s;
        return exec(c, "INSERT INTO \"events\" (\"bookID\") VALUES (1)");
    }));
    ASSERT_EQ(observer->commits.size(), 1u);
    // One report for the whole transaction. booksFTS is in it through the insert trigger, and the
    // internal tables that FTS5 keeps for its index are not listed.
    EXPECT_EQ(names(observer->commits[0]), (std::set<std::string>{"books", "booksFTS", "tags", "bookTags", "events"}));

    ASSERT_TRUE(pool->write([](Connection& c) { return exec(c, "DELETE FROM \"books\" WHERE \"id\" = 1"); }));
    ASSERT_EQ(observer->commits.size(), 2u);
    // Refers into the observer's vector, so it is valid only until the next commit appends to it.
    const auto& del = observer->commits[1];
    // tags is absent because only the link to the tag went away. booksFTS is absent because the
    // schema has no delete trigger.
    EXPECT_EQ(names(del), (std::set<std::string>{"books", "bookTags", "events"}));
    EXPECT_TRUE(del.table("bookTags")->deleted) << "cascade into a WITHOUT ROWID table";
    EXPECT_TRUE(del.table("events")->updatedColumns.contains("bookID")) << "ON DELETE SET NULL";

    // A row-level event for rowid tables; none for the WITHOUT ROWID table.
    bool sawBookDelete = false;
    for (const auto& row : observer->rows)
        if (row.table == "books" && row.kind == RowChange::Kind::remove && row.rowID == 1) sawBookDelete = true;
    EXPECT_TRUE(sawBookDelete);

    // Deleting every row is still seen row by row.
    observer->rows.clear();
    ASSERT_TRUE(pool->write([](Connection& c) { return exec(c, "DELETE FROM \"tags\""); }));
    // For a DELETE without WHERE, SQLite can empty the table in one go without reporting rows, so
    // this single event shows that the shortcut was not taken.
    ASSERT_EQ(observer->rows.size(), 1u);
    EXPECT_EQ(observer->rows[0].table, "tags");

    // Autocommit statements outside an explicit transaction are reported too.
    ASSERT_TRUE(pool->writeWithoutTransaction(
        [](Connection& c) { return exec(c, "INSERT INTO \"tags\" (\"name\") VALUES ('x')"); }));
    // The fourth commit, after the inserts, the deleted book and the deleted tag.
    ASSERT_EQ(observer->commits.size(), 4u);
    EXPECT_EQ(names(observer->commits[3]), std::set<std::string>{"tags"});
}

TEST(DatabasePool, RollbackReportsNothingAndAfterCommitCallbacksRunOnceCommitted) {
    TempDir dir;
    auto pool = openPool(dir);
    auto observer = std::make_shared<RecordingObserver>();
    ASSERT_TRUE(pool->addTransactionObserver(observer));

    bool droppedRan = false;
    auto failed = pool->write([&](Connection& c) -> DbResult<void> {
        // Registered before the failure on purpose: a callback belongs to its transaction and is
        // dropped when that rolls back.
        c.afterCommit([&] { droppedRan = true; });
        if (auto s = exec(c, "INSERT INTO \"books\" (\"title\") VALUES ('A')"); !s) return s;
        return std::unexpected(DatabaseError::misuse("stop"));
    });
    EXPECT_FALSE(failed);
    EXPECT_FALSE(droppedRan);
    EXPECT_TRUE(observer->commits.empty());
    EXPECT_EQ(observer->rollbacks, 1);

    // The callback runs after COMMIT returned and the writer is free: a reader sees the row and it can write again.
    std::optional<std::int64_t> seenByReader;
    bool wroteAgain = false;
    ASSERT_TRUE(pool->write([&](Connection& c) -> DbResult<void> {
        // Both calls go back to the pool from inside the callback. The write needs the writer, so
        // it can succeed only if the outer write has already released it.
        c.afterCommit([&] {
            seenByReader = pool->read([](Connection& r) {
                                    return r.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
                                })
                               .value()
                               .value_or(-1);
            wroteAgain = pool->write([](Connection& w) { return exec(w, "INSERT INTO \"tags\" (\"name\") VALUES ('t')"); })
                             .has_value();
        });
        return exec(c, "INSERT INTO \"books\" (\"title\") VALUES ('B')");
    }));
    // The count is 1, not 2, because the insert of 'A' was rolled back.
    EXPECT_EQ(seenByReader, 1);
    EXPECT_TRUE(wroteAgain);
}

TEST(DatabasePool, StatementsPreparedBeforeASchemaChangeSeeTheNewTriggers) {
    TempDir dir;
    auto pool = openPool(dir);
    auto observer = std::make_shared<RecordingObserver>();
    ASSERT_TRUE(pool->addTransactionObserver(observer));
    // The SQL text is the same on every call, so a cached statement may be reused after the schema
    // changed. The bound value comes from rand() because names must be unique.
    auto insert = [&] {
        return pool->write([](Connection& c) { return exec(c, "INSERT INTO \"tags\" (\"name\") VALUES (?)", {std::to_string(rand())}); });
    };
    ASSERT_TRUE(insert());
    ASSERT_TRUE(pool->write([](Connection& c) {
        return c.executeScript(
            "CREATE TABLE \"log\" (\"n\" TEXT) STRICT;"
            "CREATE TRIGGER \"tags_log\" AFTER INSERT ON \"tags\" BEGIN INSERT INTO \"log\" VALUES (new.\"name\"); END;");
    }));
    EXPECT_TRUE(observer->commits.back().schemaChanged());
    ASSERT_TRUE(insert());
    // The second insert fires the new trigger and the report includes log. A statement still
    // running its old program would have touched tags alone.
    EXPECT_EQ(names(observer->commits.back()), (std::set<std::string>{"tags", "log"}));

    // Dropping tables (ordinary and virtual) really drops them.
    ASSERT_TRUE(pool->write([](Connection& c) { return c.executeScript("DROP TABLE \"log\"; DROP TABLE \"booksFTS\";"); }));
    auto left = pool->read([](Connection& c) {
        return c.fetchValue<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name IN ('log', 'booksFTS')");
    });
    EXPECT_EQ(left.value(), 0);
}

// Two checks: a read is not disturbed by a commit that happens during it, and eight simultaneous
// reads never use more than five connections.
TEST(DatabasePool, ReadsSeeOneSnapshotAndUseAtMostFiveReaders) {
    TempDir dir;
    auto pool = openPool(dir);
    // A read keeps its snapshot while a write commits meanwhile.
    auto counts = pool->read([&](Connection& c) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
        auto before = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
        // The write runs on its own thread while this one is still inside the read. Joining it
        // makes sure the write has ended before the second count.
        std::thread writer([&] {
            (void)pool->write([](Connection& w) { return exec(w, "INSERT INTO \"books\" (\"title\") VALUES ('x')"); });
        });
        writer.join();
        auto after = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
        return std::pair{before.value().value(), after.value().value()};
    });
    EXPECT_EQ(counts.value(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

    std::atomic<int> inside{0}, most{0};
    // Holds all eight threads until the last has arrived, so that their reads compete for the
    // connections.
    std::latch start(8);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            start.arrive_and_wait();
            (void)pool->read([&](Connection& c) {
                int now = ++inside;
                int seen = most.load();
                // Raises the maximum without a lock. If another thread changed most in between,
                // the exchange fails and loads its value into seen, and the loop ends once that is
                // at least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                auto n = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
                std::this_thread::yield();
                --inside;
                return n;
            });
        });
    for (auto& t : readers) t.join();
    // Only an upper limit: depending on scheduling, fewer than five readers may have been active
    // together.
    EXPECT_LE(most.load(), 5);
    EXPECT_LE(pool->readerCount(), 5);
}

TEST(DatabasePool, TheSameStatementCanRunInsideItsOwnLoop) {
    TempDir dir;
    auto pool = openPool(dir);
    ASSERT_TRUE(pool->write([](Connection& c) { return c.executeScript("INSERT INTO \"tags\" (\"name\") VALUES ('a'), ('b'), ('c');"); }));
    // The outer loop and the query inside it use the same text. If a statement cache gave both the
    // same prepared statement, the inner query would reset the outer one in the middle of its
    // loop.
    const std::string sql = "SELECT \"name\" FROM \"tags\" WHERE \"name\" >= ? ORDER BY \"name\"";
    auto pairs = pool->read([&](Connection& c) -> DbResult<std::vector<std::string>> {
        std::vector<std::string> out;
        // Starting from "" the outer loop visits a, b and c, and each inner query lists the names
        // from there on: three for a, two for b, one for c, six pairs in all.
        auto s = c.forEachRow(sql, {""}, [&](const Row& outer) -> DbResult<void> {
            auto name = outer.get<std::string>("name").value();
            auto inner = c.fetchAll(sql, {name});
            if (!inner) return std::unexpected(inner.error());
            for (const auto& row : *inner) out.push_back(name + row.get<std::string>("name").value());
            return {};
        });
        if (!s) return std::unexpected(s.error());
        return out;
    });
    EXPECT_EQ(pairs.value(), (std::vector<std::string>{"aa", "ab", "ac", "bb", "bc", "cc"}));
}

TEST(DatabasePool, AStatementKnowsTheRegionItReads) {
    TempDir dir;
    auto pool = openPool(dir);
    auto regions = pool->read([](Connection& c) -> DbResult<std::pair<DatabaseRegion, DatabaseRegion>> {
        // The statement is only prepared and never run or bound; the region is known without any
        // rows.
        auto titles = c.makeStatement(
            "SELECT \"books\".\"title\" FROM \"books\" JOIN \"booksFTS\" ON \"booksFTS\".rowid = \"books\".\"id\" "
            "WHERE \"booksFTS\" MATCH ?");
        if (!titles) return std::unexpected(titles.error());
        auto count = c.makeStatement("SELECT count(*) FROM \"tags\"");
        if (!count) return std::unexpected(count.error());
        return std::pair{(*titles)->readRegion(), (*count)->readRegion()};
    });
    ASSERT_TRUE(regions);
    const auto& [titles, count] = *regions;
    EXPECT_TRUE(titles.contains("books", "title"));
    // id is not selected, but the join reads it, so it belongs to the region. summary appears
    // nowhere in the statement.
    EXPECT_TRUE(titles.contains("books", "id"));
    EXPECT_FALSE(titles.contains("books", "summary"));
    EXPECT_TRUE(titles.containsTable("booksFTS"));
    EXPECT_FALSE(titles.containsTable("tags"));
    // count(*) names no column, yet the result depends on the table's rows, so the table has to be
    // part of the region.
    EXPECT_TRUE(count.containsTable("tags"));

    // Change reports built by hand show the rule: an update matters only if it touches a column
    // the statement reads, whereas an insert matters to a statement that counts the table's rows.
    DatabaseChanges summaryOnly;
    summaryOnly.recordUpdate("books", "summary");
    EXPECT_FALSE(titles.isModifiedBy(summaryOnly));
    DatabaseChanges titleChange;
    titleChange.recordUpdate("BOOKS", "Title");
    EXPECT_TRUE(titles.isModifiedBy(titleChange)) << "names compare without ASCII case";
    DatabaseChanges tagInsert;
    tagInsert.recordInsert("tags");
    EXPECT_TRUE(count.isModifiedBy(tagInsert));
    EXPECT_FALSE(titles.isModifiedBy(tagInsert));
}

TEST(DatabasePool, WritesFromManyThreadsRunOneAtATime) {
    TempDir dir;
    auto pool = openPool(dir);
    // The name serves as a counter starting at '0'. This write comes before the observer is added,
    // so it is not among the commits counted at the end.
    ASSERT_TRUE(pool->write([](Connection& c) { return exec(c, "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, '0')"); }));
    auto observer = std::make_shared<RecordingObserver>();
    ASSERT_TRUE(pool->addTransactionObserver(observer));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Read, then write back: lost updates would show if two writes interleaved.
                auto ok = pool->write([](Connection& c) -> DbResult<void> {
                    // The read happens inside the write transaction. Two writes that both read,
                    // say, '7' would both store '8' and one step would be lost.
                    auto n = c.fetchValue<std::string>("SELECT \"name\" FROM \"tags\" WHERE \"id\" = 1");
                    if (!n) return std::unexpected(n.error());
                    return exec(c, "UPDATE \"tags\" SET \"name\" = ? WHERE \"id\" = 1",
                                {std::to_string(std::stoi(n->value()) + 1)});
                });
                EXPECT_TRUE(ok);
                (void)pool->read([](Connection& c) { return c.fetchValue<std::string>("SELECT \"name\" FROM \"tags\""); });
            }
        });
    for (auto& t : threads) t.join();
    auto name = pool->read([](Connection& c) { return c.fetchValue<std::string>("SELECT \"name\" FROM \"tags\" WHERE \"id\" = 1"); });
    // 8 threads with 25 steps each make 200, and each step is a commit of its own in the
    // observer's list.
    EXPECT_EQ(name.value(), "200");
    EXPECT_EQ(observer->commits.size(), 200u);
}

TEST(DatabasePool, ReadersCannotWrite) {
    TempDir dir;
    auto pool = openPool(dir);
    auto attempt = pool->read([](Connection& c) { return exec(c, "INSERT INTO \"books\" (\"title\") VALUES ('x')"); });
    ASSERT_FALSE(attempt);
    // Compares the primary code, because SQLite has several extended codes for a read-only
    // failure.
    EXPECT_EQ(attempt.error().primaryCode(), SQLITE_READONLY);
}

TEST(DatabasePool, AConcurrentReadStartedInAWriteSeesTheDatabaseAsThatWriteLeftIt) {
    TempDir dir;
    auto pool = openPool(dir);
    std::unique_ptr<ReadSnapshot> snapshot;
    // Without an explicit transaction the insert commits at once, so another connection can see it
    // when the snapshot is taken. The writer is still held then, so no other write through the
    // pool can slip in between.
    ASSERT_TRUE(pool->writeWithoutTransaction([&](Connection& c) -> DbResult<void> {
        if (auto s = exec(c, "INSERT INTO \"books\" (\"title\") VALUES ('first')"); !s) return s;
        auto taken = pool->concurrentReadSnapshot();
        if (!taken) return std::unexpected(taken.error());
        // Moved out of the closure so that it stays open after the write access ends and across
        // the next write.
        snapshot = std::move(*taken);
        return {};
    }));
    ASSERT_TRUE(pool->write([](Connection& c) { return exec(c, "INSERT INTO \"books\" (\"title\") VALUES ('later')"); }));
    std::optional<std::int64_t> seen;
    // Read from a different thread than the one that took the snapshot, which must work as well.
    std::thread([&] {
        seen = snapshot->read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\""); })
                   .value();
    }).join();
    // Two books are stored by now, but the snapshot still shows the one that existed when it was
    // taken.
    EXPECT_EQ(seen, 1);
    snapshot.reset();

    EXPECT_EQ(pool->concurrentReadSnapshot().error().kind, DatabaseError::Kind::misuse) << "only from a write access";
    // Inside a transaction the changes are not committed yet, so another connection could not see
    // them. The call is refused instead of returning an older state.
    auto inTransaction = pool->write([&](Connection&) -> DbResult<void> {
        auto taken = pool->concurrentReadSnapshot();
        if (!taken) return std::unexpected(taken.error());
        return {};
    });
    EXPECT_EQ(inTransaction.error().kind, DatabaseError::Kind::misuse) << "not inside a transaction";
}
