/*
 * Exercises the import side of the catalog on in-memory databases: building a DuplicateIndex from
 * stored books, files and past events, attaching further formats to a book, recording events, and
 * listing files that still lack a source hash. The helpers insert rows with plain SQL, so a test
 * can set up states that the import operations wouldn't produce. Data flows from books, bookFiles
 * and importEvents into the index, where a hash counts for the first book found to hold it. The
 * last test runs the same operations through BookStore.
 */
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Catalog/Records/ImportEvent.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/ImportLog.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

namespace {

// Tests fill this by position, so a new member belongs at the end. The defaults describe a
// managed, present, undeleted book, the kind the index loads.
struct BookSpec {
    std::string title;
    std::string path;
    std::string author = "Ann Poe";
    bool managed = true;
    bool missing = false;
    std::optional<double> deletedAt = std::nullopt;
    std::optional<std::string> language = std::nullopt;
    std::optional<std::string> isbn = std::nullopt;
    CoverState cover = CoverState::ready;
};

// Inserts the book row alone. Its main file gets no bookFiles row unless the test calls addFile()
// too, and several tests rely on that difference.
std::int64_t addBook(DatabaseWriter& db, const BookSpec& b) {
    return mustWrite(db, [&](Connection& c) -> DbResult<std::int64_t> {
               auto s = c.execute(
                   "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
                   "\"authorSort\", \"addedAt\", \"isManaged\", \"isMissing\", \"deletedAt\", \"language\", \"isbn\", "
                   "\"coverState\") VALUES (?, 10, 1.0, ?, ?, ?, ?, 2.0, ?, ?, ?, ?, ?, ?)",
                   {b.path, b.title, b.title, b.author, b.author, b.managed, b.missing, b.deletedAt, b.language, b.isbn,
                    b.cover});
               if (!s) return std::unexpected(s.error());
               // Has to be read inside the same write, before another insert on the connection
               // changes it.
               return c.lastInsertedRowID();
           })
        .value_or(-1);
}

void addFile(DatabaseWriter& db, std::int64_t book, const std::string& format, const std::string& path,
             std::optional<std::string> hash = std::nullopt) {
    exec(db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\", \"sourceHash\") "
             "VALUES (?, ?, ?, 1, 1.0, ?)",
         {book, format, path, hash});
}

// Takes hashes as the raw column text, one per line, so that stray blank lines can be stored.
// recordImportEvent() takes a list and joins it itself.
void addEvent(DatabaseWriter& db, ImportOutcome outcome, std::optional<std::int64_t> book, std::optional<std::string> hashes) {
    exec(db, "INSERT INTO \"importEvents\" (\"jobID\", \"outcome\", \"title\", \"sourcePaths\", \"bookID\", \"hashes\", "
             "\"createdAt\") VALUES (1, ?, 't', '/in/x', ?, ?, 5.0)",
         {outcome, book, hashes});
}

// The log is built from db, so db must be declared first. The fixed clock gives events a known
// time.
struct Library {
    std::shared_ptr<DatabaseQueue> db = TomeryDatabase::inMemory().value();
    ImportLog log{db, [] { return 1234.5; }};
};

}  // namespace

