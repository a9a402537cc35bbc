// The Kindle driver on fake volumes: which volumes are Kindles, which files are books, their titles, authors,
// store origin and reading progress.
#include "Devices/KindleDriver.hpp"
#include "KindleVolumes.hpp"
#include "Metadata/MOBIFile.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace fs = std::filesystem;
using devicetests::KRDSWriter;
using devicetests::makeKindle;
using devicetests::put;
using tomery::devices::KindleDriver;
using tomery::libraryfs::DeviceFile;
using tomery::libraryfs::MountedDevice;

// Asks the driver itself for the kind, the model and the books folder, so that books() gets a
// device made of the driver's own answers; only the serial is fixed text. The root need not exist:
// MissingBooksFolderHasNoBooks passes one that was never created.
MountedDevice deviceAt(const fs::path& root) {
    KindleDriver driver;
    return {root, driver.kind(), "SERIAL", driver.model(root), driver.booksFolder(root)};
}

TEST(KindleDriver, RecognisesKindleVolumes) {
    testsupport::TempDir volumes;
    struct Case {
        const char* name;
        bool documents;
        bool marker;
        bool recognised;
    };
    const std::vector<Case> cases = {
        {"Reader", true, true, true},          // the marker, whatever the name
        {"MY kINDLE", true, false, true},      // the name, in any case
        {"Kindle2", true, false, true},
        {"Reader2", true, false, false},       // neither
        {"Kindle3", false, true, false},       // no books folder
    };
    for (const auto& c : cases) {
        // Each case gets its own folder under one temporary root, so the folder name is what the
        // driver sees as the volume name.
        const auto root = volumes / c.name;
        fs::create_directories(root);
        if (c.documents) fs::create_directories(root / "documents");
        if (c.marker) put(root / "system" / "version.txt", "5.16");
        EXPECT_EQ(KindleDriver().recognises(root), c.recognised) << c.name;
    }
    // "documents" as a plain file is never a books folder.
    put(volumes / "Kindle4" / "documents", "not a folder");
    // Kindle4 has a matching name and the marker, so the refusal can come only from "documents"
    // being a file and not a folder.
    put(volumes / "Kindle4" / "system" / "version.txt", "5.16");
    EXPECT_FALSE(KindleDriver().recognises(volumes / "Kindle4"));

    const KindleDriver driver;
    EXPECT_EQ(driver.kind(), "kindle");
    // The folder is called "Reader", so the expected model is not taken from the volume name.
    EXPECT_EQ(driver.model(volumes / "Reader"), "Kindle");
    EXPECT_EQ(driver.booksFolder(volumes / "Reader"), volumes / "Reader" / "documents");
}

TEST(KindleDriver, ListsBookFilesOnly) {
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    const auto documents = root / "documents";
    put(documents / "B - Writer.azw3");
    put(documents / "A.TXT");                           // extensions compared in lower case
    put(documents / "c.epub");                          // not a Kindle format
    put(documents / "._A.azw3");                        // resource-fork companion
    put(documents / ".hidden.mobi");                    // hidden
    put(documents / "A.sdr" / "inside.azw3");           // sidecar folders are not entered
    put(documents / "Sub.SDR" / "inside.mobi");
    put(documents / ".hiddenfolder" / "x.pdf");
    put(documents / "Downloads" / "Items01" / "Store_B00ABCDEFG.azw");
    put(documents / "Folder" / "deep.kfx");
    fs::create_directories(documents / "folder.azw3");  // a folder is never listed itself

    // The comparison of vectors covers the order as well. "B - Writer.azw3" was written before
    // "A.TXT" but comes after it, and files in subfolders take their place by path among those at
    // the top.
    const auto files = KindleDriver::bookFiles(documents);
    const std::vector<fs::path> expected = {documents / "A.TXT", documents / "B - Writer.azw3",
                                            documents / "Downloads" / "Items01" / "Store_B00ABCDEFG.azw",
                                            documents / "Folder" / "deep.kfx"};
    EXPECT_EQ(files, expected);

    const auto books = KindleDriver().books(deviceAt(root));
    ASSERT_EQ(books.size(), 4u);
    // Paths are relative to the volume root, not to the books folder, so they keep the leading
    // "documents/". The fields after title and author are the progress, the time of last reading
    // and the store origin.
    EXPECT_EQ(books[0], (DeviceFile{"documents/A.TXT", "A", "", {}, {}, false}));
    EXPECT_EQ(books[1], (DeviceFile{"documents/B - Writer.azw3", "B", "Writer", {}, {}, false}));
    // The name "Store_B00ABCDEFG" gives the title "Store", with the suffix cut off, and this is
    // the one book here marked as coming from the store.
    EXPECT_EQ(books[2], (DeviceFile{"documents/Downloads/Items01/Store_B00ABCDEFG.azw", "Store", "", {}, {}, true}));
    EXPECT_EQ(books[3].path, "documents/Folder/deep.kfx");
    EXPECT_FALSE(books[3].fromStore);
}

TEST(KindleDriver, MissingBooksFolderHasNoBooks) {
    testsupport::TempDir volumes;
    EXPECT_TRUE(KindleDriver().books(deviceAt(volumes / "Gone")).empty());
}

