// Book file upkeep with real files in temporary folders: moves to the place the details give, numbered names,
// EPUB rewrites and their marks, Move Books, put-back passes, scheduled runs and the all-or-nothing moves.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "SmallDisk.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace tomery::libraryfs;
using namespace tomery::catalog;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Writes "tagged: <title>" into the book through a copy beside it, as the real tagger replaces a book.
class FakeTagger : public BookTagger {
public:
    using Behaviour = std::function<std::expected<void, TaggingError>(const fs::path&, const BookMetadata&,
                                                                      std::stop_token)>;
    // Notes the call before the behaviour runs, so refused and stopped updates are in callList()
    // as well. A behaviour that gives an error ends the update with the book untouched; one that
    // succeeds goes on to the rewrite, so a test can do something in the middle of an update and
    // still get a tagged file.
    std::expected<void, TaggingError> update(const fs::path& epub, const BookMetadata& details,
                                             std::stop_token stop) override {
        {
            // Held for the note alone: a behaviour may block for long, and the list has to stay
            // readable from the test's thread meanwhile.
            std::lock_guard lock(mutex);
            calls.push_back(epub);
        }
        if (behaviour) {
            auto answer = behaviour(epub, details, stop);
            if (!answer) return answer;
        }
        const fs::path copy = epub.parent_path() / ".tomery-copy.epub";
        writeFile(copy, "tagged: " + details.title.value_or("?"));
        // Within one folder the rename stays on one filesystem and replaces the book in a single
        // step, so its path holds the old bytes or the new, never a part.
        fs::rename(copy, epub);
        return {};
    }
    std::vector<fs::path> callList() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<fs::path> calls;
    Behaviour behaviour;
};

// The parts of a job that tests compare as a whole. A null detail becomes "" in jobRows(), so a
// job with nothing to report has an empty detail.
struct JobRow {
    std::string title;
    int state;
    std::string detail;
    std::int64_t total;
    bool operator==(const JobRow&) const = default;
};

// Lets a failed comparison print the rows in words instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const JobRow& j) {
    return out << "{" << j.title << ", " << j.state << ", " << j.detail << ", " << j.total << "}";
}

// Runs LibraryFiles over a real database and real files in a temporary folder, with only the
// tagger replaced. Tests add books, change details, settings or rows, run a pass or a move, then
// compare the rows, the disk and the jobs. What a test swaps, such as jobs, reaches LibraryFiles
// only through another makeFiles().
class Upkeep : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        // The expected texts have US number grouping, such as "1,500"; the default locale belongs
        // to the whole process and would otherwise be the machine's.
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        auto opened = TomeryDatabase::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<BookStore>(db);
        // A scheduled job runs away from the test's thread, so its end is noted under the lock
        // that jobEnds() takes too.
        jobs = std::make_shared<JobStore>(db, [this](const JobEnd& end) {
            std::lock_guard lock(endsMutex);
            ends.push_back(end);
        });
        settings = std::make_shared<SettingsStore>(db);
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), root.string()).wait());
        tagger = std::make_shared<FakeTagger>();
        makeFiles();
    }
    // The old object goes before its successor is made, so two never work on the same plan and
    // rows. Called again in the middle of a test, it acts as the next launch: the database, the
    // files and the plan stay, while all that the object kept in memory is gone.
    void makeFiles(std::chrono::milliseconds delay = std::chrono::milliseconds(300)) {
        files.reset();
        files = std::make_unique<LibraryFiles>(books, jobs, settings, tagger, deleted, delay, nullptr, plan);
    }

    // Goes past the stores, so a test can put a row in a state they might not write. A failed
    // assertion here only leaves this helper; the test itself runs on.
    void sql(const std::string& text, const Arguments& args = {}) {
        auto done = db->write([&](Connection& c) { return c.execute(text, args); });
        ASSERT_TRUE(done) << done.error().description();
    }
    // A failed read and a missing value both give -1, which no count can be, so a broken query
    // can't pass for a count of 0.
    std::int64_t number(const std::string& text, const Arguments& args = {}) {
        auto v = db->read([&](Connection& c) { return c.fetchValue<std::int64_t>(text, args); });
        return v && *v ? **v : -1;
    }

    // A managed book whose files lie at the given paths (written to disk), main file first.
    std::int64_t addBook(const std::string& title, const std::vector<fs::path>& paths,
                         const std::string& author = "Ann Author", bool outOfDate = false) {
        ManagedBook b;
        // A source ID of its own for each book, as saveImported gives the new row ids by source ID
        // and several tests import the same title and author twice.
        b.sourceID = "src-" + std::to_string(++sources);
        for (const auto& p : paths) {
            fs::create_directories(p.parent_path());
            writeFile(p, "bytes of " + p.filename().string());
            // The format is the extension without its dot: ".epub" gives "epub". A path with no
            // extension would make substr(1) throw on the empty string.
            b.files.push_back(BookFileInfo{p.extension().string().substr(1), p.string(), FileStamp{10, 1.0}, "hash"});
            b.sourcePaths.push_back(p.string());
        }
        b.metadata.title = title;
        b.metadata.authors = {BookAuthor(author)};
        b.fileOutOfDate = outOfDate;
        auto saved = books->saveImported({b});
        EXPECT_TRUE(saved) << saved.error().description();
        return saved ? saved->at(b.sourceID) : -1;
    }
    // A managed book already at its place under the default layout.
    std::int64_t addPlacedBook(const std::string& title, const std::vector<std::string>& formats = {"epub"},
                               const std::string& author = "Ann Author", bool outOfDate = false) {
        std::vector<fs::path> paths;
        // "Twin" with the defaults gives Ann Author/Twin/Twin.epub under the root. This is the
        // book's place only while the folder structure is "{author}/{title}", so a test that
        // changes the setting and adds more books must set it back first.
        for (const auto& f : formats) paths.push_back(root / author / title / (title + "." + f));
        return addBook(title, paths, author, outOfDate);
    }
    // Edits the details as the catalog does: a new details version and, for an EPUB, the out-of-date mark.
    void retitle(std::int64_t id, const std::string& title) {
        auto changed = books->updateDetails(id, [&](const Book& row) -> DbResult<std::optional<BookMetadata>> {
            auto m = row.metadata();
            m.title = title;
            return m;
        });
        ASSERT_TRUE(changed) << changed.error().description();
    }
    // Throws when the read fails or the book doesn't exist, which gtest reports as a failure of
    // the test.
    Book row(std::int64_t id) { return books->book(id).value().value(); }
    std::vector<std::string> paths(std::int64_t id) {
        std::vector<std::string> out;
        const auto listed = books->files(id);
        for (const auto& f : listed.value()) out.push_back(f.path);
        return out;
    }
    // Oldest job first, so back() is the latest one in tests that run several.
    std::vector<JobRow> jobRows() {
        std::vector<JobRow> out;
        auto rows = db->read([&](Connection& c) { return Job::fetchAll(c, "ORDER BY \"id\""); });
        for (const auto& j : rows.value())
            out.push_back({j.title, static_cast<int>(j.state), j.detail.value_or(""), j.total});
        return out;
    }
    std::vector<JobEnd> jobEnds() {
        std::lock_guard lock(endsMutex);
        return ends;
    }
    // One pass over the books, as a scheduled run makes it.
    void pass(const std::vector<std::int64_t>& ids) {
        // Queues the books and runs the queue at once rather than after the delay. The job has
        // ended when runPending() returns, so tests look at rows and files straight away.
        files->bookChanged(ids);
        files->runPending();
    }
    static constexpr int finished = static_cast<int>(JobState::finished);
    static constexpr int failed = static_cast<int>(JobState::failed);
    // Waits (bounded) until `count` jobs have ended.
    bool waitForEndedJobs(std::size_t count) {
        // 1000 turns of 20 ms, so it gives up after about 20 seconds. It counts every ended job,
        // whatever its outcome.
        for (int i = 0; i < 1000; ++i) {
            if (number("SELECT count(*) FROM \"jobs\" WHERE \"finishedAt\" IS NOT NULL") >= std::int64_t(count))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Has to stay the first member: the paths below are built from it in the order of declaration,
    // and it is destroyed last, after the stores and the database that work inside it.
    TempDir dir;
    // Not constant: the tests that go through several rounds point it at another folder each time,
    // and addPlacedBook follows.
    fs::path root = dir / "Library";
    fs::path deleted = dir / "data" / "Recently Deleted";
    fs::path plan = dir / "data" / "Move Pending";
    std::shared_ptr<DatabasePool> db;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<FakeTagger> tagger;
    std::unique_ptr<LibraryFiles> files;
    int sources = 0;
    std::mutex endsMutex;
    std::vector<JobEnd> ends;
};

}  // namespace


