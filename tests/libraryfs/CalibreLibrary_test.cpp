// Reading Calibre library folders built by the tests: the details of each book, its files, the folders the database
// doesn't list, and what an outside database can't make the reader do.
#include "CalibreFolder.hpp"
#include "LibraryFS/Import/CalibreLibrary.hpp"
#include "TemporaryFolder.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tomery::libraryfs;
using tomery::metadata::BookAuthor;
namespace fs = std::filesystem;

namespace {

// googletest builds a new fixture for each test, so no test sees another's library.
class CalibreLibraryTest : public ::testing::Test {
protected:
    // The default single byte is no real book in any format; it is enough where a test only looks
    // at which files are listed.
    fs::path put(const fs::path& relative, const std::string& bytes = "x") {
        testsupport::writeFile(root / relative, bytes);
        return root / relative;
    }

    // Has to stay the first member: the two below are initialised from it, and it is destroyed
    // after them.
    testsupport::TempDir dir;
    importtest::TemporaryFolder temporary{dir / "tmp"};
    // One level below the temporary folder, which leaves room beside the library for files that
    // lie outside it. It doesn't exist until a test creates it.
    fs::path root = dir / "Calibre";
};

// Covers a well filled book, one whose values are mostly unusable, one without files, and folders
// on disk that have no row.
TEST_F(CalibreLibraryTest, EachBookOfTheDatabaseAndTheFoldersItDoesntList) {
    using calibretest::Book;
    std::vector<Book> books;
    {
        Book b{.id = 1, .title = "First", .path = "Ann Doe/First (1)", .uuid = "u-1",
               .pubdate = "2019-06-03 00:00:00+00:00"};
        // A "|" in a stored name is read as a comma, giving "Doe, John". The second author is
        // dropped as a placeholder, in whatever case it is written: the next book has it in lower
        // case.
        b.authors = {{"Doe| John", "Doe, John"}, {"UNKNOWN", std::nullopt}};
        b.tags = {"Sea", "Whales"};
        b.series = "Ships";
        b.seriesIndex = 2.5;
        b.publisher = "Harper";
        b.languages = {"eng", "fra"};
        b.comment = "<p>A <b>long</b> voyage.</p>";
        // The value under "amazon_de" doesn't have the form of an ASIN, so it is passed over and
        // "mobi-asin" supplies the result.
        b.identifiers = {{"isbn", "9780000000001"}, {"amazon_de", "not-an-asin"}, {"mobi-asin", "B00TESTAB1"}};
        b.files = {{"EPUB", "First - Ann Doe"}, {"PDF", "First - Ann Doe"}};
        books.push_back(b);
    }
    // Here the title "Unknown", the year 0101 and the unreadable timestamp are each expected to
    // come back as no value, and the missing uuid makes the folder's path the source id.
    books.push_back(Book{.id = 2, .title = "Unknown", .path = "Nobody/Unknown (2)", .uuid = std::nullopt,
                         .timestamp = "nonsense", .pubdate = "0101-01-01 00:00:00+00:00", .seriesIndex = std::nullopt,
                         .authors = {{"unknown", std::nullopt}}, .series = "Loose",
                         .files = {{"PDF", "b"}, {"EPUB", "b"}, {"TXT", "b"}, {"AZW3", "b"}, {"DOCX", "b"}}});
    // A series index without a series is dropped, and a bare year is too short to count as a
    // publication date.
    books.push_back(Book{.id = 3, .title = "Third", .path = "Ann Doe/Third (3)", .uuid = "u-3", .pubdate = "2019",
                         .seriesIndex = 3.0, .identifiers = {{"amazon_fr", "B00FRENCH1"}}});
    calibretest::writeDatabase(root, books);
    put("Ann Doe/First (1)/First - Ann Doe.epub");  // the PDF was deleted
    for (const char* ext : {"pdf", "epub", "txt", "azw3", "docx"}) put(std::string("Nobody/Unknown (2)/b.") + ext);
    // The folder exists but holds no files, and the book must still be listed.
    fs::create_directories(root / "Ann Doe/Third (3)");
    // Folders the database doesn't list: a book, a folder without books, hidden ones.
    put("Stray Author/Stray Book/Stray.EPUB");
    // Not a book format, so it must not show up among the stray book's files; in the next folder,
    // where it is alone, it must not produce a book.
    put("Stray Author/Stray Book/notes.doc");
    put("Stray Author/Only Notes/notes.doc");
    put("Stray Author/.hidden/secret.epub");
    put(".trash/Gone/gone.epub");
    put("Stray Author/Stray Book/.cover.epub");

    auto read = CalibreLibrary::books(root);
    ASSERT_TRUE(read) << read.error();
    // The reader returns resolved paths, which differ from `root` where the temporary folder is
    // reached through a symbolic link.
    const fs::path canonical = fs::canonical(root);
    // Three rows in id order, then the one stray folder. "Only Notes", ".hidden" and ".trash" add
    // nothing.
    ASSERT_EQ(read->size(), 4u);

    const CalibreBook& first = (*read)[0];
    EXPECT_EQ(first.sourceID, "u-1");
    EXPECT_EQ(first.folder, canonical / "Ann Doe/First (1)");
    EXPECT_EQ(first.details.title, "First");
    EXPECT_EQ(first.details.authors, (std::vector<BookAuthor>{BookAuthor("Doe, John", "Doe, John")}));
    EXPECT_EQ(first.details.authors.front().sortName, "Doe, John");
    EXPECT_EQ(first.details.seriesName, "Ships");
    EXPECT_EQ(first.details.seriesIndex, 2.5);
    EXPECT_EQ(first.details.publisher, "Harper");
    EXPECT_EQ(first.details.published, "2019-06-03");
    // One language is kept, the one with the lowest item_order.
    EXPECT_EQ(first.details.language, "eng");
    EXPECT_EQ(first.details.summary, "A long voyage.");
    EXPECT_EQ(first.details.isbn, "9780000000001");
    EXPECT_EQ(first.details.asin, "B00TESTAB1");
    EXPECT_EQ(first.details.tags, (std::vector<std::string>{"Sea", "Whales"}));
    // The fraction .123456 is dropped.
    EXPECT_EQ(first.addedAt, 1680344430.0);  // 2023-04-01 10:20:30 UTC
    EXPECT_EQ(first.files, (std::vector<CalibreFile>{{"epub", canonical / "Ann Doe/First (1)/First - Ann Doe.epub"}}));
    // The path is built from the row, with the format in lower case as the extension.
    EXPECT_EQ(first.missingFiles, std::vector<std::string>{(canonical / "Ann Doe/First (1)/First - Ann Doe.pdf").string()});

    const CalibreBook& second = (*read)[1];
    EXPECT_EQ(second.sourceID, (canonical / "Nobody/Unknown (2)").string());
    EXPECT_FALSE(second.details.title);
    EXPECT_TRUE(second.details.authors.empty());
    EXPECT_FALSE(second.details.published);
    EXPECT_FALSE(second.addedAt);
    EXPECT_EQ(second.details.seriesName, "Loose");
    EXPECT_FALSE(second.details.seriesIndex);
    std::vector<std::string> formats;
    for (const auto& f : second.files) formats.push_back(f.format);
    // The rows were written as PDF, EPUB, TXT, AZW3, DOCX, so this is the reader's own order of
    // preference, not the database's.
    EXPECT_EQ(formats, (std::vector<std::string>{"epub", "azw3", "pdf", "docx", "txt"}));

    const CalibreBook& third = (*read)[2];
    EXPECT_FALSE(third.details.published);
    EXPECT_FALSE(third.details.seriesName);
    EXPECT_FALSE(third.details.seriesIndex);
    EXPECT_FALSE(third.details.isbn);
    EXPECT_EQ(third.details.asin, "B00FRENCH1");
    EXPECT_TRUE(third.files.empty());

    const CalibreBook& stray = (*read)[3];
    EXPECT_EQ(stray.sourceID, (canonical / "Stray Author/Stray Book").string());
    // Nothing is guessed from the folder names: even the title stays empty.
    EXPECT_EQ(stray.details, tomery::metadata::BookMetadata{});
    // The format is in lower case while the path keeps the file's own spelling.
    EXPECT_EQ(stray.files, (std::vector<CalibreFile>{{"epub", canonical / "Stray Author/Stray Book/Stray.EPUB"}}));

    put("Ann Doe/First (1)/cover.jpg");
    // The 7 files are 1 for the first book, 5 for the second, none for the third and 1 for the
    // stray; the cover just added is not among them. The path comes back as it was passed, not
    // resolved.
    EXPECT_EQ(CalibreLibrary::summary(root).value(), (CalibreLibrary::Summary{root, 4, 7, 1}));
    EXPECT_TRUE(temporary.leftovers("TomeryCalibre-").empty());
}

TEST_F(CalibreLibraryTest, TimeStampsAndFileOrder) {
    // No value means the text must be refused, which is different from 0.0, the valid result for
    // the start of 1970.
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // The offset is not applied: +00:00 and +02:00 give the same seconds for the same clock time.
    // A time is required, with a space before it, so a date alone and the "T" form are refused.
    // The last text is long enough that a length check alone wouldn't reject it.
    for (const auto& c : std::vector<Case>{{"2023-04-01 10:20:30.123456+00:00", 1680344430.0},
                                           {"2023-04-01 10:20:30+02:00", 1680344430.0},
                                           {"1970-01-01 00:00:00", 0.0},
                                           {"2023-04-01", std::nullopt},
                                           {"2023-04-01T10:20:30", std::nullopt},
                                           {"yesterday at noon, more or less", std::nullopt}})
        EXPECT_EQ(CalibreLibrary::addedDate(c.text), c.seconds) << c.text;

    // The short paths identify the entries in the result. The two zips show that files of equal
    // rank keep their order.
    std::vector<CalibreFile> files = {{"zip", "z1"}, {"pdf", "p"}, {"mobi", "m"}, {"cbz", "c"}, {"zip", "z2"},
                                      {"azw", "a"},  {"epub", "e"}};
    CalibreLibrary::fileOrder(files);
    std::vector<std::string> order;
    for (const auto& f : files) order.push_back(f.url.string());
    EXPECT_EQ(order, (std::vector<std::string>{"e", "m", "a", "p", "c", "z1", "z2"}));
}

// The database wins over the package document, which wins over the EPUB: each later source fills
// only what is still empty.
TEST_F(CalibreLibraryTest, CompletedDetailsTakeGapsFromThePackageDocumentAndTheEPUB) {
    TOMERY_REQUIRE_FIXTURES();
    calibretest::writeDatabase(root, {calibretest::Book{.id = 1, .title = "Database Title", .path = "A/B (1)",
                                                        .uuid = "u", .files = {{"EPUB", "book"}}}});
    // `writeDatabase` makes no book folders, and `copy_file` doesn't create missing parents.
    fs::create_directories(root / "A/B (1)");
    fs::copy_file(testsupport::sampleBook("moby-dick.epub"), root / "A/B (1)/book.epub");
    // It has a title that must lose to the database's and a publisher the database lacks, but no
    // author, which leaves that gap for the EPUB.
    put("A/B (1)/metadata.opf",
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><metadata "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Sidecar Title</dc:title><dc:publisher>Sidecar "
        "House</dc:publisher></metadata></package>");
    auto read = CalibreLibrary::books(root);
    ASSERT_TRUE(read) << read.error();
    const auto details = CalibreLibrary::completeDetails(read->front());
    EXPECT_EQ(details.title, "Database Title");
    EXPECT_EQ(details.publisher, "Sidecar House");
    EXPECT_FALSE(details.authors.empty());  // from the EPUB
}

TEST_F(CalibreLibraryTest, WhatAnOutsideDatabaseCantDo) {
    // No database: not a library. Garbage: SQLite's message. Neither leaves a copy behind.
    fs::create_directories(root);
    EXPECT_EQ(CalibreLibrary::books(root).error(), CalibreLibrary::notACalibreLibrary);
    // An empty file would count as a valid, empty SQLite database, so the file is filled with
    // bytes that have no SQLite header.
    put("metadata.db", std::string(4096, 'g'));
    auto garbage = CalibreLibrary::books(root);
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().find("file is not a database"), std::string::npos) << garbage.error();
    EXPECT_TRUE(temporary.leftovers("TomeryCalibre-").empty());

