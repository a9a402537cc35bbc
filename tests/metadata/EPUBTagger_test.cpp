// Tagging EPUB files with the zip tool: what the archive holds afterwards, and what failures leave behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Metadata/EPUBFile.hpp"
#include "Metadata/EPUBTagger.hpp"
#include "Metadata/ZipArchive.hpp"
#include "SmallDisk.hpp"
#include "TestSupport.hpp"
#include "ZipBuilder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::metadata::EPUBFile;
using tomery::metadata::EPUBTagger;
using tomery::metadata::ZipArchive;
using metadatatest::ZipBuilder;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Only the leading bytes matter here: the tests hand the tagger bare bytes with no file name or
// media type, and expect a .jpg or .png entry chosen from them.
const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg cover bytes";
// The marker is a literal of its own because a hex escape takes in every hex digit after it:
// joined into one literal, \xE1 would swallow the "a" of "another".
const std::string otherJPEG = std::string("\xFF\xD8\xFF\xE1", 4) + "another jpeg";
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png cover bytes";

// Builds a package whose own text item "t" is in manifest and spine, so it stays a readable book
// whatever the caller adds. Both arguments are pasted in as raw XML, so callers must escape them.
// The href is relative to the package's folder, which book() has to match when it places the text.
std::string opf(std::string_view metadata, std::string_view manifest) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" )"
                       R"(unique-identifier="uid" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
                       R"(<dc:identifier id="uid">urn:uuid:1</dc:identifier>)") +
           std::string(metadata) + "</metadata><manifest>" +
           R"(<item id="t" href="Text/t.xhtml" media-type="application/xhtml+xml"/>)" + std::string(manifest) +
           R"(</manifest><spine><itemref idref="t"/></spine></package>)";
}

// A book with "mimetype" first and stored, the package at `packagePath` and one deflated text document.
std::string book(std::string_view metadata = "<dc:title>Old</dc:title><dc:publisher>House</dc:publisher>",
                 std::string_view manifest = "", std::string packagePath = "OEBPS/content.opf",
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    ZipBuilder zip;
    // An EPUB's first entry has to be an uncompressed "mimetype". Moving this below another entry
    // would break the firstEntry checks before the tagger has even run.
    zip.stored("mimetype", "application/epub+zip");
    zip.deflated("META-INF/container.xml", metadatatest::container(packagePath));
    // Keeps the trailing slash, so names can be appended directly: "a/b/content.opf" gives "a/b/",
    // and "content.opf" at the root gives an empty folder.
    const std::string folder = packagePath.find('/') == std::string::npos
                                   ? std::string()
                                   : packagePath.substr(0, packagePath.rfind('/') + 1);
    zip.deflated(folder + "Text/t.xhtml", "<html><body><p>Call me Ishmael.</p></body></html>");
    // Extra names are full archive paths, not relative to the package. They are stored, so each
    // takes up its full size in the file; the full-disk test counts on that.
    for (const auto& [name, bytes] : extra) zip.stored(name, bytes);
    zip.deflated(packagePath, opf(metadata, manifest));
    return zip.build();
}

// Name and method of the archive's first local entry.
std::pair<std::string, int> firstEntry(const fs::path& path) {
    // Reads the raw bytes because the physical order is what counts for "mimetype", and a zip's
    // central directory may list entries in another order.
    const std::string bytes = readFile(path);
    // A local header has 30 fixed bytes before the name. Anything shorter or without the signature
    // gives an empty name and -1, a method no real entry has.
    if (bytes.size() < 30 || bytes.compare(0, 4, "PK\x03\x04") != 0) return {"", -1};
    // Zip numbers are little-endian. The casts matter where char is signed: a byte of 0x80 or more
    // would otherwise turn negative and spoil the sum.
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    // The name's length is at offset 26 and the method at 8. For a fresh book that is 8 and 0,
    // giving "mimetype" and stored.
    return {bytes.substr(30, static_cast<std::size_t>(u16(26))), u16(8)};
}

// Names in the folder that the tagger makes for itself.
std::vector<std::string> leftovers(const fs::path& folder) {
    // Looks only at the folder's top level, by name. A test that puts its own file there must
    // avoid these patterns, or it will be reported as a leftover.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".tomery-") || name.starts_with("stage-") || name.starts_with("zi") ||
            name.ends_with(".zip"))
            found.push_back(name);
    }
    return found;
}

// Failures come back as marker text, so a comparison with real content fails and prints the reason
// instead of dereferencing an empty result.
std::string entry(const fs::path& path, const std::string& name) {
    auto archive = ZipArchive::open(path);
    if (!archive) return "<no archive>";
    auto bytes = archive->read(name);
    return bytes ? *bytes : "<missing>";
}