TEST(ImportLog, LoadsManagedPresentBooksWithFilesKeysAndCreditedHashes) {
    Library lib;
    auto& db = *lib.db;
    const auto salt = addBook(db, {"The Salt Road", "/l/Doe/Salt Road.epub", "Jane Doe", true, false, {}, "fr", "0306406152"});
    addFile(db, salt, "epub", "/l/Doe/Salt Road.epub", "h-epub");
    addFile(db, salt, "pdf", "/l/Doe/Salt Road.pdf");
    // This book has no bookFiles row. Its format is taken from the path, and "EPUB" is lowered to
    // "epub" on the way.
    const auto winter = addBook(db, {"Winter", "/l/Winter.EPUB"});
    const auto deleted = addBook(db, {"Gone", "/l/Gone.epub", "Ann Poe", true, false, 99.0});
    addFile(db, deleted, "epub", "/l/Gone.epub", "h-gone");
    const auto unmanaged = addBook(db, {"Outside", "/elsewhere/Outside.epub", "Ann Poe", false});
    addFile(db, unmanaged, "epub", "/elsewhere/Outside.epub", "h-out");
    const auto missing = addBook(db, {"Lost", "/l/Lost.epub", "Ann Poe", true, true});
    addFile(db, missing, "epub", "/l/Lost.epub", "h-lost");
    const auto scanSame = addBook(db, {"IMG_0042", "/l/IMG_0042.pdf"});
    addFile(db, scanSame, "pdf", "/l/IMG_0042.pdf", "h-img");
    // Same title as the book before, but the path is "scan.pdf". The pair separates a title that
    // merely looks like a file name from one that also equals the name of its own file.
    const auto scanOther = addBook(db, {"IMG_0042", "/l/scan.pdf"});

    addEvent(db, ImportOutcome::skipped, winter, "\nh-skip1\n\nh-epub\n");  // h-epub already claimed
    addEvent(db, ImportOutcome::skipped, deleted, "h-skip2");               // book outside the index
    addEvent(db, ImportOutcome::added, winter, "h-added");                  // not a skip
    addEvent(db, ImportOutcome::skipped, std::nullopt, "h-nobook");

    auto loaded = lib.log.duplicateIndex();
    ASSERT_TRUE(loaded) << loaded.error().description();
    const DuplicateIndex& index = *loaded;

    std::set<std::int64_t> ids;
    for (const auto& [id, known] : index.books()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::int64_t>{salt, winter, scanSame, scanOther}));

    const auto& saltBook = index.books().at(salt);
    EXPECT_EQ(saltBook.title, "The Salt Road");
    EXPECT_EQ(saltBook.mainPath, "/l/Doe/Salt Road.epub");
    EXPECT_EQ(saltBook.formats, (std::set<std::string>{"epub", "pdf"}));
    EXPECT_EQ(index.books().at(winter).formats, (std::set<std::string>{"epub"}));
    EXPECT_EQ(index.languages().at(salt), "fr");
    EXPECT_EQ(index.byISBN().at("9780306406157"), (std::vector<std::int64_t>{salt}));

    const std::unordered_map<std::string, std::int64_t> hashes = {
        {"h-epub", salt}, {"h-img", scanSame}, {"h-skip1", winter}};
    // The whole map is compared, so extra entries fail as well. The blank lines of the event add
    // no empty hash, h-epub stays with the book that has the file, and hashes from the added
    // event, the event without a book and the books left out are absent.
    EXPECT_EQ(index.byHash(), hashes);

    EXPECT_FALSE(index.titleKeys().contains(scanSame)) << "a title that is its file name and looks like one";
    EXPECT_EQ(index.titleKeys().at(scanOther), "img 0042");
    // Both conditions are needed to reject a title: "Winter" equals its file name but doesn't look
    // like one, so it keeps its key.
    EXPECT_EQ(index.titleKeys().at(winter), "winter") << "a real title equal to the file name is keyed";

    DuplicateIndex::Candidate offer{"Salt Road", "Doe, Jane", std::nullopt, std::nullopt, true, {{"azw3", "new"}}};
    auto decision = index.decide(offer, true);
    ASSERT_FALSE(decision.isNew());
    EXPECT_EQ(decision.existing->book.id, salt);
    EXPECT_EQ(decision.existing->missing, (std::vector<std::string>{"azw3"}));
    // The title isn't real, so just the hash can match. It comes from a skipped event, which is
    // how a file turned away once is recognised when offered again.
    DuplicateIndex::Candidate skippedAgain{"x", "y", std::nullopt, std::nullopt, false, {{"epub", "h-skip1"}}};
    EXPECT_EQ(index.decide(skippedAgain, true).existing->book.id, winter);
}