    // A book folder or file name that leads outside the library is a missing file, never read.
    fs::remove(root / "metadata.db");
    // These files really exist, so an empty file list below shows that the path was refused and
    // not that nothing was there.
    testsupport::writeFile(dir / "outside/x/secret.epub", "secret");
    testsupport::writeFile(dir / "outside/x/metadata.opf", "<package/>");
    // The first book leaves the library through its folder, the second through its file name: from
    // `Calibre/A/B (2)`, three steps up reach the folder that holds both `Calibre` and `outside`.
    calibretest::writeDatabase(root, {calibretest::Book{.id = 1, .title = "Up", .path = "../outside/x", .uuid = "u1",
                                                        .files = {{"EPUB", "secret"}}},
                                      calibretest::Book{.id = 2, .title = "Name", .path = "A/B (2)", .uuid = "u2",
                                                        .files = {{"EPUB", "../../../outside/x/secret"}}}});
    // Without this folder the ".." steps could not be resolved on disk, and the file would be
    // missing for that reason alone.
    fs::create_directories(root / "A/B (2)");
    auto read = CalibreLibrary::books(root);
    ASSERT_TRUE(read) << read.error();
    // Both books stay in the list; only their files are withheld.
    ASSERT_EQ(read->size(), 2u);
    for (const auto& book : *read) {
        EXPECT_TRUE(book.files.empty()) << book.sourceID;
        EXPECT_EQ(book.missingFiles.size(), 1u) << book.sourceID;
    }
    EXPECT_TRUE((*read)[0].outside);
    // What the database says about the book is still returned.
    EXPECT_EQ(CalibreLibrary::completeDetails((*read)[0]).title, "Up");

