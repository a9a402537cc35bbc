/*
 * Runs SQL texts through LibraryQueries against a catalog newly opened in a temporary folder, and
 * checks the rows that come back or the QueryError that replaces them. An error can hold a refusal
 * with a kind, such as notARead, timedOut, tooLarge or cancelled, or else an error of the
 * database, and the tests tell these apart. Rows are seeded through the pool directly, while
 * nearly all statements go in through the fixture's run helper with its default row limit and
 * deadline. Some tests measure elapsed time or the process's memory, so their bounds leave slack
 * for a busy machine. Others cover the ready-made queries for table schemas, counts, shown books
 * and devices.
 */
#include "Catalog/Queries/LibraryQueries.hpp"

#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace catalogtest;
using namespace std::chrono_literals;

namespace {

class LibraryQueriesTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use db and
    // queries without checking them.
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path() / "data");
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        queries = std::make_shared<LibraryQueries>(db);
    }

    // The catalog file and its write-ahead log, byte for byte.
    std::string catalogBytes() const {
        const auto file = dir.path() / "data" / "tomery.sqlite";
        std::string bytes = testsupport::readFile(file);
        const auto wal = std::filesystem::path(file.string() + "-wal");
        // In write-ahead mode a committed change can sit in the log before it reaches the main
        // file, so comparing the main file alone could miss a write.
        if (std::filesystem::exists(wal)) bytes += testsupport::readFile(wal);
        return bytes;
    }

    // The arguments bind to the question marks in order. No stop token is passed here; the test
    // that stops a call uses runQuery directly.
    std::expected<QueryResult, QueryError> run(const std::string& sql, std::vector<QueryValue> arguments = {},
                                               std::int64_t limit = 100, std::chrono::nanoseconds time = 5s) {
        return queries->runQuery(sql, arguments, limit, time);
    }

    // Declared first and so destroyed last: the queries and the pool are released before the
    // folder that holds their files.
    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<LibraryQueries> queries;
};

TEST(LibraryQueriesKeyword, FindsTheFirstWordPastSpaceAndComments) {
    // The keyword is the run of letters at the start, in lower case, so "SELECT1" still gives
    // "select". A comment that never ends swallows the rest of the text, and an opening
    // parenthesis is no letter; both give an empty keyword.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT 1", "select"},
        {"  \n\tSelect 1", "select"},
        {"WITH x AS (SELECT 1) SELECT * FROM x", "with"},
        {"-- a note\nvalues (1)", "values"},
        {"-- a note ended the Windows way\r\nselect 1", "select"},
        {"/* a */ /* b */explain SELECT 1", "explain"},
        {"\u00A0\u2003SELECT 1", "select"},  // Unicode spaces
        {"/* never closed SELECT 1", ""},
        {"-- only a comment SELECT 1", ""},
        {"(SELECT 1)", ""},
        {"", ""},
        {"PRAGMA user_version", "pragma"},
        {"delete FROM books", "delete"},
        {"SELECT1", "select"},
    };
    for (const auto& [text, keyword] : cases) EXPECT_EQ(LibraryQueries::leadingKeyword(text), keyword) << text;
}

// Nothing an agent sends can change the catalog: every statement here fails, and the file is the same after.
TEST_F(LibraryQueriesTest, RefusesEveryStatementThatWouldChangeAnything) {
    // One real row gives the DELETE and UPDATE statements something to change, so one that slipped
    // through would show in the bytes and in the count.
    insertBook(*db, "Kept");
    const auto attached = dir.path() / "attached.sqlite";
    const auto before = catalogBytes();
    struct Case {
        std::string sql;
        // True for the statements whose first word already rules them out. The others open with
        // WITH, SELECT, VALUES or EXPLAIN and have to be caught later, so only their failure is
        // checked and not its kind.
        bool refusedAsNotARead;  // else any error of the database
    };
    const std::vector<Case> cases = {
        {"DELETE FROM books", true},
        {"INSERT INTO tags(name) VALUES ('x')", true},
        {"UPDATE books SET title = 'x'", true},
        {"REPLACE INTO tags(name) VALUES ('x')", true},
        {"WITH x AS (SELECT 1) DELETE FROM books", false},
        {"WITH x AS (SELECT 1) UPDATE books SET title = 'x'", false},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3) INSERT INTO tags(name) SELECT x FROM c",
         false},
        {"SELECT 1; DELETE FROM books", false},
        {"VALUES (1); DROP TABLE books", false},
        {"SELECT 1 -- fine\n; DELETE FROM books", false},
        {"/* */ DELETE FROM books", true},
        {"ATTACH '" + attached.string() + "' AS y", true},
        {"EXPLAIN ATTACH '" + attached.string() + "' AS y", false},
        {"DETACH main", true},
        {"PRAGMA writable_schema=1", true},
        {"PRAGMA journal_mode=DELETE", true},
        {"EXPLAIN DELETE FROM books", false},
        {"EXPLAIN CREATE TABLE t(x)", false},
        {"CREATE TABLE t(x)", true},
        {"CREATE TEMP TABLE t(x)", true},
        {"DROP TABLE books", true},
        {"ALTER TABLE books ADD COLUMN x", true},
        {"VACUUM", true},
        {"VACUUM INTO '" + attached.string() + "'", true},
        {"BEGIN", true},
        {"SELECT load_extension('/tmp/x')", false},
        {"SELECT LOAD_EXTENSION('/tmp/x', 'init')", false},
        {"SELECT fts3_tokenizer('simple')", false},
        {"SELECT writefile('" + attached.string() + "', 'x')", false},
        {"SELECT readfile('/etc/passwd')", false},
        {"SELECT zeroblob(100000000)", false},
        {"SELECT * FROM books WHERE title = '" + std::string(2 * 1024 * 1024, 'x') + "'", false},
    };
    for (const auto& c : cases) {
        auto result = run(c.sql);
        // The text is cut for the message because the last statement is more than 2 MiB long.
        ASSERT_FALSE(result) << c.sql.substr(0, 80);
        if (c.refusedAsNotARead) {
            ASSERT_TRUE(result.error().refusal()) << c.sql << ": " << result.error().description();
            EXPECT_EQ(result.error().refusal()->kind, QueryRefusal::Kind::notARead) << c.sql;
        }
    }
    EXPECT_EQ(catalogBytes(), before);
    // ATTACH, VACUUM INTO and writefile all name this path, so a file here would mean that a
    // statement wrote outside the catalog.
    EXPECT_FALSE(std::filesystem::exists(attached));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM books"), 1);
    EXPECT_EQ(value(*db, "PRAGMA integrity_check"), DatabaseValue("ok"));
}