TEST(ImportLog, AttachFormatUnderTheRanking) {
    const std::vector<std::string> ranking = {"epub", "azw3", "mobi"};
    struct Case {
        std::string name;
        std::string mainPath;
        std::vector<std::pair<std::string, std::string>> files;  // format, path
        std::optional<std::vector<std::string>> ranking;
        CoverState cover;
        bool markOutOfDate;
        std::string expectedMain;
        CoverState expectedCover;
        bool expectedOutOfDate;
    };
    // A new file becomes the main one if its format stands earlier in the ranking than the current
    // one. An unlisted format ranks behind the listed ones, so mobi replaces CBZ but pdf doesn't
    // replace cbz. Equal formats leave the main file alone, and among equal new files the first
    // wins. In these cases a cover goes from none to pending, and the out-of-date mark is set,
    // when the new main file is an epub; a switch to mobi or azw3 does neither.
    const std::vector<Case> cases = {
        {"epub beats mobi", "/l/b.mobi", {{"pdf", "/l/b.pdf"}, {"epub", "/l/b.epub"}}, ranking, CoverState::none, true,
         "/l/b.epub", CoverState::pending, true},
        {"epub without marking", "/l/b.mobi", {{"epub", "/l/b.epub"}}, ranking, CoverState::none, false, "/l/b.epub",
         CoverState::pending, false},
        {"a ready cover stays", "/l/b.mobi", {{"epub", "/l/b.epub"}}, ranking, CoverState::ready, true, "/l/b.epub",
         CoverState::ready, true},
        {"already epub", "/l/b.epub", {{"pdf", "/l/b.pdf"}, {"epub", "/l/c.epub"}}, ranking, CoverState::none, true,
         "/l/b.epub", CoverState::none, false},
        {"no ranking", "/l/b.mobi", {{"epub", "/l/b.epub"}}, std::nullopt, CoverState::none, true, "/l/b.mobi",
         CoverState::none, false},
        {"unlisted main gives way", "/l/b.CBZ", {{"mobi", "/l/b.mobi"}}, ranking, CoverState::none, true, "/l/b.mobi",
         CoverState::none, false},
        {"unlisted new never replaces", "/l/b.cbz", {{"pdf", "/l/b.pdf"}}, ranking, CoverState::none, true, "/l/b.cbz",
         CoverState::none, false},
        {"first of equal formats", "/l/b.mobi", {{"azw3", "/l/first.azw3"}, {"azw3", "/l/second.azw3"}}, ranking,
         CoverState::none, true, "/l/first.azw3", CoverState::none, false},
    };
    for (const auto& c : cases) {
        // A fresh database per case keeps the rows and paths of one case from colliding with the
        // next.
        Library lib;
        const auto id = addBook(*lib.db, {"Book", c.mainPath, "Ann Poe", true, false, {}, {}, {}, c.cover});
        std::vector<BookFileInfo> files;
        // Size 321 and time 7.25 differ from the 10 and 1.0 that addBook() stores, so the checks
        // below can tell whose values the book row holds.
        for (const auto& [format, path] : c.files) files.push_back({format, path, {321, 7.25}, "hash-" + path});
        auto attached = lib.log.attachFormat(files, id, c.markOutOfDate, c.ranking);
        ASSERT_TRUE(attached) << c.name << ": " << attached.error().description();
        auto book = lib.db->read([&](Connection& db) { return Book::fetchOne(db, id); }).value().value();
        EXPECT_EQ(book.path, c.expectedMain) << c.name;
        EXPECT_EQ(book.coverState, c.expectedCover) << c.name;
        EXPECT_EQ(book.fileOutOfDate, c.expectedOutOfDate) << c.name;
        // Size and time have to move together with the path, or the row would describe the old
        // file under the new name.
        if (book.path != c.mainPath) {
            EXPECT_EQ(book.fileSize, 321) << c.name;
            EXPECT_EQ(book.fileModified, 7.25) << c.name;
        }
        // Files that don't become the main one are stored as well. addBook() wrote no file rows,
        // so the count must equal the number of files passed in.
        EXPECT_EQ(integer(*lib.db, "SELECT count(*) FROM \"bookFiles\" WHERE \"bookID\" = ? AND \"size\" = 321 AND "
                                   "\"sourceHash\" LIKE 'hash-%'",
                          {id}),
                  static_cast<std::int64_t>(files.size()))
            << c.name;
    }
}

TEST(ImportLog, FailedWritesStoreNothing) {
    Library lib;
    const auto id = addBook(*lib.db, {"Book", "/l/b.mobi"});
    addFile(*lib.db, id, "mobi", "/l/b.mobi");
    // The second file's path is taken: the first file and the main-file change are rolled back.
    auto attached = lib.log.attachFormat({{"epub", "/l/b.epub", {1, 1}, std::nullopt}, {"mobi", "/l/b.mobi", {1, 1}, std::nullopt}},
                                         id, true, std::vector<std::string>{"epub"});
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().kind, DatabaseError::Kind::sqlite);
    EXPECT_EQ(integer(*lib.db, "SELECT count(*) FROM \"bookFiles\""), 1);
    EXPECT_EQ(value(*lib.db, "SELECT \"path\" FROM \"books\""), DatabaseValue("/l/b.mobi"));

    // An event naming a book that doesn't exist fails the whole batch.
    auto recorded = lib.log.recordImportEvent({{ImportOutcome::added, "Fine", {}, {"/in/a"}, id, {}, false},
                                               {ImportOutcome::added, "Broken", {}, {"/in/b"}, 999, {}, false}},
                                              3);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(integer(*lib.db, "SELECT count(*) FROM \"importEvents\""), 0);

    auto hashed = lib.log.setSourceHash({{"/l/b.mobi", "h1"}, {"/nowhere", "h2"}});
    ASSERT_TRUE(hashed) << "a path without a row is no error";
    EXPECT_EQ(value(*lib.db, "SELECT \"sourceHash\" FROM \"bookFiles\""), DatabaseValue("h1"));
}

