/*
 * Builds the catalog's schema as a chain of steps, from the first tables to the queue for long
 * summaries. Most steps are SQL scripts held as constants; one is a function that rewrites rows in
 * code. catalogMigrator hands them to a DatabaseMigrator in order, and that order matters because
 * later steps alter, drop or refill what earlier ones made. Rows in "books" are the centre: the
 * search tables use the book's id as their rowid, triggers keep them and the work queues in step
 * with it, and most other tables point to it by foreign key.
 */
#include "Catalog/Database/CatalogMigrations.hpp"

#include "Catalog/Settings/TextFolding.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

namespace {

// Several indexes on "books" begin with "isMissing", so a query that fixes it reads the rest
// already in sort order. "booksFTS" stores its own copy of the text under rowid = book id, which
// is why the triggers can delete by rowid. The update trigger lists the columns it copies, so a
// change to "coverState" or "sortTitle" leaves the search table alone. A column added to the
// search table has to go into both the trigger's column list and its INSERT. AUTOINCREMENT keeps
// the id of a deleted book from being given to a new one.
constexpr const char* v1 = R"sql(
CREATE TABLE "books" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "path" TEXT NOT NULL UNIQUE,
  "fileSize" INTEGER NOT NULL,
  "fileModified" REAL NOT NULL,
  "title" TEXT NOT NULL,
  "sortTitle" TEXT NOT NULL COLLATE NOCASE,
  "author" TEXT NOT NULL,
  "authorSort" TEXT NOT NULL COLLATE NOCASE,
  "seriesName" TEXT,
  "seriesIndex" REAL,
  "publisher" TEXT,
  "published" TEXT,
  "language" TEXT,
  "summary" TEXT,
  "isbn" TEXT,
  "tagsText" TEXT NOT NULL DEFAULT '',
  "coverState" INTEGER NOT NULL DEFAULT 0,
  "addedAt" REAL NOT NULL,
  "isMissing" INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX "books_sortTitle" ON "books"("isMissing", "sortTitle");
CREATE INDEX "books_authorSort" ON "books"("isMissing", "authorSort", "sortTitle");
CREATE INDEX "books_series" ON "books"("isMissing", "seriesName", "seriesIndex");
CREATE INDEX "books_addedAt" ON "books"("isMissing", "addedAt");
CREATE INDEX "books_coverState" ON "books"("coverState");
CREATE TABLE "tags" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL UNIQUE COLLATE NOCASE
) STRICT;
CREATE TABLE "bookTags" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "tagID" INTEGER NOT NULL REFERENCES "tags"("id") ON DELETE CASCADE,
  PRIMARY KEY ("bookID", "tagID")
) STRICT, WITHOUT ROWID;
CREATE INDEX "bookTags_tagID" ON "bookTags"("tagID");
CREATE TABLE "libraryRoots" (
  "path" TEXT NOT NULL PRIMARY KEY
) STRICT;
CREATE TABLE "jobs" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "title" TEXT NOT NULL,
  "completed" INTEGER NOT NULL DEFAULT 0,
  "total" INTEGER NOT NULL DEFAULT 0,
  "state" INTEGER NOT NULL DEFAULT 0,
  "detail" TEXT,
  "startedAt" REAL NOT NULL,
  "finishedAt" REAL
) STRICT;
CREATE VIRTUAL TABLE "booksFTS" USING fts5(
  title, author, series, publisher, tags, summary,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);
CREATE TRIGGER "books_fts_insert" AFTER INSERT ON "books" BEGIN
  INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
  VALUES (new."id", new."title", new."author", new."seriesName", new."publisher", new."tagsText", new."summary");
END;
CREATE TRIGGER "books_fts_delete" AFTER DELETE ON "books" BEGIN
  DELETE FROM "booksFTS" WHERE rowid = old."id";
