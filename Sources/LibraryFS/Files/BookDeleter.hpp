#pragma once
// Deleting books the library manages, to Recently Deleted or to the Trash, putting them back, and the upkeep of
// the Recently Deleted folder.
//
// Recently Deleted lies in the data directory: one folder per book named by its id, each file inside a folder
// named like the one that held it in the library ("Recently Deleted/57/Night Shift/03 - Dawn.epub"). A book there
// keeps its row, with "deletedAt" set and its paths pointing into its folder. A book sent to the Trash loses its
// row; the receipt keeps a snapshot so that undo can bring it back while the app runs.
//
// Thread-safe: a step on a book waits only for another step on the same book (a job moving many books holds each
// one while it moves it), so a Put Back never waits behind a long move of other books.
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Settings/DeleteDestination.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/DailyWork.hpp"
#include "LibraryFS/Files/DeletionReceipt.hpp"
#include "LibraryFS/Files/FileMover.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tomery::libraryfs {

class BookDeleter {
public:
    // The Trash: moves the given files there and answers, for each file that went, its path in the Trash. Never
    // fails; a file that didn't go is absent from the answer.
    using Recycle = std::function<std::map<std::filesystem::path, std::filesystem::path>(
        const std::vector<std::filesystem::path>&)>;

    static constexpr std::string_view folderName = "Recently Deleted";
    static constexpr double keepingTime = 2'592'000;  // 30 days, in seconds
    // Up to this many books on the folder's own volume move without a job.
    static constexpr std::size_t booksWithoutJob = 50;
    static constexpr std::size_t progressStep = 25;

    // `files` puts books taken out of Recently Deleted back into the library folder; `folder` is the Recently
    // Deleted folder ("Recently Deleted" in the data directory).
    BookDeleter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                catalog::SettingsStore settings, std::shared_ptr<LibraryFiles> files, Recycle recycle,
                FileMover mover, std::filesystem::path folder);
    BookDeleter(const BookDeleter&) = delete;
    BookDeleter& operator=(const BookDeleter&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::shared_ptr<catalog::BookStore>& books() const { return books_; }

    // Deletes the books at `time` (seconds since 1970) to the destination given, else to the "deleteTo" setting.
    // Unmanaged books, books already in Recently Deleted and missing ones are skipped. Fails only when marking the
    // rows fails (then no file has moved); returns after the files have moved.
    catalog::DbResult<DeletionReceipt> deleteBooks(const std::vector<std::int64_t>& bookIDs, double time,
                                                   std::optional<catalog::DeleteDestination> destination = {});
    // Undoes a deletion: the Trash's books come back, Recently Deleted's books are put back.
    catalog::DbResult<void> undo(const DeletionReceipt& receipt);
    // Takes the books still in Recently Deleted out of it and moves their files back.
    catalog::DbResult<void> putBack(const std::vector<std::int64_t>& bookIDs);

    // Removes every book in Recently Deleted for good, then sweeps the folder.
    catalog::DbResult<void> emptyRecentlyDeleted();
    // Removes for good those of the given books that are still in Recently Deleted, then sweeps the folder: a book
    // deleted since they were counted stays, and one put back meanwhile is not touched.
    catalog::DbResult<void> emptyRecentlyDeleted(const std::vector<std::int64_t>& counted);
    // Removes for good the books deleted more than 30 days before `now` (seconds since 1970).
    catalog::DbResult<void> purgeExpired(double now);
    // Repairs the folder against the catalog: deleted books whose files lie elsewhere move in, live books whose
    // files lie inside are put back.
    catalog::DbResult<void> reconcile();

    // Moves the files of books already marked deleted into Recently Deleted; as a job for more than 50 books or
    // when the first book's files lie on another volume. Never fails; a book that can't move stays marked with
    // its files in place.
    void moveToRecentlyDeleted(const std::vector<std::int64_t>& bookIDs, const std::filesystem::path& library);
    // Moves one deleted book's files into its folder, all or none, and records the new paths.
    catalog::DbResult<void> moveBookIntoRecentlyDeleted(std::int64_t bookID, const std::filesystem::path& library);
    // Removes the books for good: their files inside Recently Deleted, their entries there, then their rows. A file
    // outside Recently Deleted is never removed: a book whose files still lie in the library folder is first moved
    // in, and keeps its row when that fails. Never fails.
    void purge(const std::vector<std::int64_t>& bookIDs);
    // Removes numbered entries of the folder that belong to no book. Never fails.
    void sweepRecentlyDeleted();
    // Sends managed live books to the Trash, each all or none; the books that went.
    std::vector<TrashedBook> moveToTrash(const std::vector<std::int64_t>& bookIDs, const std::filesystem::path& library);
    // Brings trashed books back: their files (with the next free name when the former one is taken) and rows.
    void restoreFromTrash(const std::vector<TrashedBook>& books);

    // The first free path for `name` in `folder`: the name itself, then "name 2.ext", "name 3.ext" and so on, not
    // present on disk (letter-case twins included) and not among the names already handed out in `taken`, which
    // receives the answer.
    static std::filesystem::path freeFileURL(const std::filesystem::path& folder, const std::string& name,
                                             std::unordered_set<std::string>& taken);

    // The daily work's purge: the deleter's book store lists the books, the deleter purges them.
    static std::shared_ptr<DailyWork::Purge> dailyPurge(std::shared_ptr<BookDeleter> deleter);

private:
    // Holds books for one step: waits until no other step holds any of them, then holds them all until it goes.
    class Hold;
    // Books purged under one hold: a Put Back of one of them waits for at most this many.
    static constexpr std::size_t purgeChunk = 100;

    catalog::LibrarySettings currentSettings() const;
    // putBackLocked, moveBookLocked and purgeHeld work on books their caller holds; the other steps below hold
    // each book (or a chunk of books) themselves while they work on it.
    catalog::DbResult<void> putBackLocked(const std::vector<std::int64_t>& bookIDs);
    void moveToRecentlyDeletedLocked(const std::vector<std::int64_t>& bookIDs, const std::filesystem::path& library);
    catalog::DbResult<void> moveBookLocked(std::int64_t bookID, const std::filesystem::path& library);
    void purgeLocked(const std::vector<std::int64_t>& bookIDs);
    void purgeHeld(const std::vector<std::int64_t>& bookIDs);
    void sweepLocked();
    std::vector<TrashedBook> moveToTrashLocked(const std::vector<std::int64_t>& bookIDs,
                                               const std::filesystem::path& library);
    void restoreFromTrashLocked(const std::vector<TrashedBook>& books);

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    catalog::SettingsStore settings_;
    std::shared_ptr<LibraryFiles> files_;
    Recycle recycle_;
    FileMover mover_;
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::unordered_set<std::int64_t> held_;  // under mutex_
};

}  // namespace tomery::libraryfs
