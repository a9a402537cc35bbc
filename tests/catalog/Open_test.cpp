/*
 * Opens catalogs in fresh, existing, damaged and unusable folders and checks what is left on disk
 * and in the schema. The helpers before the tests all read through readAll, which unwraps a result
 * and reports its error, and the schema helpers ask SQLite's own catalog instead of trusting the
 * migrations' text. The full lists of identifiers, tables, indexes, triggers and columns are
 * compared whole, so a new migration has to be entered here too. Tests that open a folder twice
 * release the first handle before the second open.
 */
#include "Catalog/Database/DatabaseMigrator.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <set>

using namespace tomery::catalog;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// In the order they are applied, compared as a whole with what a new catalog has recorded. A
// reworded, reordered or left-out identifier fails the comparison, and a new migration goes at the
// end.
const std::vector<std::string> allIdentifiers = {
    "v1",
    "v2 accent-insensitive sort keys",
    "v3 interrupted jobs have their own state",
    "v4 Tomery owns its library",
    "v5 import log and file identity",
    "v6 reading positions",
    "v7 last-name author sort kept beside the one in effect",
    "v8 import events say when an original went to the Trash",
    "v9 deleted books wait in Recently Deleted",
    "v10 books Tomery copied to a Kindle",
    "v11 people, their books and their devices",
    "v12 match a device's books by title without scanning the library",
    "v13 one-letter search prefixes",
    "v14 read state",
    "v15 the first author's sort name as shown",
    "v16 smart collections",
    "v17 followed series and their new volumes",
    "v18 books sent to a Kindle by email",
    "v19 reading sync from Amazon",
    "v20 Spotlight",
    "v21 long descriptions searched through a queue",
};

// The lambda returns a result and the caller gets the value inside it. The value is returned by
// copy, so it outlives the read.
template <class F>
auto readAll(DatabaseWriter& db, F&& fn) {
    auto result = db.read(std::forward<F>(fn));
    EXPECT_TRUE(result) << result.error().description();
    return *result;
}

std::int64_t count(DatabaseWriter& db, const std::string& sql) {
    return readAll(db, [&](Connection& c) { return c.fetchValue<std::int64_t>(sql); }).value_or(-1);
}

std::set<std::string> schemaNames(DatabaseWriter& db, const std::string& type) {
    return readAll(db, [&](Connection& c) -> DbResult<std::set<std::string>> {
        std::set<std::string> names;
        // Names that begin with sqlite_ are SQLite's own, such as the automatic indexes behind
        // UNIQUE constraints. They would otherwise turn up in the lists expected below.
        auto rows = c.fetchAll("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type});
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) names.insert(row.get<std::string>("name").value());
        return names;
    });
}

std::vector<std::string> columnsOf(DatabaseWriter& db, const std::string& table) {
    return readAll(db, [&](Connection& c) -> DbResult<std::vector<std::string>> {
        std::vector<std::string> names;
        auto rows = c.fetchAll("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) names.push_back(row.get<std::string>("name").value());
        return names;
    });
}

}  // namespace