// The out-of-date mark alone is reason enough for a rewrite; the path needs no change. The rewrite
// clears the mark, and that is what keeps the second pass from calling the tagger again.
TEST_F(Upkeep, BookAtItsPlaceOnlyHasItsEPUBRewritten) {
    const auto id = addPlacedBook("Harbour", {"epub"}, "Ann Author", true);
    const auto before = paths(id);
    pass({id});
    EXPECT_EQ(paths(id), before);
    ASSERT_EQ(tagger->callList(), std::vector<fs::path>{before[0]});
    EXPECT_EQ(readFile(before[0]), "tagged: Harbour");
    const Book b = row(id);
    EXPECT_FALSE(b.fileOutOfDate);
    // The row follows the rewritten file: "tagged: Harbour" is 15 bytes.
    EXPECT_EQ(b.fileSize, std::int64_t(std::string("tagged: Harbour").size()));
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Updating book files", finished, "", 1}}));

    // Up to date now: another pass changes nothing on disk.
    pass({id});
    EXPECT_EQ(tagger->callList().size(), 1u);
    EXPECT_EQ(paths(id), before);
}

TEST_F(Upkeep, EditedBookMovesAndItsEmptiedFoldersGo) {
    const auto id = addPlacedBook("Old Title", {"epub"}, "Solo Writer");
    const auto stay = addPlacedBook("Neighbour", {"epub"}, "Ann Author");
    // A .DS_Store doesn't keep an otherwise empty folder: the title's and the author's folders
    // both go, each with its own. The library root isn't cleared this way and keeps the one it
    // has.
    writeFile(root / "Solo Writer" / "Old Title" / ".DS_Store", "junk");
    writeFile(root / "Solo Writer" / ".DS_Store", "junk");
    writeFile(root / ".DS_Store", "junk");
    auto changed = books->updateDetails(id, [&](const Book& r) -> DbResult<std::optional<BookMetadata>> {
        auto m = r.metadata();
        m.title = "New Title";
        m.authors = {BookAuthor("Ann Author")};
        return m;
    });
    ASSERT_TRUE(changed);
    // The neighbour is at its place and unmarked, so it shows that a pass leaves such a book
    // alone.
    pass({id, stay});

    const fs::path target = root / "Ann Author" / "New Title" / "New Title.epub";
    EXPECT_EQ(paths(id), std::vector<std::string>{target.string()});
    EXPECT_EQ(row(id).path, target.string());
    // One pass does both: the file lies at its new place and holds the new title.
    EXPECT_EQ(readFile(target), "tagged: New Title");
    EXPECT_FALSE(fs::exists(root / "Solo Writer"));
    EXPECT_TRUE(fs::exists(root / ".DS_Store"));
    EXPECT_TRUE(fs::exists(root / "Ann Author" / "Neighbour" / "Neighbour.epub"));
    EXPECT_EQ(tagger->callList().size(), 1u);  // the neighbour wasn't marked
}

