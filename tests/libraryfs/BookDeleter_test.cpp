/*
 * Runs BookDeleter against a real catalog database and real files in a temporary folder, with the
 * Trash and the deleter's moves replaced by controllable doubles. A deletion marks books and moves
 * their files to Recently Deleted, or sends the files to the Trash and drops the rows; the receipt
 * it returns can be undone. Later steps put books back, purge them or repair books whose mark and
 * files disagree. Most tests end by comparing every catalogued path with the files on disk, which
 * is the invariant that all these operations have to restore.
 */
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/DailyWork.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "TestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <set>

using namespace tomery;
using catalog::DeleteDestination;
using libraryfs::BookDeleter;
using libraryfs::DeletionReceipt;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fixed time in seconds keeps ages exact, so the expiry tests can hit the limit to the second.
constexpr double deletedTime = 1'800'000'000;

// The result is sorted because directory iteration has no fixed order. A folder that doesn't exist
// yet, as Recently Deleted may not, counts as empty, and an error during the walk ends it with
// what was found so far.
std::vector<std::string> filesUnder(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(folder)) return found;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) found.push_back(it->path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// A plain text comparison that doesn't resolve "..". The added slash keeps a sibling such as
// "library2/x" from counting as inside "library".
bool under(const std::string& path, const fs::path& folder) { return path.starts_with(folder.string() + "/"); }

// A library folder, a data directory with its catalog and Recently Deleted folder, a Trash, and a deleter whose
// Trash, volume test, moves and putting back are test doubles.
class Library {
public:
    // Has to stay the first member: the paths below are initialized from it in declaration order.
    TempDir root;
    fs::path data = root / "data";
    fs::path library = root / "library";
    fs::path trash = root / "Trash";
    fs::path recentlyDeleted = data / "Recently Deleted";
    std::shared_ptr<catalog::DatabasePool> db;
    std::shared_ptr<catalog::BookStore> books;
    std::shared_ptr<catalog::JobStore> jobs;
    std::shared_ptr<libraryfs::LibraryFiles> files;
    std::unique_ptr<BookDeleter> deleter;

    // Test doubles.
    bool otherVolume = false;
    std::set<std::string> trashRefuses;             // file names the Trash won't take
    std::function<bool(const fs::path&)> failMove;  // a move of this source fails
    // Runs at the start of each move, before it is counted or made to fail, so a test can look at
    // the state or block there.
    std::function<void()> beforeMove;
    // Counts attempts, including those that failMove turns down. It is atomic because a test may
    // run the deletion on another thread.
    std::atomic<int> moves{0};

    // Guards ends, which the job store's callback fills and tests read through jobEnds().
    std::mutex mutex;
    std::vector<catalog::JobEnd> ends;

    Library() {
        fs::create_directories(library);
        fs::create_directories(trash);
        auto opened = catalog::TomeryDatabase::open(data);
        EXPECT_TRUE(opened) << opened.error().description();
        db = *opened;
        books = std::make_shared<catalog::BookStore>(db);
        // The callback captures this, as do the mover's functions below, so the fixture has to
        // stay at one address for its lifetime.
        jobs = std::make_shared<catalog::JobStore>(db, [this](const catalog::JobEnd& end) {
            std::lock_guard lock(mutex);
            ends.push_back(end);
        });
        // The library location is stored before the deleter is built and waited for, so the
        // setting is in place when the first deletion needs it.
        auto stored = catalog::SettingsStore(db).set(catalog::SettingKeys::libraryLocation(), library.string()).wait();
        EXPECT_TRUE(stored);
        libraryfs::FileMover mover;
        // Both functions read the fixture's fields when called, not when built. A test can
        // therefore change otherVolume or failMove between two operations on the same deleter.
        mover.sameVolume = [this](const fs::path&, const fs::path&) { return !otherVolume; };
        mover.moveItem = [this](const fs::path& from, const fs::path& to) -> std::expected<void, libraryfs::MoveError> {
            if (beforeMove) beforeMove();
            ++moves;
            // The injected failure returns before the disk is touched, so the source file is still
            // in place, as after a real move that never began.
            if (failMove && failMove(from))
                return std::unexpected(libraryfs::MoveError{std::make_error_code(std::errc::io_error), "injected"});
            return libraryfs::moveItem(from, to);
        };
        files = std::make_shared<libraryfs::LibraryFiles>(books, jobs, std::make_shared<catalog::SettingsStore>(db),
                                                          nullptr, recentlyDeleted);
        deleter = std::make_unique<BookDeleter>(
            books, jobs, catalog::SettingsStore(db), files,
            [this](const std::vector<fs::path>& files) { return recycle(files); }, mover, recentlyDeleted);
    }

    // A managed book with files at these paths under the library folder; returns its id.
    std::int64_t addBook(const std::vector<std::string>& relativeFiles, bool managed = true) {
        std::vector<std::string> paths;
        for (const auto& relative : relativeFiles) {
            const fs::path path = library / relative;
            fs::create_directories(path.parent_path());
            // The content names the original relative path, so a test can tell which file ended up
            // under a changed name.
            writeFile(path, "content of " + relative);
            paths.push_back(path.string());
        }
        return insertRows(paths, managed);
    }
    // Writes catalog rows only and creates no files, which lets a test catalog paths anywhere. The
    // first path also becomes the book's own path, as expectAgreement() requires. Each path needs
    // an extension, because substr(1) throws on an empty one.
    std::int64_t insertRows(const std::vector<std::string>& paths, bool managed = true) {
        auto id = db->write([&](catalog::Connection& c) -> catalog::DbResult<std::int64_t> {
            // Static, so titles stay distinct across all fixtures in the process, and so do the
            // made-up paths of books without files.
            static int serial = 0;
            const std::string title = fmt::format("Book {}", ++serial);
            const std::string main = paths.empty() ? "/nowhere/" + title : paths.front();
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"isManaged\") "
                                   "VALUES (?, 10, 1.5, ?, ?, 'Ann', 'Ann', 2.5, ?)",
                                   {main, title, title, managed ? 1 : 0});
                !s)
                return std::unexpected(s.error());
            // Read before the file rows go in, since each of those inserts changes the last row
            // id.
            const auto bookID = c.lastInsertedRowID();
            for (const auto& path : paths)
                if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\", \"sourceHash\") VALUES (?, ?, ?, 10, 1.5, 'hash')",
                                       {bookID, fs::path(path).extension().string().substr(1), path});
                    !s)
                    return std::unexpected(s.error());
            return bookID;
        });
        EXPECT_TRUE(id) << id.error().description();
        return id.value_or(-1);
    }

    // Stands in for the Trash and reports where each file went. Files that are refused or fail to
    // rename are left out of the map, so a result smaller than the input is how the deleter learns
    // of a partial success.
    std::map<fs::path, fs::path> recycle(const std::vector<fs::path>& files) {
        std::map<fs::path, fs::path> went;
        static int serial = 0;
        for (const auto& file : files) {
            if (trashRefuses.contains(file.filename().string())) continue;
            // The running number keeps two files of the same name apart; a rename onto an existing
            // file could replace it.
            const fs::path to = trash / fmt::format("{}-{}", ++serial, file.filename().string());
            std::error_code ec;
            fs::rename(file, to, ec);
            if (!ec) went.emplace(file, to);
        }
        return went;
    }

    std::vector<std::string> paths(std::int64_t id) {
        std::vector<std::string> out;
        auto files = books->files(id);
        EXPECT_TRUE(files);
        if (files)
            for (const auto& f : *files) out.push_back(f.path);
        return out;
    }
    // Gives nullopt for a live book and also for one with no row, so a test that must tell them
    // apart checks exists() too.
    std::optional<double> deletedAt(std::int64_t id) {
        auto book = books->book(id);
        EXPECT_TRUE(book);
        return book && *book ? (*book)->deletedAt : std::nullopt;
    }
    bool exists(std::int64_t id) {
        auto book = books->book(id);
        return book && book->has_value();
    }
    // Returns a copy taken under the lock, so callers can go through it while jobs are still
    // ending.
    std::vector<catalog::JobEnd> jobEnds() {
        std::lock_guard lock(mutex);
        return ends;
    }
    std::vector<std::string> jobTitles() {
        std::vector<std::string> titles;
        for (const auto& end : jobEnds()) titles.push_back(end.title);
        return titles;
    }
    // A failed query or an empty result gives -1, which no real count can equal.
    std::int64_t count(const std::string& sql) {
        auto v = db->read([&](catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        return v && *v ? **v : -1;
    }

    // Catalog and disk tell the same story: every catalogued file is on disk, where its book's state says (a live
    // book in the library folder, a deleted one in its folder in Recently Deleted; with `settled` false a deleted
    // book may still have its files in the library folder), every file on disk is catalogued, and every book's
    // path is its first file.
    void expectAgreement(bool settled = true) {
        std::set<std::string> catalogued;
        auto rows = db->read([](catalog::Connection& c) {
            // The inner join skips books without file rows, so those are not checked here.
            return c.fetchAll("SELECT \"b\".\"id\", \"b\".\"deletedAt\", \"f\".\"path\" FROM \"books\" \"b\" "
                              "JOIN \"bookFiles\" \"f\" ON \"f\".\"bookID\" = \"b\".\"id\"");
        });
        // A fatal assertion leaves only this function; the calling test goes on.
        ASSERT_TRUE(rows);
        // The counter is shared by the three loops and also limits the output: a broken run over
        // thousands of books prints a few failures, while the final comparison still sees the full
        // number.
        std::size_t problems = 0;
        for (const auto& row : *rows) {
            const auto id = row.get<std::int64_t>("id").value();
            const auto deleted = row.get<std::optional<double>>("deletedAt").value();
            const auto path = row.get<std::string>("path").value();
            catalogued.insert(path);
            // The folder has to carry this book's own id; a file lying in another book's numbered
            // folder is a failure.
            const bool inOwnFolder = under(path, recentlyDeleted / std::to_string(id));
            const bool inLibrary = under(path, library);
            bool ok = fs::exists(path);
            if (!deleted) ok = ok && inLibrary;
            else ok = ok && (inOwnFolder || (!settled && inLibrary));
            if (!ok && problems++ < 5) ADD_FAILURE() << "book " << id << " file " << path;
        }
        for (const auto& file : filesUnder(library))
            if (!catalogued.contains(file) && problems++ < 10) ADD_FAILURE() << "stray file " << file;
        for (const auto& file : filesUnder(recentlyDeleted))
            if (!catalogued.contains(file) && problems++ < 10) ADD_FAILURE() << "stray file " << file;
        // For a book without files the subquery is NULL, so the comparison is NULL as well and the
        // row isn't counted.
        EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"path\" <> (SELECT \"path\" FROM \"bookFiles\" "
                        "WHERE \"bookID\" = \"books\".\"id\" ORDER BY \"id\" LIMIT 1)"),
                  0);
        EXPECT_EQ(problems, 0u);
    }
};

}  // namespace