TEST(TomeryDatabase, OpeningANewFolderCreatesTheCatalogWithEveryMigration) {
    TempDir dir;
    // None of the three levels exists yet, so open has to create the parents as well as the folder
    // itself.
    const fs::path folder = dir / "deep/data/Tomery";
    auto db = TomeryDatabase::open(folder);
    ASSERT_TRUE(db) << db.error().description();
    EXPECT_TRUE(fs::is_regular_file(folder / "tomery.sqlite"));

    auto applied = readAll(**db, [](Connection& c) { return DatabaseMigrator::appliedIdentifiers(c); });
    EXPECT_EQ(applied, allIdentifiers);

    auto you = readAll(**db, [](Connection& c) { return c.fetchAll("SELECT \"name\", \"isSelf\", \"likes\" FROM \"people\""); });
    ASSERT_EQ(you.size(), 1u);
    EXPECT_EQ(you[0].get<std::string>("name").value(), "You");
    EXPECT_EQ(you[0].get<std::int64_t>("isSelf").value(), 1);
    EXPECT_EQ(you[0].get<std::string>("likes").value(), "");
    EXPECT_EQ(count(**db, "SELECT count(*) FROM \"amazonSync\" WHERE \"id\" = 1"), 1);
    EXPECT_EQ(count(**db, "SELECT count(*) FROM \"spotlightIndex\" WHERE \"id\" = 1"), 1);

    // Every other table is empty.
    for (const auto& table : schemaNames(**db, "table")) {
        // The three named tables are filled by migrations and the record table by the migrator.
        // The search indexes keep bookkeeping rows in their side tables even when nothing is
        // indexed. booksFTS and summaryFTS themselves lack the underscore, so they are still
        // checked.
        if (table == "people" || table == "amazonSync" || table == "spotlightIndex" ||
            table == DatabaseMigrator::recordTable || table.starts_with("booksFTS_") || table.starts_with("summaryFTS_"))
            continue;
        EXPECT_EQ(count(**db, "SELECT count(*) FROM \"" + table + "\""), 0) << table;
    }

    // Every connection: WAL, foreign keys on, synchronous NORMAL.
    for (bool writer : {true, false}) {
        // Joins the three answers into one text: "wal", then 1 for foreign keys on, then 1 for
        // synchronous NORMAL. The last two are settings of a connection, not of the file, which is
        // why the writer and a reader are both asked.
        auto check = [](Connection& c) -> DbResult<std::string> {
            auto j = c.fetchValue<std::string>("PRAGMA journal_mode");
            auto f = c.fetchValue<std::int64_t>("PRAGMA foreign_keys");
            auto s = c.fetchValue<std::int64_t>("PRAGMA synchronous");
            return j.value().value() + std::to_string(f.value().value()) + std::to_string(s.value().value());
        };
        auto result = writer ? (*db)->writeWithoutTransaction(check) : (*db)->read(check);
        EXPECT_EQ(result.value(), "wal11");
    }
}