TEST_F(Upkeep, SamePlaceIsNumberedAndLaterGetsThePlainName) {
    const auto first = addPlacedBook("Twin");
    // Same title and author as the first book, so both have the same place. The first is there
    // already and keeps the plain name.
    const auto second = addBook("Twin", {root / "incoming" / "x.epub"});
    pass({second});
    const fs::path folder = root / "Ann Author" / "Twin";
    EXPECT_EQ(paths(second), std::vector<std::string>{(folder / "Twin (2).epub").string()});
    EXPECT_EQ(readFile(folder / "Twin.epub"), "bytes of Twin.epub");
    // A folder that was never part of the layout goes too once its last book has left it.
    EXPECT_FALSE(fs::exists(root / "incoming"));

    // A third one after a stranger took "twin (3).epub" in other letter case.
    writeFile(folder / "twin (3).epub", "stranger");
    const auto third = addBook("Twin", {root / "incoming" / "y.epub"});
    pass({third});
    // The plain name and (2) belong to the first two books, and (3) counts as taken though only
    // its letter case differs, so the first free number is 4. Without that rule the two names
    // would clash on a disk that ignores case.
    EXPECT_EQ(paths(third), std::vector<std::string>{(folder / "Twin (4).epub").string()});
    EXPECT_EQ(readFile(folder / "twin (3).epub"), "stranger");

    // The first book leaves; the next pass over the second gives it the plain name.
    retitle(first, "Elsewhere");
    pass({first});
    // A free plain name isn't handed out by itself: the numbered book gets it when a pass comes to
    // that book.
    pass({second});
    EXPECT_EQ(paths(second), std::vector<std::string>{(folder / "Twin.epub").string()});
    // Still the bytes it was imported with: a new file name sets no mark, so the tagger isn't
    // called for it.
    EXPECT_EQ(readFile(folder / "Twin.epub"), "bytes of x.epub");
}

TEST_F(Upkeep, LetterCaseChangeKeepsThePlainName) {
    // With the author's folder alone in the structure, the old and new paths differ only in the
    // letter case of the file name.
    ASSERT_TRUE(settings->set(SettingKeys::folderStructure(), std::string("{author}")).wait());
    const auto id = addBook("harbour lights", {root / "Ann Author" / "harbour lights.epub"});
    retitle(id, "Harbour Lights");
    // Names are compared without regard to case, so the book's own file must not count as taking
    // the new name. If it did, the result would be "Harbour Lights (2).epub".
    pass({id});
    const fs::path target = root / "Ann Author" / "Harbour Lights.epub";
    EXPECT_EQ(paths(id), std::vector<std::string>{target.string()});
    EXPECT_EQ(readFile(target), "tagged: Harbour Lights");
    EXPECT_FALSE(fs::exists(root / "Ann Author" / "harbour lights.epub"));
}

TEST_F(Upkeep, FormatsMoveTogetherAndEitherTakenPathCounts) {
    const auto id = addPlacedBook("Old", {"epub", "azw3"});
    // Only the azw3 name is taken; New.epub is free. The number still goes to both files, so the
    // formats of one book keep one name.
    writeFile(root / "Ann Author" / "New" / "new.AZW3", "stranger");
    retitle(id, "New");
    pass({id});
    const fs::path folder = root / "Ann Author" / "New";
    EXPECT_EQ(paths(id), (std::vector<std::string>{(folder / "New (2).epub").string(), (folder / "New (2).azw3").string()}));
    EXPECT_EQ(readFile(folder / "new.AZW3"), "stranger");
    // Only the main EPUB is rewritten after an edit; the azw3 moves with the bytes it had.
    EXPECT_EQ(readFile(folder / "New (2).azw3"), "bytes of Old.azw3");
}

// The setting holds back the rewrite, not the move. The mark stays because the file still carries
// the old title.
TEST_F(Upkeep, WithoutKeepFilesUpdatedFilesMoveButAreNotRewritten) {
    ASSERT_TRUE(settings->set(SettingKeys::keepFilesUpdated(), false).wait());
    const auto id = addPlacedBook("Old");
    retitle(id, "New");
    pass({id});
    EXPECT_EQ(paths(id)[0], (root / "Ann Author" / "New" / "New.epub").string());
    EXPECT_TRUE(tagger->callList().empty());
    EXPECT_TRUE(row(id).fileOutOfDate);
}

TEST_F(Upkeep, OtherMainFormatsAreNeverRewrittenAndStayMarked) {
    // The azw3 is the main file. The EPUB beside it isn't rewritten in its stead, so the tagger
    // gets no call at all and the mark stays.
    const auto id = addPlacedBook("Kindle Book", {"azw3", "epub"});
    sql("UPDATE \"books\" SET \"fileOutOfDate\" = 1 WHERE \"id\" = ?", {id});
    pass({id});
    EXPECT_TRUE(tagger->callList().empty());
    EXPECT_TRUE(row(id).fileOutOfDate);
}

TEST_F(Upkeep, EditDuringTheRewriteKeepsTheMark) {
    const auto id = addPlacedBook("Busy", {"epub"}, "Ann Author", true);
    tagger->behaviour = [&](const fs::path&, const BookMetadata&, std::stop_token) -> std::expected<void, TaggingError> {
        // Changes the title after the pass has read the details for this rewrite. The file then
        // gets the old title, so clearing the mark would leave it out of date with nothing to show
        // it.
        retitle(id, "Busier");
        return {};
    };
    pass({id});
    const Book b = row(id);
    EXPECT_TRUE(b.fileOutOfDate);
    // The rewrite did take place, so its size is recorded although the mark stays: "tagged: Busy"
    // is 12 bytes.
    EXPECT_EQ(b.fileSize, std::int64_t(std::string("tagged: Busy").size()));
}

