/*
 * Follows books into Recently Deleted and out again: marking, putting back, purging for good, and
 * restoring a purged book from a snapshot. Tests seed the tables with SQL, call the store, and
 * then compare returned ids, raw columns or a dump of the catalog's tables. Marking, putting back
 * and purging work in slices of 200 ids, each slice its own transaction, so an error can leave
 * earlier slices committed. A restore is all or nothing. The store's edit generation, which the
 * seeding SQL does not move, shows how many edits it announced.
 */
#include "Catalog/Records/DeletedTotals.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/ReadingStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <set>

using namespace catalogtest;
using tomery::metadata::BookMetadata;

namespace {

// Counts the writer's commits.
class CommitCounter : public TransactionObserver {
public:
    void databaseDidCommit(const DatabaseChanges&) override { ++commits; }
    int commits = 0;
};

class RecentlyDeletedTest : public BookStoreFixture {
protected:
    // A managed (or unmanaged) book at `path`.
    std::int64_t book(const std::string& path, bool managed = true, std::int64_t fileSize = 1000) {
        // The insert and the reading of its row id share one write block, so both use the same
        // connection and no other insert can come between them.
        auto id = mustWrite(*db, [&](Connection& c) -> DbResult<std::int64_t> {
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"isManaged\") "
                                   "VALUES (?, ?, 1.5, 'T', 't', 'A', 'a', 2.5, ?)",
                                   {path, fileSize, managed});
                !s)
                return std::unexpected(s.error());
            return c.lastInsertedRowID();
        });
        // A failed insert gives -1, an id that the tests' own rows do not get.
        return id.value_or(-1);
    }
    std::vector<std::int64_t> books(int count) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(book(fmt::format("/lib/b{}.epub", i)));
        return ids;
    }
    // Returns the raw column value, so a test can tell NULL from a time.
    DatabaseValue deletedAt(std::int64_t id) {
        return value(*db, "SELECT \"deletedAt\" FROM \"books\" WHERE \"id\" = ?", {id});
    }
    // On failure the test is marked as failed and an empty list comes back, so a caller needs no
    // check of its own.
    std::vector<Row> rows(const std::string& sql) {
        auto r = db->read([&](Connection& c) { return c.fetchAll(sql); });
        EXPECT_TRUE(r) << r.error().description();
        return r ? *r : std::vector<Row>{};
    }
    // Everything the catalog holds of its books, file rows without their own ids.
    struct Dump {
        std::vector<Row> books, files, tags, positions, fts, tagNames;
        bool operator==(const Dump&) const = default;
    };
    // Each query has an ORDER BY, since the comparison depends on row order and SQL promises none
    // without it. The search table's rowid is named because * leaves it out, and it must survive a
    // restore too.
    Dump dump() {
        return {rows("SELECT * FROM \"books\" ORDER BY \"id\""),
                rows("SELECT \"bookID\", \"format\", \"path\", \"size\", \"modified\", \"sourceHash\" FROM "
                     "\"bookFiles\" ORDER BY \"bookID\", \"path\""),
                rows("SELECT \"bookID\", \"name\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"tagID\" "
                     "ORDER BY 1, 2"),
                rows("SELECT * FROM \"readingPositions\" ORDER BY \"bookID\""),
                rows("SELECT rowid, * FROM \"booksFTS\" ORDER BY rowid"),
                rows("SELECT \"name\" FROM \"tags\" ORDER BY \"name\"")};
    }
    std::uint64_t generation() const { return store->edits()->generation(); }

};

}  // namespace