TEST(TomeryDatabase, FinalSchemaHasEveryTableIndexAndTrigger) {
    auto db = TomeryDatabase::inMemory();
    ASSERT_TRUE(db) << db.error().description();
    auto& q = **db;

    std::set<std::string> tables = schemaNames(q, "table");
    // The side tables that SQLite makes for the two search indexes are left out. The indexes
    // themselves stay in the set.
    std::erase_if(tables, [](const std::string& n) { return n.starts_with("booksFTS_") || n.starts_with("summaryFTS_"); });
    EXPECT_EQ(tables, (std::set<std::string>{
                          "books", "bookFiles", "tags", "bookTags", "libraryRoots", "jobs", "booksFTS", "summaryFTS",
                          "summaryQueue", "spotlightQueue", "settings", "readingPositions", "importEvents", "bookFixes",
                          "people", "ownerBatches", "bookOwners", "ownerBatchChanges", "devices", "deviceBooks",
                          "deviceQueue", "deviceCopies", "readingProgress", "collections", "followedSeries",
                          "seriesReleases", "kindleSends", "amazonTitles", "amazonSync", "spotlightIndex",
                          std::string(DatabaseMigrator::recordTable)}));

    std::set<std::string> indexes = schemaNames(q, "index");
    EXPECT_EQ(indexes, (std::set<std::string>{
                           "books_sortTitle", "books_authorSort", "books_series", "books_addedAt", "books_coverState",
                           "books_sourceID", "books_fileOutOfDate", "books_deletedAt", "books_titleNocase",
                           "books_readState", "bookFiles_bookID", "bookFiles_sourceHash", "bookTags_tagID",
                           "importEvents_job", "bookFixes_state", "people_self", "bookOwners_person",
                           "deviceBooks_book", "deviceQueue_book", "deviceCopies_device", "kindleSends_book",
                           "kindleSends_job", "amazonTitles_book"}));

    EXPECT_EQ(schemaNames(q, "trigger"),
              (std::set<std::string>{"books_fts_insert", "books_fts_delete", "books_fts_update",
                                     "books_summary_fts_update", "books_spotlight_insert", "books_spotlight_delete",
                                     "books_spotlight_update"}));

    // Column order: creation order, then added columns in migration order.
    EXPECT_EQ(columnsOf(q, "books"),
              (std::vector<std::string>{"id", "path", "fileSize", "fileModified", "title", "sortTitle", "author",
                                        "authorSort", "seriesName", "seriesIndex", "publisher", "published",
                                        "language", "summary", "isbn", "tagsText", "coverState", "addedAt",
                                        "isMissing", "sourceID", "isManaged", "fileOutOfDate", "detailsVersion",
                                        "authorLastNameSort", "deletedAt", "readState", "readStartedAt",
                                        "readFinishedAt", "readStateByHand", "authorSortName", "asin"}));
    EXPECT_EQ(columnsOf(q, "bookFiles"),
              (std::vector<std::string>{"id", "bookID", "format", "path", "size", "modified", "sourceHash"}));
    EXPECT_EQ(columnsOf(q, "importEvents"),
              (std::vector<std::string>{"id", "jobID", "outcome", "title", "detail", "sourcePaths", "bookID", "hashes",
                                        "createdAt", "trashed"}));

    // Every ordinary table is STRICT; the schema keeps the two comment lines.
    auto sqlOf = [&](const std::string& name) {
        // SQLite keeps the text of a CREATE statement with the comments inside it, so they can be
        // searched for here. An unknown name gives an empty text, in which no search succeeds.
        return readAll(q, [&](Connection& c) {
                   return c.fetchValue<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", {name});
               })
            .value_or("");
    };
    for (const auto& table : tables) {
        // The search indexes are virtual tables, which cannot be STRICT.
        if (table != "booksFTS" && table != "summaryFTS") {
            EXPECT_NE(sqlOf(table).find("STRICT"), std::string::npos) << table;
        }
    }
    EXPECT_NE(sqlOf("bookTags").find("WITHOUT ROWID"), std::string::npos);
    EXPECT_NE(sqlOf("ownerBatchChanges").find("-- For a removed owner, how they had it, so undo puts it back exactly."),
              std::string::npos);
    EXPECT_NE(sqlOf("deviceQueue").find("-- The owner someone agreed to copy this book to, though it isn't theirs."),
              std::string::npos);
}

TEST(TomeryDatabase, ReopeningRunsNoMigration) {
    TempDir dir;
    std::int64_t schemaVersion = 0;
    double youCreatedAt = 0;
    {
        auto db = TomeryDatabase::open(dir.path()).value();
        // SQLite raises schema_version with every change to the schema, so an equal number after
        // the second open means that no table, index or trigger was made again. The unchanged
        // creation time shows the same for the person's row.
        schemaVersion = count(*db, "PRAGMA schema_version");
        youCreatedAt = readAll(*db, [](Connection& c) {
                           return c.fetchValue<double>("SELECT \"createdAt\" FROM \"people\"");
                       }).value();
    }
    auto db = TomeryDatabase::open(dir.path());
    ASSERT_TRUE(db) << db.error().description();
    EXPECT_EQ(count(**db, "PRAGMA schema_version"), schemaVersion);
    EXPECT_EQ(count(**db, "SELECT count(*) FROM \"people\""), 1);
    EXPECT_EQ(readAll(**db, [](Connection& c) { return c.fetchValue<double>("SELECT \"createdAt\" FROM \"people\""); }),
              youCreatedAt);
}