END;
CREATE TRIGGER "books_fts_update" AFTER UPDATE OF "title", "author", "seriesName", "publisher", "tagsText", "summary" ON "books" BEGIN
  DELETE FROM "booksFTS" WHERE rowid = old."id";
  INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
  VALUES (new."id", new."title", new."author", new."seriesName", new."publisher", new."tagsText", new."summary");
END;
)sql";

// Sort keys folded without regard to case and accents; done in code because SQLite can't fold Unicode.
DbResult<void> v2(Connection& c) {
    // Holds a book's keys as they were before folding, with the id needed to write them back.
    struct Keys {
        std::int64_t id;
        std::string sortTitle, authorSort;
    };
    // The rows are collected first and updated afterwards, so that the SELECT isn't still walking
    // "books" while its rows and the indexes on these two keys change.
    std::vector<Keys> books;
    auto read = c.forEachRow("SELECT \"id\", \"sortTitle\", \"authorSort\" FROM \"books\"", {},
                             [&](const Row& row) -> DbResult<void> {
                                 // The decoder gathers problems while the fields are read, and
                                 // finish() reports them, so a row is kept only after that check.
                                 RowDecoder d(row);
                                 Keys k{d.required<std::int64_t>("id"), d.required<std::string>("sortTitle"),
                                        d.required<std::string>("authorSort")};
                                 // Returning the error from the body stops forEachRow, which
                                 // passes it on as the result of the read.
                                 if (auto s = d.finish(); !s) return s;
                                 books.push_back(std::move(k));
                                 return {};
                             });
    if (!read) return read;
    // Each pass uses the same SQL text, so Connection prepares it once and then takes it from its
    // cache. Titles such as "Émile" and "EMILE" end up with equal keys. The update sets neither
    // "title" nor "author", so the search triggers don't fire for it.
    for (const auto& book : books) {
        auto s = c.execute("UPDATE \"books\" SET \"sortTitle\" = ?, \"authorSort\" = ? WHERE \"id\" = ?",
                           {foldCaseAndDiacritics(book.sortTitle), foldCaseAndDiacritics(book.authorSort), book.id});
        // The first failed update ends the step with its error. Rows changed before it aren't put
        // back here.
        if (!s) return s;
    }
    return {};
}

// Only jobs in state 2 whose detail is exactly 'Interrupted' move to state 3. A job in state 2
// with another detail, or with NULL, keeps its state, since a comparison with NULL is never true.
constexpr const char* v3 = R"sql(
UPDATE "jobs" SET "state" = 3 WHERE "state" = 2 AND "detail" = 'Interrupted';
)sql";

// SQLite accepts a new NOT NULL column only with a default other than NULL, hence the DEFAULT 0
// that existing books receive. The two partial indexes hold just the rows their WHERE names, and a
// query can use one only if its own condition implies that WHERE. "sourceID" may be NULL in many
// books but is unique where it is set. "bookFixes" copies the title into "bookTitle", yet its rows
// still go when the book is deleted, through the cascade.
constexpr const char* v4 = R"sql(
ALTER TABLE "books" ADD COLUMN "sourceID" TEXT;
ALTER TABLE "books" ADD COLUMN "isManaged" INTEGER NOT NULL DEFAULT 0;
ALTER TABLE "books" ADD COLUMN "fileOutOfDate" INTEGER NOT NULL DEFAULT 0;
ALTER TABLE "books" ADD COLUMN "detailsVersion" INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX "books_sourceID" ON "books"("sourceID") WHERE "sourceID" IS NOT NULL;
CREATE INDEX "books_fileOutOfDate" ON "books"("fileOutOfDate") WHERE "fileOutOfDate" = 1;
CREATE TABLE "bookFiles" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "format" TEXT NOT NULL,
  "path" TEXT NOT NULL UNIQUE,
  "size" INTEGER NOT NULL,
  "modified" REAL NOT NULL
) STRICT;
CREATE INDEX "bookFiles_bookID" ON "bookFiles"("bookID");
CREATE TABLE "settings" (
  "key" TEXT NOT NULL PRIMARY KEY,
  "value" TEXT NOT NULL
) STRICT;
CREATE TABLE "bookFixes" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "bookTitle" TEXT NOT NULL,
  "state" INTEGER NOT NULL,
  "confidence" INTEGER NOT NULL,
  "threshold" INTEGER NOT NULL,
  "reasoning" TEXT NOT NULL,
  "note" TEXT,
  "proposedJSON" TEXT,
  "previousJSON" TEXT,
  "createdAt" REAL NOT NULL
) STRICT;
CREATE INDEX "bookFixes_state" ON "bookFixes"("state", "id");
)sql";

