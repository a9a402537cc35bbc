// Tidying the library folder and the data directory at open: our own temporary items, the copies of a cut-off
// import, the book files of a restored catalog, and the journal files that carry moves and imports across a kill.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/LibrarySweep.hpp"
#include "LibraryFS/Files/MovePlan.hpp"
#include "LibraryFS/Import/ImportJournal.hpp"
#include "ImportBooks.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tomery::libraryfs;
using namespace tomery::catalog;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Lays out a library folder, a data directory and catalog rows, runs the sweep that tidies them,
// and compares its counts, the files left on disk and the rows. SetUp stores the library's
// location as a setting, and the sweep is built on the same stores and the data folders. Import
// notes and a restore check file in the data directory decide whether it also clears up after an
// import or looks for moved books. Further tests check the naming rule and the summary text alone,
// and that the journal files return every path unchanged.
class Sweep : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(data);
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<BookStore>(db);
        settings = std::make_shared<SettingsStore>(db);
        // Waits for the write, so that the location is stored before a sweep looks for the
        // library.
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), root.string()).wait());
    }
    // Builds a new sweep for every call, so a second run starts from the disk and the catalog and
    // not from anything the first one remembered.
    LibrarySweep sweep() {
        return LibrarySweep(books, settings,
                            {data, data / ImportJournal::folderName, data / "Recently Deleted", data / "Covers"});
    }
    // A managed book with one file written at `path`; its recorded stamp is the file's own.
    std::int64_t addBook(const std::string& title, const fs::path& path, std::optional<std::string> hash = {}) {
        // The file has to exist before the row is built, because the stamp is read back from the
        // disk.
        fs::create_directories(path.parent_path());
        writeFile(path, "bytes of " + title);
        ManagedBook b;
        // Made from the title and used below to look up the new id, so titles must differ within a
        // test.
        b.sourceID = "src-" + title;
        // Dropping the first character turns ".epub" into "epub". The path must have an extension,
        // as an empty one would make this throw.
        b.files.push_back(BookFileInfo{path.extension().string().substr(1), path.string(), *fileStamp(path), hash});
        b.sourcePaths.push_back(path.string());
        b.metadata.title = title;
        auto saved = books->saveImported({b});
        EXPECT_TRUE(saved) << saved.error().description();
        return saved ? saved->at(b.sourceID) : -1;
    }
    std::string pathOf(std::int64_t id) { return books->book(id).value().value().path; }
    bool isMissing(std::int64_t id) { return books->book(id).value().value().isMissing; }
    std::vector<std::string> filesUnder(const fs::path& folder) {
        // Lists files and folders at every depth, with a slash after folders. The result is sorted
        // because a directory iterator gives no fixed order.
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            out.push_back(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path root = dir / "Library";
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<SettingsStore> settings;
};

}  // namespace