// False also means that the archive didn't open, so a check that a name is absent needs another
// check beside it that reads the same file.
bool contains(const fs::path& path, const std::string& name) {
    auto archive = ZipArchive::open(path);
    return archive && archive->contains(name);
}

// Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Leaves out publisher, summary, date and ISBN on purpose. The missing publisher, against the
// "House" in book(), is what tells keeping from clearing in the tests below.
BookMetadata record(std::string title = "New Title") {
    BookMetadata r;
    r.title = std::move(title);
    r.authors = {BookAuthor("Ann Smith", "Smith, Ann")};
    r.language = "en";
    r.seriesName = "Saga";
    r.seriesIndex = 3;
    r.tags = {"Sea"};
    return r;
}

}  // namespace

TEST(EPUBTagger, TagsDetailsAndCoverKeepingTheRestOfTheArchive) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book());
    const std::string textBefore = entry(path, "OEBPS/Text/t.xhtml");

    // The last argument is the clearing switch. With false, fields the record doesn't have stay as
    // the book had them.
    ASSERT_TRUE(EPUBTagger::tag(path, record(), jpeg, false));
    auto read = EPUBFile::readEmbeddedWithCover(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->metadata.title, "New Title");
    EXPECT_EQ(read->metadata.authors, std::vector<BookAuthor>{BookAuthor("Ann Smith", "Smith, Ann")});
    EXPECT_EQ(read->metadata.seriesName, "Saga");
    EXPECT_EQ(read->metadata.seriesIndex, 3.0);
    EXPECT_EQ(read->metadata.publisher, "House");  // clearing off keeps what the record lacks
    EXPECT_EQ(read->cover, jpeg);
    EXPECT_TRUE(contains(path, "OEBPS/tomery-cover.jpg"));
    // Text documents have to come through a rewrite unchanged; only the package and the cover are
    // the tagger's to write.
    EXPECT_EQ(entry(path, "OEBPS/Text/t.xhtml"), textBefore);
    // Updating the archive must neither move "mimetype" from the front nor compress it, or strict
    // readers would no longer take the file for an EPUB.
    EXPECT_EQ(firstEntry(path), (std::pair<std::string, int>{"mimetype", 0}));
    // A second, independent reader tests every entry's checksum, so the result doesn't rest on the
    // project's own ZipArchive alone.
    EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0);
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // The same cover again writes no cover; one cover item stays.
    ASSERT_TRUE(EPUBTagger::tag(path, record("Again"), jpeg, false));
    const std::string package = entry(path, "OEBPS/content.opf");
    // Tagging twice has to replace the manifest item and the cover meta, not add to them; a second
    // item with the same id would make the package invalid.
    EXPECT_EQ(occurrences(package, "id=\"tomery-cover\""), 1u);
    EXPECT_EQ(occurrences(package, "name=\"cover\""), 1u);
    EXPECT_EQ(EPUBFile::readEmbedded(path)->title, "Again");
}

TEST(EPUBTagger, ANewCoverKindReplacesTheOldFile) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book());
    ASSERT_TRUE(EPUBTagger::tag(path, record(), png, false));
    EXPECT_TRUE(contains(path, "OEBPS/tomery-cover.png"));
    // The entry's name follows the kind of image, so this cover gets a new name and can't simply
    // overwrite the old one. The .png has to be deleted as a step of its own.
    ASSERT_TRUE(EPUBTagger::tag(path, record(), jpeg, false));
    EXPECT_FALSE(contains(path, "OEBPS/tomery-cover.png"));
    EXPECT_TRUE(contains(path, "OEBPS/tomery-cover.jpg"));
    const std::string package = entry(path, "OEBPS/content.opf");
    // The manifest must drop the old href together with the entry, or it would point at a file
    // that is gone.
    EXPECT_EQ(package.find("tomery-cover.png"), std::string::npos);
    EXPECT_EQ(occurrences(package, "tomery-cover.jpg"), 1u);
    EXPECT_EQ(EPUBFile::readCover(path).value(), jpeg);
    EXPECT_EQ(firstEntry(path), (std::pair<std::string, int>{"mimetype", 0}));
    EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0);
}