// The index on "sourceHash" isn't unique, so two files may carry the same hash. An import event
// outlives its book: deleting the book sets "bookID" to NULL and leaves the title and source paths
// in place. "jobID" has no foreign key, so events also remain when the job's row is gone. The
// index on "jobID" and "id" returns the events of one job in the order they were inserted.
constexpr const char* v5 = R"sql(
ALTER TABLE "bookFiles" ADD COLUMN "sourceHash" TEXT;
CREATE INDEX "bookFiles_sourceHash" ON "bookFiles"("sourceHash") WHERE "sourceHash" IS NOT NULL;
CREATE TABLE "importEvents" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "jobID" INTEGER NOT NULL,
  "outcome" INTEGER NOT NULL,
  "title" TEXT NOT NULL,
  "detail" TEXT,
  "sourcePaths" TEXT NOT NULL,
  "bookID" INTEGER REFERENCES "books"("id") ON DELETE SET NULL,
  "hashes" TEXT,
  "createdAt" REAL NOT NULL
) STRICT;
CREATE INDEX "importEvents_job" ON "importEvents"("jobID", "id");
)sql";

// "bookID" is the primary key itself, so a book has at most one position and saving another must
// replace or update the row. Deleting the book deletes its position.
constexpr const char* v6 = R"sql(
CREATE TABLE "readingPositions" (
  "bookID" INTEGER PRIMARY KEY REFERENCES "books"("id") ON DELETE CASCADE,
  "path" TEXT NOT NULL,
  "location" TEXT NOT NULL,
  "fraction" REAL NOT NULL,
  "chapter" TEXT,
  "updatedAt" REAL NOT NULL
) STRICT;
)sql";

// The empty default is there only because the column is NOT NULL. The UPDATE then copies the
// author key in use, so that existing books don't all sort together under an empty name. The copy
// names no column watched by the search trigger, so nothing is indexed again.
constexpr const char* v7 = R"sql(
ALTER TABLE "books" ADD COLUMN "authorLastNameSort" TEXT NOT NULL COLLATE NOCASE DEFAULT '';
UPDATE "books" SET "authorLastNameSort" = "authorSort";
)sql";

// Events logged before this step get 0.
constexpr const char* v8 = R"sql(
ALTER TABLE "importEvents" ADD COLUMN "trashed" INTEGER NOT NULL DEFAULT 0;
)sql";

// A time in "deletedAt" marks the book while its row stays, so the cascades to files, positions
// and tags don't run until the row itself is deleted. Existing books get NULL. The partial index
// covers just the marked rows and so stays small however large the library is.
constexpr const char* v9 = R"sql(
ALTER TABLE "books" ADD COLUMN "deletedAt" REAL;
CREATE INDEX "books_deletedAt" ON "books"("deletedAt") WHERE "deletedAt" IS NOT NULL;
)sql";

// The key lets a book have several rows as long as the file names differ. This table lives only
// until the next step, which drops it.
constexpr const char* v10 = R"sql(
CREATE TABLE "kindleCopies" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "fileName" TEXT NOT NULL,
  "copiedAt" REAL NOT NULL,
  PRIMARY KEY ("bookID", "fileName")
) STRICT, WITHOUT ROWID;
)sql";

