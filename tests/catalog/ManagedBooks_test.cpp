/*
 * Exercises the store's handling of managed books against a SQLite database: importing, editing
 * details, recording written files, relocating files and listing ids. Tests build a book with
 * managed() and file(), store it through save(), and often force columns into a chosen state with
 * raw SQL before the call under test. Results are read back through row(), store->files() or
 * direct queries. Detail edits run through a transform that receives the current Book and answers
 * with new metadata, with nothing, or with an error. The row's detailsVersion and the store's edit
 * generation show whether an edit counted as a change.
 */
#include "Catalog/Stores/BookStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fmt/format.h>
#include <set>

using namespace catalogtest;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

// The format is the text after the last dot with its case kept, so "/lib/a.epub" gives "epub".
// Each file gets the same stamp, size 1000 and modified 2.5, which later size checks rely on.
BookFileInfo file(std::string path, std::optional<std::string> hash = std::nullopt) {
    const auto dot = path.rfind('.');
    return BookFileInfo{path.substr(dot + 1), path, FileStamp{1000, 2.5}, std::move(hash)};
}

// The first entry in files acts as the main file. Passing nullopt as the title leaves it unset, so
// that the store has to find one itself.
ManagedBook managed(std::string sourceID, std::vector<BookFileInfo> files, std::optional<std::string> title = "T",
                    std::vector<BookAuthor> authors = {}) {
    ManagedBook b;
    b.sourceID = std::move(sourceID);
    b.files = std::move(files);
    b.metadata.title = std::move(title);
    b.metadata.authors = std::move(authors);
    b.addedAt = 100;
    b.coverState = CoverState::ready;
    b.fileOutOfDate = false;
    return b;
}

// A transform that always answers with the given details.
auto answer(BookMetadata details) {
    // The details are captured by value, so the transform stays valid after answer() returns. The
    // return type is spelled out because a deduced one would be plain BookMetadata, not a result
    // that can also hold nothing or an error.
    return [details](const Book&) -> DbResult<std::optional<BookMetadata>> { return details; };
}

class ManagedBooksTest : public BookStoreFixture {
protected:
    // Imports one book and returns its row id, which the store reports in a map keyed by source
    // id. A failed import marks the test as failed and yields -1, so callers that cannot go on
    // must check the id themselves.
    std::int64_t save(const ManagedBook& book) {
        auto saved = store->saveImported({book});
        EXPECT_TRUE(saved) << saved.error().description();
        return saved ? saved->at(book.sourceID) : -1;
    }
    // Two things can go wrong here, a failed query and an absent row. Both fail the test, and a
    // default Book is returned so that nothing empty is dereferenced.
    Book row(std::int64_t id) {
        auto b = store->book(id);
        EXPECT_TRUE(b && *b);
        return b && *b ? **b : Book{};
    }
    // Reads the column directly; "?" stands in when it holds no text, so a NULL shows up as a
    // mismatch instead of a crash.
    std::string lastNameSort(std::int64_t id) {
        auto v = value(*db, "SELECT \"authorLastNameSort\" FROM \"books\" WHERE \"id\" = ?", {id});
        return v.text() ? *v.text() : "?";
    }
    // A table name cannot be bound as a statement parameter, so it is formatted into the SQL. Pass
    // fixed names only.
    std::int64_t count(const char* table) { return integer(*db, fmt::format("SELECT count(*) FROM \"{}\"", table)); }

};

}  // namespace