// --- Deleting to Recently Deleted

TEST(BookDeleter, FilesMoveIntoTheBooksNumberedFolderUnderTheirFolderNames) {
    Library lib;
    const auto id = lib.addBook({"Jane Doe/Night Shift/03 - Dawn.epub", "Jane Doe/Night Shift/03 - Dawn.mobi"});
    const auto other = lib.addBook({"Jane Doe/Other/x.epub"});
    auto receipt = lib.deleter->deleteBooks({id}, deletedTime);
    ASSERT_TRUE(receipt) << receipt.error().description();
    EXPECT_EQ(receipt->destination, DeleteDestination::recentlyDeleted);
    EXPECT_EQ(receipt->ids, std::vector<std::int64_t>{id});
    // Only the last folder name is kept. "Jane Doe/Night Shift/03 - Dawn.epub" becomes "<id>/Night
    // Shift/03 - Dawn.epub", and the author folder is dropped.
    const fs::path folder = lib.recentlyDeleted / std::to_string(id) / "Night Shift";
    EXPECT_EQ(lib.paths(id), (std::vector<std::string>{(folder / "03 - Dawn.epub").string(),
                                                       (folder / "03 - Dawn.mobi").string()}));
    EXPECT_EQ(readFile(folder / "03 - Dawn.epub"), "content of Jane Doe/Night Shift/03 - Dawn.epub");
    EXPECT_EQ(lib.deletedAt(id), deletedTime);
    EXPECT_FALSE(fs::exists(lib.library / "Jane Doe/Night Shift")) << "the emptied folder goes";
    // Cleaning up stops at the first folder that still holds something, so "Jane Doe" survives
    // here and goes only with the second deletion below.
    EXPECT_TRUE(fs::exists(lib.library / "Jane Doe/Other"));
    EXPECT_TRUE(lib.jobEnds().empty()) << "one book on the same volume needs no job";
    EXPECT_FALSE(lib.deletedAt(other));
    lib.expectAgreement();

    // The library folder itself stays when it empties.
    auto second = lib.deleter->deleteBooks({other}, deletedTime);
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists(lib.library));
    EXPECT_FALSE(fs::exists(lib.library / "Jane Doe"));
}