// The rows of "kindleCopies" are discarded, not carried over to "deviceCopies". The partial unique
// index allows one person with "isSelf" = 1, and that row is inserted here under the name 'You'.
// Its time is in seconds since 1970: 2440587.5 is the Julian day on which 1970 began, so a
// julianday of 2440588.5 gives 1 × 86400 = 86400. "priorBatchID" has no foreign key and may name a
// batch that no longer exists, while "batchID" in "bookOwners" is set to NULL when its batch goes.
constexpr const char* v11 = R"sql(
DROP TABLE "kindleCopies";
CREATE TABLE "people" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL UNIQUE COLLATE NOCASE,
  "likes" TEXT NOT NULL DEFAULT '',
  "isSelf" INTEGER NOT NULL DEFAULT 0,
  "createdAt" REAL NOT NULL
) STRICT;
CREATE UNIQUE INDEX "people_self" ON "people"("isSelf") WHERE "isSelf";
INSERT INTO "people" ("name", "isSelf", "createdAt") VALUES ('You', 1, (julianday('now') - 2440587.5) * 86400.0);
CREATE TABLE "ownerBatches" (
  "id" INTEGER PRIMARY KEY,
  "source" TEXT NOT NULL,
  "summary" TEXT NOT NULL,
  "createdAt" REAL NOT NULL,
  "undoneAt" REAL
) STRICT;
CREATE TABLE "bookOwners" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "personID" INTEGER NOT NULL REFERENCES "people"("id") ON DELETE CASCADE,
  "assignedBy" TEXT NOT NULL,
  "assignedAt" REAL NOT NULL,
  "batchID" INTEGER REFERENCES "ownerBatches"("id") ON DELETE SET NULL,
  PRIMARY KEY ("bookID", "personID")
) STRICT;
CREATE INDEX "bookOwners_person" ON "bookOwners"("personID", "bookID");
CREATE TABLE "ownerBatchChanges" (
  "batchID" INTEGER NOT NULL REFERENCES "ownerBatches"("id") ON DELETE CASCADE,
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "personID" INTEGER NOT NULL REFERENCES "people"("id") ON DELETE CASCADE,
  "added" INTEGER NOT NULL,
  -- For a removed owner, how they had it, so undo puts it back exactly.
  "priorAssignedBy" TEXT,
  "priorAssignedAt" REAL,
  "priorBatchID" INTEGER,
  PRIMARY KEY ("batchID", "bookID", "personID")
) STRICT;
CREATE TABLE "devices" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "serial" TEXT NOT NULL UNIQUE,
  "kind" TEXT NOT NULL,
  "name" TEXT NOT NULL,
  "model" TEXT NOT NULL,
  "personID" INTEGER REFERENCES "people"("id") ON DELETE SET NULL,
  "firstSeenAt" REAL NOT NULL,
  "lastSeenAt" REAL NOT NULL
) STRICT;
CREATE TABLE "deviceBooks" (
  "deviceID" INTEGER NOT NULL REFERENCES "devices"("id") ON DELETE CASCADE,
  "path" TEXT NOT NULL,
  "bookID" INTEGER REFERENCES "books"("id") ON DELETE SET NULL,
  "title" TEXT NOT NULL,
  "author" TEXT NOT NULL,
  "fraction" REAL,
  "lastReadAt" REAL,
  "fromStore" INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY ("deviceID", "path")
) STRICT;
CREATE INDEX "deviceBooks_book" ON "deviceBooks"("bookID") WHERE "bookID" IS NOT NULL;
CREATE TABLE "deviceQueue" (
  "deviceID" INTEGER NOT NULL REFERENCES "devices"("id") ON DELETE CASCADE,
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "queuedAt" REAL NOT NULL,
  -- The owner someone agreed to copy this book to, though it isn't theirs.
  "confirmedFor" INTEGER REFERENCES "people"("id") ON DELETE SET NULL,
  PRIMARY KEY ("deviceID", "bookID")
) STRICT;
CREATE INDEX "deviceQueue_book" ON "deviceQueue"("bookID");
CREATE TABLE "deviceCopies" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "deviceID" INTEGER NOT NULL REFERENCES "devices"("id") ON DELETE CASCADE,
  "path" TEXT NOT NULL,
  "copiedAt" REAL NOT NULL,
  PRIMARY KEY ("bookID", "deviceID")
) STRICT;
CREATE INDEX "deviceCopies_device" ON "deviceCopies"("deviceID", "path");
CREATE TABLE "readingProgress" (
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "personID" INTEGER NOT NULL REFERENCES "people"("id") ON DELETE CASCADE,
  "fraction" REAL NOT NULL,
  "readAt" REAL,
  "deviceName" TEXT NOT NULL,
  PRIMARY KEY ("bookID", "personID")
) STRICT;
)sql";