TEST(ImportLog, RecordsEventsOfOneJobAtOneTime) {
    Library lib;
    const auto id = addBook(*lib.db, {"Book", "/l/b.epub"});
    // An empty batch is a success that writes nothing.
    ASSERT_TRUE(lib.log.recordImportEvent({}, 1));
    EXPECT_EQ(integer(*lib.db, "SELECT count(*) FROM \"importEvents\""), 0);

    auto recorded = lib.log.recordImportEvent(
        {{ImportOutcome::added, "Book", std::nullopt, {"/in/b.epub"}, id, {"h1"}, true},
         {ImportOutcome::skipped, "Again", std::string("Same title and author as “Book”"), {"/in/c.epub", "/in/c.pdf"}, id,
          {"h2", "h3"}, false},
         {ImportOutcome::failed, "Broken", std::string("Not a book"), {"/in/d.epub"}, std::nullopt, {}, false}},
        42);
    ASSERT_TRUE(recorded) << recorded.error().description();
    // Sorting by id returns the events in the order they were passed in, which the checks by
    // position below depend on.
    auto events = lib.db->read([](Connection& db) { return ImportEvent::fetchAll(db, "ORDER BY \"id\""); }).value();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.jobID, 42);
        EXPECT_EQ(e.createdAt, 1234.5);
    }
    // Several paths or hashes are joined with line breaks and without one at the end. An empty
    // hash list is stored as null, not as an empty text, as the third event shows.
    EXPECT_EQ(events[0].sourcePaths, "/in/b.epub");
    EXPECT_EQ(events[0].hashes, "h1");
    EXPECT_TRUE(events[0].trashed);
    EXPECT_EQ(events[1].outcome, ImportOutcome::skipped);
    EXPECT_EQ(events[1].sourcePaths, "/in/c.epub\n/in/c.pdf");
    EXPECT_EQ(events[1].hashes, "h2\nh3");
    EXPECT_EQ(events[1].detail, "Same title and author as “Book”");
    EXPECT_EQ(events[2].hashes, std::nullopt);
    EXPECT_EQ(events[2].bookID, std::nullopt);
    EXPECT_EQ(events[2].outcome, ImportOutcome::failed);

    exec(*lib.db, "DELETE FROM \"books\"");
    // The event outlives its book and loses just the link, so the import history stays readable
    // after a deletion.
    auto after = lib.db->read([](Connection& db) { return ImportEvent::fetchOne(db, 1); }).value().value();
    EXPECT_EQ(after.bookID, std::nullopt) << "deleting the book empties the event's book";
}

TEST(ImportLog, EventsWithUnknownOutcomesFailTheRead) {
    Library lib;
    exec(*lib.db, "INSERT INTO \"importEvents\" (\"jobID\", \"outcome\", \"title\", \"sourcePaths\", \"createdAt\") "
                  "VALUES (1, 4, 't', '', 1.0)");
    // One undecodable row fails the whole fetch instead of being skipped.
    auto events = lib.db->read([](Connection& db) { return ImportEvent::fetchAll(db); });
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, DatabaseError::Kind::dataCorruption);

    ImportEvent e;
    // Blank pieces are dropped, so doubled or trailing line breaks produce no empty paths.
    e.sourcePaths = "/a/x.epub\n\n/b/y.pdf\n";
    EXPECT_EQ(e.sourcePathList(), (std::vector<std::string>{"/a/x.epub", "/b/y.pdf"}));
    e.sourcePaths = "";
    EXPECT_TRUE(e.sourcePathList().empty());
}