TEST(BookDeleter, JobsAreShownAboveFiftyBooksOrAcrossVolumes) {
    struct Case {
        int books;
        bool otherVolume;
        std::optional<std::string> title;
    };
    // The limit lies between 50 and 51 books on one volume. Across volumes even a single book gets
    // a job, since the files must then be copied.
    const std::vector<Case> cases = {{50, false, std::nullopt},
                                     {51, false, "Moving 51 books to Recently Deleted"},
                                     {1, true, "Moving 1 book to Recently Deleted"},
                                     {2, true, "Moving 2 books to Recently Deleted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.books);
        Library lib;
        lib.otherVolume = c.otherVolume;
        std::vector<std::int64_t> ids;
        for (int i = 0; i < c.books; ++i) ids.push_back(lib.addBook({fmt::format("A/S/{}.epub", i)}));
        auto receipt = lib.deleter->deleteBooks(ids, deletedTime);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->ids.size(), ids.size());
        const auto ends = lib.jobEnds();
        if (!c.title) {
            EXPECT_TRUE(ends.empty());
        } else {
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].title, *c.title);
            EXPECT_EQ(ends[0].outcome, catalog::JobEnd::Outcome::finished);
            EXPECT_EQ(ends[0].detail, std::nullopt);
        }
        lib.expectAgreement();
    }
}

// Each book has one file, so the nth move belongs to the nth book and the values seen can be
// indexed by book.
TEST(BookDeleter, AJobReportsProgressEveryTwentyFiveBooksAndCountsFailures) {
    Library lib;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(lib.addBook({fmt::format("A/S/{}.epub", i)}));
    std::vector<std::int64_t> seen;
    lib.beforeMove = [&] {
        // Reads the job's stored progress just before each move. The 26th book sees 25 and the
        // 60th still sees 50, because the next report comes only at the end, with 60.
        seen.push_back(lib.count("SELECT \"completed\" FROM \"jobs\" ORDER BY \"id\" DESC LIMIT 1"));
    };
    lib.failMove = [](const fs::path& from) { return from.filename() == "7.epub"; };
    ASSERT_TRUE(lib.deleter->deleteBooks(ids, deletedTime));
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen[25], 25);
    EXPECT_EQ(seen[50], 50);
    EXPECT_EQ(seen[59], 50);
    // The book that failed counts as completed too; the failure appears only in the job's detail.
    EXPECT_EQ(lib.count("SELECT \"completed\" FROM \"jobs\""), 60);
    EXPECT_EQ(lib.count("SELECT \"total\" FROM \"jobs\""), 60);
    const auto ends = lib.jobEnds();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].title, "Moving 60 books to Recently Deleted");
    EXPECT_EQ(ends[0].detail, "1 books couldn’t be moved to Recently Deleted");
    // The failed book stays marked, its file in the library until the repair moves it.
    EXPECT_TRUE(lib.deletedAt(ids[7]));
    EXPECT_TRUE(under(lib.paths(ids[7]).front(), lib.library));
    lib.expectAgreement(false);
    lib.failMove = nullptr;
    ASSERT_TRUE(lib.deleter->reconcile());
    lib.expectAgreement();
}