TEST_F(Upkeep, FailedRewriteLeavesTheFileAndTheMark) {
    const auto id = addPlacedBook("Stubborn", {"epub"}, "Ann Author", true);
    tagger->behaviour = [](const fs::path&, const BookMetadata&, std::stop_token) -> std::expected<void, TaggingError> {
        // The false says that the update failed rather than being stopped;
        // StoppingTheJobLeavesTheBookAsItWas gives true. The text ends up in the job's detail.
        return std::unexpected(TaggingError{"zip failed", false});
    };
    pass({id});
    EXPECT_EQ(readFile(paths(id)[0]), "bytes of Stubborn.epub");
    EXPECT_TRUE(row(id).fileOutOfDate);
    // A book that couldn't be updated doesn't fail an upkeep job: it ends as finished, with the
    // number of such books and the reason in its detail.
    EXPECT_EQ(jobRows(),
              (std::vector<JobRow>{{"Updating book files", finished, "1 book files couldn’t be updated: zip failed", 1}}));
}

TEST_F(Upkeep, OneUnmovableBookAmongFortyAndProgressEveryTwentyFive) {
    sql("CREATE TABLE \"progressLog\" (\"completed\" INTEGER)");
    // The row keeps only the latest progress, so a trigger copies each write of it to a table the
    // test can count afterwards.
    sql("CREATE TRIGGER \"logProgress\" AFTER UPDATE OF \"completed\" ON \"jobs\" BEGIN "
        "INSERT INTO \"progressLog\" VALUES (new.\"completed\"); END");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 40; ++i) {
        const bool blocked = i == 7;
        ids.push_back(addBook(fmt::format("Book {}", i), {root / "incoming" / fmt::format("{}.epub", i)},
                              blocked ? "Blocker" : "Many"));
    }
    // A plain file has the name the author's folder needs, so no folder can be made below it. Only
    // Book 7 has this author.
    writeFile(root / "Blocker", "a file where the author's folder would go");
    pass(ids);
    // The total counts the book that failed as well, and the 32 books after it are still handled.
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Updating book files", finished,
                                               "1 book files couldn’t be updated: The folder “" +
                                                   (root / "Blocker" / "Book 7").string() +
                                                   "” couldn’t be made: Not a directory",
                                               40}}));
    for (int i = 0; i < 40; ++i) {
        const fs::path expected = i == 7 ? root / "incoming" / "7.epub"
                                         : root / "Many" / fmt::format("Book {}", i) / fmt::format("Book {}.epub", i);
        EXPECT_EQ(paths(ids[i])[0], expected.string()) << i;
        EXPECT_TRUE(fs::exists(expected)) << i;
    }
    // Forty books pass 25 once. The other value allowed is the final 40, so a write for each book
    // would show up here.
    EXPECT_EQ(number("SELECT count(*) FROM \"progressLog\" WHERE \"completed\" = 25"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM \"progressLog\" WHERE \"completed\" NOT IN (25, 40)"), 0);
}

TEST_F(Upkeep, AFileThatCantMoveSendsTheOthersBack) {
    const auto id = addBook("Pair", {root / "incoming" / "p.epub", root / "incoming" / "p.azw3"});
    // The row still names the azw3, so the move fails on that file. Whatever was done for the EPUB
    // must then be undone, or the book's formats would lie in two folders.
    fs::remove(root / "incoming" / "p.azw3");
    const auto before = paths(id);
    pass({id});
    EXPECT_EQ(paths(id), before);
    EXPECT_EQ(readFile(root / "incoming" / "p.epub"), "bytes of p.epub");
    // The folders made for the move are taken away again, too.
    EXPECT_FALSE(fs::exists(root / "Ann Author"));
    EXPECT_EQ(jobRows().at(0).detail, "1 book files couldn’t be updated: “" + (root / "incoming" / "p.azw3").string() +
                                          "” couldn’t be moved to “" + (root / "Ann Author" / "Pair" / "Pair.azw3").string() +
                                          "”: No such file or directory");
}