// Full-text tables, json_each and table-valued pragmas are reads, though SQLite asks the authorizer about the
// schema table while it connects them.
TEST_F(LibraryQueriesTest, VirtualTablesAreRead) {
    const auto windmere = insertBook(*db, "The Windmere Road");
    insertBook(*db, "Elsewhere");
    // The join works because a row of booksFTS has the id of its book as its rowid.
    const std::string search = "SELECT b.id, b.title FROM booksFTS f JOIN books b ON b.id = f.rowid WHERE booksFTS "
                               "MATCH 'windmere' AND b.deletedAt IS NULL";
    struct Case {
        std::string sql;
        std::vector<QueryValue> arguments;
        std::vector<std::vector<QueryValue>> rows;
    };
    // Comparisons such as count(*) > 0 come back as the integer 1, since SQLite has no boolean
    // type. They keep the expected rows independent of how many columns or indexes the books table
    // has.
    const std::vector<Case> cases = {
        {search, {}, {{windmere, std::string("The Windmere Road")}}},
        {"SELECT rowid FROM booksFTS WHERE booksFTS MATCH ?", {std::string("windm*")}, {{windmere}}},
        {"SELECT count(*) FROM summaryFTS WHERE summaryFTS MATCH 'anything'", {}, {{std::int64_t(0)}}},
        {"SELECT value FROM json_each('[3,\"x\"]')", {}, {{std::int64_t(3)}, {std::string("x")}}},
        {"SELECT key FROM json_tree('{\"a\":1}') WHERE key IS NOT NULL", {}, {{std::string("a")}}},
        {"SELECT name FROM pragma_table_info('tags') ORDER BY cid", {}, {{std::string("id")}, {std::string("name")}}},
        {"SELECT count(*) > 0 FROM pragma_table_info(?)", {std::string("books")}, {{std::int64_t(1)}}},
        {"SELECT count(*) >= 0 FROM pragma_index_list('books')", {}, {{std::int64_t(1)}}},
        {"WITH t(n) AS (SELECT name FROM pragma_table_info('tags')) SELECT count(*) FROM t", {}, {{std::int64_t(2)}}},
    };
    // Twice: the second time the connections already know the virtual tables.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            auto result = run(c.sql, c.arguments);
            ASSERT_TRUE(result) << c.sql << ": " << result.error().description();
            // The rows are compared with their kinds, so a number returned as text would fail.
            EXPECT_EQ(result->rows, c.rows) << c.sql;
        }
}

// What the authorizer refuses as a write answers the refusal's own sentence, never SQLite's error code.
TEST_F(LibraryQueriesTest, WritesTheAuthorizerRefusesAreNotReads) {
    insertBook(*db, "Kept");
    const auto before = catalogBytes();
    // Each text opens with WITH or EXPLAIN and so gets past a check of the first word; the refusal
    // has to come from what the statement would do.
    for (const std::string sql : {"WITH x AS (SELECT 1) DELETE FROM books",
                                  "WITH x AS (SELECT 1) UPDATE books SET title = 'x'",
                                  "WITH x AS (SELECT 1) INSERT INTO tags(name) VALUES ('x')",
                                  "WITH x AS (SELECT 1) DELETE FROM booksFTS",
                                  "EXPLAIN DELETE FROM books"}) {
        auto result = run(sql);
        ASSERT_FALSE(result) << sql;
        // The whole sentence is compared, here and in TheRefusalsSayWhatWasRefused, so a new
        // wording has to be changed in both places.
        EXPECT_EQ(result.error().description(),
                  "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change anything.")
            << sql;
    }
    // SQLite refuses these itself; the connection still refuses writes after a pragma tried to turn that off.
    for (const std::string sql : {"WITH x AS (SELECT 1) UPDATE sqlite_master SET sql = 'x'",
                                  "SELECT * FROM pragma_query_only(0)", "SELECT * FROM pragma_journal_mode('delete')",
                                  "SELECT * FROM pragma_user_version(7)", "WITH x AS (SELECT 1) DELETE FROM books"})
        EXPECT_FALSE(run(sql)) << sql;
    EXPECT_EQ(catalogBytes(), before);
    // The explicit length carries the string past the embedded NUL. Built from the bare literal it
    // would end after "SELECT 1" and run as an ordinary read.
    auto nul = run(std::string("SELECT 1\0; DELETE FROM books", 29));
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().description().find("NUL"), std::string::npos) << nul.error().description();
}

