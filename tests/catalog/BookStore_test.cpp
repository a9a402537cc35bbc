/*
 * Runs BookStore against a real catalog that the fixture opens in a fresh temporary folder for
 * each test, so rows, ids and settings do not carry over between tests. The usual path is to build
 * ImportedBook values with scanned(), send them through insertMetadata with insert(), and read the
 * result back with bookAt() or plain SQL. Row states such as deleted, missing or managed are
 * mostly written straight into the tables before the store is asked again. Within one test rows
 * pile up, so later checks depend on what earlier steps inserted.
 */
#include "Catalog/Stores/BookStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using namespace catalogtest;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

class BookStoreTest : public BookStoreFixture {
protected:

    // A title left out stays nullopt, which the store treats differently from an empty string:
    // nullopt falls back to the file name, while "" is stored as it is.
    ImportedBook scanned(std::string path, std::optional<std::string> title = std::nullopt,
                         std::vector<BookAuthor> authors = {}) {
        ImportedBook b;
        b.path = std::move(path);
        // Size first, then modification time. Books from this helper share one stamp, so a test
        // can compare whatever comes back with {100, 5.5}.
        b.stamp = {100, 5.5};
        b.metadata.title = std::move(title);
        b.metadata.authors = std::move(authors);
        return b;
    }
    // ASSERT_TRUE leaves only this helper, not the calling test, so after a failed insert the test
    // goes on and its later checks fail as well.
    void insert(const std::vector<ImportedBook>& books, double addedAt = 10) {
        auto s = store->insertMetadata(books, addedAt);
        ASSERT_TRUE(s) << s.error().description();
    }
    // integer() gives -1 when no row has the path, so the lookup finds nothing and the expectation
    // fails with the path in its message. The empty Book returned then lets the caller go on
    // without dereferencing an empty optional.
    Book bookAt(const std::string& path) {
        auto id = integer(*db, "SELECT \"id\" FROM \"books\" WHERE \"path\" = ?", {path});
        auto b = store->book(id);
        EXPECT_TRUE(b && *b) << path;
        return b && *b ? **b : Book{};
    }
    // Collects the keys in a set, because an unordered_map has no fixed order to compare against.
    std::set<std::string> paths(const std::unordered_map<std::string, FileStamp>& stamps) {
        std::set<std::string> out;
        for (const auto& [path, stamp] : stamps) out.insert(path);
        return out;
    }
    // Writes behind the store's back, so a test that uses it also relies on the store reading
    // settings at insert time. Setting a key again replaces its text.
    void setting(const std::string& key, const std::string& text) {
        exec(*db, "INSERT OR REPLACE INTO \"settings\"(\"key\", \"value\") VALUES (?, ?)", {key, text});
    }

};

}  // namespace