TEST_F(Upkeep, WhenTheCatalogCantRecordTheMoveTheFilesGoBack) {
    const auto id = addBook("Doomed", {root / "incoming" / "d.epub", root / "incoming" / "d.pdf"});
    // Refuses the update of the row, the step that makes the new paths count. The files have to be
    // back at their old paths then, since those are what the row still names.
    sql("CREATE TRIGGER \"refuseMove\" BEFORE UPDATE OF \"path\" ON \"books\" BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto before = paths(id);
    pass({id});
    EXPECT_EQ(paths(id), before);
    EXPECT_EQ(row(id).path, before[0]);
    EXPECT_EQ(readFile(root / "incoming" / "d.epub"), "bytes of d.epub");
    EXPECT_EQ(readFile(root / "incoming" / "d.pdf"), "bytes of d.pdf");
    EXPECT_FALSE(fs::exists(root / "Ann Author"));
    EXPECT_EQ(jobRows().at(0).detail, "1 book files couldn’t be updated: SQLite error 1811: refused");
}

TEST_F(Upkeep, AFormatThatIsNoPlainExtensionIsRefused) {
    const auto id = addBook("Odd", {root / "incoming" / "o.epub"});
    // The format becomes the extension of the new name, so one with slashes in it would lead out
    // of the book's folder. The book is refused before any of its files is touched.
    sql("UPDATE \"bookFiles\" SET \"format\" = '../../../escape' WHERE \"bookID\" = ?", {id});
    pass({id});
    EXPECT_TRUE(fs::exists(root / "incoming" / "o.epub"));
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_EQ(jobRows().at(0).detail, "1 book files couldn’t be updated: “Odd” has a file of an unusable format");
}

TEST_F(Upkeep, DeletedAndUnmanagedBooksAreSkipped) {
    const auto gone = addBook("Gone", {root / "incoming" / "g.epub"});
    const auto loose = addBook("Loose", {root / "incoming" / "l.epub"});
    sql("UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {gone});
    sql("UPDATE \"books\" SET \"isManaged\" = 0 WHERE \"id\" = ?", {loose});
    // No book has the id 999. It is passed over like the deleted and the unmanaged one: the total
    // counts all three, and none is reported as a failure.
    pass({gone, loose, 999});
    EXPECT_TRUE(fs::exists(root / "incoming" / "g.epub"));
    EXPECT_TRUE(fs::exists(root / "incoming" / "l.epub"));
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Updating book files", finished, "", 3}}));
}

TEST_F(Upkeep, MoveBooksAppliesStagedSettings) {
    const auto a = addPlacedBook("Alpha");
    const auto d = addPlacedBook("Deleted One");
    sql("UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {d});
    // With nothing staged there is nothing to apply, so not even a job row is made.
    files->moveBooks();
    EXPECT_TRUE(jobRows().empty());

    const fs::path newRoot = dir / "Elsewhere" / "Books";
    // Staged values wait beside the current settings until moveBooks() applies them, so up to then
    // the books and the settings agree on the old layout.
    ASSERT_TRUE(settings->stage(SettingKeys::Staged::folderStructure(), std::string("{title}")).wait());
    ASSERT_TRUE(settings->stage(SettingKeys::Staged::libraryLocation(), newRoot.string()).wait());
    writeFile(root / ".DS_Store", "junk");
    files->moveBooks();
    // The deleted book isn't counted, and below it is still at its old path in the old folder.
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Moving your library", finished, "", 1}}));
    EXPECT_EQ(paths(a)[0], (newRoot / "Alpha" / "Alpha.epub").string());
    EXPECT_TRUE(fs::exists(newRoot / "Alpha" / "Alpha.epub"));
    EXPECT_TRUE(fs::exists(root / "Ann Author" / "Deleted One" / "Deleted One.epub"));
    EXPECT_FALSE(fs::exists(root / "Ann Author" / "Alpha"));
    // The old library folder is a library root too: it stays.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(settings->settings()->libraryFolder(), newRoot);
}

TEST_F(Upkeep, MoveBooksKeepsItsPlanFromBeforeTheSettingsChangeUntilItsLastBook) {
    const auto a = addPlacedBook("Alpha");
    const auto b = addPlacedBook("Beta", {"epub", "pdf"});
    ASSERT_TRUE(settings->stage(SettingKeys::Staged::folderStructure(), std::string("{title}")).wait());
    // The plan is on the disk while the job runs: its end finds it there.
    std::optional<MovePlan> seen;
    // Loads the plan from inside the callback, the moment between the last book and the return of
    // moveBooks(), when the file must be gone. This store replaces the fixture's, so jobEnds()
    // stays empty in this test, and makeFiles() has to run again to hand it to LibraryFiles.
    jobs = std::make_shared<JobStore>(db, [&](const JobEnd&) {
        // A failed load and an absent plan both leave seen empty, and the assertion after the move
        // catches either.
        if (auto loaded = MovePlan::load(plan); loaded && *loaded) seen = **loaded;
    });
    makeFiles();
    files->moveBooks();

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->oldRoot, root.string());
    // Only the setting that changes is in the plan; the library folder stays the same and isn't
    // listed.
    EXPECT_EQ(seen->settings, (std::map<std::string, std::string>{{"folderStructure", "{title}"}}));
    // The paths are those from before the move, with all formats of each book, so a later launch
    // can tell the old names from the new.
    EXPECT_EQ(seen->books, (std::vector<MovePlan::Book>{
                               {a, {(root / "Ann Author" / "Alpha" / "Alpha.epub").string()}},
                               {b, {(root / "Ann Author" / "Beta" / "Beta.epub").string(),
                                    (root / "Ann Author" / "Beta" / "Beta.pdf").string()}}}));
    EXPECT_FALSE(fs::exists(plan));
    EXPECT_EQ(paths(b), (std::vector<std::string>{(root / "Beta" / "Beta.epub").string(),
                                                  (root / "Beta" / "Beta.pdf").string()}));
    EXPECT_EQ(readFile(root / "Beta" / "Beta.pdf"), "bytes of Beta.pdf");
    EXPECT_FALSE(fs::exists(root / "Ann Author"));
}

// Each book of a move that was cut off stands as a kill leaves it: moved and recorded; copied but not recorded;
// recorded with its old name still there; not reached. The next launch finishes the move from there.
TEST_F(Upkeep, ALaunchFinishesAMoveThatWasCutOff) {
    for (const bool settingsApplied : {false, true}) {
        SCOPED_TRACE(settingsApplied ? "cut off during the books" : "cut off before the settings changed");
        // The database and the plan's path are shared by both rounds, but each has a library
        // folder of its own, so files of the first can't hide in the second's list.
        TempDir library;
        root = library / "Library";
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), root.string()).wait());
        std::vector<std::int64_t> ids;
        MovePlan cutOff;
        cutOff.oldRoot = root.string();
        cutOff.settings = {{"folderStructure", "{title}"}};
        for (const std::string title : {"Moved", "Copied", "Recorded", "Untouched"}) {
            ids.push_back(addPlacedBook(title, {"epub", "pdf"}));
            // Noted while the books are still at their old places; after record() the rows would
            // give the new ones.
            cutOff.books.push_back({ids.back(), paths(ids.back())});
        }
        ASSERT_TRUE(settings->stage(SettingKeys::Staged::folderStructure(), std::string("{title}")).wait());
        // save() gives a value only when it fails, so false is success here.
        ASSERT_FALSE(cutOff.save(plan));
        if (settingsApplied) {
            // When this is left out, the plan is on the disk but the settings are still only
            // staged. The launch then has to apply them before it moves a book.
            ASSERT_TRUE(settings->applyPending());
            const auto copyTo = [&](std::int64_t id, const std::string& title) {
                fs::create_directories(root / title);
                // Hard links give the same bytes a second name while the old one stays, just as a
                // finished copy does before the old file is removed.
                for (const auto& old : paths(id))
                    fs::create_hard_link(old, root / title / fs::path(old).filename());
            };
            const auto record = [&](std::int64_t id, const std::string& title) {
                auto moved = books->files(id).value();
                for (auto& file : moved) file.path = (root / title / fs::path(file.path).filename()).string();
                ASSERT_TRUE(books->relocate(id, moved));
            };
            copyTo(ids[0], "Moved");
            // Taken before record(), because paths() names the new files afterwards and the loop
            // below would remove those.
            const auto oldNames = paths(ids[0]);
            record(ids[0], "Moved");
            for (const auto& old : oldNames) fs::remove(old);
            copyTo(ids[1], "Copied");
            copyTo(ids[2], "Recorded");
            record(ids[2], "Recorded");
        }

        makeFiles();  // the next launch
        // True says that there was a plan to finish. The launch after this one gets false, as the
        // plan is gone.
        EXPECT_TRUE(files->resumeMove());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string title = row(ids[i]).title;
            EXPECT_EQ(paths(ids[i]), (std::vector<std::string>{(root / title / (title + ".epub")).string(),
                                                               (root / title / (title + ".pdf")).string()}));
            for (const auto& path : paths(ids[i])) EXPECT_EQ(readFile(path), "bytes of " + title + "." + fs::path(path).extension().string().substr(1));
        }
        // Lists every file in the library, which catches what the rows can't show: an old name
        // left behind for Recorded, or a second, numbered copy made for Copied because its own
        // half-finished move had taken the name.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), root).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"Copied/Copied.epub", "Copied/Copied.pdf", "Moved/Moved.epub",
                                                  "Moved/Moved.pdf", "Recorded/Recorded.epub", "Recorded/Recorded.pdf",
                                                  "Untouched/Untouched.epub", "Untouched/Untouched.pdf"}));
        EXPECT_FALSE(fs::exists(root / "Ann Author"));
        EXPECT_FALSE(fs::exists(plan));
        EXPECT_FALSE(settings->settings()->hasPendingChanges());
        EXPECT_EQ(settings->settings()->value(SettingKeys::folderStructure()), "{title}");
        // All four books of the plan are counted, the one already moved as well. The first round's
        // job is still in the table, hence back().
        EXPECT_EQ(jobRows().back(), (JobRow{"Moving your library", finished, "", 4}));

        // Nothing more to finish at the launch after.
        makeFiles();
        EXPECT_FALSE(files->resumeMove());
        // addPlacedBook builds its paths for this structure, and the books of this round have to
        // go, or the next round's move would count them too.
        ASSERT_TRUE(settings->set(SettingKeys::folderStructure(), std::string("{author}/{title}")).wait());
        sql("DELETE FROM \"books\"");
    }
}