TEST_F(LibraryQueriesTest, TheRefusalsSayWhatWasRefused) {
    auto function = run("SELECT load_extension('/tmp/x')");
    ASSERT_FALSE(function);
    EXPECT_EQ(function.error().description(), "The function load_extension can't run here.");
    // Both statements are harmless reads, so it is their number alone that gets them refused.
    auto several = run("SELECT 1; SELECT 2");
    ASSERT_FALSE(several);
    EXPECT_NE(several.error().description().find("more than one statement"), std::string::npos);
    auto notARead = run("DELETE FROM books");
    ASSERT_FALSE(notARead);
    EXPECT_EQ(notARead.error().description(),
              "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change anything.");
}

TEST_F(LibraryQueriesTest, ReadsMayEndWithSpaceCommentsAndASemicolon) {
    // What follows the first semicolon may be space, comments or another semicolon, as none of
    // these forms a second statement. "VALUES (7);;" therefore runs, while "SELECT 1; SELECT 2" is
    // refused.
    for (const std::string sql : {"SELECT 7;", "SELECT 7 ; -- done", "SELECT 7 /* done */ ;\n", "VALUES (7);;"}) {
        auto result = run(sql);
        ASSERT_TRUE(result) << sql << ": " << result.error().description();
        EXPECT_EQ(result->rows, (std::vector<std::vector<QueryValue>>{{std::int64_t(7)}})) << sql;
    }
}

TEST_F(LibraryQueriesTest, KeepsAtMostTheLimitAndSaysWhenMoreCame) {
    struct Case {
        int rows;
        std::int64_t limit;
        std::size_t kept;
        bool hasMore;
    };
    // hasMore tells whether a row past the limit exists: 3 rows at limit 3 give false, 4 rows give
    // true. A limit of 0 keeps nothing but still reports that a row was there, and -5 acts like 0.
    for (const auto& c : std::vector<Case>{{3, 3, 3, false}, {4, 3, 3, true}, {1000, 3, 3, true}, {1, 0, 0, true},
                                           {0, 0, 0, false}, {2, -5, 0, true}, {0, 3, 0, false}}) {
        // The recursion has no end of its own. SQLite makes its rows on demand, so the bound LIMIT
        // alone decides how many there are.
        auto result = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c LIMIT ?",
                          {std::int64_t(c.rows)}, c.limit);
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(result->rows.size(), c.kept) << c.rows << " rows, limit " << c.limit;
        EXPECT_EQ(result->hasMore, c.hasMore) << c.rows << " rows, limit " << c.limit;
    }
}

TEST_F(LibraryQueriesTest, ValuesAndArgumentsKeepTheirKinds) {
    // A blob comes back only as its length: zeroblob(10) as QueryBlob{10} and x'' as QueryBlob{0}.
    // Given as an argument it is bound as NULL, which is why typeof answers "null". Columns
    // without an alias are named by the text of their expression.
    auto result = run("SELECT ? AS a, typeof(?) AS b, ?, ?, zeroblob(10) AS blob, x'' AS empty, NULL, 2.5",
                      {std::int64_t(-9), QueryBlob{4}, std::string("text"), nullptr});
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(result->columns, (std::vector<std::string>{"a", "b", "?", "?", "blob", "empty", "NULL", "2.5"}));
    ASSERT_EQ(result->rows.size(), 1u);
    EXPECT_EQ(result->rows[0], (std::vector<QueryValue>{std::int64_t(-9), std::string("null"), std::string("text"),
                                                        nullptr, QueryBlob{10}, QueryBlob{0}, nullptr, 2.5}));
    EXPECT_FALSE(result->hasMore);

    // One question mark is given no value and then two, so both too few and too many arguments
    // must be refused.
    for (std::size_t given : {0u, 2u}) {
        auto wrong = run("SELECT ?", std::vector<QueryValue>(given, std::int64_t(1)));
        ASSERT_FALSE(wrong) << given;
        EXPECT_NE(wrong.error().description().find("takes 1 arguments"), std::string::npos);
    }
    auto missing = run("SELECT noSuchColumn FROM books");
    ASSERT_FALSE(missing);
    // A mistake in the SQL is an error of the database and not a refusal, and SQLite's own message
    // must reach the caller.
    ASSERT_TRUE(missing.error().databaseError());
    EXPECT_NE(missing.error().description().find("no such column"), std::string::npos)
        << missing.error().description();
}

TEST_F(LibraryQueriesTest, ARunawayStatementStopsAtItsLimitAndTheNextRunsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    // max(x) has to read the endless sequence to its end before it can give a first row, so the
    // row limit of 10 can't finish the statement and the deadline has to.
    auto runaway = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c", {}, 10,
                       400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(runaway);
    ASSERT_TRUE(runaway.error().refusal());
    EXPECT_EQ(runaway.error().refusal()->kind, QueryRefusal::Kind::timedOut);
    // The lower bound shows that the call ran until its deadline and didn't fail early for another
    // reason.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);

    const auto next = std::chrono::steady_clock::now();
    // Checks that nothing of the interrupted run, such as a pending interrupt or a passed
    // deadline, carries over to the next statement.
    auto quick = run("SELECT 1", {}, 10, 1s);
    ASSERT_TRUE(quick) << quick.error().description();
    EXPECT_LT(std::chrono::steady_clock::now() - next, 500ms);
    // The time is cut to whole seconds and not rounded: 5500 ms reads as 5 s.
    EXPECT_EQ(QueryRefusal::timedOut(5500ms).description(),
              "The query took longer than 5 s and was stopped. Narrow it, or use an index (see schema).");
}