// Each path is a near miss for some folder in the cases: a sibling with the same beginning
// (/Lib2), another letter case (/lib), the LIKE wildcards % and _, and the backslash often used to
// escape them.
TEST_F(BookStoreTest, FolderMatchesAreExactCaseSensitivePrefixes) {
    const std::vector<std::string> all = {
        "/Lib/a.epub",        "/Lib/sub/b.epub",       "/Lib2/c.epub",          "/lib/d.epub",
        "/x/50%_off/e.epub",  "/x/50abcoff/f.epub",    "/x/50%Xoff/g.epub",     "/x/50X_off/h.epub",
        "/x/back\\slash/i.epub", "/x/back\\\\slash/j.epub", "/x/backXslash/k.epub"};
    std::vector<ImportedBook> books;
    for (const auto& p : all) books.push_back(scanned(p));
    insert(books);
    struct Case {
        std::string folder;
        std::set<std::string> expected;
    };
    // A folder matches only at a path separator: /x/50% finds nothing although /x/50%_off begins
    // with the same characters. A trailing slash makes no difference, and / covers all eleven
    // books.
    const std::vector<Case> cases = {
        {"/Lib", {"/Lib/a.epub", "/Lib/sub/b.epub"}},
        {"/Lib/", {"/Lib/a.epub", "/Lib/sub/b.epub"}},
        {"/lib", {"/lib/d.epub"}},
        {"/LIB", {}},
        {"/x/50%_off", {"/x/50%_off/e.epub"}},
        {"/x/50%", {}},
        {"/x/back\\slash", {"/x/back\\slash/i.epub"}},
        {"/", std::set<std::string>(all.begin(), all.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto stamps = store->fileStamps(c.folder);
        ASSERT_TRUE(stamps) << stamps.error().description();
        EXPECT_EQ(paths(*stamps), c.expected);
        // The stamp must come back exactly as inserted, since FileStamp is compared as a whole.
        for (const auto& [path, stamp] : *stamps) EXPECT_EQ(stamp, (FileStamp{100, 5.5}));
    }
}

// The second argument lists the paths a scan found. Books under the folder get their flag set or
// cleared according to that list, and books elsewhere keep the flag they had.
TEST_F(BookStoreTest, UpdateMissingMarksWhatTheScanDidNotFindUnderTheFolderOnly) {
    // The last two paths differ from /Lib by letter case and by a longer folder name.
    // /Lib_x/d.epub is in none of the expected sets, so it must never be marked.
    insert({scanned("/Lib/a.epub"), scanned("/Lib/sub/b.epub"), scanned("/lib/c.epub"), scanned("/Lib_x/d.epub")});
    auto missing = [&] {
        std::set<std::string> out;
        auto rows = db->read([](Connection& c) { return c.fetchAll("SELECT \"path\" FROM \"books\" WHERE \"isMissing\" = 1"); });
        for (const auto& r : *rows) out.insert(*r[0].text());
        return out;
    };
    // An empty list means that nothing was found, so both books under /Lib become missing while
    // /lib/c.epub does not.
    ASSERT_TRUE(store->updateMissing("/Lib", {}));
    EXPECT_EQ(missing(), (std::set<std::string>{"/Lib/a.epub", "/Lib/sub/b.epub"}));
    ASSERT_TRUE(store->updateMissing("/lib", {}));
    // Finding a.epub again clears its flag. b.epub stays missing, and so does /lib/c.epub, which
    // the call before marked and which lies outside /Lib.
    ASSERT_TRUE(store->updateMissing("/Lib", {"/Lib/a.epub"}));
    EXPECT_EQ(missing(), (std::set<std::string>{"/Lib/sub/b.epub", "/lib/c.epub"}));
    ASSERT_TRUE(store->updateMissing("/Lib/", {"/Lib/a.epub", "/Lib/sub/b.epub"}));
    EXPECT_EQ(missing(), (std::set<std::string>{"/lib/c.epub"}));
}

// Table-driven: each case sets its settings, inserts one book and compares the stored columns.
// Some books appear in several cases under the same path, so the later insert updates the existing
// row and has to derive the keys anew.
TEST_F(BookStoreTest, InsertMetadataDerivesTitleAuthorsSortKeysAndLanguage) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        ImportedBook book;
        // author joins the names with " & ". authorSort follows the authorSort setting, whereas
        // lastNameSort holds the last-name form whatever that setting says.
        std::string title, sortTitle, author, authorSort, lastNameSort;
        // sortName is filled only when the author brings a sort name of its own; a derived one
        // shows up in authorSort alone.
        std::optional<std::string> sortName, language;
    };
    ImportedBook harbour = scanned("/b/Harbour.epub");
    // By default the sort title drops the leading article and goes to lower case, giving "long
    // way". The author key uses the first author only, with the last word moved to the front:
    // "Jane Mary Doe" becomes "doe, jane mary".
    ImportedBook two = scanned("/b/two.epub", "The Long Way", {BookAuthor("Jane Mary Doe"), BookAuthor("Ann Émile")});
    ImportedBook sorted = scanned("/b/s.epub", "A", {BookAuthor("First Writer", "Writer, First")});
    ImportedBook french = scanned("/b/f.epub", "Été");
    french.metadata.language = "fr";
    // The title is present but empty, so the file name is not used. The language consists of white
    // space only and counts as absent, so the default may fill it.
    ImportedBook blank = scanned("/b/e.epub", "");
    blank.metadata.language = " \t";
    // With asWritten the author key is the whole joined text, lower-cased and without accents, so
    // Émile turns into emile. With titleArticles at 0 the same title sorts as "the long way".
    const std::vector<Case> cases = {
        {"no title, no authors", {}, harbour, "Harbour", "harbour", "", "", "", std::nullopt, std::nullopt},
        {"two authors", {}, two, "The Long Way", "long way", "Jane Mary Doe & Ann Émile", "doe, jane mary",
         "doe, jane mary", std::nullopt, std::nullopt},
        {"as written, articles kept", {{"authorSort", "asWritten"}, {"titleArticles", "0"}}, two, "The Long Way",
         "the long way", "Jane Mary Doe & Ann Émile", "jane mary doe & ann emile", "doe, jane mary", std::nullopt,
         std::nullopt},
        {"own sort name kept", {}, sorted, "A", "a", "First Writer", "writer, first", "writer, first",
         "Writer, First", std::nullopt},
        {"default language fills", {{"defaultLanguage", "en"}}, harbour, "Harbour", "harbour", "", "", "",
         std::nullopt, "en"},
        {"own language stays", {{"defaultLanguage", "en"}}, french, "Été", "ete", "", "", "", std::nullopt, "fr"},
        {"blank language filled, empty title stays", {{"defaultLanguage", "en"}}, blank, "", "", "", "", "",
         std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a case would inherit the settings of the one before, such as a
        // defaultLanguage that fills a language expected to be empty.
        exec(*db, "DELETE FROM \"settings\"");
        for (const auto& [k, v] : c.settings) setting(k, v);
        insert({c.book});
        const Book b = bookAt(c.book.path);
        EXPECT_EQ(b.title, c.title);
        EXPECT_EQ(b.sortTitle, c.sortTitle);
        EXPECT_EQ(b.author, c.author);
        EXPECT_EQ(b.authorSort, c.authorSort);
        EXPECT_EQ(value(*db, "SELECT \"authorLastNameSort\" FROM \"books\" WHERE \"id\" = ?", {b.id}),
                  DatabaseValue(c.lastNameSort));
        EXPECT_EQ(b.authorSortName, c.sortName);
        EXPECT_EQ(b.language, c.language);
        EXPECT_EQ(b.coverState, CoverState::pending);
        EXPECT_FALSE(b.isManaged);
    }
    EXPECT_EQ(store->edits()->generation(), 0u) << "a scan is no user edit";
}

// Separates the columns a new scan overwrites from those it must leave alone. The row keeps its
// id, so links from other tables stay valid.
TEST_F(BookStoreTest, ReinsertingAPathUpdatesTheRowInPlace) {
    ImportedBook first = scanned("/b/a.epub", "Old", {BookAuthor("Ann")});
    first.metadata.asin = "B000000001";
    first.metadata.summary = "Old summary";
    first.metadata.tags = {"x"};
    insert({first}, 10);
    const Book before = bookAt("/b/a.epub");
    // Gives these columns values that a plain insert would not leave, so that the checks below can
    // tell a kept column from a reset one.
    exec(*db,
         "UPDATE \"books\" SET \"coverState\" = 1, \"isMissing\" = 1, \"deletedAt\" = 50, \"isManaged\" = 1, "
         "\"sourceID\" = 's1', \"fileOutOfDate\" = 1, \"detailsVersion\" = 4, \"readState\" = 2 WHERE \"id\" = ?",
         {before.id});

    // Has no authors, summary, tags or ASIN. The first three are cleared by the insert, while the
    // ASIN survives until a new one arrives.
    ImportedBook again = scanned("/b/a.epub", "New");
    again.stamp = {200, 7.0};
    // The 99 is ignored for a known path: addedAt stays at the 10 of the first insert.
    insert({again}, 99);
    Book b = bookAt("/b/a.epub");
    EXPECT_EQ(b.id, before.id);
    EXPECT_EQ(b.addedAt, 10);
    EXPECT_EQ(b.title, "New");
    EXPECT_EQ(b.author, "");
    EXPECT_EQ(b.summary, std::nullopt);
    EXPECT_EQ(b.tagsText, "");
    EXPECT_EQ(b.fileSize, 200);
    EXPECT_EQ(b.coverState, CoverState::pending);
    EXPECT_FALSE(b.isMissing);
    EXPECT_EQ(b.asin, "B000000001") << "kept when the new details have none";
    EXPECT_EQ(b.deletedAt, 50);
    EXPECT_TRUE(b.isManaged);
    EXPECT_EQ(b.sourceID, "s1");
    EXPECT_TRUE(b.fileOutOfDate);
    EXPECT_EQ(b.detailsVersion, 4);
    EXPECT_EQ(b.readState, ReadState::read);
    // The link to tag "x" has to go as well, not just the text held in tagsText.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\""), 0);

    again.metadata.asin = "B000000002";
    insert({again});
    EXPECT_EQ(bookAt("/b/a.epub").asin, "B000000002");
}

TEST_F(BookStoreTest, InsertMetadataIsAllOrNothing) {
    insert({scanned("/b/kept.epub", "Kept")});
    // The trigger makes SQLite itself refuse one title, which produces a failure in the middle of
    // a batch. The bad book is listed second, so a store that inserts in order has already written
    // "One" by then.
    exec(*db, "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"books\" WHEN new.\"title\" = 'Bad' BEGIN "
              "SELECT RAISE(ABORT, 'refused'); END");
    auto s = store->insertMetadata({scanned("/b/one.epub", "One"), scanned("/b/bad.epub", "Bad")}, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "refused");
    // Only "Kept" from the earlier call is left; "One" was undone along with the failure.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\""), 1);
}

TEST_F(BookStoreTest, WriteTagsMergesLetterCaseAndReplacesLinks) {
    ImportedBook b = scanned("/b/a.epub", "A");
    // Three spellings, two tags: "fantasy" folds into "Fantasy", whose spelling came first and is
    // the one stored.
    b.metadata.tags = {"Fantasy", "fantasy", "Sea"};
    insert({b});
    const auto id = bookAt("/b/a.epub").id;
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\" WHERE \"bookID\" = ?", {id}), 2);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"tags\""), 2);
    ImportedBook other = scanned("/b/b.epub", "B");
    other.metadata.tags = {"FANTASY"};
    insert({other});
    // The lookup in lower case finds the row because the name column compares without regard to
    // case. The later FANTASY linked to that row and did not change its spelling.
    EXPECT_EQ(value(*db, "SELECT \"name\" FROM \"tags\" WHERE \"name\" = 'fantasy'"), DatabaseValue("Fantasy"));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"tags\""), 2);

    // writeTags takes the connection of a running write, so it joins the caller's transaction. It
    // replaces the whole set of links, so an empty list removes them all.
    ASSERT_TRUE(db->write([&](Connection& c) { return BookStore::writeTags(c, {}, id); }));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\" WHERE \"bookID\" = ?", {id}), 0);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"tags\""), 2) << "unused tags stay";
}