// "title" was declared without a collation, so its comparisons are by bytes. SQLite can use this
// index only where the query itself compares "title" with COLLATE NOCASE, which ignores case for
// ASCII letters alone.
constexpr const char* v12 = R"sql(
CREATE INDEX "books_titleNocase" ON "books"("title" COLLATE NOCASE);
)sql";

// FTS5 fixes the prefix lengths when the table is created, so adding length 1 means dropping the
// table and filling a new one. The triggers belong to "books" and survive the drop, and they work
// again because the new table has the same name and columns. The refill has to keep rowid equal to
// the book's id, or later updates and deletes would hit the wrong entries.
constexpr const char* v13 = R"sql(
DROP TABLE "booksFTS";
CREATE VIRTUAL TABLE "booksFTS" USING fts5(
  title, author, series, publisher, tags, summary,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '1 2 3'
);
INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
SELECT "id", "title", "author", "seriesName", "publisher", "tagsText", "summary" FROM "books";
)sql";

// Starts the read state from the progress of the person marked "isSelf". A fraction of 0.95 gives
// state 2 and a finish time. A fraction of 0.4 gives state 1 and no finish time, because the CASE
// has no ELSE. A book with fraction 0 or no progress keeps state 0. Where "readAt" is NULL, the
// time of the migration is used. At most one progress row matches a book, since there is one such
// person and the key of "readingProgress" is book and person.
constexpr const char* v14 = R"sql(
ALTER TABLE "books" ADD COLUMN "readState" INTEGER NOT NULL DEFAULT 0;
ALTER TABLE "books" ADD COLUMN "readStartedAt" REAL;
ALTER TABLE "books" ADD COLUMN "readFinishedAt" REAL;
ALTER TABLE "books" ADD COLUMN "readStateByHand" INTEGER NOT NULL DEFAULT 0;
CREATE INDEX "books_readState" ON "books"("readState", "seriesName", "seriesIndex");
UPDATE "books" SET
  "readState" = CASE WHEN p."fraction" >= 0.9 THEN 2 ELSE 1 END,
  "readStartedAt" = coalesce(p."readAt", (julianday('now') - 2440587.5) * 86400.0),
  "readFinishedAt" = CASE WHEN p."fraction" >= 0.9
                          THEN coalesce(p."readAt", (julianday('now') - 2440587.5) * 86400.0) END
FROM "readingProgress" AS p JOIN "people" AS s ON s."id" = p."personID"
WHERE s."isSelf" = 1 AND p."bookID" = "books"."id" AND p."fraction" > 0;
)sql";

// The column may be NULL and nothing fills it here, so readers must expect books without a value.
constexpr const char* v15 = R"sql(
ALTER TABLE "books" ADD COLUMN "authorSortName" TEXT;
)sql";

// Two collections can't differ in name by ASCII case alone: after "Unread", inserting "unread"
// fails on the unique constraint.
constexpr const char* v16 = R"sql(
CREATE TABLE "collections" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL UNIQUE COLLATE NOCASE,
  "query" TEXT NOT NULL,
  "createdAt" REAL NOT NULL
) STRICT;
)sql";