// A text run again on a connection reuses its prepared statement: each run reads afresh, with its own arguments,
// after a run that was cut at its limit or stopped at its deadline, after writes and a change of the schema; a
// refused text stays refused.
TEST_F(LibraryQueriesTest, AStatementRunAgainReadsAfresh) {
    const std::string counting =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c LIMIT ?";
    // Leaves the statement unfinished, with 3 of its 1000 rows taken.
    auto cut = run(counting, {std::int64_t(1000)}, 3);
    ASSERT_TRUE(cut) << cut.error().description();
    EXPECT_TRUE(cut->hasMore);
    // With a trillion rows asked for and a row limit of a billion, 300 ms run out long before
    // either number is reached.
    auto stopped = run(counting, {std::int64_t(1'000'000'000'000)}, 1'000'000'000, 300ms);
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(stopped.error().refusal());
    EXPECT_EQ(stopped.error().refusal()->kind, QueryRefusal::Kind::timedOut);
    auto again = run(counting, {std::int64_t(2)}, 10);
    ASSERT_TRUE(again) << again.error().description();
    // Starting at 1 and ending at 2 shows that neither the position nor the bound argument of the
    // two earlier runs is left over.
    EXPECT_EQ(again->rows, (std::vector<std::vector<QueryValue>>{{std::int64_t(1)}, {std::int64_t(2)}}));
    EXPECT_FALSE(again->hasMore);

    const std::string titles = "SELECT title FROM books ORDER BY id";
    auto before = run(titles);
    ASSERT_TRUE(before) << before.error().description();
    EXPECT_TRUE(before->rows.empty());
    // The row is written through the pool and not through the queries, so the reused statement has
    // to see what another connection committed.
    auto added = db->write([](Connection& c) {
        return c.execute("INSERT INTO books (path, fileSize, fileModified, title, sortTitle, author, authorSort, "
                         "addedAt) VALUES ('/b/1.epub', 1, 1.0, 'First', 'First', 'A', 'A', 1.0)");
    });
    ASSERT_TRUE(added) << added.error().description();
    auto after = run(titles);
    ASSERT_TRUE(after) << after.error().description();
    EXPECT_EQ(after->rows, (std::vector<std::vector<QueryValue>>{{std::string("First")}}));
    // A changed schema makes SQLite prepare its existing statements again. The table itself has
    // nothing to do with the query, so the answer must stay the same.
    auto changed = db->write([](Connection& c) { return c.execute("CREATE TABLE laterTable (x)"); });
    ASSERT_TRUE(changed) << changed.error().description();
    auto afterSchema = run(titles);
    ASSERT_TRUE(afterSchema) << afterSchema.error().description();
    EXPECT_EQ(afterSchema->rows, after->rows);

    // The second run is the one that matters: a text seen before must not pass because something
    // about it was remembered.
    for (const std::string sql : {"DELETE FROM books", "SELECT load_extension('x')", "PRAGMA user_version = 3"})
        for (int time = 0; time < 2; ++time) EXPECT_FALSE(run(sql)) << sql << ", run " << time + 1;
    auto still = run(titles);
    ASSERT_TRUE(still) << still.error().description();
    EXPECT_EQ(still->rows.size(), 1u);
}

TEST_F(LibraryQueriesTest, AnAnswerPastTheMemoryBoundIsRefused) {
    // 70 rows of 1,000,000 characters make 70 MB. That is below the default limit of 100 rows, so
    // it is the total size that gets the answer refused.
    auto huge = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 70) "
                    "SELECT printf('%.*c', 1000000, 'x') FROM c");
    ASSERT_FALSE(huge);
    ASSERT_TRUE(huge.error().refusal()) << huge.error().description();
    EXPECT_EQ(huge.error().refusal()->kind, QueryRefusal::Kind::tooLarge);

    // One value can't pass the length bound: SQLite refuses it, or cuts what it builds itself.
    for (const std::string sql : {"SELECT zeroblob(20000000)", "SELECT randomblob(20000000)",
                                  "SELECT printf('%.*c', 20000000, 'x')", "SELECT hex(zeroblob(9000000))"}) {
        auto one = run(sql);
        // An error is a good outcome here. Only a statement that answers is looked at further: its
        // value must be a text within the bound, or NULL.
        if (!one) continue;
        const auto& value = one->rows.at(0).at(0);
        if (const auto* text = std::get_if<std::string>(&value))
            EXPECT_LE(text->size(), static_cast<std::size_t>(QueryRunner::maximumValueBytes)) << sql;
        else
            EXPECT_EQ(value, QueryValue(nullptr)) << sql;
    }
}

namespace {

// The peak resident size since the last reset, in bytes.
std::size_t peakBytes() {
    // The kernel gives this figure in kB, hence the factor of 1024. The first 6 characters are the
    // label, and stoull skips the blanks after it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// On Linux, writing 5 to clear_refs sets the recorded peak back to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The separator goes between the items only: three times "1" gives "1, 1, 1", and zero times gives
// an empty text.
std::string repeated(const std::string& item, int times, const std::string& separator = ", ") {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? separator : "") + item;
    return text;
}

}  // namespace