TEST(LibrarySweepNames, OnlyOurOwnTemporaryNames) {
    // One question to the naming rule: the item's name, whether it is a folder, whether it lies
    // where safe writes go, and the answer expected.
    struct Case {
        std::string name;
        bool folder, safeWrites, temporary;
    };
    // Many of these are near misses of a temporary name. ".12.jpg.aB3xZ9" ends in a dot and six
    // characters and counts where safe writes go, while ".x.abcde" has five and doesn't.
    // ".config.backup" shows how broad that pattern is, as "backup" also has six letters, so it
    // must not be applied in the user's library.
    const std::vector<Case> cases = {
        {".tomery-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b.epub", false, false, true},  // an import's or tagger's copy
        {".tomery-move-00c0ffee00c0ffee", false, false, true},                      // a copy across volumes
        {".tomery-case-00c0ffee00c0ffee", false, false, false},  // a rename's step: the book's only copy
        {".tomery-serial", false, false, false},
        {"stage-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b", true, false, true},
        {"stage-left", true, false, false},
        {"stage-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b", false, false, false},  // a file of that name
        {".12.jpg.aB3xZ9", false, true, true},                                // a safe write cut off
        {".12.jpg.aB3xZ9", false, false, false},                              // not where safe writes go
        {"..tomery.owner.aB3xZ9", false, false, true},                        // the owner mark's, cut off
        {".tomery.owner", false, false, false},                               // the mark itself
        {".config.backup", false, true, true},
        {".x.abcde", false, true, false},
        {"Book.epub", false, true, false},
        {".DS_Store", false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibrarySweep::isTemporaryName(c.name, c.folder, c.safeWrites), c.temporary)
            << c.name << " folder=" << c.folder << " safeWrites=" << c.safeWrites;
}

TEST_F(Sweep, OurTemporaryItemsGoAndEverythingElseStays) {
    const auto book = addBook("Kept", root / "Ann" / "Kept" / "Kept.epub");
    writeFile(root / "Ann" / "Kept" / ".tomery-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b.epub", "half a copy");
    writeFile(root / "Ann" / ".tomery-move-00c0ffee00c0ffee", "half a copy");
    writeFile(root / "Ann" / ".tomery-case-00c0ffee00c0ffee", "a book mid-rename");
    // The staging folder goes together with its contents and counts as one item, not one for each
    // file inside.
    writeFile(root / "Ann" / "Kept" / "stage-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b" / "OEBPS" / "content.opf", "x");
    // Ends in six letters like a cut-off safe write, but lies in the library, where that pattern
    // isn't applied, so it stays.
    writeFile(root / ".notes.backup", "the user's");
    writeFile(root / "Stray.epub", "not ours to judge");
    writeFile(data / "Covers" / "7.jpg", "jpeg");
    writeFile(data / "Covers" / ".7.jpg.aB3xZ9", "half a thumbnail");
    writeFile(data / ".Restore Pending.Qw12Er", "half a request");
    writeFile(data / "Recently Deleted" / "3" / ".tomery-move-0123456789abcdef", "half a copy");

    const SweepCounts counts = sweep().run();
    // The 6 are the half copy beside the book, the move's copy in Ann, the staging folder, the
    // half thumbnail, the half restore request and the move's copy in Recently Deleted.
    EXPECT_EQ(counts, (SweepCounts{6, 0, 0, 0}));
    EXPECT_EQ(filesUnder(root), (std::vector<std::string>{".notes.backup", "Ann/", "Ann/.tomery-case-00c0ffee00c0ffee",
                                                          "Ann/Kept/", "Ann/Kept/Kept.epub", "Stray.epub"}));
    EXPECT_EQ(filesUnder(data / "Covers"), std::vector<std::string>{"7.jpg"});
    EXPECT_FALSE(fs::exists(data / ".Restore Pending.Qw12Er"));
    EXPECT_TRUE(fs::exists(data / "tomery.sqlite"));
    EXPECT_EQ(pathOf(book), (root / "Ann" / "Kept" / "Kept.epub").string());
    // A second sweep finds nothing more to do, so running it at every open is harmless to what the
    // first one kept.
    EXPECT_EQ(sweep().run(), SweepCounts{});
}

// A sweep against a moment takes only what was last changed before it: the same tick counts as after.
TEST_F(Sweep, AgainstAMomentOnlyOlderItemsGo) {
    const fs::path covers = data / "Covers";
    const timespec moment = LibrarySweep::now();
    // Makes an item whose time lies the given distance from the moment. The nanoseconds are
    // carried into the seconds, because utimensat accepts only 0 to 999999999: one nanosecond
    // before 100 s and 0 ns becomes 99 s and 999999999 ns.
    const auto at = [&](const std::string& name, long seconds, long nanoseconds, bool folder) {
        const fs::path path = covers / name;
        if (folder) fs::create_directories(path);
        else writeFile(path, "x");
        timespec stamp{moment.tv_sec + seconds, moment.tv_nsec};
        stamp.tv_nsec += nanoseconds;
        if (stamp.tv_nsec < 0) stamp = {stamp.tv_sec - 1, stamp.tv_nsec + 1000000000};
        if (stamp.tv_nsec >= 1000000000) stamp = {stamp.tv_sec + 1, stamp.tv_nsec - 1000000000};
        const timespec times[2] = {stamp, stamp};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    at(".1.jpg.aaaaa1", -3600, 0, false);
    // One nanosecond before, at, and after the moment: these three pin the border exactly, and
    // only the first may go.
    at(".2.jpg.aaaaa2", 0, -1, false);
    at(".3.jpg.aaaaa3", 0, 0, false);
    at(".4.jpg.aaaaa4", 0, 1, false);
    at(".5.jpg.aaaaa5", 3600, 0, false);
    at("stage-0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b", -3600, 0, true);
    at("stage-1b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b", 3600, 0, true);
    // The 3 are the items from an hour before, file and folder, and the file one nanosecond older
    // than the moment.
    EXPECT_EQ(LibrarySweep::removeTemporaryItems(covers, true, false, moment), 3u);
    EXPECT_EQ(filesUnder(covers), (std::vector<std::string>{".3.jpg.aaaaa3", ".4.jpg.aaaaa4", ".5.jpg.aaaaa5",
                                                            "stage-1b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b/"}));
    // Without a moment age doesn't matter, so the four that were spared go as well, even those
    // dated in the future.
    EXPECT_EQ(LibrarySweep::removeTemporaryItems(covers, true, false), 4u);
}

TEST_F(Sweep, ACutOffImportsUnrecordedCopiesGoAndItsNoteWithThem) {
    // The five paths in the note stand for the points at which an import can be cut off. This one
    // reached the catalog, so its file has to stay although the note names it.
    const fs::path recorded = root / "Ann" / "Recorded" / "Recorded.epub";
    const fs::path unrecorded = root / "Bob" / "Unrecorded" / "Unrecorded.epub";
    // Neither this file nor its folders are ever made; the sweep must cope with a note that names
    // something absent.
    const fs::path neverCopied = root / "Cid" / "Never" / "Never.epub";
    const auto id = addBook("Recorded", recorded);
    writeFile(unrecorded, "a whole copy the catalog never got");
    writeFile(root / "Bob" / "Other.epub", "not the import's");
    // Cut off while copying, and just after making the book's folder: the folders stay behind with nothing of a
    // book in them.
    const fs::path halfCopied = root / "Dan" / "Half" / "Half.epub";
    writeFile(halfCopied.parent_path() / ".tomery-6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F.epub", "half a co");
    const fs::path folderOnly = root / "Eve" / "Folder" / "Folder.epub";
    fs::create_directories(folderOnly.parent_path());
    // The note is written but never ended, which is the state a killed import leaves behind.
    auto note = ImportJournal::begin(data / ImportJournal::folderName,
                                     {recorded.string(), unrecorded.string(), neverCopied.string(),
                                      halfCopied.string(), folderOnly.string()});
    ASSERT_TRUE(note);

    // The 2 are the unrecorded book and the half copy in Dan. The half copy counts with the
    // import's leftovers, so the count of temporary items stays 0, and removed folders aren't
    // counted.
    EXPECT_EQ(sweep().run(), (SweepCounts{0, 2, 0, 0}));
    // The emptied folders go up to the library's top level, not just the innermost one.
    for (const char* gone : {"Dan", "Eve"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
    EXPECT_EQ(readFile(recorded), "bytes of Recorded");
    EXPECT_EQ(pathOf(id), recorded.string());
    EXPECT_FALSE(fs::exists(unrecorded));
    EXPECT_FALSE(fs::exists(root / "Bob" / "Unrecorded")) << "the emptied folder goes";
    // Bob stays because it still holds a file the note doesn't name, so clearing empty folders
    // stops there.
    EXPECT_TRUE(fs::exists(root / "Bob" / "Other.epub"));
    // The note goes once it has been dealt with; otherwise the next sweep would take it up again.
    EXPECT_FALSE(fs::exists(*note));
    EXPECT_TRUE(ImportJournal::pending(data / ImportJournal::folderName).empty());
}

TEST_F(Sweep, AfterARestoreMovedFilesAreFoundAndTheOthersMarkedMissing) {
    // Rows as the backup had them; the files as they lie now.
    const auto renamed = addBook("Renamed", root / "Old" / "Renamed.epub");
    const auto rewritten = addBook("Rewritten", root / "Old" / "Rewritten.pdf", std::string());
    const auto gone = addBook("Gone", root / "Old" / "Gone.epub");
    const auto fine = addBook("Fine", root / "Fine" / "Fine.epub");
    fs::create_directories(root / "New");
    fs::rename(root / "Old" / "Renamed.epub", root / "New" / "Renamed Again.epub");  // a move keeps size and time
    fs::remove(root / "Old" / "Rewritten.pdf");
    // The new text is longer, so the size no longer agrees with the recorded stamp, and the file
    // can be found by its hash alone.
    writeFile(root / "New" / "Rewritten.pdf", "bytes of Rewritten, a little longer");
    const std::string hash = fileSHA256(root / "New" / "Rewritten.pdf").value();
    // The row keeps its old path and stamp and gets just the hash of the file now lying in the new
    // folder. That leaves the hash as the link between the two.
    auto files = books->files(rewritten).value();
    files[0].sourceHash = hash;
    ASSERT_TRUE(books->relocate(rewritten, files));
    fs::remove(root / "Old" / "Gone.epub");
    // Marked missing although its file is in place, to check that the sweep also takes back a mark
    // that isn't true.
    ASSERT_TRUE(books->setMissing({fine}, true));

    // Without a restore the sweep leaves the rows alone.
    EXPECT_EQ(sweep().run(), SweepCounts{});
    EXPECT_EQ(pathOf(renamed), (root / "Old" / "Renamed.epub").string());

    // This file in the data directory is what makes the next sweep compare the rows with the disk.
    writeFile(data / BackupStore::restoreCheckName, "tomery-2026-01-02.sqlite");
    const SweepCounts counts = sweep().run();
    // The renamed and the rewritten book are found and one is missing. The fourth isn't counted,
    // because its recorded path was right all along; its mark is just cleared.
    EXPECT_EQ(counts, (SweepCounts{0, 0, 2, 1}));
    EXPECT_EQ(counts.detail(), "Found the files of 2 books, 1 book is missing");
    EXPECT_EQ(pathOf(renamed), (root / "New" / "Renamed Again.epub").string());
    EXPECT_EQ(pathOf(rewritten), (root / "New" / "Rewritten.pdf").string());
    // The path is kept both with the book and with its file, and the two must move together.
    EXPECT_EQ(books->files(rewritten).value().at(0).path, (root / "New" / "Rewritten.pdf").string());
    EXPECT_TRUE(isMissing(gone));
    EXPECT_FALSE(isMissing(fine));
    EXPECT_FALSE(isMissing(renamed));
    // Removed when the check is done, so that later sweeps don't search the library again.
    EXPECT_FALSE(fs::exists(data / BackupStore::restoreCheckName));
}

// Without the replaced catalog to ask, a file rewritten since the backup (another size, another hash) is still
// recognised: by the book's identifier inside it, by its title and author when only one file has them, or by lying
// where the restored details put it. Two files that answer alike give the book to neither.
TEST_F(Sweep, AfterARestoreRewrittenFilesAreFoundByWhatTheyCarry) {
    // Saves a row without writing a file. Its stamp and hash are made up and agree with no file
    // below, which leaves the book's contents and its place as the ways to find it.
    const auto book = [&](const std::string& title, const std::string& author, std::optional<std::string> isbn,
                          const fs::path& path) {
        ManagedBook b;
        b.sourceID = "src-" + title;
        b.files.push_back(BookFileInfo{"epub", path.string(), FileStamp{10, 1.0}, std::string(64, '0')});
        b.sourcePaths.push_back(path.string());
        b.metadata.title = title;
        b.metadata.authors = {tomery::metadata::BookAuthor(author)};
        b.metadata.isbn = std::move(isbn);
        return books->saveImported({b}).value().at(b.sourceID);
    };
    // Builds a small EPUB carrying the given ISBN but a different author, so that a match on title
    // and author can't be what finds the book.
    const auto withISBN = [](const std::string& title, const std::string& isbn) {
        return metadatatest::ZipBuilder()
            .stored("mimetype", "application/epub+zip")
            .deflated("META-INF/container.xml", metadatatest::container("content.opf"))
            .deflated("content.opf",
                      "<?xml version=\"1.0\"?><package version=\"3.0\" xmlns=\"http://www.idpf.org/2007/opf\" "
                      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                      "<dc:identifier id=\"id\">urn:uuid:1</dc:identifier><dc:identifier>urn:isbn:" + isbn +
                          "</dc:identifier><dc:title>" + title + "</dc:title><dc:creator>Someone Else</dc:creator>"
                          "</metadata><manifest/><spine/></package>")
            .build();
    };
    // Found by the ISBN alone: title, author and path in the file's new home all differ from the
    // row.
    const auto retitled = book("Old Title", "Ann Author", "9780306406157", root / "Ann Author" / "Old Title.epub");
    // Has no ISBN, and its file lies in a folder that the row doesn't suggest, so the title and
    // author inside the file decide.
    const auto tagged = book("Tagged", "Ann Author", std::nullopt, root / "Ann Author" / "Tagged.epub");
    // The file can't be read as a book, and the recorded path is out of date. What finds it is its
    // place: author, then title, as the restored details would file it.
    const auto placed = book("Placed", "Bea Writer", std::nullopt, root / "stale" / "Placed.epub");
    // Two files carry this title and author. Picking one could tie the book to the wrong file, so
    // it is marked missing instead.
    const auto twin = book("Twin", "Cy Writer", std::nullopt, root / "Cy Writer" / "Twin.epub");
    writeFile(root / "Ann Author" / "New Title" / "New Title.epub", withISBN("New Title", "9780306406157"));
    writeFile(root / "Elsewhere" / "Tagged.epub", importtest::epub("Tagged", "Ann Author", "rewritten with tags"));
    writeFile(root / "Bea Writer" / "Placed" / "Placed.epub", "not readable as a book");
    writeFile(root / "Twins" / "One.epub", importtest::epub("Twin", "Cy Writer", "one"));
    writeFile(root / "Twins" / "Two.epub", importtest::epub("Twin", "Cy Writer", "two"));
    // Belongs to no row. It shares its author with two of the books, so matching by author alone
    // would go wrong here.
    writeFile(root / "Later" / "Newcomer.epub", importtest::epub("Newcomer", "Ann Author", "added after the backup"));

    writeFile(data / BackupStore::restoreCheckName, "tomery-2026-01-02.sqlite");
    const SweepCounts counts = sweep().run();
    EXPECT_EQ(counts, (SweepCounts{0, 0, 3, 1}));
    EXPECT_EQ(pathOf(retitled), (root / "Ann Author" / "New Title" / "New Title.epub").string());
    EXPECT_EQ(pathOf(tagged), (root / "Elsewhere" / "Tagged.epub").string());
    EXPECT_EQ(pathOf(placed), (root / "Bea Writer" / "Placed" / "Placed.epub").string());
    EXPECT_TRUE(isMissing(twin));
    EXPECT_FALSE(isMissing(retitled));
    // The made-up stamp must be replaced by that of the file found, or the row would go on
    // disagreeing with its own file.
    const auto stamp = books->files(tagged).value().at(0).stamp;
    EXPECT_EQ(stamp, *fileStamp(root / "Elsewhere" / "Tagged.epub")) << "the row takes the file's own stamp";
}

TEST(SweepCounts, TheDetailSaysWhatWasDone) {
    UErrorCode status = U_ZERO_ERROR;
    // The grouping comma in "1,200" depends on the locale, so it is fixed here. This sets the
    // default for the whole process, not just for this test.
    icu::Locale::setDefault(icu::Locale::getUS(), status);
    // The first two numbers, temporary items and an import's copies, are added up for the reader:
    // 3 and 2 give 5.
    EXPECT_EQ((SweepCounts{3, 2, 0, 0}).detail(), "Removed 5 leftover files");
    // One of anything takes the singular, and a later part starts in lower case because it
    // continues the sentence.
    EXPECT_EQ((SweepCounts{1, 0, 1, 0}).detail(), "Removed 1 leftover file, found the files of 1 book");
    EXPECT_EQ((SweepCounts{0, 0, 0, 2}).detail(), "2 books are missing");
    EXPECT_EQ((SweepCounts{1200, 0, 0, 1}).detail(), "Removed 1,200 leftover files, 1 book is missing");
    EXPECT_TRUE(SweepCounts{}.empty());
}

TEST(JournalFiles, PlansAndNotesKeepEveryByteOfAPath) {
    TempDir dir;
    // The path holds what a line-based or escaped format could spoil: a space, a line break, a
    // percent sign that looks like an escape, a control character and a byte that isn't valid
    // UTF-8.
    const std::string odd = (dir / "a b\nc%20d\x01\xff").string() + "/T\xc3\xa9.epub";
    // Book 9 has no files at all, so the plan must keep an empty list apart from a book that isn't
    // there.
    MovePlan plan{(dir / "Old Root").string(), {{"folderStructure", "{author} / {title}"}, {"libraryLocation", odd}},
                  {{7, {odd, "/x/y z.pdf"}}, {9, {}}}};
    // Saving returns an error when there is one, so a false value here means that it worked.
    ASSERT_FALSE(plan.save(dir / "plan"));
    auto loaded = MovePlan::load(dir / "plan");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no plan" : loaded.error());
    EXPECT_EQ(**loaded, plan);
    // A plan that doesn't exist is a successful answer without a plan, whereas a damaged one is an
    // error. A caller can therefore tell "nothing to resume" from "can't be read".
    EXPECT_EQ(MovePlan::load(dir / "none").value(), std::nullopt);

    // A plan cut short is no plan.
    const std::string whole = readFile(dir / "plan");
    // The cuts range from an empty file to one that lacks just its last byte. Even that one must
    // be refused, or a move could be resumed from a plan that was still being written.
    for (const std::size_t keep : {std::size_t{0}, whole.size() / 2, whole.size() - 4, whole.size() - 1}) {
        writeFile(dir / "cut", whole.substr(0, keep));
        EXPECT_FALSE(MovePlan::load(dir / "cut")) << keep;
    }

    auto note = ImportJournal::begin(dir / "notes", {odd, "plain"});
    ASSERT_TRUE(note);
    const auto notes = ImportJournal::pending(dir / "notes");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note, *note);
    // The paths come back in the order they were given and byte for byte, since the sweep uses
    // them to decide which files to remove.
    EXPECT_EQ(notes[0].paths, (std::vector<std::string>{odd, "plain"}));
    ImportJournal::end(*note);
    EXPECT_TRUE(ImportJournal::pending(dir / "notes").empty());
}