TEST_F(BookStoreTest, LookupsByIDAndFileLocations) {
    insert({scanned("/b/a.epub", "A"), scanned("/b/folder/", "F")});
    const auto a = bookAt("/b/a.epub").id;
    const auto f = bookAt("/b/folder/").id;
    EXPECT_EQ(store->book(999).value(), std::nullopt);
    EXPECT_EQ(store->fileURL(999).value(), std::nullopt);
    EXPECT_EQ(store->fileURL(a).value(), std::filesystem::path("/b/a.epub"));
    auto folder = store->fileURL(f).value();
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->has_filename()) << "a path ending in / names a folder";
    // The result follows the ids asked for, repeats included, and leaves out ids without a book
    // instead of failing.
    EXPECT_EQ(store->fileURLs({a, 999, a}).value(),
              (std::vector<std::pair<std::int64_t, std::filesystem::path>>{{a, "/b/a.epub"}, {a, "/b/a.epub"}}));
    EXPECT_TRUE(store->fileURLs({}).value().empty());
}

TEST_F(BookStoreTest, LibraryRootsAndCoverStates) {
    ASSERT_TRUE(store->addLibraryRoot("/books"));
    ASSERT_TRUE(store->addLibraryRoot("/books"));
    ASSERT_TRUE(store->addLibraryRoot("/more"));
    auto roots = store->libraryRoots().value();
    EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()), (std::set<std::string>{"/books", "/more"}));
    ASSERT_TRUE(store->removeLibraryRoot("/books"));
    // Removing a root that was never added succeeds, just as adding one twice does.
    ASSERT_TRUE(store->removeLibraryRoot("/nowhere"));
    EXPECT_EQ(store->libraryRoots().value(), std::vector<std::string>{"/more"});

    insert({scanned("/b/a.epub"), scanned("/b/missing.epub"), scanned("/b/deleted.epub"), scanned("/b/done.epub")});
    exec(*db, "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"path\" = '/b/missing.epub'");
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"path\" = '/b/deleted.epub'");
    const auto done = bookAt("/b/done.epub").id;
    // Id 999 has no row; the call still succeeds and the state for the other id is stored.
    ASSERT_TRUE(store->setCoverState({{done, CoverState::ready}, {999, CoverState::none}}));
    // Of the four books only a.epub still wants a cover: the others are missing, deleted or
    // already done.
    auto requests = store->coverRequests().value();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (BookStore::CoverRequest{bookAt("/b/a.epub").id, "/b/a.epub"}));
    EXPECT_EQ(bookAt("/b/done.epub").coverState, CoverState::ready);
}

TEST_F(BookStoreTest, EmptyListsOpenNoTransaction) {
    // A writer held by another thread: a call that wanted it would wait until the holder lets go.
    std::atomic<bool> holding{false}, done{false};
    // Holds the writer while the main thread makes the empty calls. The flag is set inside the
    // write, so once it is seen the writer is certainly taken.
    std::thread holder([&] {
        (void)db->write([&](Connection&) -> DbResult<void> {
            holding = true;
            // The time limit keeps a call that does wait from hanging the test: after five seconds
            // the holder lets go by itself and the check on holding fails.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            // Cleared before the write ends, so a call that had to wait for the writer can only
            // return once the flag is false.
            holding = false;
            return {};
        });
    });
    while (!holding) std::this_thread::yield();
    EXPECT_TRUE(store->setCoverState({}));
    EXPECT_TRUE(store->insertMetadata({}, 1));
    EXPECT_TRUE(store->saveImported({}).value().empty());
    EXPECT_TRUE(store->relocate(1, {}));
    EXPECT_TRUE(holding) << "an empty call waited for the writer";
    // Must come before join(), which would otherwise sit out the rest of the five seconds.
    done = true;
    holder.join();
}