// No single step outlasts the deadline by much: the watchdog interrupts the statement, and no function call on a
// value of the largest length runs long.
TEST_F(LibraryQueriesTest, EveryStatementEndsWithinASecondOfItsDeadline) {
    const std::string big = "printf('%.*c', 1000000, 'a')";
    // 500,000 times 'a' and then a 'b', which the text of a million 'a' never contains. A search
    // that starts over at each position would compare about 500,000 characters at about 500,000
    // positions before giving up.
    const std::string half = "(printf('%.*c', 500000, 'a') || 'b')";
    // Apart from the endless recursion, these put the work into single steps: long searches, trims
    // with a huge set of characters that never match, and a sort of 3,000,000 rows that must
    // finish before the first row comes out.
    const std::vector<std::string> statements = {
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
        "SELECT instr(" + big + ", " + half + ")",
        "SELECT length(replace(" + big + ", " + half + ", 'x'))",
        "SELECT length(trim(" + big + ", printf('%.*c', 100000, 'b') || 'c'))",
        "SELECT length(ltrim(" + big + ", printf('%.*c', 1000000, 'b')))",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) SELECT x FROM c ORDER BY "
        "random() LIMIT 1",
    };
    for (const auto& sql : statements) {
        const auto start = std::chrono::steady_clock::now();
        auto result = run(sql, {}, 10, 1s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 2s) << sql.substr(0, 90);
        // A statement that finishes within its second is fine too; one that fails must have failed
        // on the deadline.
        if (!result) {
            ASSERT_TRUE(result.error().refusal()) << sql.substr(0, 90) << ": " << result.error().description();
            EXPECT_EQ(result.error().refusal()->kind, QueryRefusal::Kind::timedOut);
        }
    }
}

// The linear forms of instr, replace and the trims answer as SQLite's own.
TEST_F(LibraryQueriesTest, TheLinearFunctionsAnswerAsSQLites) {
    auto result = run("SELECT instr('h\u00e9llo', 'l'), instr(x'010203', x'03'), instr('abc', ''), instr(NULL, 'a'), "
                      "instr(12345, 34), instr('abc', 'z'), replace('aaa', 'a', 'bb'), replace('abc', '', 'x'), "
                      "replace('a.b.c', '.', ''), replace('abc', 'b', NULL), trim('xxhixx', 'x'), "
                      "ltrim('\u00e9\u00e9a\u00e9', '\u00e9'), rtrim('abcc', 'cb'), trim('abc', NULL), trim('  a  '), "
                      "trim('abc', 'abc'), typeof(replace(5, 5, 6))");
    ASSERT_TRUE(result) << result.error().description();
    // Among the edge cases, an empty search text is found at 1 and replaces nothing, a missing one
    // gives 0, and a NULL argument makes the result NULL. The second argument of a trim is a set
    // of characters, so rtrim('abcc', 'cb') leaves "a".
    EXPECT_EQ(result->rows.at(0),
              (std::vector<QueryValue>{std::int64_t(3), std::int64_t(3), std::int64_t(1), nullptr, std::int64_t(3),
                                       std::int64_t(0), std::string("bbbbbb"), std::string("abc"),
                                       std::string("abc"), nullptr, std::string("hi"), std::string("a\u00e9"),
                                       std::string("a"), nullptr, std::string("a"), std::string(""),
                                       std::string("text")}));
}

TEST_F(LibraryQueriesTest, AStoppedCallEndsAtOnce) {
    std::stop_source stop;
    // Starts as a success, so the check for a failure below can't pass unless the call really
    // stored its error.
    std::expected<QueryResult, QueryError> result = QueryResult{};
    std::chrono::steady_clock::duration took{};
    std::jthread caller([&] {
        const auto start = std::chrono::steady_clock::now();
        // The deadline of 30 s is far off, so an end within a second can only come from the stop
        // request.
        result = queries->runQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
                                   {}, 10, 30s, stop.get_token());
        took = std::chrono::steady_clock::now() - start;
    });
    // Gives the statement time to get under way, so that the stop meets a running query.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    // The join also orders the memory: result and took are written by the other thread and may be
    // read here only after it.
    caller.join();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().refusal());
    EXPECT_EQ(result.error().refusal()->kind, QueryRefusal::Kind::cancelled);
    // The clock starts with the call, so the 200 ms of sleep count towards this second.
    EXPECT_LT(took, 1s);
    auto after = run("SELECT 1");
    ASSERT_TRUE(after) << after.error().description();
}