TEST(ImportLog, FilesWithoutSourceHash) {
    Library lib;
    auto& db = *lib.db;
    const auto a = addBook(db, {"A", "/l/a.pdf"});
    addFile(db, a, "pdf", "/l/a.pdf");
    // Has no hash either, yet it is absent from the lists expected below: an epub isn't reported
    // there.
    addFile(db, a, "epub", "/l/a.epub");
    addFile(db, a, "mobi", "/l/a.mobi", "known");
    addFile(db, a, "azw3", "/l/a.azw3");
    const auto deleted = addBook(db, {"D", "/l/d.pdf", "X", true, false, 5.0});
    addFile(db, deleted, "pdf", "/l/d.pdf");
    const auto missing = addBook(db, {"M", "/l/m.pdf", "X", true, true});
    addFile(db, missing, "pdf", "/l/m.pdf");
    const auto outside = addBook(db, {"O", "/o/o.pdf", "X", false});
    addFile(db, outside, "pdf", "/o/o.pdf");
    const auto b = addBook(db, {"B", "/l/b.txt"});
    addFile(db, b, "txt", "/l/b.txt");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The result pairs path and format in the order the files were added. Files with a hash and
    // those of deleted, missing or unmanaged books are left out.
    EXPECT_EQ(lib.log.filesWithoutSourceHash(10).value(),
              (Pairs{{"/l/a.pdf", "pdf"}, {"/l/a.azw3", "azw3"}, {"/l/b.txt", "txt"}}));
    EXPECT_EQ(lib.log.filesWithoutSourceHash(2).value(), (Pairs{{"/l/a.pdf", "pdf"}, {"/l/a.azw3", "azw3"}}));
    // Storing hashes takes files off the list, so repeated calls with a small limit work through
    // the rest: after these two, b.txt is what remains.
    ASSERT_TRUE(lib.log.setSourceHash({{"/l/a.pdf", "ha"}, {"/l/a.azw3", "hb"}}));
    EXPECT_EQ(lib.log.filesWithoutSourceHash(10).value(), (Pairs{{"/l/b.txt", "txt"}}));
}

TEST(ImportLog, FormatOfPath) {
    // The result is the part after the last dot of the file name, in lower case. A dot in a folder
    // name or at the start of the name doesn't begin a format.
    EXPECT_EQ(ImportLog::formatOfPath("/l/Winter.EPUB"), "epub");
    EXPECT_EQ(ImportLog::formatOfPath("/l/a.b/file"), "");
    EXPECT_EQ(ImportLog::formatOfPath("/l/.hidden"), "");
    EXPECT_EQ(ImportLog::formatOfPath("x.tar.AZW3"), "azw3");
}

TEST(ImportLog, BookStoreRunsTheImportOperations) {
    auto db = TomeryDatabase::inMemory().value();
    BookStore store(db);
    const auto id = addBook(*db, {"The Salt Road", "/l/b.mobi", "Jane Doe"});
    ASSERT_TRUE(store.attachFormat({{"pdf", "/l/b.pdf", {5, 6.0}, std::nullopt}, {"epub", "/l/b.epub", {7, 8.0}, "he"}},
                                   id, false, std::vector<std::string>{"epub", "azw3", "mobi"}));
    EXPECT_EQ(store.book(id).value()->path, "/l/b.epub");
    // The epub brought its hash along, so just the pdf is still waiting for one.
    EXPECT_EQ(store.filesWithoutSourceHash(5).value(),
              (std::vector<std::pair<std::string, std::string>>{{"/l/b.pdf", "pdf"}}));
    ASSERT_TRUE(store.setSourceHash({{"/l/b.pdf", "hp"}}));
    ASSERT_TRUE(store.recordImportEvent({{ImportOutcome::skipped, "Salt Road", {}, {"/in/s.azw3"}, id, {"hs"}, false}}, 9));
    // Must come after the three writes above, since each supplies one of the hashes checked:
    // attaching gave "he", setSourceHash() gave "hp" and the skipped event gave "hs".
    auto index = store.duplicateIndex().value();
    EXPECT_EQ(index.byHash().at("he"), id);
    EXPECT_EQ(index.byHash().at("hp"), id);
    EXPECT_EQ(index.byHash().at("hs"), id);
    // The old mobi is gone from the formats: it had no file row, and the main path that named it
    // now points to the epub.
    EXPECT_EQ(index.books().at(id).formats, (std::set<std::string>{"epub", "pdf"}));
}