// Covers the three kinds of id that a deletion passes over: an unmanaged book, one already deleted
// and one with no row. They give an empty receipt, not an error.
TEST(BookDeleter, OnlyManagedLiveBooksAreDeleted) {
    Library lib;
    const auto unmanaged = lib.addBook({"U/u.epub"}, false);
    const auto live = lib.addBook({"L/l.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({live}, deletedTime));
    for (auto destination : {DeleteDestination::recentlyDeleted, DeleteDestination::trash}) {
        // The later time would show up in deletedAt if the deleted book were marked a second time.
        auto receipt = lib.deleter->deleteBooks({unmanaged, live, 9999}, deletedTime + 5, destination);
        ASSERT_TRUE(receipt);
        EXPECT_TRUE(receipt->isEmpty());
        EXPECT_EQ(receipt->destination, destination);
    }
    EXPECT_EQ(lib.deletedAt(live), deletedTime) << "already deleted: not marked again";
    EXPECT_FALSE(lib.deletedAt(unmanaged));
    EXPECT_TRUE(fs::exists(lib.library / "U/u.epub"));
    lib.expectAgreement();
}

TEST(BookDeleter, ABookAlreadyInItsFolderIsLeftAsItIs) {
    Library lib;
    const auto id = lib.addBook({"A/S/x.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({id}, deletedTime));
    const int movesBefore = lib.moves;
    const auto before = lib.paths(id);
    // Calls the step for a single book directly, as a repeated repair might. The unchanged move
    // count proves that no file was renamed onto itself or given a new number.
    ASSERT_TRUE(lib.deleter->moveBookIntoRecentlyDeleted(id, lib.library));
    EXPECT_EQ(lib.moves, movesBefore);
    EXPECT_EQ(lib.paths(id), before);
}

// The three source folders share a last name, so their files meet in one target folder. Names are
// compared without regard to case, so "DAWN.epub" becomes "DAWN 3.epub" even on a disk that could
// hold both spellings; each file keeps its own.
TEST(BookDeleter, SameNamesFromSameNamedFoldersGetTheNextFreeNumber) {
    Library lib;
    const auto id = lib.addBook({"A/Night Shift/Dawn.epub", "B/Night Shift/Dawn.epub", "C/Night Shift/DAWN.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({id}, deletedTime));
    const fs::path folder = lib.recentlyDeleted / std::to_string(id) / "Night Shift";
    EXPECT_EQ(lib.paths(id), (std::vector<std::string>{(folder / "Dawn.epub").string(), (folder / "Dawn 2.epub").string(),
                                                       (folder / "DAWN 3.epub").string()}));
    EXPECT_EQ(readFile(folder / "Dawn 2.epub"), "content of B/Night Shift/Dawn.epub");
    lib.expectAgreement();
}

// Moving a book is all or nothing: when the second file fails, the first goes back, so no book is
// split between the two folders. The deletion mark stays, which leaves the book for a later
// reconcile().
TEST(BookDeleter, AFileThatCantMoveBringsTheBooksOtherFilesBack) {
    Library lib;
    const auto id = lib.addBook({"A/S/one.epub", "A/S/two.pdf"});
    const auto before = lib.paths(id);
    lib.failMove = [](const fs::path& from) { return from.filename() == "two.pdf"; };
    ASSERT_TRUE(lib.deleter->deleteBooks({id}, deletedTime));
    EXPECT_EQ(lib.paths(id), before) << "the catalog is untouched";
    EXPECT_TRUE(fs::exists(lib.library / "A/S/one.epub")) << "the first file came back";
    EXPECT_TRUE(fs::exists(lib.library / "A/S/two.pdf"));
    EXPECT_TRUE(lib.deletedAt(id));
    // deleteBooks() still succeeds when a move fails, so the reason is visible only by calling the
    // step directly.
    auto direct = lib.deleter->moveBookIntoRecentlyDeleted(id, lib.library);
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find("injected"), std::string::npos);
    lib.expectAgreement(false);
}

// --- Putting back

TEST(BookDeleter, APutBackDoesntWaitBehindALongMoveOfOtherBooks) {
    Library lib;
    const auto earlier = lib.addBook({"E/S/earlier.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({earlier}, deletedTime));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(lib.addBook({fmt::format("A/S/{}.epub", i)}));
    // Two promises fix the order of the threads: the first says that the deletion is inside a
    // move, the second holds it there until the Put Back has had its chance.
    std::promise<void> moving;
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<bool> first{true};
    lib.beforeMove = [&] {
        // Only the first move stops here. Without the flag a later one would set the promise
        // again, which throws.
        if (!first.exchange(false)) return;
        moving.set_value();
        released.wait();
    };
    std::thread deleting([&] { EXPECT_TRUE(lib.deleter->deleteBooks(ids, deletedTime)); });
    moving.get_future().wait();

    // While the job moves its first book: a Put Back of a book deleted before, and of one the job hasn't reached.
    auto puttingBack = std::async(std::launch::async, [&] { return lib.deleter->putBack({earlier, ids.back()}); });
    // The wait has a limit so that a Put Back stuck behind the job shows as a failure and not as a
    // hanging test.
    const bool finished = puttingBack.wait_for(20s) == std::future_status::ready;
    // Release and join come before the assertion. Returning early with a joinable thread would end
    // the process, and the future's destructor would block on a Put Back that can't finish.
    release.set_value();
    deleting.join();
    ASSERT_TRUE(finished) << "the Put Back waited for the move of other books";
    EXPECT_TRUE(puttingBack.get());
    EXPECT_FALSE(lib.deletedAt(earlier));
    // This book was marked deleted but not yet moved when it was put back. The job has to notice
    // that on reaching it and leave its file in the library.
    EXPECT_FALSE(lib.deletedAt(ids.back()));
    EXPECT_TRUE(lib.deletedAt(ids.front()));
    EXPECT_TRUE(under(lib.paths(ids.front()).front(), lib.recentlyDeleted));
    lib.expectAgreement();
}

TEST(BookDeleter, UndoPutsBackOnlyTheBooksStillInRecentlyDeleted) {
    Library lib;
    const auto a = lib.addBook({"A/S/a.epub"});
    const auto b = lib.addBook({"B/S/b.epub"});
    const auto c = lib.addBook({"C/S/c.epub"});
    auto receipt = lib.deleter->deleteBooks({a, b, c}, deletedTime);
    ASSERT_TRUE(receipt);
    ASSERT_TRUE(lib.deleter->putBack({b}));
    lib.deleter->purge({c});
    // Neither the deletion of three books on one volume nor the purge left a job; only the Put
    // Back did.
    ASSERT_EQ(lib.jobTitles(), std::vector<std::string>{"Putting back 1 book"});
    ASSERT_TRUE(lib.deleter->undo(*receipt));
    // The second title says one book although the receipt lists three: one is live again and one
    // is purged, so only the first is left to put back.
    EXPECT_EQ(lib.jobTitles(), (std::vector<std::string>{"Putting back 1 book", "Putting back 1 book"}));
    EXPECT_FALSE(lib.deletedAt(a));
    EXPECT_TRUE(under(lib.paths(a).front(), lib.library));
    EXPECT_FALSE(lib.exists(c));
    lib.expectAgreement();
}

// --- The Trash

TEST(BookDeleter, ATrashedBookLosesItsRowAndUndoBringsItBack) {
    Library lib;
    const auto id = lib.addBook({"A/S/a.epub", "A/S/a.pdf"});
    ASSERT_TRUE(lib.books->relocate(id, *lib.books->files(id)));
    auto receipt = lib.deleter->deleteBooks({id}, deletedTime, DeleteDestination::trash);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->ids, std::vector<std::int64_t>{id});
    ASSERT_EQ(receipt->trashed.size(), 1u);
    // The receipt records where both files went. The row is gone by now, so undo depends on what
    // the receipt carries.
    EXPECT_EQ(receipt->trashed[0].locations.size(), 2u);
    EXPECT_FALSE(lib.exists(id));
    EXPECT_FALSE(fs::exists(lib.library / "A")) << "emptied folders go";
    lib.expectAgreement();

    ASSERT_TRUE(lib.deleter->undo(*receipt));
    // The book comes back under its old id, so anything that refers to the id still fits.
    EXPECT_TRUE(lib.exists(id));
    EXPECT_EQ(lib.paths(id), (std::vector<std::string>{(lib.library / "A/S/a.epub").string(),
                                                       (lib.library / "A/S/a.pdf").string()}));
    EXPECT_EQ(readFile(lib.library / "A/S/a.epub"), "content of A/S/a.epub");
    lib.expectAgreement();
}

TEST(BookDeleter, TheDeleteToSettingChoosesTheTrash) {
    Library lib;
    const auto id = lib.addBook({"A/S/a.epub"});
    ASSERT_TRUE(catalog::SettingsStore(lib.db).set(catalog::SettingKeys::deleteTo(), DeleteDestination::trash).wait());
    // With no destination argument the stored setting decides; the tests that pass one override
    // it.
    auto receipt = lib.deleter->deleteBooks({id}, deletedTime);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->destination, DeleteDestination::trash);
    EXPECT_FALSE(lib.exists(id));
}

// A Trash deletion is also all or nothing for each book. The Trash takes a.epub and refuses the
// PDF, so a.epub is brought back and the row stays.
TEST(BookDeleter, ABookTheTrashTakesOnlyPartlyStaysAsItWas) {
    Library lib;
    const auto id = lib.addBook({"A/S/a.epub", "A/S/refused.pdf"});
    const auto bare = lib.insertRows({});
    lib.trashRefuses = {"refused.pdf"};
    auto receipt = lib.deleter->deleteBooks({id, bare}, deletedTime, DeleteDestination::trash);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->isEmpty());
    EXPECT_TRUE(lib.exists(id));
    EXPECT_TRUE(lib.exists(bare)) << "a book without files is not deleted to the Trash";
    EXPECT_EQ(readFile(lib.library / "A/S/a.epub"), "content of A/S/a.epub") << "back from the Trash";
    EXPECT_TRUE(filesUnder(lib.trash).empty());
    lib.expectAgreement();
}

TEST(BookDeleter, UndoOfATrashDeletionAroundAnOccupiedPathTakesTheNextNumber) {
    Library lib;
    const auto id = lib.addBook({"A/S/a.epub"});
    auto receipt = lib.deleter->deleteBooks({id}, deletedTime, DeleteDestination::trash);
    ASSERT_TRUE(receipt);
    // Takes the path that the deletion freed, so the undo finds it occupied. The newcomer keeps
    // its file, and the returning book gets "a 2.epub" in both its file row and its own path.
    const auto newcomer = lib.addBook({"A/S/a.epub"});
    ASSERT_TRUE(lib.deleter->undo(*receipt));
    EXPECT_EQ(lib.paths(id), std::vector<std::string>{(lib.library / "A/S/a 2.epub").string()});
    auto book = lib.books->book(id);
    ASSERT_TRUE(book && *book);
    EXPECT_EQ((*book)->path, (lib.library / "A/S/a 2.epub").string());
    EXPECT_EQ(lib.paths(newcomer), std::vector<std::string>{(lib.library / "A/S/a.epub").string()});
    lib.expectAgreement();
}

// --- Upkeep

TEST(BookDeleter, PurgeExpiredRemovesBooksDeletedMoreThanThirtyDaysBefore) {
    Library lib;
    const auto exactly = lib.addBook({"A/S/exactly.epub"});
    const auto older = lib.addBook({"A/S/older.epub"});
    // For a book deleted at deletedTime, exactly the keeping time has passed. It is kept, since
    // only a longer time counts as expired; the other book is one second older and goes.
    const double now = deletedTime + BookDeleter::keepingTime;
    ASSERT_TRUE(lib.deleter->deleteBooks({exactly}, deletedTime));
    ASSERT_TRUE(lib.deleter->deleteBooks({older}, deletedTime - 1));
    // A numbered folder that belongs to no book. Expiry leaves it alone; emptying Recently Deleted
    // is what sweeps such folders.
    fs::create_directories(lib.recentlyDeleted / "999");
    ASSERT_TRUE(lib.deleter->purgeExpired(now));
    EXPECT_TRUE(lib.exists(exactly));
    EXPECT_FALSE(lib.exists(older));
    EXPECT_FALSE(fs::exists(lib.recentlyDeleted / std::to_string(older)));
    EXPECT_TRUE(fs::exists(lib.recentlyDeleted / "999")) << "no sweep here";
    lib.expectAgreement();

    // A second pass at the same moment finds nothing new to remove.
    ASSERT_TRUE(lib.deleter->purgeExpired(now));
    EXPECT_TRUE(lib.exists(exactly));
}

TEST(BookDeleter, EmptyingSweepsEntriesOfNoBookAndLeavesOthers) {
    Library lib;
    const auto live = lib.addBook({"A/S/live.epub"});
    const auto gone = lib.addBook({"A/S/gone.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({gone}, deletedTime));
    const std::string liveName = std::to_string(live);
    // Names that read as a whole number with no book behind it are swept: "57", "+58" and "-3".
    // "57a" and "notes" are not numbers, twenty nines don't fit in 64 bits, and the live book's id
    // has a row, so these stay.
    for (const auto& name : {std::string("57"), std::string("+58"), std::string("57a"), std::string("notes"),
                             liveName, std::string("-3"), std::string("99999999999999999999")})
        fs::create_directories(lib.recentlyDeleted / name / "inside");
    writeFile(lib.recentlyDeleted / ".DS_Store", "x");
    ASSERT_TRUE(lib.deleter->emptyRecentlyDeleted());
    EXPECT_FALSE(lib.exists(gone));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(lib.recentlyDeleted)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".DS_Store", "57a", "99999999999999999999", "notes", liveName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // The agreement check treats every regular file as one that must be catalogued. The folders
    // left behind hold only empty folders and don't disturb it.
    fs::remove(lib.recentlyDeleted / ".DS_Store");
    lib.expectAgreement();
}

TEST(BookDeleter, PurgeRemovesFilesOnlyInsideRecentlyDeleted) {
    Library lib;
    TempDir elsewhere;
    writeFile(elsewhere / "keep.epub", "precious");
    writeFile(elsewhere / "inside-by-dots.epub", "precious too");
    // Deleted books whose catalog paths point outside Recently Deleted: outside everything, and a path that only
    // looks as if it were inside.
    const auto outside = lib.insertRows({(elsewhere / "keep.epub").string()});
    // The text begins with the Recently Deleted path, so a prefix test would accept it. The first
    // ".." cancels "1", the next two climb through the data folder to the root, and the rest leads
    // to the other temporary folder.
    const std::string dotted = (lib.recentlyDeleted / "1" / ".." / ".." / ".." / fs::relative(elsewhere.path(), lib.root.path()) /
                                "inside-by-dots.epub")
                                   .string();
    const auto tricky = lib.insertRows({dotted});
    // The mark is written straight to the catalog, because deleteBooks() would try to move these
    // files.
    for (auto id : {outside, tricky})
        ASSERT_TRUE(lib.db->write([&](catalog::Connection& c) {
            return c.execute("UPDATE \"books\" SET \"deletedAt\" = ? WHERE \"id\" = ?", {deletedTime, id});
        }));
    // A book whose move failed: its file is still in the library folder; the purge moves it in first.
    const auto stuck = lib.addBook({"Author/Series/stuck.epub"});
    lib.failMove = [](const fs::path&) { return true; };
    ASSERT_TRUE(lib.deleter->deleteBooks({stuck}, deletedTime));
    lib.failMove = nullptr;

    // The rows go in all three cases, but a file is removed only if it really lies inside Recently
    // Deleted. The two files elsewhere lose their catalog entries and stay on disk.
    lib.deleter->purge({outside, tricky, stuck});
    EXPECT_EQ(readFile(elsewhere / "keep.epub"), "precious");
    EXPECT_EQ(readFile(elsewhere / "inside-by-dots.epub"), "precious too");
    EXPECT_FALSE(lib.exists(outside));
    EXPECT_FALSE(lib.exists(tricky));
    EXPECT_FALSE(lib.exists(stuck));
    EXPECT_FALSE(fs::exists(lib.library / "Author")) << "emptied author and series folders go";
    EXPECT_TRUE(fs::exists(lib.library));
    lib.expectAgreement();

    // When the file still can't move in, the book keeps its row and its file.
    const auto again = lib.addBook({"Author/Series/again.epub"});
    lib.failMove = [](const fs::path&) { return true; };
    ASSERT_TRUE(lib.deleter->deleteBooks({again}, deletedTime));
    // Moves still fail here, so the purge can't bring the file in. Dropping the row now would
    // leave a file in the library that no book owns.
    lib.deleter->purge({again});
    EXPECT_TRUE(lib.exists(again));
    EXPECT_TRUE(fs::exists(lib.library / "Author/Series/again.epub"));
    lib.expectAgreement(false);
}

TEST(BookDeleter, ReconcileMovesDeletedBooksInAndPutsLiveBooksBack) {
    Library lib;
    const auto deleted = lib.addBook({"A/S/deleted.epub"});
    const auto live = lib.addBook({"B/S/live.epub"});
    ASSERT_TRUE(lib.deleter->deleteBooks({live}, deletedTime));
    // As a crash would leave them: one marked with its file in place, one put back in the catalog only.
    ASSERT_TRUE(lib.db->write([&](catalog::Connection& c) -> catalog::DbResult<void> {
        // Sets up both halves of an interrupted operation. This book is marked while its file is
        // still in the library; the next one is unmarked while its file is still in Recently
        // Deleted. The mark decides where the files belong.
        if (auto s = c.execute("UPDATE \"books\" SET \"deletedAt\" = ? WHERE \"id\" = ?", {deletedTime, deleted}); !s)
            return s;
        return c.execute("UPDATE \"books\" SET \"deletedAt\" = NULL WHERE \"id\" = ?", {live});
    }));
    ASSERT_TRUE(lib.deleter->reconcile());
    EXPECT_TRUE(under(lib.paths(deleted).front(), lib.recentlyDeleted / std::to_string(deleted)));
    EXPECT_TRUE(under(lib.paths(live).front(), lib.library));
    // Only the returning book shows a job; moving a single book in on the same volume needs none.
    EXPECT_EQ(lib.jobTitles(), std::vector<std::string>{"Putting back 1 book"});
    lib.expectAgreement();
}

// The set matters because no file is created between the calls. "a.epub" is on disk, so the first
// answer is "a 2.epub", and only the set makes the second "a 3.epub". Without an extension the
// number goes at the end, and a missing folder counts as empty.
TEST(BookDeleter, FreeNamesCountUpAndRememberWhatWasHandedOut) {
    TempDir dir;
    writeFile(dir / "a.epub", "x");
    std::unordered_set<std::string> taken;
    EXPECT_EQ(BookDeleter::freeFileURL(dir.path(), "a.epub", taken), dir / "a 2.epub");
    EXPECT_EQ(BookDeleter::freeFileURL(dir.path(), "a.epub", taken), dir / "a 3.epub");
    EXPECT_EQ(BookDeleter::freeFileURL(dir.path(), "b", taken), dir / "b");
    EXPECT_EQ(BookDeleter::freeFileURL(dir.path(), "b", taken), dir / "b 2");
    EXPECT_EQ(BookDeleter::freeFileURL(dir / "missing", "a.epub", taken), dir / "missing" / "a.epub");
}

TEST(BookDeleter, DailyWorkPurgesThroughTheDeleter) {
    Library lib;
    const auto old = lib.addBook({"A/S/old.epub"});
    const auto recent = lib.addBook({"A/S/recent.epub"});
    const double now = deletedTime + BookDeleter::keepingTime;
    ASSERT_TRUE(lib.deleter->deleteBooks({old}, deletedTime - 1));
    ASSERT_TRUE(lib.deleter->deleteBooks({recent}, deletedTime));
    // The fixture's unique_ptr remains the owner, so this shared_ptr gets a deleter that does
    // nothing; otherwise the object would be destroyed twice. The work object is declared after
    // the fixture and so ends before it.
    std::shared_ptr<BookDeleter> shared(lib.deleter.get(), [](BookDeleter*) {});
    libraryfs::DailyWork work(nullptr, BookDeleter::dailyPurge(shared), {},
                              [&] { return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now))); });
    // Runs one pass directly under the injected clock, so the test waits for no schedule. The book
    // at exactly the keeping time stays, as with a direct purgeExpired() call.
    work.pass();
    EXPECT_FALSE(lib.exists(old));
    EXPECT_TRUE(lib.exists(recent));
    lib.expectAgreement();
}

// --- Many books

TEST(BookDeleter, TenThousandBooksStayInAgreementThroughDeleteUndoAndPurgeWithAMoveFailingHalfway) {
    Library lib;
    constexpr int count = 10000;
    std::vector<std::string> paths;
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(lib.db->write([&](catalog::Connection& c) -> catalog::DbResult<void> {
        for (int i = 0; i < count; ++i) {
            // 97 and 13 have no common factor, so the books spread over 97 × 13 = 1261 folders
            // with seven or eight in each. Book 100, for example, goes to "Author 3/Series 9". The
            // leading number keeps file names unique within a folder.
            const fs::path folder = lib.library / fmt::format("Author {}", i % 97) / fmt::format("Series {}", i % 13);
            fs::create_directories(folder);
            const fs::path main = folder / fmt::format("{} - Title.epub", i);
            writeFile(main, std::to_string(i));
            const std::string title = fmt::format("Title {}", i), author = fmt::format("Author {}", i % 97);
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"isManaged\") "
                                   "VALUES (?, 1, 1.5, ?, ?, ?, ?, 2.5, 1)",
                                   {main.string(), title, title, author, author});
                !s)
                return s;
            const auto id = c.lastInsertedRowID();
            ids.push_back(id);
            std::vector<fs::path> files = {main};
            if (i % 10 == 0) {  // every tenth book has a second format
                files.push_back(folder / fmt::format("{} - Title.pdf", i));
                writeFile(files.back(), "pdf");
            }
            for (const auto& file : files)
                if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\") VALUES (?, ?, ?, 1, 1.5)",
                                       {id, file.extension().string().substr(1), file.string()});
                    !s)
                    return s;
        }
        return {};
    }));
    lib.expectAgreement();

    // Delete everything while moves fail from halfway on for a stretch, second formats included.
    std::atomic<int> moveNumber{0};
    lib.failMove = [&](const fs::path& from) {
        // Counts moves, not books. Moves 5001 to 5039 fail, and so does a PDF whose move number is
        // a multiple of 7; that second case strikes after the book's EPUB has already moved, so
        // the EPUB has to come back.
        const int n = ++moveNumber;
        return (n > count / 2 && n < count / 2 + 40) || (from.extension() == ".pdf" && n % 7 == 0);
    };
    auto receipt = lib.deleter->deleteBooks(ids, deletedTime);
    ASSERT_TRUE(receipt);
    // The receipt lists all the marked books, including those whose files could not be moved, so
    // undo covers them too.
    EXPECT_EQ(receipt->ids.size(), static_cast<std::size_t>(count));
    const auto ends = lib.jobEnds();
    ASSERT_EQ(ends.size(), 1u);
    // Only the start of the title is compared, which leaves open how the number is written.
    EXPECT_EQ(ends[0].title.substr(0, 7), "Moving ");
    ASSERT_TRUE(ends[0].detail);
    EXPECT_TRUE(ends[0].detail->ends_with(" books couldn’t be moved to Recently Deleted")) << *ends[0].detail;
    // Books whose move failed are marked but still have their files in the library, so the looser
    // check applies.
    lib.expectAgreement(false);

    // Undo everything, then delete again cleanly.
    ASSERT_TRUE(lib.deleter->undo(*receipt));
    // Undo has to clear the mark on books whose files never left as well as on those it moves
    // back.
    EXPECT_EQ(lib.count("SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NOT NULL"), 0);
    lib.expectAgreement();
    lib.failMove = nullptr;
    receipt = lib.deleter->deleteBooks(ids, deletedTime);
    ASSERT_TRUE(receipt);
    lib.expectAgreement();
    EXPECT_TRUE(filesUnder(lib.library).empty());

    // Purge everything for good.
    ASSERT_TRUE(lib.deleter->purgeExpired(deletedTime + BookDeleter::keepingTime + 1));
    EXPECT_EQ(lib.count("SELECT count(*) FROM \"books\""), 0);
    EXPECT_TRUE(filesUnder(lib.library).empty());
    EXPECT_TRUE(filesUnder(lib.recentlyDeleted).empty());
    lib.expectAgreement();
}

