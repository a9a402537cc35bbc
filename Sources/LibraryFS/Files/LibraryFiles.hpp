#pragma once
// Keeps the library folder in step with the catalog: moves book files to the place their details give, writes the
// catalog details into EPUB files, applies Move Books and puts books back from Recently Deleted. Each of these runs
// as a job over the books one after another.
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "LibraryFS/Files/BookPlace.hpp"
#include "LibraryFS/Files/BookTagger.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Files/MovePlan.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tomery::libraryfs {

// Thread-safe; one per opened library. The job operations block the calling thread until their job has ended
// (callers keep them off the GUI thread); several jobs may run at once.
class LibraryFiles {
public:
    // How long a mark waits for more marks before its books are handled.
    static constexpr std::chrono::milliseconds defaultDelay{2000};
    // Progress is recorded after every this many books.
    static constexpr std::size_t progressStep = 25;

    // `tagger` may be absent: then no EPUB is rewritten and the books stay marked. `recentlyDeleted` is the
    // Recently Deleted folder, a stop for removing emptied folders. The scheduled runs go to `workers` (the
    // engine's pool); without it they go to two workers of this object's own. `movePlan` is the file in which
    // Move Books keeps its plan while it runs (MovePlan); without it a move keeps none and can't be resumed.
    LibraryFiles(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                 std::shared_ptr<catalog::SettingsStore> settings, std::shared_ptr<BookTagger> tagger,
                 std::optional<std::filesystem::path> recentlyDeleted,
                 std::chrono::milliseconds delay = defaultDelay, std::shared_ptr<catalog::Executor> workers = nullptr,
                 std::optional<std::filesystem::path> movePlan = std::nullopt);
    ~LibraryFiles() { stop(); }
    // Drops a scheduled run that hasn't started, waits for the runs that have and ends the scheduler; marks made
    // afterwards are kept but never run.
    void stop();
    LibraryFiles(const LibraryFiles&) = delete;
    LibraryFiles& operator=(const LibraryFiles&) = delete;

    // Marks books whose files must follow the catalog. Returns at once; the marked books are handled together, as
    // the job "Updating book files", once no mark has come for the delay. A job already running goes on.
    void bookChanged(const std::vector<std::int64_t>& bookIDs);
    // Runs the books marked so far as one job, now.
    void runPending();
    // Runs every book the catalog marks as having an out-of-date file.
    void updateOutOfDate();
    // Applies the staged folder settings and, when one was staged, moves every managed book ("Moving your
    // library"). The plan (the settings it applies, the old folder and every book's files) is written before the
    // settings change; it goes once every book has been through the pass and the old names the move left are
    // gone. A move that is stopped or cut off keeps its plan for resumeMove.
    void moveBooks();
    // Finishes a move whose plan a launch finds: applies its settings when they aren't yet in effect and runs the
    // move again ("Moving your library"). Answers whether there was one. A plan that isn't whole is dropped.
    bool resumeMove();
    // Whether a move that was cut off, or couldn't place every book, waits to be finished by Move Books or the next
    // launch.
    bool moveWaiting() const;
    // Moves every managed book to its place. `oldRoots` are earlier library folders: emptied folders are removed
    // up to them, never them.
    void moveLibrary(const std::vector<std::filesystem::path>& oldRoots = {});
    // Moves the files of books just taken out of Recently Deleted back to their places.
    void putBack(const std::vector<std::int64_t>& bookIDs);

    // The pass over the books inside the job `jobID`: the job's detail, or why it ended early.
    catalog::JobResult update(const std::vector<std::int64_t>& bookIDs, std::int64_t jobID, std::stop_token stop,
                              const std::vector<std::filesystem::path>& oldRoots = {});
    // Moves one book's files to their place under `root` and records the place. All or nothing: when a file
    // can't be moved, or the catalog can't record the new place, the files moved so far go back.
    std::expected<void, catalog::JobError> moveToPlace(std::int64_t bookID, const std::filesystem::path& root,
                                                       const FolderStructure& structure,
                                                       const std::vector<std::filesystem::path>& stops = {});
    // Writes the catalog's details into the book's EPUB when the book is marked out of date.
    std::expected<void, catalog::JobError> writeDetails(std::int64_t bookID, std::stop_token stop = {});

    // Whether the file doesn't lie where the place puts a file of its format (exact comparison of the paths).
    static bool needsMove(const catalog::BookFileInfo& file, const BookPlace& place);
    // "Putting back 1 book", "Putting back 1,500 books".
    static std::string putBackTitle(std::size_t count);
    // "3 book files couldn’t be updated", then the first failure's reason ("…: No space left on device").
    static std::string failureDetail(std::size_t failures, std::string_view firstReason = {});

    // A book the pass couldn't handle, and why.
    struct BookFailure {
        std::int64_t bookID = 0;
        std::string title;
        catalog::JobError error;
    };
    // "3 books couldn’t be moved: No space left on device" (the reason when all share it), then a line for each
    // book: "“Emma”: …".
    static std::string moveFailureDetail(const std::vector<BookFailure>& failures);
    // Why the managed books' files can't all go to `root` when they lie on another file system: "There isn’t room
    // …"; none when they fit, or when the space can't be told.
    std::optional<std::string> roomShortfall(const std::filesystem::path& root,
                                             const std::vector<std::int64_t>& bookIDs);

private:
    void schedule();
    // The move's job; when every book went through the pass and none is left in the old folder, the old names that
    // still hold a moved book's file go and so does the plan. A book that couldn't leave the old folder (the new
    // one is full) keeps the plan, and the job fails naming every such book. `checkRoom` first checks that the
    // books fit (moveBooks has done so before the settings changed).
    void runMove(const MovePlan& plan, bool checkRoom);
    // The pass of update(): the books that failed, or why it ended early.
    std::expected<std::vector<BookFailure>, catalog::JobError> pass(const std::vector<std::int64_t>& bookIDs,
                                                                    std::int64_t jobID, std::stop_token stop,
                                                                    const std::vector<std::filesystem::path>& oldRoots);
    // Whether a file of the book still lies in `oldRoot` and not in `root`.
    bool leftBehind(std::int64_t bookID, const std::filesystem::path& oldRoot, const std::filesystem::path& root);
    void removeLeftovers(const MovePlan& plan, const std::vector<std::filesystem::path>& stops);
    void runJob(const std::string& title, const std::vector<std::int64_t>& bookIDs,
                const std::vector<std::filesystem::path>& oldRoots = {});

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<catalog::SettingsStore> settings_;
    std::shared_ptr<BookTagger> tagger_;
    std::optional<std::filesystem::path> recentlyDeleted_;
    std::chrono::milliseconds delay_;
    std::optional<std::filesystem::path> movePlan_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::unordered_set<std::int64_t> changed_;
    std::optional<std::chrono::steady_clock::time_point> due_;  // when the scheduled run starts
    std::shared_ptr<catalog::Executor> workers_;
    catalog::TaskGroup runs_;  // scheduled runs that have started their job
    // Books a pass is handling now; another pass that reaches one waits for it.
    std::mutex busyMutex_;
    std::condition_variable_any busyChanged_;
    std::unordered_set<std::int64_t> busyBooks_;
    std::jthread scheduler_;    // last member: starts after everything above exists
};

}  // namespace tomery::libraryfs