TEST(TomeryDatabase, ANonSQLiteFileOrAnUncreatableFolderGivesAnErrorAndLosesNothing) {
    TempDir dir;
    const std::string junk = "These are my notes, not a database.\n";
    testsupport::writeFile(dir / "tomery.sqlite", junk);
    auto db = TomeryDatabase::open(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, DatabaseError::Kind::sqlite);
    EXPECT_EQ(db.error().primaryCode(), SQLITE_NOTADB);
    // The file is compared byte for byte: a failed open must not have turned someone's file into a
    // database or emptied it.
    EXPECT_EQ(testsupport::readFile(dir / "tomery.sqlite"), junk);

    // A regular file stands where a parent folder is needed, so the failure comes from creating
    // the folder and is reported as a file system error, not as one from SQLite.
    testsupport::writeFile(dir / "file", "x");
    auto underAFile = TomeryDatabase::open(dir / "file/catalog");
    ASSERT_FALSE(underAFile);
    EXPECT_EQ(underAFile.error().kind, DatabaseError::Kind::fileSystem);
    EXPECT_FALSE(underAFile.error().message.empty());
}

TEST(TomeryDatabase, OpenThenPrepareInstallsTheDefaultDatabaseOnlyOnSuccess) {
    TempDir dir;
    testsupport::writeFile(dir / "bad/tomery.sqlite", "not a database, not at all, definitely not");
    EXPECT_FALSE(TomeryDatabase::openThenPrepare(dir / "bad"));
    // Relies on nothing in this process having installed a default before. After the good open,
    // the default must be the very object that was returned, not a second one on the same folder.
    EXPECT_EQ(TomeryDatabase::defaultDatabase(), nullptr);
    auto db = TomeryDatabase::openThenPrepare(dir / "good");
    ASSERT_TRUE(db);
    EXPECT_EQ(TomeryDatabase::defaultDatabase(), *db);
}

// The data directory and the catalog's files are the user's alone, whatever the umask, and files made earlier with
// wider modes are narrowed at the next open.
TEST(TomeryDatabase, TheFolderIsTheUsersAloneAndEveryCatalogFileToo) {
    TempDir dir;
    // lstat looks at the entry itself and does not follow a link. The mask keeps the permission
    // and special bits and drops the file type. A missing file gives -1, which equals no mode, so
    // it fails the checks as well.
    const auto modeOf = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    // With a umask of 077 even a file asked for as 0666 comes out as 0600, which would hide a mode
    // that was too wide. The umask belongs to the whole process, so it is put back right after
    // open, before an assertion can leave the test.
    const mode_t umask = ::umask(0);  // the widest a process could ask for
    const auto folder = dir / "fresh" / "Tomery";
    {
        auto db = TomeryDatabase::open(folder);
        ::umask(umask);
        ASSERT_TRUE(db) << db.error().description();
        // The write makes sure that the -wal and -shm files exist. They are checked while the
        // catalog is open because SQLite removes them when the last connection closes.
        ASSERT_TRUE((*db)->write([](Connection& c) { return c.execute("INSERT INTO \"settings\" (\"key\", \"value\") VALUES ('k', '1')"); }));
        EXPECT_EQ(modeOf(folder), 0700);
        for (const char* name : {"tomery.sqlite", "tomery.sqlite-wal", "tomery.sqlite-shm"})
            EXPECT_EQ(modeOf(folder / name), 0600) << name;
    }

    // A folder and files left readable by an earlier version, and a backup copied in.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder / "tomery.sqlite").c_str(), 0644), 0);
    // Made with the process's ordinary umask, so the folder of backups may be wider than 0700
    // until the next open narrows it.
    fs::create_directories(folder / "Backups");
    // The copy is taken after the block above has released the catalog, and its mode is then set
    // wide explicitly. Open has to narrow a file that it does not itself use as the catalog.
    fs::copy_file(folder / "tomery.sqlite", folder / "Backups" / "tomery-2026-01-02.sqlite");
    ASSERT_EQ(::chmod((folder / "Backups" / "tomery-2026-01-02.sqlite").c_str(), 0644), 0);
    auto again = TomeryDatabase::open(folder);
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder / "tomery.sqlite"), 0600);
    EXPECT_EQ(modeOf(folder / "Backups"), 0700);
    EXPECT_EQ(modeOf(folder / "Backups" / "tomery-2026-01-02.sqlite"), 0600);
}
