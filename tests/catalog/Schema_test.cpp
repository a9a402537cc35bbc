/*
 * Runs SQL against a newly opened in-memory catalog and checks what the schema itself does with
 * it: triggers, full-text tokenizing, constraints and foreign keys. Most tests are tables of
 * cases: a loop opens a database for the case, prepares rows, performs one action and compares the
 * resulting rows, error code or counts with the expected ones. No case sees another's rows, so
 * literal ids such as book 1 hold within each case. Two queues carry a generation number for each
 * book, which starts at 0 and rises with later changes; the trigger cases and the queue consumer
 * test both rest on that count.
 */
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <optional>

using namespace catalogtest;

namespace {

// Every call opens its own database, so a loop that calls it once for each case starts from the
// bare schema. EXPECT is used because gtest's ASSERT macros return without a value and so can't
// stand in a function that returns one.
std::shared_ptr<DatabaseQueue> freshCatalog() {
    auto db = TomeryDatabase::inMemory();
    EXPECT_TRUE(db) << db.error().description();
    return *db;
}

// Repeats piece n times, so n counts pieces and not bytes: chars(20000, "é") is 20000 characters
// but 40000 bytes of UTF-8. Zero or a negative n gives an empty string.
std::string chars(int n, std::string_view piece = "a") {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The queue's name is pasted into the SQL because SQLite binds values, not table names; pass only
// literal table names. The id is bound. A result that isn't an integer becomes nullopt, which
// keeps a missing row apart from a row at generation 0.
std::optional<std::int64_t> generation(DatabaseWriter& db, const char* queue, std::int64_t id) {
    auto v = value(db, std::string("SELECT \"generation\" FROM \"") + queue + "\" WHERE \"bookID\" = ?", {id});
    if (auto i = v.integer()) return *i;
    return std::nullopt;
}

// What the search tables and queues hold for one book.
struct SearchState {
    std::optional<std::string> ftsTitle;              // none: no "booksFTS" row
    std::optional<std::int64_t> ftsSummaryLength;     // none: NULL summary (or no row)
    // A long summary that has been indexed has its entry here, and not in "booksFTS"; the two
    // places are checked separately so that a case notices a stale copy left in either.
    bool inSummaryFTS = false;
    std::optional<std::int64_t> summaryQueue;         // generation, none: no row
    std::optional<std::int64_t> spotlightQueue;       // generation, none: no row
    // Compares all five fields, so each case states the whole outcome, including the tables its
    // action should have left alone.
    bool operator==(const SearchState&) const = default;
};

// gtest finds this operator through the argument's namespace and prints both states with it when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const SearchState& s) {
    // One lambda prints both kinds of optional. The string branch needs "if constexpr", as
    // std::to_string has no overload for a string and the other branch wouldn't compile for it.
    auto opt = [&](const auto& o) -> std::string {
        if (!o) return "none";
        if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) return *o;
        else return std::to_string(*o);
    };
    return os << "{fts title " << opt(s.ftsTitle) << ", fts summary length " << opt(s.ftsSummaryLength)
              << ", summaryFTS " << s.inSummaryFTS << ", summaryQueue " << opt(s.summaryQueue) << ", spotlight "
              << opt(s.spotlightQueue) << "}";
}

// Reads everything by the book's id, which serves as rowid in both full-text tables and as
// "bookID" in both queues. It works after the book is deleted too, because "books" itself is never
// read.
SearchState stateOf(DatabaseWriter& db, std::int64_t id) {
    SearchState s;
    const DatabaseValue title = value(db, "SELECT \"title\" FROM \"booksFTS\" WHERE rowid = ?", {id});
    if (auto t = title.text()) s.ftsTitle = *t;
    // SQLite's length() counts characters of text, not bytes, and gives NULL for a NULL summary.
    // That keeps a summary left out of the index (none) distinct from an empty one (0).
    const DatabaseValue length = value(db, "SELECT length(\"summary\") FROM \"booksFTS\" WHERE rowid = ?", {id});
    if (auto n = length.integer()) s.ftsSummaryLength = *n;
    s.inSummaryFTS = integer(db, "SELECT count(*) FROM \"summaryFTS\" WHERE rowid = ?", {id}) == 1;
    s.summaryQueue = generation(db, "summaryQueue", id);
    s.spotlightQueue = generation(db, "spotlightQueue", id);
    return s;
}