// UNIQUE on series and key means that a release found again conflicts with its existing row, so
// its "notifiedAt" and "seenAt" aren't lost to a second copy. The same key may still occur under
// another series. Removing a followed series removes its releases, and following it again starts
// with none.
constexpr const char* v17 = R"sql(
CREATE TABLE "followedSeries" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL UNIQUE COLLATE NOCASE,
  "author" TEXT NOT NULL DEFAULT '',
  "followedAt" REAL NOT NULL,
  "sourceKey" TEXT,
  "checkedAt" REAL,
  "baselineAt" REAL,
  "failures" INTEGER NOT NULL DEFAULT 0,
  "lastError" TEXT,
  "nextCheckAt" REAL
) STRICT;
CREATE TABLE "seriesReleases" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "seriesID" INTEGER NOT NULL REFERENCES "followedSeries"("id") ON DELETE CASCADE,
  "key" TEXT NOT NULL,
  "title" TEXT NOT NULL,
  "seriesIndex" REAL,
  "releaseDate" TEXT,
  "source" TEXT NOT NULL,
  "link" TEXT,
  "foundAt" REAL NOT NULL,
  "notifiedAt" REAL,
  "seenAt" REAL,
  UNIQUE ("seriesID", "key")
) STRICT;
)sql";

// Nothing here is unique beyond the id, so sending one book twice gives two rows, told apart by
// "at" and "jobID". The indexes serve two lookups: the sends of a book by time, and the sends of a
// job by state. Deleting a book also deletes its sends.
constexpr const char* v18 = R"sql(
CREATE TABLE "kindleSends" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "bookID" INTEGER NOT NULL REFERENCES "books"("id") ON DELETE CASCADE,
  "jobID" INTEGER NOT NULL,
  "recipient" TEXT NOT NULL,
  "sender" TEXT NOT NULL DEFAULT '',
  "fileName" TEXT NOT NULL DEFAULT '',
  "format" TEXT NOT NULL DEFAULT '',
  "size" INTEGER NOT NULL DEFAULT 0,
  "state" INTEGER NOT NULL,
  "reason" TEXT,
  "at" REAL NOT NULL
) STRICT;
CREATE INDEX "kindleSends_book" ON "kindleSends"("bookID", "at");
CREATE INDEX "kindleSends_job" ON "kindleSends"("jobID", "state");
)sql";

// "asin" is unique in "amazonTitles" but not in "books", so two books may share one. Deleting a
// book leaves its title listed with "bookID" NULL. "amazonSync" can hold a single row, because the
// CHECK permits no id but 1. That row is inserted here so that later code can update it without
// asking whether it exists.
constexpr const char* v19 = R"sql(
ALTER TABLE "books" ADD COLUMN "asin" TEXT;
CREATE TABLE "amazonTitles" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "asin" TEXT NOT NULL UNIQUE,
  "title" TEXT NOT NULL,
  "author" TEXT NOT NULL DEFAULT '',
  "sample" INTEGER NOT NULL DEFAULT 0,
  "rank" INTEGER NOT NULL DEFAULT 0,
  "bookID" INTEGER REFERENCES "books"("id") ON DELETE SET NULL,
  "match" INTEGER NOT NULL DEFAULT 0,
  "listFraction" REAL,
  "fraction" REAL,
  "readAt" REAL,
  "deviceName" TEXT,
  "startPosition" INTEGER,
  "endPosition" INTEGER,
  "checkedAt" REAL,
  "seenAt" REAL NOT NULL
) STRICT;
CREATE INDEX "amazonTitles_book" ON "amazonTitles"("bookID");
CREATE TABLE "amazonSync" (
  "id" INTEGER PRIMARY KEY CHECK ("id" = 1),
  "session" INTEGER NOT NULL DEFAULT 0,
  "sessionChangedAt" REAL,
  "lastSyncAt" REAL,
  "lastError" TEXT,
  "failures" INTEGER NOT NULL DEFAULT 0,
  "nextSyncAt" REAL,
  "titles" INTEGER NOT NULL DEFAULT 0,
  "matched" INTEGER NOT NULL DEFAULT 0,
  "updated" INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO "amazonSync" ("id") VALUES (1);
)sql";