TEST_F(ManagedBooksTest, SaveImportedInsertsManagedBooksWithFilesAndTags) {
    ManagedBook b = managed("src-1", {file("/lib/a.epub", "h1"), file("/lib/a.azw3", "h2")}, std::nullopt,
                            {BookAuthor("First Writer", "Writer, First")});
    // Changing the path after building the book leaves its format as "epub". The new name matters
    // because the book has no title.
    b.files[0].path = "/lib/Harbour.epub";
    b.metadata.tags = {"Sea", "sea"};
    b.metadata.asin = "B000000009";
    b.fileOutOfDate = true;
    const auto id = save(b);
    const Book r = row(id);
    // With no title in the metadata, the main file's name without folder and extension is used:
    // "/lib/Harbour.epub" gives "Harbour".
    EXPECT_EQ(r.title, "Harbour");
    EXPECT_EQ(r.path, "/lib/Harbour.epub");
    EXPECT_TRUE(r.isManaged);
    EXPECT_FALSE(r.isMissing);
    // The flag is stored as the import supplies it; here it is true even though no details were
    // edited and detailsVersion is 0.
    EXPECT_TRUE(r.fileOutOfDate);
    EXPECT_EQ(r.coverState, CoverState::ready);
    EXPECT_EQ(r.sourceID, "src-1");
    EXPECT_EQ(r.authorSortName, "Writer, First") << "an import stores the sort name as given";
    EXPECT_EQ(r.asin, "B000000009");
    EXPECT_EQ(r.detailsVersion, 0);
    EXPECT_EQ(r.tagsText, "Sea, sea");
    // The text column keeps both spellings, "Sea, sea", but tags are linked without regard to
    // case, so the two make one row.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\" WHERE \"bookID\" = ?", {id}), 1);

    auto files = store->files(id).value();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], b.files[0]);
    EXPECT_EQ(files[1], b.files[1]);
    EXPECT_EQ(store->edits()->generation(), 0u) << "an import is no user edit";
    EXPECT_EQ(store->sourceIDs().value(), (std::unordered_set<std::string>{"src-1"}));
}

// Each case breaks one rule of an import and must come back with its original error kind and code.
// The "taken" book, stored first, supplies the source id and path that the later cases collide
// with.
TEST_F(ManagedBooksTest, FailuresPassThroughUnchangedAndWriteNothing) {
    const auto first = save(managed("taken", {file("/lib/taken.epub")}));
    ASSERT_GT(first, 0);
    struct Case {
        const char* name;
        ManagedBook book;
        // Decides how code is read: an errno value for fileSystem, an extended SQLite code for
        // sqlite.
        DatabaseError::Kind kind;
        int code;  // extended SQLite code or errno
    };
    // 2067 is SQLite's extended code for a violated UNIQUE constraint. The last case has a free
    // main path and collides only on its second file, so the check has to cover every file of a
    // book.
    const std::vector<Case> cases = {
        {"no files", managed("new-1", {}), DatabaseError::Kind::fileSystem, ENOENT},
        {"source id taken", managed("taken", {file("/lib/other.epub")}), DatabaseError::Kind::sqlite, 2067},
        {"main path taken", managed("new-2", {file("/lib/taken.epub")}), DatabaseError::Kind::sqlite, 2067},
        {"file path of another book", managed("new-3", {file("/lib/new.epub"), file("/lib/taken.epub")}),
         DatabaseError::Kind::sqlite, 2067},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good book first: the failing one rolls it back too.
        auto saved = store->saveImported({managed("good", {file("/lib/good.epub")}), c.book});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, c.kind);
        EXPECT_EQ(saved.error().code, c.code);
        // Only the "taken" book and its single file remain. That also lets each pass use the
        // "good" book again without a collision.
        EXPECT_EQ(count("books"), 1);
        EXPECT_EQ(count("bookFiles"), 1);
    }
}

// A scanned, unmanaged row becomes managed when an import names its path among the source paths.
// The row keeps its id, and with it the state the user has built up.
TEST_F(ManagedBooksTest, ABookAtASourcePathIsUpdatedInPlace) {
    ImportedBook scanned{"/watch/a.epub", {5, 1.0}, {}};
    scanned.metadata.title = "Scanned";
    scanned.metadata.asin = "B000000001";
    ASSERT_TRUE(store->insertMetadata({scanned}, 7));
    const auto id = integer(*db, "SELECT \"id\" FROM \"books\"");
    // Gives the row state to lose. The import must clear isMissing but leave readState, deletedAt
    // and detailsVersion as they are.
    exec(*db, "UPDATE \"books\" SET \"readState\" = 1, \"deletedAt\" = 9, \"isMissing\" = 1, \"detailsVersion\" = 3");

    ManagedBook b = managed("s", {file("/lib/a.epub")}, "Imported");
    // The first source path matches no book and the second matches the scanned row, so the search
    // must not stop at the first miss.
    b.sourcePaths = {"/elsewhere/x.epub", "/watch/a.epub"};
    EXPECT_EQ(save(b), id);
    Book r = row(id);
    EXPECT_EQ(r.path, "/lib/a.epub");
    EXPECT_EQ(r.title, "Imported");
    EXPECT_TRUE(r.isManaged);
    EXPECT_FALSE(r.isMissing);
    EXPECT_EQ(r.readState, ReadState::reading);
    EXPECT_EQ(r.deletedAt, 9);
    EXPECT_EQ(r.detailsVersion, 3);
    // The date added comes from the import, whose builder sets 100.
    EXPECT_EQ(r.addedAt, 100);
    // The import carries no ASIN, so the stored one survives. The second import below brings one,
    // and that replaces it.
    EXPECT_EQ(r.asin, "B000000001");

    // The book now sits at its managed path and is imported again under the same source id.
    // Because the matching row is updated, neither unique value collides, and its file row is
    // replaced instead of joined by a second.
    b.sourcePaths = {"/lib/a.epub"};
    b.metadata.asin = "B000000002";
    EXPECT_EQ(save(b), id);
    EXPECT_EQ(row(id).asin, "B000000002");
    EXPECT_EQ(count("bookFiles"), 1);
}