// A row is bounded before it is built: values at most the length limit, and the kept texts measured before they
// are copied.
TEST_F(LibraryQueriesTest, AWideRowStaysSmall) {
    // Built in full, this row would take 32 times 16 MB, or 512 MB. The next one takes 32 MB, and
    // the third statement gives four such rows, 128 MB in all.
    const std::string wide = "SELECT " + repeated("printf('%.*c', 16000000, 'x')", 32);
    const std::string nearTheLimit = "SELECT " + repeated("printf('%.*c', 1000000, 'x')", 32);
    const std::string atTheLimit = "WITH v(x) AS (SELECT printf('%.*c', 1000000, 'x')), c(n) AS (VALUES (1), (2), (3), "
                                   "(4)) SELECT " + repeated("x", 32) + " FROM v, c";
    // The peak covers the whole life of the process, so without a reset an earlier test's peak
    // could hide the growth measured here.
    resetPeak();
    const auto before = peakBytes();
    // This is about memory: a generous deadline keeps a loaded machine from cutting the statements short.
    const auto unhurried = 60s;
    // A width past the length limit is refused before printf runs; four rows of the largest values pass the bound
    // on kept texts.
    auto tooWide = run(wide, {}, 100, unhurried);
    ASSERT_FALSE(tooWide);
    EXPECT_NE(tooWide.error().description().find("printf: a width or precision of 16000000"), std::string::npos)
        << tooWide.error().description();
    // A single row of 32 MB still passes, where the 70 MB of AnAnswerPastTheMemoryBoundIsRefused
    // did not.
    EXPECT_TRUE(run(nearTheLimit, {}, 100, unhurried));
    auto four = run(atTheLimit, {}, 100, unhurried);
    ASSERT_FALSE(four);
    ASSERT_TRUE(four.error().refusal()) << four.error().description();
    EXPECT_EQ(four.error().refusal()->kind, QueryRefusal::Kind::tooLarge);
    // A sanitizer's shadow memory and quarantine leave the bound meaningless there.
    if (!testsupport::underSanitizer) EXPECT_LT(peakBytes() - before, 200u * 1024 * 1024);
    // One column past QueryRunner::maximumColumns. The message is expected to say 200, so changing
    // that constant means changing this check too.
    auto many = run("SELECT " + repeated("1", QueryRunner::maximumColumns + 1));
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().description().find("at most 200"), std::string::npos) << many.error().description();
}

TEST_F(LibraryQueriesTest, CallsAtOnceShareTheRunnersConnections) {
    for (int i = 0; i < 20; ++i) insertBook(*db, "Book " + std::to_string(i));
    std::atomic<int> answered{0};
    {
        // The inner scope matters: the jthreads join when the vector is destroyed, so all callers
        // are finished before answered is compared.
        std::vector<std::jthread> callers;
        for (int t = 0; t < 10; ++t)
            callers.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    auto result = run("SELECT count(*) FROM books");
                    // A failed or wrong answer is simply not counted. Ten callers with five calls
                    // each must reach exactly 50.
                    if (result && result->rows == std::vector<std::vector<QueryValue>>{{std::int64_t(20)}}) ++answered;
                }
            });
    }
    EXPECT_EQ(answered, 50);
}

TEST_F(LibraryQueriesTest, TableSchemasListTablesAndViewsButNoBookkeeping) {
    // The second column is computed and so has no declared type, which is why an empty type is
    // expected for it below.
    exec(*db, "CREATE VIEW \"aView\" AS SELECT \"id\" AS \"bookID\", 1 AS \"one\" FROM \"books\"");
    auto tables = queries->tableSchemas();
    ASSERT_TRUE(tables) << tables.error().description();
    std::vector<std::string> names;
    for (const auto& t : *tables) names.push_back(t.name);
    // The order is by byte, with capitals before small letters: "bookTags" comes before "books"
    // because 'T' sorts before 's', and "ownerBatchChanges" before "ownerBatches" because 'C'
    // sorts before 'e'.
    EXPECT_TRUE(std::ranges::is_sorted(names));
    for (const auto& name : names) {
        EXPECT_FALSE(name.starts_with("sqlite_")) << name;
        // The full-text tables keep their data in helper tables named with such prefixes. booksFTS
        // and summaryFTS themselves must still be listed.
        EXPECT_FALSE(name.starts_with("booksFTS_")) << name;
        EXPECT_FALSE(name.starts_with("summaryFTS_")) << name;
        EXPECT_NE(name, "tomery_migrations");
    }
    // A name that isn't listed gives names.size(), which the loop after this turns into a failure.
    auto position = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
    for (const auto* name : {"aView", "bookTags", "books", "booksFTS", "summaryFTS", "ownerBatchChanges"})
        EXPECT_LT(position(name), static_cast<std::ptrdiff_t>(names.size())) << name;
    EXPECT_LT(position("bookTags"), position("books"));
    EXPECT_LT(position("books"), position("booksFTS"));
    EXPECT_LT(position("ownerBatchChanges"), position("ownerBatches"));

    const auto& books = (*tables)[static_cast<std::size_t>(position("books"))];
    auto column = [&](std::string_view name) {
        return *std::ranges::find_if(books.columns, [&](const auto& c) { return c.name == name; });
    };
    EXPECT_EQ(books.columns.front().name, "id");
    EXPECT_EQ(column("id"), (TableSchema::Column{"id", "INTEGER", false, true}));
    EXPECT_EQ(column("path"), (TableSchema::Column{"path", "TEXT", true, false}));
    EXPECT_EQ(column("seriesName"), (TableSchema::Column{"seriesName", "TEXT", false, false}));
    const auto& view = (*tables)[static_cast<std::size_t>(position("aView"))];
    ASSERT_EQ(view.columns.size(), 2u);
    EXPECT_EQ(view.columns[1].name, "one");
    EXPECT_EQ(view.columns[1].type, "");
}