// "spotlightQueue" has no foreign key on purpose of its triggers: the id of a deleted book must
// stay queued after the row is gone. The first change queues a book with generation 0 and each
// further one adds 1, so insert, retitle, delete leaves one row at 2. A reader that noted 0 can
// therefore tell that the book changed again while it worked. Books already in the catalog aren't
// queued by this step. A new column that should cause indexing has to be added to the update
// trigger's list.
constexpr const char* v20 = R"sql(
CREATE TABLE "spotlightQueue" (
  "bookID" INTEGER PRIMARY KEY,
  "generation" INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE "spotlightIndex" (
  "id" INTEGER PRIMARY KEY CHECK ("id" = 1),
  "token" TEXT,
  "indexedAt" REAL,
  "books" INTEGER NOT NULL DEFAULT 0,
  "lastError" TEXT
) STRICT;
INSERT INTO "spotlightIndex" ("id") VALUES (1);
CREATE TRIGGER "books_spotlight_insert" AFTER INSERT ON "books" BEGIN
  INSERT INTO "spotlightQueue" ("bookID") VALUES (new."id")
  ON CONFLICT ("bookID") DO UPDATE SET "generation" = "generation" + 1;
END;
CREATE TRIGGER "books_spotlight_delete" AFTER DELETE ON "books" BEGIN
  INSERT INTO "spotlightQueue" ("bookID") VALUES (old."id")
  ON CONFLICT ("bookID") DO UPDATE SET "generation" = "generation" + 1;
END;
CREATE TRIGGER "books_spotlight_update" AFTER UPDATE OF "title", "author", "seriesName", "seriesIndex", "tagsText", "summary", "publisher", "coverState", "deletedAt" ON "books" BEGIN
  INSERT INTO "spotlightQueue" ("bookID") VALUES (new."id")
  ON CONFLICT ("bookID") DO UPDATE SET "generation" = "generation" + 1;
END;
)sql";

// The threshold goes in at five places: {0}.
constexpr const char* v21 = R"sql(
DROP TRIGGER "books_fts_insert";
DROP TRIGGER "books_fts_update";
DROP TRIGGER "books_fts_delete";
CREATE VIRTUAL TABLE "summaryFTS" USING fts5(
  summary,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '1 2 3'
);
CREATE TABLE "summaryQueue" (
  "bookID" INTEGER PRIMARY KEY,
  "generation" INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO "summaryQueue" ("bookID") SELECT "id" FROM "books" WHERE length("summary") > {0};
DELETE FROM "booksFTS" WHERE rowid IN (SELECT "bookID" FROM "summaryQueue");
INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
SELECT "id", "title", "author", "seriesName", "publisher", "tagsText", NULL
FROM "books" WHERE "id" IN (SELECT "bookID" FROM "summaryQueue");
CREATE TRIGGER "books_fts_insert" AFTER INSERT ON "books" BEGIN
  INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
  VALUES (new."id", new."title", new."author", new."seriesName", new."publisher", new."tagsText",
          CASE WHEN length(new."summary") > {0} THEN NULL ELSE new."summary" END);
  INSERT INTO "summaryQueue" ("bookID") SELECT new."id" WHERE length(new."summary") > {0}
  ON CONFLICT ("bookID") DO UPDATE SET "generation" = "generation" + 1;
END;
CREATE TRIGGER "books_fts_delete" AFTER DELETE ON "books" BEGIN
  DELETE FROM "booksFTS" WHERE rowid = old."id";
  DELETE FROM "summaryFTS" WHERE rowid = old."id";
  DELETE FROM "summaryQueue" WHERE "bookID" = old."id";
END;
CREATE TRIGGER "books_fts_update" AFTER UPDATE OF "title", "author", "seriesName", "publisher", "tagsText", "summary" ON "books"
WHEN old."title" IS NOT new."title" OR old."author" IS NOT new."author" OR old."seriesName" IS NOT new."seriesName"
  OR old."publisher" IS NOT new."publisher" OR old."tagsText" IS NOT new."tagsText" OR old."summary" IS NOT new."summary"
BEGIN
  DELETE FROM "booksFTS" WHERE rowid = old."id";
  INSERT INTO "booksFTS" (rowid, title, author, series, publisher, tags, summary)
  VALUES (new."id", new."title", new."author", new."seriesName", new."publisher", new."tagsText",
          CASE WHEN length(new."summary") > {0} THEN NULL ELSE new."summary" END);
END;
CREATE TRIGGER "books_summary_fts_update" AFTER UPDATE OF "summary" ON "books"
WHEN old."summary" IS NOT new."summary"
BEGIN
  DELETE FROM "summaryFTS" WHERE rowid = old."id";
  INSERT INTO "summaryQueue" ("bookID") SELECT new."id" WHERE length(new."summary") > {0}
  ON CONFLICT ("bookID") DO UPDATE SET "generation" = "generation" + 1;
END;
)sql";

}  // namespace