TEST(EPUBTagger, CoverChoices) {
    struct Case {
        const char* what;
        std::string packagePath;
        std::string cover;
        std::string expectedEntry;  // empty: no cover entry written
    };
    const Case cases[] = {
        {"package at the root", "content.opf", jpeg, "tomery-cover.jpg"},
        {"nested package", "a/b/content.opf", png, "a/b/tomery-cover.png"},
        {"GIF is dropped", "OEBPS/content.opf", "GIF89a....", ""},
        {"WebP is dropped", "OEBPS/content.opf", "RIFF....WEBPVP8 ", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "book.epub";
        writeFile(path, book("<dc:title>Old</dc:title>", "", c.packagePath));
        // A cover of a kind that isn't written is no failure: tagging still succeeds and the
        // details still go in, as the next check shows for every row.
        ASSERT_TRUE(EPUBTagger::tag(path, record(), c.cover, false)) << c.what;
        EXPECT_EQ(EPUBFile::readEmbedded(path)->title, "New Title") << c.what;
        // For a dropped cover the package is searched, since a manifest item without its file
        // would be just as wrong as a stray image.
        if (c.expectedEntry.empty()) {
            EXPECT_EQ(entry(path, c.packagePath).find("tomery-cover"), std::string::npos) << c.what;
        } else {
            // The cover goes beside the package, so its folder changes with the package path: none
            // for "content.opf", "a/b/" for the nested one.
            EXPECT_EQ(entry(path, c.expectedEntry), c.cover) << c.what;
        }
        EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0) << c.what;
    }

    // A cover equal to the book's current one leaves manifest and archive alone.
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book("<dc:title>Old</dc:title>",
                         R"(<item id="c" href="Images/c.jpg" media-type="image/jpeg" properties="cover-image"/>)",
                         "OEBPS/content.opf", {{"OEBPS/Images/c.jpg", jpeg}}));
    ASSERT_TRUE(EPUBTagger::tag(path, record(), jpeg, false));
    // The book already shows these bytes as Images/c.jpg, so a second copy under the tagger's own
    // name would only add size.
    EXPECT_FALSE(contains(path, "OEBPS/tomery-cover.jpg"));
    EXPECT_NE(entry(path, "OEBPS/content.opf").find("properties=\"cover-image\""), std::string::npos);
    EXPECT_EQ(EPUBFile::readEmbedded(path)->title, "New Title");
}

TEST(EPUBTagger, UpdateClearsWhatTheRecordLacks) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book());
    // update() takes no clearing switch: what the record lacks is removed. Passing nullopt means
    // that no cover is given.
    ASSERT_TRUE(EPUBTagger::update(path, record(), std::nullopt));
    auto read = EPUBFile::readEmbedded(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "New Title");
    // "House" was in the book and isn't in the record. The first test keeps the same publisher
    // through tag() with clearing off.
    EXPECT_FALSE(read->publisher);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_EQ(firstEntry(path), (std::pair<std::string, int>{"mimetype", 0}));
    EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0);
}