TEST_F(LibraryQueriesTest, CountsFlagsAndShownBooks) {
    // A is an ordinary book, B is missing and C is deleted. The counts below follow from this:
    // books is 2 because a missing book still counts and a deleted one doesn't, and series is 1
    // because A and B share "Saga" while "Other" belongs only to C.
    const auto a = insertBook(*db, "A", {"Saga"}, "\"seriesName\"");
    const auto b = insertBook(*db, "B", {"Saga", 1}, "\"seriesName\", \"isMissing\"");
    const auto c = insertBook(*db, "C", {"Other", 3.5}, "\"seriesName\", \"deletedAt\"");
    exec(*db, "INSERT INTO \"tags\" (\"name\") VALUES ('one'), ('two')");
    exec(*db,
         "INSERT INTO \"bookFixes\" (\"bookID\", \"bookTitle\", \"state\", \"confidence\", \"threshold\", "
         "\"reasoning\", \"createdAt\") VALUES (?, 'A', 0, 50, 80, '', 1), (?, 'B', 1, 90, 80, '', 1)",
         {a, b});
    exec(*db,
         "INSERT INTO \"jobs\" (\"title\", \"state\", \"startedAt\") VALUES ('old', 0, 1), ('done', 1, 2), "
         "('new', 0, 3)");

    auto counts = queries->counts();
    ASSERT_TRUE(counts) << counts.error().description();
    EXPECT_EQ(counts->books, 2);
    EXPECT_EQ(counts->missing, 1);
    EXPECT_EQ(counts->recentlyDeleted, 1);
    EXPECT_EQ(counts->series, 1);
    EXPECT_EQ(counts->tags, 2);
    EXPECT_EQ(counts->fixesToReview, 1);
    ASSERT_EQ(counts->runningJobs.size(), 2u);
    // The two jobs in state 0 count as running and come with the latest start first: "new" started
    // at 3, "old" at 1.
    EXPECT_EQ(counts->runningJobs[0].title, "new");
    EXPECT_EQ(counts->runningJobs[1].title, "old");

    EXPECT_EQ(queries->deletedFlags({}).value(), (std::map<std::int64_t, bool>{}));
    // The id that belongs to no book is left out of the map, and the repeated one gives a single
    // entry.
    EXPECT_EQ(queries->deletedFlags({c, a, 999, a}).value(), (std::map<std::int64_t, bool>{{a, false}, {c, true}}));

    BookFilter library;  // shows the books that are neither deleted nor missing
    auto shown = queries->countShown(library, {a, b, c, 999});
    ASSERT_TRUE(shown) << shown.error().description();
    // The first part counts all books the filter shows and the second names which of the given ids
    // are among them. That is why the call without ids still counts 1 and gives an empty set.
    EXPECT_EQ(shown->first, 1);
    EXPECT_EQ(shown->second, (std::set<std::int64_t>{a}));
    EXPECT_EQ(queries->countShown(library, {}).value(), (std::pair<std::int64_t, std::set<std::int64_t>>{1, {}}));
    library.scope = BookFilter::Scope::recentlyDeleted();
    EXPECT_EQ(queries->countShown(library, {a, c}).value(),
              (std::pair<std::int64_t, std::set<std::int64_t>>{1, {c}}));
}

TEST_F(LibraryQueriesTest, DeviceBooksComeAPageAtATimeWithTheirCount) {
    const auto book = insertBook(*db, "Matched");
    exec(*db, "INSERT INTO \"devices\" (\"serial\", \"kind\", \"name\", \"model\", \"firstSeenAt\", \"lastSeenAt\") "
              "VALUES ('S1', 'kindle', 'Reader', 'K', 1, 2)");
    // The device is written as 1 because it is the first row of its table. The titles go in
    // unsorted and in mixed case to show that the order ignores case.
    exec(*db,
         "INSERT INTO \"deviceBooks\" (\"deviceID\", \"path\", \"bookID\", \"title\", \"author\") VALUES "
         "(1, 'a', NULL, 'delta', ''), (1, 'b', ?, 'Alpha', ''), (1, 'c', NULL, 'charlie', ''), "
         "(1, 'd', NULL, 'Bravo', '')",
         {book});
    // In order the titles are Alpha, Bravo, charlie, delta, so two rows from offset 1 are Bravo
    // and charlie. The count of 4 is that of the whole list and not of the page.
    auto page = queries->deviceBooks(1, DeviceBook::Shown::all, 2, 1);
    ASSERT_TRUE(page) << page.error().description();
    ASSERT_EQ(page->first.size(), 2u);
    EXPECT_EQ(page->first[0].title, "Bravo");
    EXPECT_EQ(page->first[1].title, "charlie");
    EXPECT_EQ(page->second, 4);
    auto outside = queries->deviceBooks(1, DeviceBook::Shown::notInTomery, 10, 0);
    ASSERT_TRUE(outside);
    // The three files without a bookID; the count follows the filter as well.
    EXPECT_EQ(outside->first.size(), 3u);
    EXPECT_EQ(outside->second, 3);
    auto summaries = queries->deviceSummaries();
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ((*summaries)[0].books, 4);
}

}  // namespace