TEST(FileMover, TheVolumeTestWalksUpToAnExistingFolderAndMovesCreateTheTargetsFolder) {
    TempDir dir;
    writeFile(dir / "a.epub", "a");
    EXPECT_TRUE(libraryfs::FileMover::onSameVolume(dir / "a.epub", dir.path()));
    // None of these three folders exists, so the test has to climb to the temporary folder to find
    // a volume to compare.
    EXPECT_TRUE(libraryfs::FileMover::onSameVolume(dir / "a.epub", dir / "not" / "yet" / "there"));
    // A source that doesn't exist has no volume, and the answer is then false.
    EXPECT_FALSE(libraryfs::FileMover::onSameVolume(dir / "missing.epub", dir.path()));
    // On Linux /proc is a file system of its own, which gives a second volume without mounting
    // one. Platforms without it skip the check.
    if (fs::exists("/proc/self"))
        EXPECT_FALSE(libraryfs::FileMover::onSameVolume(dir / "a.epub", "/proc/self"));

    libraryfs::FileMover mover;
    ASSERT_TRUE(mover.move(dir / "a.epub", dir / "x" / "y" / "a.epub"));
    EXPECT_EQ(readFile(dir / "x" / "y" / "a.epub"), "a");
    writeFile(dir / "b.epub", "b");
    // The target is occupied by the file moved above. The error says so through targetExists(), so
    // a caller can tell this case from other failures and pick another name.
    auto refused = mover.move(dir / "b.epub", dir / "x" / "y" / "a.epub");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().targetExists());
    EXPECT_EQ(readFile(dir / "x" / "y" / "a.epub"), "a") << "never replaced";
}