// A disk with room for the book's copy but not for the zip tool's archive: the failure gives the disk's reason, not
// the tool's status, and the book stays as it was.
TEST(EPUBTagger, AFullDiskIsTheReasonGivenWhenTheZipToolCantWrite) {
    TempDir dir;
    // The numbers have to fit: 384k is 393,216 bytes and the book a little over 150,000. Book and
    // copy take about 300,000 and fit; a third one of that size would need about 450,000 and
    // doesn't. The noise must not compress, or the third would fit as well.
    const testsupport::SmallDisk disk(dir / "small", "384k");
    // Mounting needs rights a normal run may not have, so the test is skipped there rather than
    // failed.
    if (!disk.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
    const fs::path path = disk.folder / "book.epub";
    writeFile(path, book("<dc:title>Old</dc:title>", "", "OEBPS/content.opf",
                         {{"OEBPS/noise.bin", testsupport::noise(150'000, 7)}}));
    const std::string before = readFile(path);
    auto failed = EPUBTagger::update(path, record(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "The book file can't be written: No space left on device.");
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(leftovers(disk.folder).empty());
}

TEST(EPUBTagger, FailedOrStoppedUpdatesLeaveTheBookAsItWas) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book());
    const std::string before = readFile(path);

    std::stop_source stopped;
    // The stop is asked for before the call, so the outcome doesn't depend on timing.
    stopped.request_stop();
    auto cancelled = EPUBTagger::update(path, record(), jpeg, stopped.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, EPUBTagger::Error::Kind::cancelled);

    // Only the tool's path is given here; the time limit keeps its default. A program that can't
    // be started is an error of its own kind, apart from one that runs and fails.
    auto missingTool = EPUBTagger::update(path, record(), jpeg, {}, {"/nonexistent/zip"});
    ASSERT_FALSE(missingTool);
    EXPECT_EQ(missingTool.error().kind, EPUBTagger::Error::Kind::launch);

    auto failingTool = EPUBTagger::update(path, record(), jpeg, {}, {"/bin/false"});
    ASSERT_FALSE(failingTool);
    // /bin/false exits with 1, and that status has to arrive inside the error, so whole errors are
    // compared and not just their kinds.
    EXPECT_EQ(failingTool.error(), EPUBTagger::Error::taggerFailure(EPUBTagger::Failure::zipFailed(1)));

    // A zip tool that does its work but leaves an archive without the new package is caught.
    auto silentTool = EPUBTagger::update(path, record(), jpeg, {}, {"/bin/true"});
    ASSERT_FALSE(silentTool);
    EXPECT_EQ(silentTool.error().kind, EPUBTagger::Error::Kind::readBack);

    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // Counts everything in the folder, so a leftover under a name that leftovers() doesn't know is
    // caught as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // In place, a tool that can't start leaves the file and no staging folder.
    auto inPlace = EPUBTagger::tag(path, record(), jpeg, false, {"/nonexistent/zip"});
    ASSERT_FALSE(inPlace);
    EXPECT_EQ(inPlace.error().kind, EPUBTagger::Error::Kind::launch);
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // A book that is gone is not brought back.
    fs::remove(path);
    EXPECT_FALSE(EPUBTagger::update(path, record(), std::nullopt));
    // Putting a finished copy in place would create the file anew, so a book deleted in the
    // meantime has to stay deleted.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A zip tool that never finishes: stopping the update or its time limit ends it, and the book stays as it was.
TEST(EPUBTagger, AZipRunThatHangsIsEndedByTheStopOrTheLimit) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book());
    const std::string before = readFile(path);
    // The subfolder is needed: a file called "zip" beside the book starts with "zi" and
    // leftovers() would report it.
    const fs::path hanging = dir / "tools" / "zip";
    // With exec the shell becomes the sleep, so ending the one process ends it all. Without it the
    // sleep could live on as an orphan after the shell is killed.
    writeFile(hanging, "#!/bin/sh\nexec sleep 20\n");
    // Without the execute bit the tool couldn't start, and the test would see a launch error in
    // place of a hang.
    fs::permissions(hanging, fs::perms::owner_all);

    // 200 ms against a sleep of 20 s: a run that ends on its own can't be mistaken for one that
    // was ended.
    EPUBTagger::Tools limited{hanging, std::chrono::milliseconds(200)};
    auto overran = EPUBTagger::update(path, record(), std::nullopt, {}, limited);
    ASSERT_FALSE(overran);
    EXPECT_EQ(overran.error(), EPUBTagger::Error::taggerFailure(EPUBTagger::Failure::zipTimedOut(0)));
    auto inPlace = EPUBTagger::tag(path, record(), jpeg, false, limited);
    ASSERT_FALSE(inPlace);
    EXPECT_EQ(inPlace.error().failure.kind, EPUBTagger::Failure::Kind::zipTimedOut);

    // Declared before the thread that refers to it, so it is destroyed after the thread has
    // joined.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // No short limit is given this time, so the stop from the other thread, 200 ms in, is what has
    // to end the run.
    auto stopped = EPUBTagger::update(path, record(), std::nullopt, stop.get_token(), {hanging});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, EPUBTagger::Error::Kind::cancelled);

    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(EPUBTagger, RefusedPackagePathsTouchNothing) {
    // A name with a leading dash reads as an option on a command line. The other two, once on
    // disk, are the same file as OEBPS/content.opf, so the zip tool would be handed a name other
    // than the entry's.
    for (const std::string packagePath : {"-content.opf", "OEBPS/./content.opf", "OEBPS//content.opf"}) {
        TempDir dir;
        const fs::path path = dir / "book.epub";
        writeFile(path, book("<dc:title>Old</dc:title>", "", packagePath));
        const std::string before = readFile(path);
        auto result = EPUBTagger::tag(path, record(), jpeg, false);
        ASSERT_FALSE(result) << packagePath;
        // The same error for all three shows that they are refused because of the path, and not by
        // a tool run that went wrong.
        EXPECT_EQ(result.error(), EPUBTagger::Error::taggerFailure(EPUBTagger::Failure::notAPackageDocument()))
            << packagePath;
        EXPECT_EQ(readFile(path), before) << packagePath;
        EXPECT_TRUE(leftovers(dir.path()).empty()) << packagePath;
    }
    // An entry that climbs out of the archive is never even read.
    TempDir dir;
    const fs::path path = dir / "book.epub";
    writeFile(path, book("<dc:title>Old</dc:title>", "", "../content.opf"));
    const std::string before = readFile(path);
    EXPECT_FALSE(EPUBTagger::update(path, record(), jpeg));
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(EPUBTagger, StaleCoverItemsNeverTakeTheBooksOwnFiles) {
    TempDir dir;
    const fs::path path = dir / "book.epub";
    // Cover items naming the package itself, the container, a missing file and the next cover's own name.
    writeFile(path, book("<dc:title>Old</dc:title>",
                         R"(<item id="tomery-cover" href="content.opf" media-type="image/png"/>)"
                         R"(<item id="tamsel-cover" href="../META-INF/container.xml" media-type="image/png"/>)"
                         R"(<item id="tamsel-cover" href="gone.png" media-type="image/png"/>)"
                         R"(<item id="tamsel-cover" href="./tomery-cover.jpg" media-type="image/jpeg"/>)"));
    // Relative to OEBPS, the items lead to OEBPS/content.opf, META-INF/container.xml, a missing
    // file and OEBPS/tomery-cover.jpg. Deleting every old cover item's file blindly would destroy
    // the book.
    ASSERT_TRUE(EPUBTagger::update(path, record(), jpeg));
    EXPECT_TRUE(contains(path, "OEBPS/content.opf"));
    EXPECT_TRUE(contains(path, "META-INF/container.xml"));
    // The last stale item resolves to the very name the new cover gets, so removing it after the
    // write would lose the new image.
    EXPECT_EQ(entry(path, "OEBPS/tomery-cover.jpg"), jpeg);
    EXPECT_EQ(EPUBFile::readEmbedded(path)->title, "New Title");
    EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0);
}

TEST(EPUBTagger, FileNameWithoutExtension) {
    // The zip tool would write "book.zip" beside a name without a dot; the tagger still tags the file itself.
    TempDir dir;
    const fs::path path = dir / "book";
    writeFile(path, book());
    ASSERT_TRUE(EPUBTagger::tag(path, record(), std::nullopt, false));
    EXPECT_EQ(EPUBFile::readEmbedded(path)->title, "New Title");
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // A single entry in the folder also rules out a tagged archive written beside an untouched
    // book.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(EPUBTagger, SampleBooksTakeNewDetails) {
    TOMERY_REQUIRE_FIXTURES();
    BookMetadata details;
    // The ampersand has to be escaped on writing and come back as a plain character on reading.
    details.title = "Rewritten & Retitled";
    details.authors = {BookAuthor("Ada Writer", "Writer, Ada"), BookAuthor("Ben Second")};
    details.seriesName = "The Series";
    details.seriesIndex = 4.5;
    details.publisher = "Tomery Press";
    details.published = "2021-02-03";
    details.language = "de";
    details.summary = "A new summary.";
    details.isbn = "9780306406157";
    details.tags = {"One", "Two"};
    // Counts the books tested, since a folder without any .epub would otherwise let the test pass
    // with nothing checked.
    int books = 0;
    for (const auto& sample : fs::directory_iterator(testsupport::fixturesDir() / "books")) {
        if (sample.path().extension() != ".epub") continue;
        ++books;
        const std::string name = sample.path().filename().string();
        TempDir dir;
        const fs::path path = dir / name;
        fs::copy_file(sample.path(), path);
        const auto firstBefore = firstEntry(path);
        // Taken before the update and compared afterwards with the same arguments, to show that
        // the readable text hasn't changed.
        auto textBefore = EPUBFile::readText(path, 300, 300);
        ASSERT_TRUE(textBefore) << name;

        auto updated = EPUBTagger::update(path, details, jpeg);
        ASSERT_TRUE(updated) << name << ": " << updated.error().message();
        auto read = EPUBFile::readEmbeddedWithCover(path);
        ASSERT_TRUE(read) << name;
        BookMetadata expected = details;
        // Copied from the result so that the comparison of whole records below leaves this one
        // field out; every other field has to match.
        expected.asin = read->metadata.asin;  // never written
        EXPECT_EQ(read->metadata, expected) << name;
        EXPECT_EQ(read->cover, jpeg) << name;
        EXPECT_EQ(EPUBFile::readText(path, 300, 300).value(), *textBefore) << name;
        EXPECT_EQ(firstEntry(path), firstBefore) << name;
        EXPECT_EQ(firstEntry(path), (std::pair<std::string, int>{"mimetype", 0})) << name;
        EXPECT_EQ(testsupport::runQuietly({"unzip", "-tq", path.string()}), 0) << name;
        EXPECT_TRUE(leftovers(dir.path()).empty()) << name;
    }
    EXPECT_GT(books, 0);
}