TEST(KindleDriver, TitlesFromFileNames) {
    // The last " - " divides title from author, so "A - B - C" gives "A - B" and "C". In "A - - B"
    // the two candidates share a space, so only the first counts and "- B" is the author. A tab
    // beside the dash makes no separator. Underscores turn into spaces only where a store suffix
    // was removed.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"The Sea - A. Writer", "The Sea", "A. Writer"},
        {"A - B - C", "A - B", "C"},
        {"The_Sea_B00ABCDEFG", "The Sea", ""},
        {"The_Sea", "The_Sea", ""},
        {"The_Sea_b00abcdefg", "The_Sea_b00abcdefg", ""},  // a store suffix is upper case
        {"The_Sea - Writer_B00ABCDEFG", "The Sea", "Writer"},
        {"  Spaced\t-  Out  ", "Spaced\t-  Out", ""},
        {" Title  -  Someone ", "Title", "Someone"},
        {"A - - B", "A", "- B"},
        {"No separator-here", "No separator-here", ""},
    };
    for (const auto& [stem, title, author] : cases) {
        const auto [gotTitle, gotAuthor] = KindleDriver::titleAndAuthorOfName(stem);
        EXPECT_EQ(gotTitle, title) << stem;
        EXPECT_EQ(gotAuthor, author) << stem;
    }
}

TEST(KindleDriver, TitlesFromMOBIHeaders) {
    TOMERY_REQUIRE_FIXTURES();
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    const auto sample = testsupport::sampleKindleFile("sample-ncx.mobi");
    const auto details = tomery::metadata::MOBIFile::readMetadata(sample);
    // The title is dereferenced below, and without one in the header the test could not tell
    // header from file name.
    ASSERT_TRUE(details && details->title);
    // By its name alone this copy would be "Name" by "From File", so finding the header's title
    // and authors shows that the header comes first.
    fs::copy_file(sample, root / "documents" / "Name - From File.mobi");
    // A file that only looks like a MOBI falls back to its name.
    put(root / "documents" / "Fake - Person.azw3", "not a mobi at all");

    const auto books = KindleDriver().books(deviceAt(root));
    ASSERT_EQ(books.size(), 2u);
    EXPECT_EQ(books[0].title, "Fake");
    EXPECT_EQ(books[0].author, "Person");
    EXPECT_EQ(books[1].title, *details->title);
    std::string authors;
    // Several authors in the header are expected as one string joined by " & ".
    for (const auto& a : details->authors) authors += (authors.empty() ? "" : " & ") + a.name;
    EXPECT_EQ(books[1].author, authors);
}

TEST(KindleDriver, ProgressFromSidecars) {
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    const auto documents = root / "documents";
    // A well-formed KRDS file whose only object is neither "timer.model" nor "lpr": it can be read
    // but tells no position.
    const auto noPosition = KRDSWriter().open("other").longValue(1).close().data();

    put(documents / "A.azw3");
    // This 0.9 would show up in the result if the driver fell back from the yjf file below to the
    // azw3f file.
    put(documents / "A.sdr" / "A.azw3f", KRDSWriter::progress(0.9, 1'700'000'000'000));
    put(documents / "A.sdr" / "A.yjf", noPosition);  // the yjf file decides, even without a position

    put(documents / "B.mobi");
    // Unlike A.yjf, this one cannot be parsed, so it does not decide and the 0.25 from B.mbs is
    // expected.
    put(documents / "B.sdr" / "B.yjf", "unreadable");  // not a KRDS file
    put(documents / "B.sdr" / "B.mbs", KRDSWriter::progress(0.25, 1'600'000'000'000));

    put(documents / "C.pdf");
    put(documents / "C.sdr" / "._C.yjf", KRDSWriter::progress(0.5, 1'600'000'000'000));  // companions skipped
    // A folder with a sidecar's extension must not be taken for a reading-state file.
    fs::create_directories(documents / "C.sdr" / "folder.yjf");

    put(documents / "D.txt");
    // The extension matches in upper case too, and a fraction of 1.2 is held to 1.0.
    put(documents / "D.sdr" / "D.YJF", KRDSWriter::progress(1.2, 1'600'000'000'000));

    const auto books = KindleDriver().books(deviceAt(root));
    ASSERT_EQ(books.size(), 4u);
    EXPECT_EQ(books[0].fraction, std::nullopt);
    EXPECT_EQ(books[0].lastReadAt, std::nullopt);
    EXPECT_EQ(books[1].fraction, 0.25);
    // The sidecar counts in milliseconds and the book in seconds: 1,600,000,000,000 becomes
    // 1,600,000,000.0.
    EXPECT_EQ(books[1].lastReadAt, 1'600'000'000.0);
    EXPECT_EQ(books[2].fraction, std::nullopt);
    EXPECT_EQ(books[3].fraction, 1.0);
}

TEST(KindleDriver, StopEndsTheListingWithTheBooksFound) {
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) put(root / "documents" / name);
    std::stop_source stop;
    // The stop is requested before the listing starts, so none of the three files is reported and
    // the call still returns normally.
    stop.request_stop();
    EXPECT_TRUE(KindleDriver().books(deviceAt(root), stop.get_token()).empty());
}

}  // namespace