TEST_F(ManagedBooksTest, FilesPutTheMainFileFirstAndFallBackToTheRow) {
    ImportedBook scanned{"/watch/Book.EPUB", {5, 1.5}, {}};
    ASSERT_TRUE(store->insertMetadata({scanned}, 7));
    const auto id = integer(*db, "SELECT \"id\" FROM \"books\"");
    // No bookFiles rows exist for a scanned book, so the single entry is made from the book's own
    // row: its path and stamp, a lowercase format taken from ".EPUB", and no hash.
    EXPECT_EQ(store->files(id).value(),
              (std::vector<BookFileInfo>{{"epub", "/watch/Book.EPUB", {5, 1.5}, std::nullopt}}));
    // An unknown id is a successful, empty answer and not an error.
    EXPECT_TRUE(store->files(999).value().empty());

    // Main file listed second among the rows: it still comes first.
    exec(*db, "INSERT INTO \"bookFiles\"(\"bookID\", \"format\", \"path\", \"size\", \"modified\") VALUES "
              "(?, 'pdf', '/watch/Book.pdf', 1, 1.0), (?, 'epub', '/watch/Book.EPUB', 5, 1.5)",
         {id, id});
    auto files = store->files(id).value();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "/watch/Book.EPUB");
    EXPECT_EQ(files[1].path, "/watch/Book.pdf");
}

// Covers how the joined text columns of a row are split back into lists, and which columns are
// left out.
TEST_F(ManagedBooksTest, BookMetadataReadsTheRow) {
    Book b;
    b.title = "";
    b.author = "Ann One & Bob Two";
    b.authorSortName = "One, Ann";
    b.tagsText = "a, b";
    b.asin = "B000000001";
    b.seriesIndex = 2;
    BookMetadata m = b.metadata();
    // An empty title stays an empty string and does not turn into nullopt.
    EXPECT_EQ(m.title, "");
    // The author text splits at " & ", and the one stored sort name goes to the first author; the
    // second gets none.
    EXPECT_EQ(m.authors, (std::vector<BookAuthor>{BookAuthor("Ann One", "One, Ann"), BookAuthor("Bob Two")}));
    EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
    // The ASIN is held back even though the row has one, which fits with details writes not
    // storing it.
    EXPECT_EQ(m.asin, std::nullopt);
    EXPECT_EQ(m.seriesIndex, 2);
    b.author = "";
    b.tagsText = "a,b";
    m = b.metadata();
    EXPECT_TRUE(m.authors.empty());
    // Tags split at a comma followed by a space, so "a,b" without the space is a single tag.
    EXPECT_EQ(m.tags, std::vector<std::string>{"a,b"});
}