namespace {

// Fills the disk when the first book is written, as another program would in the middle of a move.
class FillingTagger : public BookTagger {
public:
    explicit FillingTagger(const testsupport::SmallDisk& disk) : disk_(disk) {}
    std::expected<void, TaggingError> update(const fs::path&, const BookMetadata&, std::stop_token) override {
        // exchange gives the old value, so only the first call fills the disk. A second try
        // through the same tagger doesn't use up the room made since.
        if (!filled_.exchange(true)) disk_.fill();
        return {};
    }

private:
    const testsupport::SmallDisk& disk_;
    std::atomic<bool> filled_{false};
};

std::vector<std::string> regularFilesUnder(const fs::path& folder) {
    std::vector<std::string> found;
    // A folder that was never made counts as empty; the iterator would throw on it.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) found.push_back(entry.path().string());
    // The iterator's order isn't specified, so lists can be compared only once they are sorted.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// A move to a folder on another disk that fills as it goes: the books that didn't fit stay in the old folder, named
// by their rows, the plan stays and the job fails naming each of them with the reason; once there is room, Move
// Books or the next launch finishes the move, and the old folder keeps no book.
TEST_F(Upkeep, AMoveOntoADiskThatFillsIsFinishedOnceThereIsRoom) {
    for (const bool byLaunch : {false, true}) {
        SCOPED_TRACE(byLaunch ? "finished by the next launch" : "finished by Move Books");
        TempDir here;
        const testsupport::SmallDisk disk(here / "small", "1m");
        if (!disk.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
        root = here / "Library";
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), root.string()).wait());
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 12; ++i) {
            // Only the first is rewritten: the rewrite fills the disk.
            ids.push_back(addPlacedBook(fmt::format("Book {}", i), {"epub"}, "Ann Author", i == 0));
            // 12 books of 40,000 bytes make 480,000, which the disk of "1m" can hold. The move
            // therefore starts and runs out of room only when the tagger fills the disk. The seed
            // gives each book bytes that can be checked later.
            writeFile(paths(ids.back())[0], testsupport::noise(40'000, static_cast<unsigned>(i)));
        }
        const fs::path newRoot = disk.folder / "Library";
        ASSERT_TRUE(settings->stage(SettingKeys::Staged::libraryLocation(), newRoot.string()).wait());
        // Made here rather than by makeFiles(), which would pass the fixture's own tagger.
        files = std::make_unique<LibraryFiles>(books, jobs, settings, std::make_shared<FillingTagger>(disk), deleted,
                                               std::chrono::milliseconds(300), nullptr, plan);
        files->moveBooks();

        const auto last = jobRows().back();
        EXPECT_EQ(last.title, "Moving your library");
        // Unlike an upkeep pass, a library move with books left behind ends as failed.
        EXPECT_EQ(last.state, failed);
        EXPECT_TRUE(last.detail.starts_with("11 books couldn’t be moved: No space left on device\n“Book 1”: "))
            << last.detail;
        for (int i = 1; i < 12; ++i)
            EXPECT_NE(last.detail.find(fmt::format("\n“Book {}”: ", i)), std::string::npos) << i;
        // One line sums up, then one follows for each of the 11 books, each begun by a line break.
        EXPECT_EQ(std::count(last.detail.begin(), last.detail.end(), '\n'), 11);
        EXPECT_TRUE(files->moveWaiting());
        EXPECT_EQ(paths(ids[0])[0], (newRoot / "Ann Author" / "Book 0" / "Book 0.epub").string());
        for (std::size_t i = 1; i < ids.size(); ++i) {
            const auto path = paths(ids[i])[0];
            // The slash at the end makes sure the file is inside the old folder, not in one whose
            // name merely begins the same.
            EXPECT_TRUE(path.starts_with(root.string() + "/")) << path;
            EXPECT_EQ(readFile(path), testsupport::noise(40'000, static_cast<unsigned>(i)));
        }
        std::vector<std::string> onDisk = regularFilesUnder(newRoot);
        EXPECT_EQ(onDisk, (std::vector<std::string>{paths(ids[0])[0]})) << "no part of a copy stays";

        disk.makeRoom();
        if (byLaunch) {
            makeFiles();
            EXPECT_TRUE(files->resumeMove());
        } else {
            files->moveBooks();
        }
        // The second try runs over the whole plan, so Book 0, which had moved the first time, is
        // counted again.
        EXPECT_EQ(jobRows().back(), (JobRow{"Moving your library", finished, "", 12}));
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto path = paths(ids[i])[0];
            EXPECT_EQ(path, (newRoot / "Ann Author" / fmt::format("Book {}", i) / fmt::format("Book {}.epub", i)).string());
            expected.push_back(path);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(regularFilesUnder(newRoot), expected);
        EXPECT_EQ(regularFilesUnder(root), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root / "Ann Author"));
        EXPECT_FALSE(files->moveWaiting());
        EXPECT_EQ(settings->settings()->libraryFolder(), newRoot);
        sql("DELETE FROM \"books\"");
        // Replaces the LibraryFiles that was given the FillingTagger, since that tagger refers to
        // this round's disk, which goes out of scope next.
        makeFiles();
    }
}

// A move to another disk that can't hold the books doesn't start: the settings stay staged and no file moves.
TEST_F(Upkeep, AMoveThatCantFitOnTheOtherDiskDoesntStart) {
    TempDir here;
    const testsupport::SmallDisk disk(here / "small", "256k");
    if (!disk.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
    std::vector<std::int64_t> ids;
    // 8 books of 40,000 bytes make 320,000, more than the "256k" disk can hold even when empty, so
    // the shortage is known before the first copy.
    for (int i = 0; i < 8; ++i) {
        ids.push_back(addPlacedBook(fmt::format("Book {}", i)));
        writeFile(paths(ids.back())[0], testsupport::noise(40'000, static_cast<unsigned>(i)));
    }
    const auto before = regularFilesUnder(root);
    const fs::path newRoot = disk.folder / "Library";
    ASSERT_TRUE(settings->stage(SettingKeys::Staged::libraryLocation(), newRoot.string()).wait());
    files->moveBooks();
    ASSERT_EQ(jobRows().size(), 1u);
    EXPECT_EQ(jobRows()[0].state, failed);
    EXPECT_TRUE(jobRows()[0].detail.starts_with("There isn’t room for your library in “" + newRoot.string() +
                                                "”: its books need 0.4 MB and 0.3 MB is free"))
        << jobRows()[0].detail;
    EXPECT_EQ(regularFilesUnder(root), before);
    EXPECT_FALSE(fs::exists(newRoot));
    // No plan is left, so the next launch has nothing to resume. The settings stay staged for
    // another try.
    EXPECT_FALSE(files->moveWaiting());
    EXPECT_TRUE(settings->settings()->hasPendingChanges());
    EXPECT_EQ(settings->settings()->libraryFolder(), root);
}

// A file at the place with the same bytes is another book's when a row names it, not a copy a cut-off move left.
TEST_F(Upkeep, AnotherBooksIdenticalFileIsNeverTakenOver) {
    const auto placed = addPlacedBook("Twin");
    const auto arriving = addBook("Twin", {root / "incoming" / "t.epub"});
    // addBook wrote "bytes of t.epub"; from here on both files hold the same bytes, and only the
    // rows tell whose is whose.
    writeFile(root / "incoming" / "t.epub", "bytes of Twin.epub");
    ASSERT_EQ(readFile(root / "Ann Author" / "Twin" / "Twin.epub"), "bytes of Twin.epub");
    pass({arriving});
    EXPECT_EQ(paths(placed)[0], (root / "Ann Author" / "Twin" / "Twin.epub").string());
    EXPECT_EQ(paths(arriving)[0], (root / "Ann Author" / "Twin" / "Twin (2).epub").string());
    EXPECT_TRUE(fs::exists(root / "Ann Author" / "Twin" / "Twin (2).epub"));
    EXPECT_FALSE(fs::exists(root / "incoming" / "t.epub"));
}

TEST_F(Upkeep, APlanThatIsNotWholeIsDroppedAndMovesNothing) {
    const auto a = addPlacedBook("Alpha");
    // The text stops after the root and names no book. Such a plan can't say what to move, so it
    // is removed rather than met again at each launch.
    writeFile(plan, "tomery move plan 1\nroot /x\n");
    EXPECT_FALSE(files->resumeMove());
    EXPECT_FALSE(fs::exists(plan));
    EXPECT_EQ(paths(a)[0], (root / "Ann Author" / "Alpha" / "Alpha.epub").string());
    EXPECT_TRUE(jobRows().empty());
}

TEST_F(Upkeep, PutBackBringsFilesOutOfRecentlyDeleted) {
    const auto id = addBook("Returned", {deleted / "1" / "Returned.epub", deleted / "1" / "Returned.pdf"});
    writeFile(deleted / "1" / ".DS_Store", "junk");
    files->putBack({id});
    const fs::path folder = root / "Ann Author" / "Returned";
    EXPECT_EQ(paths(id), (std::vector<std::string>{(folder / "Returned.epub").string(), (folder / "Returned.pdf").string()}));
    // The book's own folder goes, along with its .DS_Store, but the folder of deleted books stays
    // for the next one.
    EXPECT_FALSE(fs::exists(deleted / "1"));
    EXPECT_TRUE(fs::is_directory(deleted));
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Putting back 1 book", finished, "", 1}}));
    EXPECT_EQ(LibraryFiles::putBackTitle(1500), "Putting back 1,500 books");
    // Without a reason only the count is given. With one, several books get "; the first: " before
    // it, while a single book gets just a colon, as in "1 book files couldn’t be updated: zip
    // failed".
    EXPECT_EQ(LibraryFiles::failureDetail(1234), "1,234 book files couldn’t be updated");
    EXPECT_EQ(LibraryFiles::failureDetail(13, "No space left on device"),
              "13 book files couldn’t be updated; the first: No space left on device");
}

TEST_F(Upkeep, UpdateOutOfDateTakesEveryMarkedBook) {
    const auto a = addPlacedBook("Marked", {"epub"}, "Ann Author", true);
    addPlacedBook("Clean");
    files->updateOutOfDate();
    EXPECT_EQ(jobRows(), (std::vector<JobRow>{{"Updating book files", finished, "", 1}}));
    EXPECT_FALSE(row(a).fileOutOfDate);
    // The first run cleared the only mark, so this one finds no book and makes no job.
    files->updateOutOfDate();
    EXPECT_EQ(jobRows().size(), 1u);
}

TEST_F(Upkeep, MarksInABurstMakeOneJobAndALaterMarkASecond) {
    const auto a = addPlacedBook("One", {"epub"}, "Ann Author", true);
    const auto b = addPlacedBook("Two", {"epub"}, "Ann Author", true);
    const auto c = addPlacedBook("Three", {"epub"}, "Ann Author", true);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    tagger->behaviour = [&](const fs::path& p, const BookMetadata&, std::stop_token) -> std::expected<void, TaggingError> {
        // Only Two holds its job up; One and Three are rewritten straight away.
        if (p.filename() != "Two.epub") return {};
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // The wait gives up the mutex, so the test can take it to see entered and later to set
        // release.
        cv.wait(lock, [&] { return release; });
        return {};
    };
    files->bookChanged({a});
    // Falls within the delay begun by the call before, so both become one job. Book a is in both
    // calls but counts once, which gives the total of 2.
    files->bookChanged({b, a});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
    }
    files->bookChanged({c, b});  // while the first job runs, and with a book it is handling
    // Twice the 300 ms delay, so the second run comes due while the first job is still held up in
    // the tagger.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitForEndedJobs(2));
    const auto rows = jobRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (JobRow{"Updating book files", finished, "", 2}));
    EXPECT_EQ(rows[1], (JobRow{"Updating book files", finished, "", 2}));
    for (auto id : {a, b, c}) EXPECT_FALSE(row(id).fileOutOfDate) << id;
    // The second job waited for the first to finish with the shared book, then found it up to date.
    const auto calls = tagger->callList();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), fs::path(paths(b)[0])), 1);
}