TEST_F(RecentlyDeletedTest, ChunkedWritesCommitOneTransactionAndOneBumpPerSliceOf200) {
    // 450 ids make slices of 200, 200 and 50, hence three commits and three generation steps for
    // each operation below.
    const auto ids = books(450);
    auto counter = std::make_shared<CommitCounter>();
    // Registered after the 450 inserts, which would otherwise be counted as commits.
    ASSERT_TRUE(db->addTransactionObserver(counter));

    auto marked = store->markDeleted(ids, 1000);
    ASSERT_TRUE(marked) << marked.error().description();
    // The ids come back in the order given, joined across the slices.
    EXPECT_EQ(*marked, ids);
    EXPECT_EQ(counter->commits, 3);
    EXPECT_EQ(generation(), 3u);

    auto back = store->putBack(ids);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ids);
    EXPECT_EQ(counter->commits, 6);
    EXPECT_EQ(generation(), 6u);

    ASSERT_TRUE(store->purge(ids));
    EXPECT_EQ(counter->commits, 9);
    EXPECT_EQ(generation(), 9u);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\""), 0);

    // An empty list succeeds without opening a transaction: both counters stay at 9.
    for (auto* name : {"markDeleted", "putBack", "purge"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const bool ok = n == "markDeleted" ? store->markDeleted({}, 1).has_value()
                        : n == "putBack"   ? store->putBack({}).has_value()
                                           : store->purge({}).has_value();
        EXPECT_TRUE(ok);
        EXPECT_EQ(counter->commits, 9);
        EXPECT_EQ(generation(), 9u);
    }
}

TEST_F(RecentlyDeletedTest, MarkAndPutBackTouchOnlyTheRowsTheyApplyTo) {
    const auto managed = book("/lib/m.epub");
    const auto unmanaged = book("/elsewhere/u.epub", false);
    const auto already = book("/lib/d.epub");
    // Gives this book an earlier time, so that a second marking at 1000 would be visible if it
    // overwrote the 500.
    ASSERT_EQ(store->markDeleted({already}, 500).value(), std::vector<std::int64_t>{already});

    // Of the five ids only one is changed: the unmanaged book, the one already deleted and the
    // unknown id are passed over, and the repeated id is reported once. None of these counts as an
    // error.
    auto marked = store->markDeleted({unmanaged, already, 9999, managed, managed}, 1000);
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, std::vector<std::int64_t>{managed});
    EXPECT_EQ(deletedAt(managed), DatabaseValue(1000.0));
    EXPECT_EQ(deletedAt(already), DatabaseValue(500.0)) << "keeps its first deletion time";
    EXPECT_TRUE(deletedAt(unmanaged).isNull());

    const auto live = book("/lib/live.epub");
    // The live book and the unknown id are ignored in the same way, so the result again names just
    // the row that changed.
    auto back = store->putBack({live, already, 9999});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<std::int64_t>{already});
    EXPECT_TRUE(deletedAt(already).isNull());

    // Purge removes whatever state the row is in, and its dependent rows with it.
    ASSERT_TRUE(store->purge({unmanaged, managed}));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"id\" IN (?, ?)", {unmanaged, managed}), 0);
}