// A details write first compares the new metadata with the row and touches nothing when they
// agree. When they differ, it raises fileOutOfDate for a managed EPUB and clears it for a managed
// PDF or an unmanaged book.
TEST_F(ManagedBooksTest, DetailsWritesFollowTheFileRulesAndCompareFirst) {
    const auto epub = save(managed("e", {file("/lib/e.epub")}, "E", {BookAuthor("Ann")}));
    const auto pdf = save(managed("p", {file("/lib/p.pdf")}, "P", {BookAuthor("Ann")}));
    ImportedBook loose{"/watch/u.epub", {1, 1}, {}};
    loose.metadata.title = "U";
    loose.metadata.authors = {BookAuthor("Ann")};
    ASSERT_TRUE(store->insertMetadata({loose}, 1));
    const auto unmanaged = integer(*db, "SELECT \"id\" FROM \"books\" WHERE \"path\" = '/watch/u.epub'");
    // Every row starts with the flag set. An unchanged write is then seen to leave it alone, and
    // the PDF and unmanaged cases are seen to clear it. The shared ASIN shows whether any case
    // overwrites it.
    exec(*db, "UPDATE \"books\" SET \"fileOutOfDate\" = 1, \"asin\" = 'B00000000A'");

    struct Case {
        const char* name;
        std::int64_t id;
        std::function<void(BookMetadata&)> edit;
        bool changed;
        bool fileOutOfDate;
    };
    // The EPUB cases share one row and run in order, so the fourth uses "Newer": repeating "New"
    // would equal what the third case stored and count as no change.
    const std::vector<Case> cases = {
        {"same details", epub, [](BookMetadata&) {}, false, true},
        {"ASIN alone", epub, [](BookMetadata& m) { m.asin = "B00000000Z"; }, false, true},
        {"summary on a managed EPUB", epub, [](BookMetadata& m) { m.summary = "New"; }, true, true},
        {"summary and ASIN", epub, [](BookMetadata& m) { m.summary = "Newer", m.asin = "B00000000Z"; }, true, true},
        {"summary on a managed PDF", pdf, [](BookMetadata& m) { m.summary = "New"; }, true, false},
        {"summary on an unmanaged EPUB", unmanaged, [](BookMetadata& m) { m.summary = "New"; }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows are reused between cases, so version and generation are compared with their values
        // just before the write, not with fixed numbers.
        const Book before = row(c.id);
        const auto generation = store->edits()->generation();
        auto result = store->updateDetails(c.id, [&](const Book& b) -> DbResult<std::optional<BookMetadata>> {
            BookMetadata m = b.metadata();
            // A missing sort name must not count as a difference, or the "same details" case would
            // report a change.
            m.authors.front().sortName.reset();  // as an editor hands it over
            c.edit(m);
            return m;
        });
        ASSERT_TRUE(result && *result);
        EXPECT_EQ((*result)->changed, c.changed);
        const Book after = row(c.id);
        // The returned book must equal a fresh read, so callers can use it without loading the row
        // again.
        EXPECT_EQ((*result)->book, after);
        EXPECT_EQ(after.detailsVersion, before.detailsVersion + (c.changed ? 1 : 0));
        EXPECT_EQ(store->edits()->generation(), generation + (c.changed ? 1 : 0));
        EXPECT_EQ(after.fileOutOfDate, c.fileOutOfDate);
        EXPECT_EQ(after.asin, "B00000000A") << "details writes never store an ASIN";
    }
    // An unknown id succeeds with nothing. A transform that declines, as below, still yields a
    // result for the existing book, with changed set to false.
    EXPECT_EQ(store->updateDetails(999, answer({})).value(), std::nullopt);
    auto untouched = store->updateDetails(epub, [](const Book&) -> DbResult<std::optional<BookMetadata>> {
        return std::nullopt;
    });
    ASSERT_TRUE(untouched && *untouched);
    EXPECT_FALSE((*untouched)->changed);
}

// Two columns have to agree after an edit: the optional sort name of the first author and the
// lowercase last-name key. The cases show when each is kept, carried over, derived or dropped.
TEST_F(ManagedBooksTest, DetailsWritesKeepSortNamesAndKeysInStep) {
    struct Case {
        const char* name;
        std::optional<std::string> storedSortName;  // "authorSortName" before the write
        std::string storedLastNameSort;             // "authorLastNameSort" before the write
        std::map<std::string, std::string> settings;
        BookAuthor first;
        std::optional<std::string> sortName;  // after
        std::string lastNameSort;             // after
        std::string authorSort;               // after
    };
    // The derived form of "First Writer" is "Writer, First". A sort name equal to it adds nothing
    // and is stored as NULL, while "Writer, F." differs and is kept. The key is the lowercase of
    // whichever form applies, so these give "writer, first" and "writer, f.".
    const std::vector<Case> cases = {
        {"sort name equal to the last-name-first form is dropped", std::nullopt, "x", {},
         BookAuthor("First Writer", "Writer, First"), std::nullopt, "writer, first", "writer, first"},
        {"same name without sort name keeps the stored key", std::nullopt, "odd key", {}, BookAuthor("First Writer"),
         std::nullopt, "odd key", "odd key"},
        {"stored sort name is carried over and derives the key", "Writer, F.", "x", {}, BookAuthor("First Writer"),
         "Writer, F.", "writer, f.", "writer, f."},
        {"carried sort name equal to the derived form is dropped", "Writer, First", "x", {},
         BookAuthor("First Writer"), std::nullopt, "writer, first", "writer, first"},
        {"renamed first author derives from the new name", "Writer, F.", "x", {}, BookAuthor("Second Pen"),
         std::nullopt, "pen, second", "pen, second"},
        {"as written", std::nullopt, "x", {{"authorSort", "asWritten"}}, BookAuthor("Second Pen"), std::nullopt,
         "pen, second", "second pen & co"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the authorSort row of an earlier case, which would otherwise change the expected
        // order of this one.
        exec(*db, "DELETE FROM \"settings\"");
        for (const auto& [k, v] : c.settings)
            exec(*db, "INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?)", {k, v});
        // The case name serves as both source id and file name, which keeps the imports from
        // colliding with each other.
        const auto id = save(managed(c.name, {file(fmt::format("/lib/{}.epub", c.name))}, "T",
                                     {BookAuthor("First Writer")}));
        // Values such as "x" and "odd key" cannot come from any name here, so finding one after
        // the write proves that the key was kept and not derived again.
        exec(*db, "UPDATE \"books\" SET \"authorSortName\" = ?, \"authorLastNameSort\" = ? WHERE \"id\" = ?",
             {c.storedSortName, c.storedLastNameSort, id});
        BookMetadata m = row(id).metadata();
        m.authors = {c.first};
        // The second author tells the two keys apart: as written, authorSort covers the whole
        // text, "second pen & co", while the last-name key covers the first author only.
        if (c.settings.contains("authorSort")) m.authors.emplace_back("Co");
        // Makes each write a real change, even where the names match the row; otherwise the
        // comparison would skip the write and the keys would stay untouched.
        m.summary = "changed";
        auto result = store->updateDetails(id, answer(m));
        ASSERT_TRUE(result && *result && (*result)->changed);
        const Book r = row(id);
        EXPECT_EQ(r.authorSortName, c.sortName);
        EXPECT_EQ(lastNameSort(id), c.lastNameSort);
        EXPECT_EQ(r.authorSort, c.authorSort);
    }
}

TEST_F(ManagedBooksTest, UpdateDetailsOfBooksWritesOnlyChangesAndIsAllOrNothing) {
    const auto a = save(managed("a", {file("/lib/a.epub")}, "A"));
    const auto b = save(managed("b", {file("/lib/b.epub")}, "B"));
    const auto c = save(managed("c", {file("/lib/c.epub")}, "C"));
    auto retitle = [&](const Book& book) -> DbResult<std::optional<BookMetadata>> {
        BookMetadata m = book.metadata();
        if (book.id == b) return m;  // unchanged
        if (book.id == c) return std::nullopt;
        m.title = "A2";
        m.tags = {"t"};
        return m;
    };
    // The list mixes an unknown id, an unchanged book, a repeated id and a book the transform
    // declines. Only a is really changed, and it is reported once.
    auto changed = store->updateDetailsOfBooks({a, 999, b, a, c}, retitle);
    ASSERT_TRUE(changed) << changed.error().description();
    EXPECT_EQ(*changed, std::vector<std::int64_t>{a});
    EXPECT_EQ(row(a).title, "A2");
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\" WHERE \"bookID\" = ?", {a}), 1);
    EXPECT_EQ(store->edits()->generation(), 1u);

    // A transform's own error type comes back unchanged and rolls every book back.
    struct EditError {
        std::string why;
        EditError(std::string w) : why(std::move(w)) {}
        // The call reports failures in the transform's error type, so this conversion gives a
        // database failure a way into EditError.
        EditError(const DatabaseError& e) : why(e.message) {}
    };
    auto failed = store->updateDetailsOfBooks({a, b}, [&](const Book& book) -> std::expected<std::optional<BookMetadata>, EditError> {
        // Fails on b while a already has a new title waiting; a must still read "A2" afterwards.
        if (book.id == b) return std::unexpected(EditError("no"));
        BookMetadata m = book.metadata();
        m.title = "A3";
        return m;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().why, "no");
    EXPECT_EQ(row(a).title, "A2");
    // An empty id list succeeds with an empty result.
    EXPECT_TRUE(store->updateDetailsOfBooks({}, retitle).value().empty());
}

TEST_F(ManagedBooksTest, UpdateDetailsOfBooksGivesEachBookItsOwnValuesAndTheSearchIndexOneSegmentPerStatement) {
    // More books than one statement takes, each with details of its own.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 130; ++i)
        ids.push_back(save(managed(fmt::format("s{}", i), {file(fmt::format("/lib/{}.epub", i))}, "Old",
                                   {BookAuthor("Old Writer")})));
    // With merges off, the index's segments count its writes out.
    exec(*db, "INSERT INTO \"booksFTS\" (\"booksFTS\", rank) VALUES ('automerge', 0)");
    // Turning automerge off is not enough, because FTS5 also merges once a level holds crisismerge
    // segments. The high limit keeps that from happening during the test.
    exec(*db, "INSERT INTO \"booksFTS\" (\"booksFTS\", rank) VALUES ('crisismerge', 1000)");
    // The index table has several rows per segment, so distinct segment ids are counted.
    auto segments = [&] { return integer(*db, "SELECT count(DISTINCT \"segid\") FROM \"booksFTS_idx\""); };
    const auto before = segments();
    auto edit = [&](const Book& book) -> DbResult<std::optional<BookMetadata>> {
        // Turns the row id back into the loop index, which relies on the 130 imports having
        // received consecutive ids.
        const auto i = book.id - ids.front();
        BookMetadata m = book.metadata();
        m.title = fmt::format("The Harbour {}", i);
        m.authors = {BookAuthor(fmt::format("Mara Writer{}", i))};
        m.seriesName = "Tides";
        m.seriesIndex = static_cast<double>(i) + 0.5;
        // Even books get no publisher, so one statement has to write NULL for some books and text
        // for others.
        m.publisher = i % 2 ? std::optional<std::string>(fmt::format("Press{}", i)) : std::nullopt;
        m.tags = {fmt::format("tag{}", i % 3)};
        return m;
    };
    auto changed = store->updateDetailsOfBooks(ids, edit);
    ASSERT_TRUE(changed) << changed.error().description();
    EXPECT_EQ(*changed, ids);
    // The bound leaves room for two statements. Indexing 130 books one at a time would add far
    // more segments than that.
    EXPECT_LE(segments(), before + 2) << "one index segment per statement, not one per book";

    // Samples both ends and the middle of the list, with odd and even numbers, so values shifted
    // from one book to its neighbour would show.
    for (const auto i : {0, 1, 99, 100, 129}) {
        SCOPED_TRACE(i);
        const Book r = row(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(r.title, fmt::format("The Harbour {}", i));
        // The sort title is lowercase and drops the leading article: "The Harbour 7" becomes
        // "harbour 7".
        EXPECT_EQ(r.sortTitle, fmt::format("harbour {}", i));
        EXPECT_EQ(r.author, fmt::format("Mara Writer{}", i));
        EXPECT_EQ(lastNameSort(r.id), fmt::format("writer{}, mara", i));
        EXPECT_EQ(r.seriesIndex, i + 0.5);
        EXPECT_EQ(r.publisher, i % 2 ? std::optional<std::string>(fmt::format("Press{}", i)) : std::nullopt);
        EXPECT_EQ(r.tags(), std::vector<std::string>{fmt::format("tag{}", i % 3)});
        EXPECT_EQ(r.detailsVersion, 1);
        // The search matches whole words, so "writer1" does not find "writer10" or "writer100",
        // and the one hit must be this book.
        EXPECT_EQ(integer(*db, "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ?",
                          {fmt::format("author:writer{}", i)}),
                  r.id);
    }
    // One link per book: the old links are gone or were never there, and the three tag names are
    // shared among the books.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\""), 130);
    // The old title must also leave the search index, or searches would still find books by text
    // they no longer have.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"booksFTS\" WHERE \"booksFTS\" MATCH 'title:old'"), 0);
}

// Writing a file takes time, and the details can change meanwhile. The caller therefore passes the
// version it wrote, and the flag is cleared only if the row is still at that version.
TEST_F(ManagedBooksTest, MarkFileWrittenClearsTheFlagOnlyForTheCurrentVersion) {
    const auto id = save(managed("a", {file("/lib/a.epub")}, "A"));
    BookMetadata m = row(id).metadata();
    m.summary = "one";
    ASSERT_TRUE(store->updateDetails(id, answer(m)));
    m.summary = "two";
    ASSERT_TRUE(store->updateDetails(id, answer(m)));
    ASSERT_EQ(row(id).detailsVersion, 2);
    EXPECT_EQ(store->outOfDateBookIDs().value(), std::vector<std::int64_t>{id});

    // Version 1 was written while the row is already at 2. The new size and stamp are recorded,
    // since the file did change, but the book stays out of date.
    ASSERT_TRUE(store->markFileWritten(id, {2000, 9.0}, 1));
    Book r = row(id);
    EXPECT_EQ(r.fileSize, 2000);
    EXPECT_TRUE(r.fileOutOfDate);
    EXPECT_EQ(store->files(id).value()[0].stamp, (FileStamp{2000, 9.0}));

    ASSERT_TRUE(store->markFileWritten(id, {3000, 10.0}, 2));
    EXPECT_FALSE(row(id).fileOutOfDate);
    EXPECT_TRUE(store->outOfDateBookIDs().value().empty());
    // A book that no longer exists is not an error here.
    EXPECT_TRUE(store->markFileWritten(999, {1, 1}, 0));
}

// Relocating replaces a book's file list and takes the saved reading position along to the new
// path of the same file.
TEST_F(ManagedBooksTest, RelocateMovesFilesAndTheReadingPosition) {
    struct Case {
        const char* name;
        std::vector<std::string> from, to;
        std::string positionBefore, positionAfter;
    };
    // In the last case the new list has no counterpart for "/l/e.azw3", so the position keeps its
    // old path.
    const std::vector<Case> cases = {
        {"main file", {"/l/a.epub", "/l/a.azw3"}, {"/m/b.epub", "/m/b.azw3"}, "/l/a.epub", "/m/b.epub"},
        {"second file", {"/l/c.epub", "/l/c.azw3"}, {"/m/d.epub", "/m/d.azw3"}, "/l/c.azw3", "/m/d.azw3"},
        {"unpaired file", {"/l/e.epub", "/l/e.azw3"}, {"/m/f.epub"}, "/l/e.azw3", "/l/e.azw3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BookFileInfo> from, to;
        for (const auto& p : c.from) from.push_back(file(p));
        // The new files carry a hash the old ones lack, so comparing the lists shows that whole
        // entries were stored and not just new paths.
        for (const auto& p : c.to) to.push_back(file(p, "moved"));
        const auto id = save(managed(c.name, from));
        exec(*db, "INSERT INTO \"readingPositions\"(\"bookID\", \"path\", \"location\", \"fraction\", \"updatedAt\") "
                  "VALUES (?, ?, 'loc', 0.5, 1)",
             {id, c.positionBefore});
        ASSERT_TRUE(store->relocate(id, to));
        EXPECT_EQ(store->files(id).value(), to);
        EXPECT_EQ(row(id).path, c.to.front());
        EXPECT_EQ(row(id).fileSize, 1000);
        EXPECT_EQ(value(*db, "SELECT \"path\" FROM \"readingPositions\" WHERE \"bookID\" = ?", {id}),
                  DatabaseValue(c.positionAfter));
    }
}

TEST_F(ManagedBooksTest, IDListsLeaveOutRecentlyDeletedBooksButSourceIDsKeepThem) {
    const auto a = save(managed("a", {file("/lib/a.epub")}));
    const auto b = save(managed("b", {file("/lib/b.epub")}));
    ImportedBook loose{"/watch/u.epub", {1, 1}, {}};
    ASSERT_TRUE(store->insertMetadata({loose}, 1));
    // Flags all three books, including the unmanaged one, so that only deletion can keep a book
    // out of the out-of-date list.
    exec(*db, "UPDATE \"books\" SET \"fileOutOfDate\" = 1");
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {b});
    EXPECT_EQ(store->managedBookIDs().value(), std::vector<std::int64_t>{a});
    auto outOfDate = store->outOfDateBookIDs().value();
    // The two are a and the unmanaged book, which managedBookIDs() leaves out.
    EXPECT_EQ(outOfDate.size(), 2u);
    EXPECT_EQ(std::count(outOfDate.begin(), outOfDate.end(), b), 0);
    // The source id of the deleted book b is still reported, and the scanned book adds none.
    EXPECT_EQ(store->sourceIDs().value(), (std::unordered_set<std::string>{"a", "b"}));
}