TEST_F(Upkeep, StoppingTheJobLeavesTheBookAsItWas) {
    const auto a = addPlacedBook("Slow", {"epub"}, "Ann Author", true);
    const auto b = addPlacedBook("Later", {"epub"}, "Ann Author", true);
    tagger->behaviour = [&](const fs::path&, const BookMetadata&, std::stop_token stop) -> std::expected<void, TaggingError> {
        const auto id = number("SELECT max(\"id\") FROM \"jobs\"");
        // Asks for the stop again and again until the token shows it, for at most 500 turns of 10
        // ms, or about 5 seconds, so a lost stop fails the test instead of hanging it.
        for (int i = 0; i < 500 && !stop.stop_requested(); ++i) {
            jobs->cancel(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The true tells LibraryFiles that the update was stopped, not that it failed, so the job
        // ends as stopped and reports no book.
        if (stop.stop_requested()) return std::unexpected(TaggingError{"", true});
        return {};
    };
    files->bookChanged({a});
    files->bookChanged({b});
    files->runPending();
    const auto ended = jobEnds();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, JobEnd::Outcome::stopped);
    EXPECT_EQ(ended[0].detail, "Updating book files stopped");
    EXPECT_TRUE(row(a).fileOutOfDate);
    EXPECT_TRUE(row(b).fileOutOfDate);
    // The second book was in the same job but its turn never came. Both keep their marks, so a
    // later pass can still take them.
    EXPECT_EQ(tagger->callList().size(), 1u);
}

TEST(LibraryFilesRules, NeedsMoveComparesExactPaths) {
    const BookPlace place{"/lib/A/T", "T"};
    // The place gives the folder and the name, the file's format the extension: "/lib/A/T", "T"
    // and "epub" make "/lib/A/T/T.epub".
    EXPECT_FALSE(LibraryFiles::needsMove(BookFileInfo{"epub", "/lib/A/T/T.epub", {}, {}}, place));
    // Letter case counts here, although it doesn't when taken names are looked for; otherwise a
    // title whose case alone changed would never get its new file name.
    EXPECT_TRUE(LibraryFiles::needsMove(BookFileInfo{"epub", "/lib/A/T/t.epub", {}, {}}, place));
    // The format field decides, not the extension in the path: a "pdf" belongs at T.pdf.
    EXPECT_TRUE(LibraryFiles::needsMove(BookFileInfo{"pdf", "/lib/A/T/T.epub", {}, {}}, place));
}