// Neither the progress handler nor an interrupt stops one long function call, so such calls are bounded by their
// inputs, and temporary files by their size: each case ends with its own error, and the memory goes back.
TEST_F(LibraryQueriesTest, OneCallOrOneTemporaryFileCantOutgrowItsBound) {
    TOMERY_SKIP_MEMORY_BOUNDS_UNDER_SANITIZER();
    // A million 'a' under a pattern of 1000 'a' and a final 'b' never match, yet matching would
    // compare about 1000 characters at each position, a billion steps in one call. With its
    // leading wildcard the pattern has 1002 bytes, the figure the errors name.
    const std::string big = "WITH t(x) AS (SELECT printf('%.*c', 1000000, 'a')) ";
    // Expected where SQLite has to set large rows aside: UNION must remember every row to drop
    // duplicates, and the sorted DISTINCT handles 400 values of 500,000 bytes, 200 MB.
    const std::string temporary = QueryRefusal::tooMuchTemporary().description();
    // The errors are matched as parts of the message. A negative width is reported without its
    // sign, so -2147483648 appears as 2147483648, one more than a 32-bit int can hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {big + "SELECT x LIKE '%' || printf('%.*c', 1000, 'a') || 'b' FROM t",
         "LIKE with a pattern of 1002 bytes over a text of 1000000 bytes"},
        {big + "SELECT x NOT LIKE '%' || printf('%.*c', 1000, 'a') || 'b' ESCAPE '\\' FROM t",
         "LIKE with a pattern of 1002 bytes"},
        {big + "SELECT x GLOB '*' || printf('%.*c', 1000, 'a') || 'b' FROM t", "GLOB with a pattern of 1002 bytes"},
        {"SELECT printf('%.*c', 2147483647, 'x')", "printf: a width or precision of 2147483647 "},
        {"SELECT format('%2147483647d', 1)", "printf: a width or precision of 2147483647 "},
        {"SELECT printf('%*d', -2147483648, 1)", "printf: a width or precision of 2147483648 "},
        {"SELECT printf('%d %.*f', 1, 5000000, 1.5)", "printf: a width or precision of 5000000 "},
        {"WITH RECURSIVE r(n, x) AS (SELECT 1, randomblob(1000000) UNION SELECT n + 1, randomblob(1000000) FROM r) "
         "SELECT count(*) FROM r",
         temporary},
        {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 400) "
         "SELECT DISTINCT n, randomblob(500000) FROM r ORDER BY 2",
         temporary},
    };
    // Runs one statement before measuring, so that memory taken on first use belongs to the
    // starting value.
    ASSERT_TRUE(run("SELECT 1"));
    const auto before = testsupport::residentBytes();
    for (const auto& [sql, error] : cases) {
        // A deadline far past the bound: the error must be the bound's, not the clock's.
        auto result = run(sql, {}, 100, 60s);
        ASSERT_FALSE(result) << sql;
        EXPECT_NE(result.error().description().find(error), std::string::npos)
            << sql << "\n" << result.error().description();
    }
    // Taken after the statements have ended, so it tells what stayed allocated and not the peak; a
    // fifth more than before is allowed.
    EXPECT_LT(testsupport::residentBytes(), before + before / 5);

    // Within the bounds they are SQLite's own functions.
    auto same = run("SELECT 'ABC' LIKE 'a_c', 'a%c' LIKE 'a\\%c' ESCAPE '\\', 'abc' GLOB 'a[b]*', 'abc' GLOB 'A*', "
                    "like('a%', 'abc'), NULL LIKE 'a', printf('%5.2f|%-3d|%s|%!.3s', 3.14159, 7, 'x', 'naïve'), "
                    "format('%,d', 1234567), printf(NULL), length(printf('%.*c', 1000000, 'x'))");
    ASSERT_TRUE(same) << same.error().description();
    // The '!' in '%!.3s' makes the precision count characters, so three of them are kept although
    // they take four bytes. The last value is a printf of exactly 1,000,000 characters, which is
    // still allowed.
    EXPECT_EQ(same->rows.at(0), (std::vector<QueryValue>{std::int64_t(1), std::int64_t(1), std::int64_t(1),
                                                         std::int64_t(0), std::int64_t(1), nullptr,
                                                         std::string(" 3.14|7  |x|naï"), std::string("1,234,567"),
                                                         nullptr, std::int64_t(1000000)}));
    auto escape = run("SELECT 'a' LIKE 'a' ESCAPE 'ab'");
    ASSERT_FALSE(escape);
    EXPECT_NE(escape.error().description().find("ESCAPE expression must be a single character"), std::string::npos)
        << escape.error().description();
}

// Four callers that keep asking for bounded-out work leave the runner's connections free for everyone else.
TEST_F(LibraryQueriesTest, HeavyCallsAtOnceDontCrowdOutOthers) {
    // The pattern has 10,002 bytes over a text of a million, far beyond the 1002 bytes that are
    // already refused in the test before this.
    const std::string heavy = "WITH t(x) AS (SELECT printf('%.*c', 1000000, 'a')) "
                              "SELECT x LIKE '%' || printf('%.*c', 10000, 'a') || 'b' FROM t";
    // Shared between threads without a lock: the heavy callers read done and raise refused, while
    // the main thread sets the one and polls the other.
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    {
        std::vector<std::jthread> heavies;
        for (int t = 0; t < 4; ++t)
            heavies.emplace_back([&] {
                while (!done)
                    if (!run(heavy)) ++refused;
            });
        // Quick calls go on until the heavy ones have been turned away a few times each.
        for (int i = 0; i < 50 || (refused < 8 && i < 100'000); ++i) {
            // Runs at least 50 times, then on until eight refusals are counted, giving up after
            // 100,000 rounds. Each quick call must succeed within its 5 s while the heavy ones
            // keep coming.
            auto quick = run("SELECT count(*) FROM books", {}, 10, 5s);
            ASSERT_TRUE(quick) << quick.error().description();
        }
        // Has to be set before the scope closes, because the jthreads are joined there and their
        // loops end on this flag.
        done = true;
    }
    // Without a single refusal the heavy calls would never have met the bound, and the quick
    // answers would prove nothing.
    EXPECT_GT(refused.load(), 0);
}