    // A view or a virtual table where a table should be is refused.
    for (const char* replacement : {"CREATE VIEW comments AS SELECT 1 AS book, 'x' AS text;",
                                    "CREATE VIRTUAL TABLE comments USING fts5(book, text);"}) {
        SCOPED_TRACE(replacement);
        // Each round starts from a new file, since `schema` would fail on tables that already
        // exist.
        fs::remove(root / "metadata.db");
        {
            // The inner scope closes the connection before the library is read.
            auto db = calibretest::open(root / "metadata.db");
            ASSERT_TRUE(db->executeScript(calibretest::schema));
            // Tables and views share one set of names, so the table has to go first. Both
            // replacements offer the columns `book` and `text`, so the refusal is about the kind
            // of object and not about a missing column.
            ASSERT_TRUE(db->executeScript(std::string("DROP TABLE comments; ") + replacement));
        }
        auto refused = CalibreLibrary::books(root);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("comments"), std::string::npos) << refused.error();
        EXPECT_TRUE(temporary.leftovers("TomeryCalibre-").empty());
    }
}

TEST_F(CalibreLibraryTest, ALibraryInUseIsReadWithItsWriteAheadLog) {
    fs::create_directories(root);
    // Stays open until the test ends: closing the last connection would move the log into the main
    // file and delete it. That is also why `writeDatabase`, which closes its own connection, isn't
    // used here.
    auto db = calibretest::open(root / "metadata.db");
    ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL"));
    // Zero turns automatic checkpoints off, so the tables and the row below stay in the log and a
    // reader of the main file alone would find neither.
    ASSERT_TRUE(db->execute("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(db->executeScript(calibretest::schema));
    ASSERT_TRUE(db->execute("INSERT INTO books (id, title, path, uuid) VALUES (1, 'Fresh', 'A/Fresh (1)', 'u')"));
    // Confirms the setup, as the test would prove nothing without a log.
    ASSERT_TRUE(fs::exists(root / "metadata.db-wal"));
    auto read = CalibreLibrary::books(root);  // while the connection still holds the log
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().details.title, "Fresh");
}

}  // namespace