// The position of each call is part of the schema's definition. For example, v11 drops the table
// that v10 creates, v14 reads the people and progress tables from v11, and v21 drops the triggers
// from v1 and relies on the search table as v13 left it. A new step goes at the end, where it can
// count on everything above it.
DatabaseMigrator catalogMigrator() {
    using enum ForeignKeyChecks;
    DatabaseMigrator m;
    m.registerMigration("v1", deferred, std::string(v1));
    // This step is passed as a function run on the connection, the others as SQL text.
    m.registerMigration("v2 accent-insensitive sort keys", deferred, DatabaseMigrator::Step(v2));
    m.registerMigration("v3 interrupted jobs have their own state", deferred, std::string(v3));
    m.registerMigration("v4 Tomery owns its library", deferred, std::string(v4));
    m.registerMigration("v5 import log and file identity", deferred, std::string(v5));
    m.registerMigration("v6 reading positions", deferred, std::string(v6));
    m.registerMigration("v7 last-name author sort kept beside the one in effect", deferred, std::string(v7));
    m.registerMigration("v8 import events say when an original went to the Trash", deferred, std::string(v8));
    m.registerMigration("v9 deleted books wait in Recently Deleted", deferred, std::string(v9));
    m.registerMigration("v10 books Tomery copied to a Kindle", deferred, std::string(v10));
    m.registerMigration("v11 people, their books and their devices", deferred, std::string(v11));
    m.registerMigration("v12 match a device's books by title without scanning the library", deferred,
                        std::string(v12));
    m.registerMigration("v13 one-letter search prefixes", deferred, std::string(v13));
    m.registerMigration("v14 read state", deferred, std::string(v14));
    m.registerMigration("v15 the first author's sort name as shown", deferred, std::string(v15));
    m.registerMigration("v16 smart collections", deferred, std::string(v16));
    m.registerMigration("v17 followed series and their new volumes", deferred, std::string(v17));
    m.registerMigration("v18 books sent to a Kindle by email", deferred, std::string(v18));
    m.registerMigration("v19 reading sync from Amazon", deferred, std::string(v19));
    m.registerMigration("v20 Spotlight", deferred, std::string(v20));
    // The threshold is put into the SQL here, so {0} becomes 20000 and any other brace in that
    // script would have to be doubled. A summary of 20000 characters stays in "booksFTS"; one of
    // 20001 is stored there as NULL and its book is queued. The script fills the queue before it
    // rewrites "booksFTS", because the queue tells it which rows to replace. A NULL summary is
    // never queued, since length(NULL) compared with a number is NULL. Changing the constant later
    // wouldn't change triggers that already exist in a database.
    m.registerMigration("v21 long descriptions searched through a queue", immediate,
                        fmt::format(fmt::runtime(v21), longSummaryThreshold));
    return m;
}

}  // namespace tomery::catalog