TEST_F(RecentlyDeletedTest, AFailingSliceKeepsTheEarlierSlicesCommitted) {
    const auto ids = books(450);
    // The trigger refuses a single row, ids[250], which falls in the second slice (indexes 200 to
    // 399). The first slice is committed by then, and the third has not been started.
    script(*db, fmt::format("CREATE TRIGGER \"failing\" BEFORE UPDATE OF \"deletedAt\" ON \"books\" "
                            "WHEN new.\"id\" = {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                            ids[250]));
    auto marked = store->markDeleted(ids, 1000);
    ASSERT_FALSE(marked);
    EXPECT_NE(marked.error().description().find("refused"), std::string::npos);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NOT NULL"), 200);
    EXPECT_FALSE(deletedAt(ids[199]).isNull());
    // ids[200] comes before the refused row in the same slice, so its mark must be undone along
    // with the rest.
    EXPECT_TRUE(deletedAt(ids[200]).isNull()) << "the failing slice rolled back";
    // The generation is 2 although one slice committed: the failing slice moves it as well, and a
    // third slice would have made it 3.
    EXPECT_EQ(generation(), 2u) << "no slice after the failing one";
}

TEST_F(RecentlyDeletedTest, DeletedBeforeListsOldestFirstAndExcludesTheCutoff) {
    // The deletion times run against the order of insertion (a 300, b 100, c 200), so a list
    // sorted by id would not pass.
    const auto a = book("/lib/a.epub"), b = book("/lib/b.epub"), c = book("/lib/c.epub");
    book("/lib/live.epub");
    ASSERT_TRUE(store->markDeleted({a}, 300));
    ASSERT_TRUE(store->markDeleted({b}, 100));
    ASSERT_TRUE(store->markDeleted({c}, 200));
    EXPECT_EQ(store->deletedBefore().value(), (std::vector<std::int64_t>{b, c, a}));
    // The cutoff is strict: with 200, the book deleted at exactly 200 stays out. Without an
    // argument there is no cutoff at all.
    EXPECT_EQ(store->deletedBefore(200).value(), std::vector<std::int64_t>{b});
    EXPECT_EQ(store->deletedBefore(100).value(), std::vector<std::int64_t>{});
}

// A book is misplaced when it is deleted but lies outside the folder, or live but lies inside it.
// The folder has to match letter for letter and end at a slash: "Recently Deleted Old" is another
// folder, and so are the lower-case one and the one with an underscore. SQLite's LIKE ignores
// ASCII case by default and would take e.epub as inside.
TEST_F(RecentlyDeletedTest, MisplacedDeletedComparesAnExactFolderPrefix) {
    const auto deletedInside = book("/Data/Recently Deleted/a.epub");
    const auto deletedOutside = book("/Library/b.epub");
    const auto liveInside = book("/Data/Recently Deleted/c.epub");
    book("/Data/Recently Deleted Old/d.epub");
    const auto deletedCase = book("/data/recently deleted/e.epub");
    const auto deletedPattern = book("/Data/Recently_Deleted/f.epub");
    book("/Library/live.epub");
    ASSERT_TRUE(store->markDeleted({deletedInside, deletedOutside, deletedCase, deletedPattern}, 10));

    // A trailing slash on the folder makes no difference to the result.
    for (const char* folder : {"/Data/Recently Deleted", "/Data/Recently Deleted/"}) {
        SCOPED_TRACE(folder);
        auto found = store->misplacedDeleted(folder);
        ASSERT_TRUE(found) << found.error().description();
        EXPECT_EQ(found->deletedOutside, (std::vector<std::int64_t>{deletedOutside, deletedCase, deletedPattern}));
        EXPECT_EQ(found->liveInside, std::vector<std::int64_t>{liveInside});
    }
}

TEST_F(RecentlyDeletedTest, SnapshotRestoresEveryRowExactly) {
    // The lambda fills a book with as many kinds of data as an import carries: two files, one
    // without a hash, an author with a sort name, tags, a fractional series index and a cover
    // state. Whatever a snapshot dropped would show up in the dump.
    auto saved = store->saveImported({[] {
        ManagedBook b;
        b.sourceID = "src-1";
        b.files = {{"epub", "/lib/Harbour.epub", {1234, 5.5}, "h1"}, {"azw3", "/lib/Harbour.azw3", {99, 6.25}, {}}};
        b.metadata.title = "Harbour";
        b.metadata.authors = {{"Ann Writer", "Writer, Ann"}};
        b.metadata.summary = std::string(3000, 's');  // long enough for the summary queue
        b.metadata.tags = {"Sea", "Classics"};
        b.metadata.seriesIndex = 2.5;
        b.addedAt = 100;
        b.coverState = CoverState::ready;
        return b;
    }()});
    ASSERT_TRUE(saved) << saved.error().description();
    // The result of saveImported maps each source id to the row id it was given.
    const auto id = saved->at("src-1");
    // A bystander: its rows are part of each dump, so a purge or restore that touched it would
    // break the comparison.
    const auto other = book("/lib/other.epub");
    // These columns are set directly so that they hold values other than their defaults and a
    // restore that forgets them is noticed.
    exec(*db, "UPDATE \"books\" SET \"readState\" = 2, \"readStartedAt\" = 10.5, \"readFinishedAt\" = 20.25, "
              "\"readStateByHand\" = 1, \"asin\" = 'B00X' WHERE \"id\" = ?",
         {id});
    ASSERT_TRUE(ReadingStore(db).save({id, "/lib/Harbour.epub", "epubcfi(/6/4)", 0.4, "One", 77.5}));
    ASSERT_TRUE(store->markDeleted({id}, 1000));
    // Taken after the book is marked, so its deletion time is part of what the restore has to
    // bring back.
    const Dump before = dump();

    auto snapshot = store->snapshot(id);
    // Two things are checked: the read succeeded, and it found a book. An unknown id also
    // succeeds, but with nothing inside, as the last check of this test shows.
    ASSERT_TRUE(snapshot && *snapshot);
    const BookSnapshot& s = **snapshot;
    EXPECT_EQ(s.id, id);
    // The snapshot keeps the tags in the order they were imported, while the dump sorts them by
    // name.
    EXPECT_EQ(s.tags, (std::vector<std::string>{"Sea", "Classics"}));
    EXPECT_EQ(s.files.size(), 2u);
    EXPECT_TRUE(s.isManaged());
    EXPECT_EQ(s.deletedAt(), 1000.0);
    ASSERT_TRUE(s.position);
    EXPECT_EQ(s.position->at("chapter"), DatabaseValue("One"));

    ASSERT_TRUE(store->purge({id}));
    // Makes sure the purge changed something, or the equality after the restore would prove
    // nothing.
    EXPECT_NE(dump(), before);
    const auto generationBefore = generation();
    ASSERT_TRUE(store->restoreSnapshot(s));
    EXPECT_EQ(generation(), generationBefore + 1);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(store->deletedBefore().value(), std::vector<std::int64_t>{id}) << "back in Recently Deleted";

    // A tag deleted meanwhile is made again.
    ASSERT_TRUE(store->purge({id}));
    exec(*db, "DELETE FROM \"tags\" WHERE \"name\" = 'Classics'");
    ASSERT_TRUE(store->restoreSnapshot(s));
    EXPECT_EQ(dump().tags, before.tags);

    // Restoring again collides with the rows already there, and writes nothing.
    const Dump restored = dump();
    auto twice = store->restoreSnapshot(s);
    ASSERT_FALSE(twice);
    EXPECT_EQ(dump(), restored);
    EXPECT_FALSE(store->snapshot(9999).value());
    (void)other;
}

TEST_F(RecentlyDeletedTest, RestoreMovesTheBookItsFilesAndItsReadingPositionThroughThePathMap) {
    const auto id = book("/Old/a.epub");
    exec(*db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
              "VALUES (?, 'epub', '/Old/a.epub', 10, 1), (?, 'pdf', '/Old/a.pdf', 20, 2)",
         {id, id});
    ASSERT_TRUE(ReadingStore(db).save({id, "/Old/a.epub", "loc", 0.5, {}, 3}));
    // The first value() opens the result and the second the optional; either throws if empty,
    // which fails the test.
    const auto s = store->snapshot(id).value().value();
    ASSERT_TRUE(store->purge({id}));

    // The map goes from old path to new and is applied to the book, its files and its position
    // alike. A path it does not name is kept, so a.pdf stays under /Old.
    ASSERT_TRUE(store->restoreSnapshot(s, {{"/Old/a.epub", "/New/a.epub"}}));
    EXPECT_EQ(value(*db, "SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {id}), DatabaseValue("/New/a.epub"));
    const auto files = store->files(id).value();
    ASSERT_EQ(files.size(), 2u);
    // Collected into a set because the order in which files() returns them is not part of this
    // check.
    std::set<std::string> paths{files[0].path, files[1].path};
    EXPECT_EQ(paths, (std::set<std::string>{"/New/a.epub", "/Old/a.pdf"}));
    EXPECT_EQ(value(*db, "SELECT \"path\" FROM \"readingPositions\" WHERE \"bookID\" = ?", {id}),
              DatabaseValue("/New/a.epub"));
}

TEST_F(RecentlyDeletedTest, ARestoreThatCollidesWritesNothing) {
    const auto id = book("/lib/a.epub");
    exec(*db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
              "VALUES (?, 'epub', '/lib/a.epub', 10, 1)",
         {id});
    const auto s = store->snapshot(id).value().value();
    ASSERT_TRUE(store->purge({id}));
    // Another book took the file's path meanwhile.
    const auto taker = book("/lib/taker.epub");
    exec(*db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
              "VALUES (?, 'epub', '/lib/a.epub', 10, 1)",
         {taker});
    const Dump before = dump();
    auto restored = store->restoreSnapshot(s);
    ASSERT_FALSE(restored);
    // SQLite reports which constraint failed in an extended code; primaryCode reduces that to the
    // general SQLITE_CONSTRAINT.
    EXPECT_EQ(restored.error().primaryCode(), SQLITE_CONSTRAINT) << restored.error().description();
    // An unchanged dump shows that no part of the snapshot was left behind.
    EXPECT_EQ(dump(), before);
}

TEST_F(RecentlyDeletedTest, SnapshotReadingsNeedNoDatabase) {
    using C = BookSnapshot::Columns;
    // Readings follow the stored type and never parse text. A missing column, text or a blob
    // counts as false or absent, so "1" is not managed and "12" is no time. A number is true when
    // it is not zero, including 0.5, which cutting down to an integer would turn into false. A
    // whole 12 is read as 12.0.
    const struct {
        C book;
        bool managed;
        std::optional<double> deletedAt;
    } cases[] = {
        {{}, false, std::nullopt},
        {{{"isManaged", 1}, {"deletedAt", 12.5}}, true, 12.5},
        {{{"isManaged", 0}, {"deletedAt", 12}}, false, 12.0},
        {{{"isManaged", 0.5}, {"deletedAt", nullptr}}, true, std::nullopt},
        {{{"isManaged", "1"}, {"deletedAt", "12"}}, false, std::nullopt},
        {{{"isManaged", Blob{{1}}}, {"deletedAt", Blob{{1}}}}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        BookSnapshot s{1, cases[i].book, {}, {}, {}};
        EXPECT_EQ(s.isManaged(), cases[i].managed);
        EXPECT_EQ(s.deletedAt(), cases[i].deletedAt);
    }
}

TEST_F(RecentlyDeletedTest, InsertRowWritesEachValueWithItsOwnStorageClass) {
    // In a STRICT table an ANY column keeps a value just as it was bound, so typeof below shows
    // what insertRow sent. The third column has a quotation mark in its name, which has to be
    // doubled inside a quoted identifier.
    exec(*db, "CREATE TABLE \"loose\" (\"a\" ANY, \"b\" ANY, \"we\"\"ird\" ANY) STRICT");
    ASSERT_TRUE(mustWrite(*db, [](Connection& c) {
        return BookStore::insertRow(c, "loose", {{"b", Blob{{1, 2}}}, {"a", 7}, {"we\"ird", "x"}});
    }));
    // The three parts join as "integer", "blob" and "x", which also shows that values go by column
    // name although b was given before a.
    EXPECT_EQ(value(*db, "SELECT typeof(\"a\") || typeof(\"b\") || \"we\"\"ird\" FROM \"loose\""),
              DatabaseValue("integerblobx"));
    // A row without columns is refused with an error instead of inserting defaults.
    auto empty = db->write([](Connection& c) { return BookStore::insertRow(c, "loose", {}); });
    EXPECT_FALSE(empty);
}

TEST_F(RecentlyDeletedTest, TotalsAddFileRowsOrTheBooksOwnSize) {
    auto totals = [&](const DeletedTotals::Query& q) {
        auto t = db->read([&](Connection& c) { return q.fetchOne(c); });
        EXPECT_TRUE(t) << t.error().description();
        return t && *t ? **t : DeletedTotals{-1, -1};
    };
    EXPECT_EQ(totals(DeletedTotals::placeholder()), (DeletedTotals{0, 0}));
    EXPECT_EQ(totals(DeletedTotals::query()), (DeletedTotals{0, 0}));

    const auto withFiles = book("/lib/a.epub", true, 5000);
    exec(*db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
              "VALUES (?, 'epub', '/lib/a.epub', 100, 1), (?, 'pdf', '/lib/a.pdf', 200, 1)",
         {withFiles, withFiles});
    const auto withoutFiles = book("/lib/b.epub", true, 700);
    book("/lib/live.epub", true, 999999);
    ASSERT_TRUE(store->markDeleted({withFiles, withoutFiles}, 1));
    // The first book counts by its file rows, 100 + 200, and its own 5000 is ignored. The second
    // has no file rows and counts by its own 700, so the total is 1000. The live book adds
    // nothing.
    EXPECT_EQ(totals(DeletedTotals::query()), (DeletedTotals{2, 1000}));

    auto nullRow = db->read([](Connection& c) -> DbResult<std::optional<DeletedTotals>> {
        // A NULL count is a failed decode, not a zero.
        return DeletedTotals::Query{"SELECT NULL AS \"count\", 0 AS \"size\""}.fetchOne(c);
    });
    EXPECT_FALSE(nullRow);
}
