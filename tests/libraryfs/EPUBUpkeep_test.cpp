// File upkeep with the real EPUB tagger on sample books: the edited book moves to its new place, its EPUB carries
// the catalog's details and stays a sound archive; a failed rewrite leaves the book's bytes as they were.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Files/EPUBBookTagger.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "Metadata/EPUBFile.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>


namespace fs = std::filesystem;
using namespace tomery::catalog;
using namespace tomery::libraryfs;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::metadata::EPUBFile;

namespace {

// Builds the stores over one database pool and hands them to the LibraryFiles under test. If an
// assertion in SetUp fails, gtest skips the test body, so the tests can use the members without
// checking them.
class EPUBUpkeep : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<BookStore>(db);
        jobs = std::make_shared<JobStore>(db, [](const JobEnd&) {});
        settings = std::make_shared<SettingsStore>(db);
        // Waits for the write, so the library location is stored before the files object is made.
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), root.string()).wait());
        files = std::make_unique<LibraryFiles>(books, jobs, settings, std::make_shared<EPUBBookTagger>(),
                                               dir / "data" / "Recently Deleted");
    }
    // A managed copy of a sample book, marked out of date, with these details in the catalog.
    std::int64_t addSample(const std::string& sample, const BookMetadata& details) {
        // Works on a copy, which leaves the shared sample untouched and gives the test a folder of
        // its own that must vanish once the books have moved out.
        const fs::path copy = root / "incoming" / sample;
        fs::create_directories(copy.parent_path());
        fs::copy_file(testsupport::sampleBook(sample), copy);
        ManagedBook b;
        b.sourceID = sample;
        // The stamp is a fixed one and isn't read from the copy.
        b.files = {BookFileInfo{"epub", copy.string(), FileStamp{1, 1}, {}}};
        b.metadata = details;
        b.fileOutOfDate = true;
        auto saved = books->saveImported({b});
        EXPECT_TRUE(saved) << saved.error().description();
        // The saved ids come back keyed by source id, here the sample's file name; -1 stands for a
        // failed save.
        return saved ? saved->at(sample) : -1;
    }
    // The first value() throws when the read fails and the second when there is no such row; gtest
    // reports either as a failed test.
    Book row(std::int64_t id) { return books->book(id).value().value(); }

    // Declared first because root is built from it, and so that the folder is removed only after
    // the stores and the pool have been destroyed.
    testsupport::TempDir dir;
    fs::path root = dir / "Library";
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<SettingsStore> settings;
    std::unique_ptr<LibraryFiles> files;
};

}  // namespace

TEST_F(EPUBUpkeep, SampleBooksMoveAndCarryTheCatalogDetails) {
    TOMERY_REQUIRE_FIXTURES();
    const std::vector<std::string> samples = {"moby-dick.epub", "wasteland.epub", "childrens-literature.epub"};
    std::vector<std::int64_t> ids;
    for (const auto& sample : samples) {
        BookMetadata details;
        details.title = "Harbour: " + sample;
        details.authors = {BookAuthor("Ann Author")};
        details.seriesName = "Sea Tales";
        details.seriesIndex = 2;
        details.language = "en";
        ids.push_back(addSample(sample, details));
    }
    files->bookChanged(ids);
    // The checks read rows and files straight afterwards, so the queued work has to be done by
    // this call.
    files->runPending();

    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Book b = row(ids[i]);
        // The colon in the title becomes a dash in names on disk and the series index is padded to
        // two digits. For moby-dick.epub the folder is "02 - Harbour- moby-dick.epub" and the file
        // "Harbour- moby-dick.epub.epub", since the title itself ends in the sample's name.
        const fs::path expected = root / "Ann Author" / "Sea Tales" / ("02 - Harbour- " + samples[i]) /
                                  ("Harbour- " + samples[i] + ".epub");
        EXPECT_EQ(b.path, expected.string());
        EXPECT_FALSE(b.fileOutOfDate) << samples[i];
        // The row must hold the size after the rewrite, not that of the copied sample.
        EXPECT_EQ(b.fileSize, static_cast<std::int64_t>(fs::file_size(expected)));
        auto read = EPUBFile::readEmbedded(expected);
        ASSERT_TRUE(read) << samples[i];
        // Inside the book the title keeps its colon; only the path is altered.
        EXPECT_EQ(read->title, "Harbour: " + samples[i]);
        EXPECT_EQ(read->seriesName, "Sea Tales");
        ASSERT_FALSE(read->authors.empty());
        EXPECT_EQ(read->authors[0].name, "Ann Author");
        // unzip -t checks the stored checksum of every entry without extracting anything, and
        // exits with 0 only when all are right.
        EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", expected.string()}), 0) << samples[i];
        // Nothing of the rewrite is left beside the book.
        for (const auto& entry : fs::directory_iterator(expected.parent_path()))
            EXPECT_EQ(entry.path(), expected) << "left behind: " << entry.path();
    }
    EXPECT_FALSE(fs::exists(root / "incoming"));
}

TEST_F(EPUBUpkeep, ABookThatCantBeRewrittenKeepsItsBytesAndItsMark) {
    const fs::path broken = root / "Ann Author" / "Broken" / "Broken.epub";
    fs::create_directories(broken.parent_path());
    // The text begins with the letters of a ZIP signature but has no archive structure behind
    // them, so the tagger can't rewrite it.
    testsupport::writeFile(broken, "PK this is no archive");
    ManagedBook b;
    b.sourceID = "broken";
    b.files = {BookFileInfo{"epub", broken.string(), FileStamp{1, 1}, {}}};
    b.metadata.title = "Broken";
    b.metadata.authors = {BookAuthor("Ann Author")};
    b.fileOutOfDate = true;
    const auto id = books->saveImported({b}).value().at("broken");
    files->bookChanged({id});
    files->runPending();
    EXPECT_EQ(testsupport::readFile(broken), "PK this is no archive");
    // The mark stays, so the catalog doesn't claim that the file carries its details.
    EXPECT_TRUE(row(id).fileOutOfDate);
    // The distance between the two iterators counts the folder's entries: one means just the book,
    // with no half-written copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(broken.parent_path()), fs::directory_iterator()), 1);
}