// The long-description indexer's work for one book: index the summary, drop the queue row.
void drainSummary(DatabaseWriter& db, std::int64_t id) {
    // The insert has to come before the queue row is dropped, or the work would be marked done
    // while nothing is indexed yet. Once the row is gone, the next change to a long summary starts
    // a new one at generation 0.
    exec(db, "INSERT INTO \"summaryFTS\" (rowid, \"summary\") SELECT \"id\", \"summary\" FROM \"books\" WHERE \"id\" = ?", {id});
    exec(db, "DELETE FROM \"summaryQueue\" WHERE \"bookID\" = ?", {id});
}

// Marks the book's "booksFTS" row so a test can tell whether a trigger rewrote it.
void markFTS(DatabaseWriter& db, std::int64_t id) {
    // Writes to the full-text table directly and leaves "books" alone, so the marking itself adds
    // nothing to the Spotlight generation the cases count.
    exec(db, "UPDATE \"booksFTS\" SET \"title\" = 'untouched' WHERE rowid = ?", {id});
}

}  // namespace

TEST(CatalogSchema, TriggersKeepSearchTablesAndQueuesCurrent) {
    struct Case {
        const char* name;
        std::optional<std::string> summary;  // the summary the book is inserted with
        // Left empty by the cases where the insert alone is the action; the loop checks for that,
        // since calling an empty std::function throws.
        std::function<void(DatabaseWriter&, std::int64_t)> act;
        SearchState expected;
    };
    // Two-byte letters show that the limit is in characters: 20000 of them take 40000 bytes and
    // still go into "booksFTS" whole. With one character more, 20001, the summary stays out of it
    // and is queued for "summaryFTS" instead.
    const std::string summary20000 = chars(20000, "é");
    // The insert alone leaves the Spotlight row at generation 0, so the last number of each
    // expected state is how many later statements touched that row. The number before it is the
    // summary queue's own generation, which moves separately.
    const std::vector<Case> cases = {
        {"insert, summary of 20001 characters", chars(20001), nullptr, {"T", std::nullopt, false, 0, 0}},
        {"insert, summary of 20000 characters", summary20000, nullptr, {"T", 20000, false, std::nullopt, 0}},
        {"insert, no summary", std::nullopt, nullptr, {"T", std::nullopt, false, std::nullopt, 0}},
        {"long summary changed twice after indexing", chars(30000),
         [](DatabaseWriter& db, std::int64_t id) {
             // Draining removes the queue row of the insert. The first update then makes a new row
             // at 0 and the second raises it to 1, while Spotlight, never drained here, goes from
             // 0 to 2. The indexed entry must be gone as well, because it holds the old summary.
             drainSummary(db, id);
             exec(db, "UPDATE \"books\" SET \"summary\" = ? WHERE \"id\" = ?", {chars(30001), id});
             exec(db, "UPDATE \"books\" SET \"summary\" = ? WHERE \"id\" = ?", {chars(30002), id});
         },
         {"T", std::nullopt, false, 1, 2}},
        {"long summary shortened to 20000 characters", chars(30000),
         [&](DatabaseWriter& db, std::int64_t id) {
             // Puts in an index entry by hand and leaves the queue row of the insert in place.
             // Shortening to the limit must remove the entry and move the text into "booksFTS".
             // The queue row stays at 0, so a consumer can still meet a row for a summary that is
             // no longer long.
             exec(db, "INSERT INTO \"summaryFTS\" (rowid, \"summary\") VALUES (?, 'old')", {id});
             exec(db, "UPDATE \"books\" SET \"summary\" = ? WHERE \"id\" = ?", {summary20000, id});
         },
         {"T", 20000, false, 0, 1}},
        {"title assigned its own value", std::nullopt,
         [](DatabaseWriter& db, std::int64_t id) {
             markFTS(db, id);
             // The assignment names the column but changes nothing. The mark must survive, so the
             // full-text row is rewritten only for a different value, whereas the Spotlight row
             // still moves from 0 to 1.
             exec(db, "UPDATE \"books\" SET \"title\" = \"title\" WHERE \"id\" = ?", {id});
         },
         {"untouched", std::nullopt, false, std::nullopt, 1}},
        {"NULL summary assigned NULL", std::nullopt,
         [](DatabaseWriter& db, std::int64_t id) {
             markFTS(db, id);
             // In SQL, NULL = NULL is not true, so a trigger has to compare with IS or IS NOT to
             // see that nothing changed. This case would show a needless rewrite as a lost mark.
             exec(db, "UPDATE \"books\" SET \"summary\" = NULL WHERE \"id\" = ?", {id});
         },
         {"untouched", std::nullopt, false, std::nullopt, 1}},
        {"only seriesIndex, coverState and deletedAt change", std::nullopt,
         [](DatabaseWriter& db, std::int64_t id) {
             markFTS(db, id);
             // Three statements instead of one, so that each column has to reach the Spotlight
             // queue by itself: generation 0 becomes 3. In a single UPDATE one column could hide
             // that another isn't watched.
             exec(db, "UPDATE \"books\" SET \"seriesIndex\" = 2 WHERE \"id\" = ?", {id});
             exec(db, "UPDATE \"books\" SET \"coverState\" = 1 WHERE \"id\" = ?", {id});
             exec(db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {id});
         },
         {"untouched", std::nullopt, false, std::nullopt, 3}},
        {"a column Spotlight doesn't show changes", std::nullopt,
         [](DatabaseWriter& db, std::int64_t id) {
             markFTS(db, id);
             // Neither column may wake anything: the mark stays and the Spotlight generation
             // remains 0.
             exec(db, "UPDATE \"books\" SET \"authorLastNameSort\" = 'x', \"isbn\" = '1' WHERE \"id\" = ?", {id});
         },
         {"untouched", std::nullopt, false, std::nullopt, 0}},
        {"title changes", "short",
         [](DatabaseWriter& db, std::int64_t id) {
             // The rewritten full-text row must keep the summary along with the new title: "short"
             // still has length 5.
             exec(db, "UPDATE \"books\" SET \"title\" = 'New' WHERE \"id\" = ?", {id});
         },
         {"New", 5, false, std::nullopt, 1}},
        {"book deleted", chars(20001),
         [](DatabaseWriter& db, std::int64_t id) {
             // With a hand-made index entry present, the delete has to clear both full-text tables
             // and the summary queue. The Spotlight row outlives its book and rises to 1, which
             // leaves the consumer a record that there is something to remove.
             exec(db, "INSERT INTO \"summaryFTS\" (rowid, \"summary\") VALUES (?, 'old')", {id});
             exec(db, "DELETE FROM \"books\" WHERE \"id\" = ?", {id});
         },
         {std::nullopt, std::nullopt, false, std::nullopt, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = freshCatalog();
        const auto id = insertBook(*db, "T", {c.summary}, "\"summary\"");
        if (c.act) c.act(*db, id);
        EXPECT_EQ(stateOf(*db, id), c.expected);
    }
}

// Each lookup compares the matching rowid with the id that insertBook returned, so it also checks
// that "booksFTS" rows are keyed by book id.
TEST(CatalogSchema, SearchIgnoresAccentsAndCaseAndTakesOneLetterPrefixes) {
    auto db = freshCatalog();
    const auto cafe = insertBook(*db, "Café Society");
    const auto zoe = insertBook(*db, "Night", {"Zoë Brontë"}, "\"publisher\"");
    auto match = [&](const std::string& query) {
        return integer(*db, "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ?", {query});
    };
    EXPECT_EQ(match("cafe"), cafe);
    EXPECT_EQ(match("CAFÉ"), cafe);
    // A single letter with a star finds "Society", the second word of the title, so prefixes apply
    // to words and not to the start of the field.
    EXPECT_EQ(match("s*"), cafe);
    // The column filter restricts the match to the publisher, where "bronte" has to find "Brontë"
    // without its accent.
    EXPECT_EQ(match("publisher: bronte"), zoe);
    EXPECT_EQ(match("z*"), zoe);
}

// A consumer reads a queue row, does its work and then deletes the row only if the generation is
// still the one it read. Here the book changes in between: the consumer holds generation 0 while
// the row is already at 1.
TEST(CatalogSchema, QueueConsumerDeletesOnlyAnUnchangedGeneration) {
    auto db = freshCatalog();
    const auto id = insertBook(*db, "T");
    exec(*db, "UPDATE \"books\" SET \"title\" = 'U' WHERE \"id\" = ?", {id});  // generation 1
    auto deleted = mustWrite(*db, [&](Connection& c) -> DbResult<int> {
        if (auto s = c.execute("DELETE FROM \"spotlightQueue\" WHERE \"bookID\" = ? AND \"generation\" = ?", {id, 0}); !s)
            return std::unexpected(s.error());
        // Must be read in the same write, right after the DELETE, because SQLite's change count
        // belongs to the connection and describes its latest data change.
        return c.changesCount();
    });
    // Zero deleted rows is the right outcome: the row remains at generation 1, so the newer change
    // will still be picked up.
    EXPECT_EQ(deleted.value(), 0);
    EXPECT_EQ(generation(*db, "spotlightQueue", id), 1);
}

TEST(CatalogSchema, ConstraintsRefuseWhatTheFormatForbids) {
    struct Case {
        const char* name;
        // Run as a script before the tested statement, so it may hold several statements, each
        // closed by a semicolon. Empty when the bare schema is enough.
        std::string setup;
        const char* statement;
        // These are SQLite's extended result codes, which tell a UNIQUE violation from a CHECK,
        // foreign key or datatype one. A case therefore fails if the statement is refused for
        // another reason than the one meant.
        int refusedWith;  // 0: accepted
    };
    const char* book = "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                       "\"author\", \"authorSort\", \"addedAt\", \"sourceID\") VALUES ";
    // Gives the book both path '/a' and source 's1'. The two cases that add a second book repeat
    // just one of them each, so the refusal can come from one constraint only.
    const std::string b1 = std::string(book) + "('/a', 1, 0, 'A', 'a', '', '', 0, 's1');";
    // SQLite's NOCASE folds ASCII letters only, hence 'FANTASY' is refused and 'Été' accepted. A
    // UNIQUE column admits many NULLs, hence two books without a sourceID. Datatype refusals are
    // those of STRICT tables, which reject 'big' for an integer column instead of storing it as
    // text. The self person, the name 'You' and amazonSync row 1 clash without any setup because a
    // new catalog already contains them.
    const std::vector<Case> cases = {
        {"tag differing only in ASCII case", "INSERT INTO \"tags\" (\"name\") VALUES ('Fantasy');",
         "INSERT INTO \"tags\" (\"name\") VALUES ('FANTASY')", SQLITE_CONSTRAINT_UNIQUE},
        {"tag differing in a non-ASCII letter's case", "INSERT INTO \"tags\" (\"name\") VALUES ('été');",
         "INSERT INTO \"tags\" (\"name\") VALUES ('Été')", 0},
        {"second book with a path", b1,
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/a', 1, 0, 'B', 'b', '', '', 0)",
         SQLITE_CONSTRAINT_UNIQUE},
        {"second book with a sourceID", b1,
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\", \"sourceID\") VALUES ('/b', 1, 0, 'B', 'b', '', '', 0, 's1')",
         SQLITE_CONSTRAINT_UNIQUE},
        {"books without sourceID",
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/a', 1, 0, 'A', 'a', '', '', 0);",
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/b', 1, 0, 'B', 'b', '', '', 0)",
         0},
        {"second file with a path",
         (b1 + "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") VALUES (1, 'epub', '/f', 1, 0);"),
         "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") VALUES (1, 'pdf', '/f', 1, 0)",
         SQLITE_CONSTRAINT_UNIQUE},
        {"text that isn't a number in fileSize", "",
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/a', 'big', 0, 'A', 'a', '', '', 0)",
         SQLITE_CONSTRAINT_DATATYPE},
        {"a BLOB as title", "",
         "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/a', 1, 0, x'00', 'a', '', '', 0)",
         SQLITE_CONSTRAINT_DATATYPE},
        {"text in jobs.state", "", "INSERT INTO \"jobs\" (\"title\", \"state\", \"startedAt\") VALUES ('j', 'done', 0)",
         SQLITE_CONSTRAINT_DATATYPE},
        {"a second self person", "", "INSERT INTO \"people\" (\"name\", \"isSelf\", \"createdAt\") VALUES ('Me', 1, 0)",
         SQLITE_CONSTRAINT_UNIQUE},
        {"a person named like 'You' in other case", "",
         "INSERT INTO \"people\" (\"name\", \"createdAt\") VALUES ('YOU', 0)", SQLITE_CONSTRAINT_UNIQUE},
        {"a second amazonSync row", "", "INSERT INTO \"amazonSync\" (\"id\") VALUES (2)", SQLITE_CONSTRAINT_CHECK},
        {"amazonSync row 1 again", "", "INSERT INTO \"amazonSync\" (\"id\") VALUES (1)", SQLITE_CONSTRAINT_PRIMARYKEY},
        {"a second spotlightIndex row", "", "INSERT INTO \"spotlightIndex\" (\"id\") VALUES (2)", SQLITE_CONSTRAINT_CHECK},
        {"text in followedSeries.failures", "",
         "INSERT INTO \"followedSeries\" (\"name\", \"followedAt\", \"failures\") VALUES ('S', 0, 'many')",
         SQLITE_CONSTRAINT_DATATYPE},
        {"two Amazon titles with one ASIN",
         "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('B000000001', 'A', 0);",
         "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('B000000001', 'B', 0)",
         SQLITE_CONSTRAINT_UNIQUE},
        {"two Amazon titles with one title",
         "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('B000000001', 'A', 0);",
         "INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('B000000002', 'A', 0)", 0},
        {"a release found twice in one series",
         "INSERT INTO \"followedSeries\" (\"name\", \"followedAt\") VALUES ('S', 0);"
         "INSERT INTO \"seriesReleases\" (\"seriesID\", \"key\", \"title\", \"source\", \"foundAt\") VALUES (1, 'n:3', 'T', 'x', 0);",
         "INSERT INTO \"seriesReleases\" (\"seriesID\", \"key\", \"title\", \"source\", \"foundAt\") VALUES (1, 'n:3', 'U', 'x', 0)",
         SQLITE_CONSTRAINT_UNIQUE},
        {"a file of a book that doesn't exist", "",
         "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") VALUES (7, 'epub', '/f', 1, 0)",
         SQLITE_CONSTRAINT_FOREIGNKEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = freshCatalog();
        if (!c.setup.empty()) script(*db, c.setup);
        // The statement runs straight through write, so its result comes back here with the error
        // code intact, success or not.
        auto result = db->write([&](Connection& conn) { return conn.execute(c.statement); });
        if (c.refusedWith == 0) {
            EXPECT_TRUE(result) << result.error().description();
        } else {
            // ASSERT ends the test here, because reading error() from a result that succeeded is
            // undefined.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.refusedWith) << result.error().message;
        }
    }
}

// Parents are inserted before the rows that refer to them, as foreign keys are enforced. Book 2
// shares the tag, the owner, the batch and the device queue with book 1, so deleting book 1 must
// leave exactly one row in those tables and shows that the cascade doesn't reach too far.
TEST(CatalogSchema, DeletesCascadeOrSetNullAsTheFormatSays) {
    // One of everything that hangs on book 1, person 2 (Ann), device 1, owner batch 1, tag 1 and followed series 1.
    const char* graph = R"sql(
INSERT INTO "books" ("id", "path", "fileSize", "fileModified", "title", "sortTitle", "author", "authorSort", "addedAt")
VALUES (1, '/a', 1, 0, 'A', 'a', '', '', 0), (2, '/b', 1, 0, 'B', 'b', '', '', 0);
INSERT INTO "people" ("id", "name", "createdAt") VALUES (2, 'Ann', 0);
INSERT INTO "tags" ("id", "name") VALUES (1, 'sf');
INSERT INTO "bookTags" VALUES (1, 1), (2, 1);
INSERT INTO "bookFiles" ("bookID", "format", "path", "size", "modified") VALUES (1, 'epub', '/a', 1, 0);
INSERT INTO "readingPositions" VALUES (1, '/a', 'epubcfi(/6/2)', 0.5, NULL, 0);
INSERT INTO "bookFixes" ("bookID", "bookTitle", "state", "confidence", "threshold", "reasoning", "createdAt")
VALUES (1, 'A', 0, 90, 80, 'r', 0);
INSERT INTO "importEvents" ("jobID", "outcome", "title", "sourcePaths", "bookID", "createdAt") VALUES (1, 0, 'A', '/x', 1, 0);
INSERT INTO "ownerBatches" VALUES (1, 'user', 's', 0, NULL);
INSERT INTO "bookOwners" VALUES (1, 2, 'user', 0, 1), (2, 2, 'user', 0, 1);
INSERT INTO "ownerBatchChanges" VALUES (1, 1, 2, 1, NULL, NULL, 1);
INSERT INTO "devices" ("id", "serial", "kind", "name", "model", "personID", "firstSeenAt", "lastSeenAt")
VALUES (1, 'S1', 'kindle', 'K', 'PW', 2, 0, 0);
INSERT INTO "deviceBooks" VALUES (1, '/d/a', 1, 'A', '', NULL, NULL, 0);
INSERT INTO "deviceQueue" VALUES (1, 1, 0, 2), (1, 2, 0, 2);
INSERT INTO "deviceCopies" VALUES (1, 1, '/d/a', 0);
INSERT INTO "readingProgress" VALUES (1, 2, 0.5, NULL, 'K');
INSERT INTO "kindleSends" ("bookID", "jobID", "recipient", "state", "at") VALUES (1, 1, 'k@kindle.com', 1, 0);
INSERT INTO "amazonTitles" ("asin", "title", "bookID", "seenAt") VALUES ('B000000001', 'A', 1, 0);
INSERT INTO "followedSeries" ("id", "name", "followedAt") VALUES (1, 'S', 0);
INSERT INTO "seriesReleases" ("seriesID", "key", "title", "source", "foundAt") VALUES (1, 'n:1', 'T', 'x', 0);
)sql";
    struct Case {
        const char* name;
        const char* deletion;
        // Counting rows with "IS NULL" proves two things at once: the row survived and its
        // reference was cleared. A plain count of 0 proves a cascade.
        std::map<std::string, std::int64_t> counts;  // query -> expected count
    };
    // Deleting a book removes what describes it but keeps import events, device contents and
    // Amazon titles, with "bookID" cleared. Deleting a person keeps the device and both of its
    // queue entries, and clears only "personID" and "confirmedFor". Deleting a batch keeps the
    // owners it assigned, and deleting a tag leaves both books.
    const std::vector<Case> cases = {
        {"book",
         "DELETE FROM \"books\" WHERE \"id\" = 1",
         {{"SELECT count(*) FROM \"bookFiles\"", 0},
          {"SELECT count(*) FROM \"bookTags\"", 1},
          {"SELECT count(*) FROM \"readingPositions\"", 0},
          {"SELECT count(*) FROM \"bookFixes\"", 0},
          {"SELECT count(*) FROM \"bookOwners\"", 1},
          {"SELECT count(*) FROM \"ownerBatchChanges\"", 0},
          {"SELECT count(*) FROM \"deviceQueue\"", 1},
          {"SELECT count(*) FROM \"deviceCopies\"", 0},
          {"SELECT count(*) FROM \"readingProgress\"", 0},
          {"SELECT count(*) FROM \"kindleSends\"", 0},
          {"SELECT count(*) FROM \"importEvents\" WHERE \"bookID\" IS NULL", 1},
          {"SELECT count(*) FROM \"deviceBooks\" WHERE \"bookID\" IS NULL", 1},
          {"SELECT count(*) FROM \"amazonTitles\" WHERE \"bookID\" IS NULL", 1}}},
        {"person",
         "DELETE FROM \"people\" WHERE \"id\" = 2",
         {{"SELECT count(*) FROM \"bookOwners\"", 0},
          {"SELECT count(*) FROM \"ownerBatchChanges\"", 0},
          {"SELECT count(*) FROM \"readingProgress\"", 0},
          {"SELECT count(*) FROM \"devices\" WHERE \"personID\" IS NULL", 1},
          {"SELECT count(*) FROM \"deviceQueue\" WHERE \"confirmedFor\" IS NULL", 2}}},
        {"device",
         "DELETE FROM \"devices\" WHERE \"id\" = 1",
         {{"SELECT count(*) FROM \"deviceBooks\"", 0},
          {"SELECT count(*) FROM \"deviceQueue\"", 0},
          {"SELECT count(*) FROM \"deviceCopies\"", 0}}},
        {"owner batch",
         "DELETE FROM \"ownerBatches\" WHERE \"id\" = 1",
         {{"SELECT count(*) FROM \"ownerBatchChanges\"", 0},
          {"SELECT count(*) FROM \"bookOwners\" WHERE \"batchID\" IS NULL", 2},
          {"SELECT count(*) FROM \"ownerBatchChanges\" WHERE \"priorBatchID\" = 1", 0}}},
        {"tag", "DELETE FROM \"tags\" WHERE \"id\" = 1",
         {{"SELECT count(*) FROM \"bookTags\"", 0}, {"SELECT count(*) FROM \"books\"", 2}}},
        {"followed series", "DELETE FROM \"followedSeries\" WHERE \"id\" = 1",
         {{"SELECT count(*) FROM \"seriesReleases\"", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = freshCatalog();
        // The whole graph is rebuilt for each case, so one deletion can't empty a table that the
        // next one counts.
        script(*db, graph);
        exec(*db, c.deletion);
        for (const auto& [query, expected] : c.counts) EXPECT_EQ(integer(*db, query), expected) << query;
    }
}
