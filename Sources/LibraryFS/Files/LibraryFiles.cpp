/*
 * Keeps managed book files at the paths the folder settings give them and writes changed details
 * into EPUB files. Marks from bookChanged gather until a whole delay passes without a new one; the
 * run then goes through runJob and update to pass, which handles a book with moveToPlace and then
 * writeDetails. A change of library folder with a plan path saves the plan before the settings
 * change, and the plan file goes only once no book is left behind, so resumeMove can go on after a
 * cut. mutex_ guards the marks and their due time, busyMutex_ the books being worked on.
 */
#include "LibraryFS/Files/LibraryFiles.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "Metadata/TextTools.hpp"
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/FreeNames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::BookFileInfo;
using catalog::JobError;
using catalog::JobResult;

namespace {

constexpr std::string_view updatingTitle = "Updating book files";
constexpr std::string_view movingTitle = "Moving your library";
// More numbered names than any folder holds; reaching it means the search can't succeed.
constexpr int maxNameNumber = 100000;

// A format usable as a file extension: no path separator, not "." or "..", not empty.
bool isSafeFormat(std::string_view format) {
    // A NUL is refused as well, since it would end the path early in a system call.
    return !format.empty() && format != "." && format != ".." && format.find('/') == std::string_view::npos &&
           format.find('\0') == std::string_view::npos;
}

// Whether `path` lies strictly inside `root`, compared with "." and ".." resolved.
bool liesInside(const fs::path& path, const fs::path& root) {
    // The comparison is of text alone, so links aren't followed: "/books/../x/a" is read as "/x/a"
    // and doesn't lie in "/books".
    const std::string p = path.lexically_normal().string();
    std::string r = root.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The character after the root must be a separator, or "/books2/a" would count as lying in
    // "/books". The root itself, with or without a final "/", isn't inside.
    return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::string lowerASCII(std::string text) {
    // The lambda takes an unsigned char because tolower isn't defined for the negative values a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// The scheduler thread starts while the object is still being built and uses mutex_, wake_, due_
// and runs_ at once, so those members have to be declared before scheduler_. Without given workers
// the object makes its own pool of two, and without a move plan path moves run with no plan to go
// on from.
LibraryFiles::LibraryFiles(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                           std::shared_ptr<catalog::SettingsStore> settings, std::shared_ptr<BookTagger> tagger,
                           std::optional<fs::path> recentlyDeleted, std::chrono::milliseconds delay,
                           std::shared_ptr<catalog::Executor> workers, std::optional<fs::path> movePlan)
    : books_(std::move(books)),
      jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      tagger_(std::move(tagger)),
      recentlyDeleted_(std::move(recentlyDeleted)),
      delay_(delay),
      movePlan_(std::move(movePlan)),
      workers_(workers ? std::move(workers) : std::make_shared<catalog::WorkerPool>(2)),
      runs_(workers_),
      scheduler_([this](std::stop_token stop) {
          // The lock is held throughout except inside the waits, which let go of it so that
          // bookChanged can add marks.
          std::unique_lock lock(mutex_);
          while (!stop.stop_requested()) {
              if (!due_) {
                  wake_.wait(lock, stop, [&] { return due_.has_value(); });
                  continue;
              }
              // A later mark moves the time on; wait until no mark has come for the whole delay.
              const auto due = *due_;
              // True means the due time was changed, so the loop starts over with the new one;
              // false means the time came or a stop was asked for. With a delay of 2 s and marks
              // at 0 s and 1.5 s, the run starts at 3.5 s.
              if (wake_.wait_until(lock, stop, due, [&] { return !due_ || *due_ != due; })) continue;
              if (stop.stop_requested()) return;
              // Cleared before the run starts, so a mark that comes during the run sets a new time
              // and gets a run of its own.
              due_.reset();
              // mutex_ is still held here and runPending takes it too, so the work has to run on
              // another thread than this one.
              runs_.start("file upkeep", [this](std::stop_token) { runPending(); });
          }
      }) {}

// The scheduler is joined before the runs are stopped, so it can't start another run behind
// stopAll. Books still waiting out the delay get no run from here.
void LibraryFiles::stop() {
    scheduler_.request_stop();
    if (scheduler_.joinable()) scheduler_.join();
    // The runs already started finish their jobs as the members they use are still here.
    runs_.stopAll();
}

// Only notes the books and pushes the due time back, so callers don't wait for file work.
void LibraryFiles::bookChanged(const std::vector<std::int64_t>& bookIDs) {
    {
        std::lock_guard lock(mutex_);
        changed_.insert(bookIDs.begin(), bookIDs.end());
        due_ = std::chrono::steady_clock::now() + delay_;
    }
    wake_.notify_all();
}

// Takes all marks in one step and lets go of the lock before the job, so bookChanged isn't held up
// while files move. Marks added meanwhile stay for the next run, and a run that finds none starts
// no job.
void LibraryFiles::runPending() {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids.assign(changed_.begin(), changed_.end());
        changed_.clear();
    }
    if (ids.empty()) return;
    runJob(std::string(updatingTitle), ids);
}

// Takes its books from the catalog instead of the marks in memory, so it also reaches books whose
// delayed run never came. A failed query counts as nothing to do.
void LibraryFiles::updateOutOfDate() {
    auto ids = books_->outOfDateBookIDs();
    if (!ids || ids->empty()) return;
    runJob(std::string(updatingTitle), *ids);
}

// Puts the staged settings into effect and moves the managed books to match. With a plan path the
// order is fixed: finish a waiting move, gather the plan, check the room, save the plan, apply the
// settings, move. Up to the apply step a failure leaves the settings as they were.
void LibraryFiles::moveBooks() {
    // The folder in use before the change stays a stop for removing emptied folders.
    auto before = settings_->settings();
    if (!movePlan_) {
        std::vector<fs::path> oldRoots;
        if (before) oldRoots.push_back(before->libraryFolder());
        auto applied = settings_->applyPending();
        if (!applied || !*applied) return;
        moveLibrary(oldRoots);
        return;
    }
    // A move that couldn't place every book goes on first; a new one starts only once it has ended.
    if (moveWaiting()) {
        // The waiting plan holds the old paths of its own move, and saving a new plan in the same
        // place would lose them.
        resumeMove();
        if (moveWaiting()) return;
        // Read again because the resumed move may have put the staged settings into effect, which
        // leaves nothing pending.
        before = settings_->settings();
    }
    if (!before || !before->hasPendingChanges()) return;

    MovePlan plan;
    plan.oldRoot = before->libraryFolder().string();
    constexpr std::string_view pending = ".pending";
    // A staged key such as "a.pending" goes into the plan as "a", the key under which resumeMove
    // looks for the value in the settings in force.
    for (const auto& [key, value] : before->texts())
        if (key.ends_with(pending)) plan.settings[key.substr(0, key.size() - pending.size())] = value;
    auto ids = books_->managedBookIDs();
    if (!ids) return;
    // The paths are noted now because the catalog forgets them as books are relocated, and
    // removeLeftovers needs them to find old names. One failed read gives up the whole move while
    // nothing has changed yet.
    for (const auto id : *ids) {
        auto listed = books_->files(id);
        if (!listed) return;
        MovePlan::Book book{id, {}};
        for (const auto& file : *listed) book.paths.push_back(file.path);
        plan.books.push_back(std::move(book));
    }
    // Nothing changes when the books can't fit in the new folder, nor unless the plan is on the disk first.
    if (auto shortfall = roomShortfall(before->pendingValue(catalog::SettingKeys::Staged::libraryLocation()), *ids)) {
        (void)jobs_->run(std::string(movingTitle), static_cast<std::int64_t>(ids->size()),
                         [&](std::int64_t, std::stop_token) -> JobResult { return std::unexpected(*shortfall); });
        return;
    }
    if (plan.save(*movePlan_)) return;
    auto applied = settings_->applyPending();
    if (!applied || !*applied) {
        // Nothing was applied, so the plan must go too; left there, it would count as a waiting
        // move.
        std::error_code ignored;
        fs::remove(*movePlan_, ignored);
        return;
    }
    // The room was checked above for the same books, so the job doesn't check it again.
    runMove(plan, false);
}

bool LibraryFiles::moveWaiting() const {
    std::error_code ec;
    return movePlan_ && fs::exists(fs::symlink_status(*movePlan_, ec));
}

// Goes on with a saved plan. True means that runMove was called, not that the move ended, which is
// why moveBooks asks moveWaiting again afterwards.
bool LibraryFiles::resumeMove() {
    if (!movePlan_) return false;
    auto loaded = MovePlan::load(*movePlan_);
    // A plan that can't be read can't be followed, and keeping it would hold up later moves in
    // moveBooks.
    if (!loaded) {
        std::error_code ignored;
        fs::remove(*movePlan_, ignored);
        return false;
    }
    if (!*loaded) return false;
    const MovePlan& plan = **loaded;
    auto snapshot = settings_->settings();
    if (!snapshot) return false;  // the plan stays for the next launch
    const auto& texts = snapshot->texts();
    // Tells on which side of applyPending the earlier move was cut off: when every planned value
    // is already in force, the settings step is done and only files remain.
    const bool inEffect = std::all_of(plan.settings.begin(), plan.settings.end(), [&](const auto& setting) {
        const auto found = texts.find(setting.first);
        return found != texts.end() && found->second == setting.second;
    });
    // Cut off before the settings changed: they are still staged, as the plan has them.
    if (!inEffect)
        if (auto applied = settings_->applyPending(); !applied) return false;
    runMove(plan, true);
    return true;
}

// Runs the pass for all managed books and then clears up after the move. The plan file stays
// whenever the job fails, is cancelled or leaves a book in the old folder, so the move can be
// taken up again.
void LibraryFiles::runMove(const MovePlan& plan, bool checkRoom) {
    auto ids = books_->managedBookIDs();
    if (!ids) return;
    const fs::path oldRoot(plan.oldRoot);
    const std::vector<fs::path> oldRoots = {oldRoot};
    // With no managed books there is nothing to move, so only the clearing up remains.
    bool completed = ids->empty();
    if (!ids->empty()) {
        // The job sets `completed` and the code below reads it, so this relies on run returning
        // only after the work has ended.
        auto ran = jobs_->run(
            std::string(movingTitle), static_cast<std::int64_t>(ids->size()),
            [&](std::int64_t jobID, std::stop_token stop) -> JobResult {
                auto snapshot = settings_->settings();
                if (!snapshot) return std::unexpected(JobError(snapshot.error()));
                // Read inside the job, after the settings change, so this is the new library
                // folder.
                const fs::path root = snapshot->libraryFolder();
                if (checkRoom)
                    if (auto shortfall = roomShortfall(root, *ids)) return std::unexpected(JobError(*shortfall));
                auto failures = pass(*ids, jobID, stop, oldRoots);
                if (!failures) return std::unexpected(std::move(failures.error()));
                if (failures->empty()) {
                    completed = true;
                    return std::nullopt;
                }
                const std::string detail = moveFailureDetail(*failures);
                // Books still in the old folder keep the plan: the move isn't done until they have left it.
                if (std::any_of(failures->begin(), failures->end(),
                                [&](const BookFailure& f) { return leftBehind(f.bookID, oldRoot, root); }))
                    return std::unexpected(JobError(detail));
                // The failed books aren't held in the old folder, so the move counts as done and
                // their failures are reported as detail, not as an error.
                completed = true;
                return detail;
            });
        if (!ran) return;
    }
    if (!completed) return;
    auto snapshot = settings_->settings();
    if (!snapshot) return;
    // Neither the new nor the old library folder is removed, even when it has become empty.
    std::vector<fs::path> stops = {snapshot->libraryFolder(), oldRoot};
    if (recentlyDeleted_) stops.push_back(*recentlyDeleted_);
    removeLeftovers(plan, stops);
    // The plan goes last: a cut during the clearing up leaves it in place, and the next resume
    // repeats that step.
    std::error_code ignored;
    fs::remove(*movePlan_, ignored);
}

// A book that can't be read counts as left behind, which keeps the plan. A file missing from the
// disk doesn't, or it would hold the move open for good. With "/a" as the old folder and "/a/b" as
// the new one, a file in "/a/b" lies in both and has arrived.
bool LibraryFiles::leftBehind(std::int64_t bookID, const fs::path& oldRoot, const fs::path& root) {
    auto files = books_->files(bookID);
    if (!files) return true;
    return std::any_of(files->begin(), files->end(), [&](const BookFileInfo& file) {
        std::error_code ec;
        return liesInside(file.path, oldRoot) && !liesInside(file.path, root) &&
               fs::exists(fs::symlink_status(file.path, ec));
    });
}

// Answers the message for the user when the books don't fit. None means they fit or that the room
// couldn't be measured, so an unknown file system doesn't block a move.
std::optional<std::string> LibraryFiles::roomShortfall(const fs::path& root, const std::vector<std::int64_t>& bookIDs) {
    // The nearest folder of the new root that exists tells the file system the books go to.
    fs::path probe = root.lexically_normal();
    struct stat target {};
    while (::stat(probe.c_str(), &target) != 0) {
        // At the top of the path there is no further parent to try, and going on would loop
        // forever.
        if (probe == probe.parent_path() || probe.empty()) return std::nullopt;
        probe = probe.parent_path();
    }
    struct statvfs space {};
    if (::statvfs(probe.c_str(), &space) != 0) return std::nullopt;
    const std::uint64_t block = space.f_frsize ? space.f_frsize : 4096;
    // Rounds up to whole blocks: with blocks of 4096, 5000 bytes become (5000 + 4095) / 4096 = 2
    // blocks, so 8192 bytes.
    const auto blocks = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
    // Within one file system a file moves as a second name; from another it takes its size again, in whole
    // blocks, and each book a folder.
    std::uint64_t needed = 0;
    for (const auto id : bookIDs) {
        auto files = books_->files(id);
        // A book that can't be read is left out of the sum, so the need is an estimate from what
        // can be seen.
        if (!files) continue;
        bool copied = false;
        for (const auto& file : *files) {
            struct stat status {};
            // Missing files, items that aren't regular files and files already on the target's
            // device add nothing.
            if (::stat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev == target.st_dev)
                continue;
            needed += blocks(static_cast<std::uint64_t>(status.st_size));
            copied = true;
        }
        if (copied) needed += block;
    }
    // f_bavail counts the blocks open to ordinary users, without those kept back for the system's
    // administrator.
    const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * block;
    if (needed <= free) return std::nullopt;
    const auto megabytes = [](std::uint64_t bytes) {
        // The text function takes a signed number, so larger sums are held at its maximum instead
        // of turning negative.
        return metadata::text::megabytesText(static_cast<std::int64_t>(
            std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max())));
    };
    return fmt::format("There isn’t room for your library in “{}”: its books need {} and {} is free", root.string(),
                       megabytes(needed), megabytes(free));
}

// Removes old names that a finished move left on the disk, using the paths noted in the plan.
// Without the catalog's list of paths nothing is removed, as there would be no telling which names
// are still in use.
void LibraryFiles::removeLeftovers(const MovePlan& plan, const std::vector<fs::path>& stops) {
    auto named = books_->catalogPaths();
    if (!named) return;
    for (const auto& entry : plan.books) {
        auto now = books_->files(entry.id);
        if (!now) continue;
        for (const auto& old : entry.paths) {
            std::error_code ec;
            // A path that the catalog still names stays, whichever book holds it.
            if (named->contains(old)) continue;
            if (!fs::exists(fs::symlink_status(old, ec))) {
                // Gone already; a cut-off move may have left its folder empty.
                removeEmptyFolders(fs::path(old).parent_path(), stops);
                continue;
            }
            // An old name goes only while the book's file at its new name is the same file.
            const std::string format = fs::path(old).extension().string();
            // Looks for the book's present file of the same format: for "/old/T.epub" that is the
            // row with format "epub" at another path.
            const auto current = std::find_if(now->begin(), now->end(), [&](const BookFileInfo& file) {
                return "." + file.format == format && file.path != old;
            });
            // With no such file, or one that differs, the old name may be the last way to this
            // content, so it stays.
            if (current == now->end() || !sameFile(old, current->path)) continue;
            if (fs::remove(old, ec)) removeEmptyFolders(fs::path(old).parent_path(), stops);
        }
    }
}

// Moves the managed books to the places that the settings in force give, without a plan. The old
// roots only serve as stops when emptied folders are removed.
void LibraryFiles::moveLibrary(const std::vector<fs::path>& oldRoots) {
    auto ids = books_->managedBookIDs();
    if (!ids || ids->empty()) return;
    runJob(std::string(movingTitle), *ids, oldRoots);
}

void LibraryFiles::putBack(const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty()) return;
    runJob(putBackTitle(bookIDs.size()), bookIDs);
}

// The work captures the arguments by reference, so run has to finish it before returning.
void LibraryFiles::runJob(const std::string& title, const std::vector<std::int64_t>& bookIDs,
                          const std::vector<fs::path>& oldRoots) {
    // A failure of the job store itself is dropped: the books keep their marks for a later pass.
    (void)jobs_->run(title, static_cast<std::int64_t>(bookIDs.size()),
                     [&](std::int64_t jobID, std::stop_token stop) { return update(bookIDs, jobID, stop, oldRoots); });
}

std::string LibraryFiles::putBackTitle(std::size_t count) {
    if (count == 1) return "Putting back 1 book";
    return "Putting back " + metadata::text::countText(static_cast<std::int64_t>(count)) + " books";
}

// The first line has the count, and one line per book follows with its title and message.
std::string LibraryFiles::moveFailureDetail(const std::vector<BookFailure>& failures) {
    const std::size_t count = failures.size();
    std::string detail = metadata::text::countText(static_cast<std::int64_t>(count)) +
                         (count == 1 ? " book couldn’t be moved" : " books couldn’t be moved");
    if (count == 0) return detail;
    const std::error_code reason = failures.front().error.reason;
    // The system's reason joins the first line only when all failures share it. Three books
    // failing on a full disk give "3 books couldn’t be moved: " and the system's text; with mixed
    // reasons, or none, the line ends after the count.
    if (reason && std::all_of(failures.begin(), failures.end(), [&](const BookFailure& f) {
            return f.error.reason == reason;
        }))
        detail += ": " + reason.message();
    for (const auto& failure : failures) detail += "\n“" + failure.title + "”: " + failure.error.message;
    return detail;
}

std::string LibraryFiles::failureDetail(std::size_t failures, std::string_view firstReason) {
    std::string detail =
        metadata::text::countText(static_cast<std::int64_t>(failures)) + " book files couldn’t be updated";
    // Three failures read "3 book files couldn’t be updated; the first: " and then the first
    // reason.
    if (!firstReason.empty()) detail += std::string(failures == 1 ? ": " : "; the first: ") + std::string(firstReason);
    return detail;
}

// Compares the exact text, so a change of letter case alone also needs a move.
bool LibraryFiles::needsMove(const BookFileInfo& file, const BookPlace& place) {
    return place.file(file.format).string() != file.path;
}

// Failures of single books end up in the job's detail, and the job still ends as done. Only an
// error that cut the whole pass short becomes the job's error.
JobResult LibraryFiles::update(const std::vector<std::int64_t>& bookIDs, std::int64_t jobID, std::stop_token stop,
                               const std::vector<fs::path>& oldRoots) {
    auto failures = pass(bookIDs, jobID, std::move(stop), oldRoots);
    if (!failures) return std::unexpected(std::move(failures.error()));
    if (failures->empty()) return std::nullopt;
    return failureDetail(failures->size(), failures->front().error.message);
}

// Handles the books one after another and gathers their failures, so one bad book doesn't hold up
// the rest. The error result is for what ends the pass: a stop, unreadable settings or failed
// progress. Folder settings are read once, so all books of a pass follow the same structure.
std::expected<std::vector<LibraryFiles::BookFailure>, JobError> LibraryFiles::pass(
    const std::vector<std::int64_t>& bookIDs, std::int64_t jobID, std::stop_token stop,
    const std::vector<fs::path>& oldRoots) {
    auto snapshot = settings_->settings();
    if (!snapshot) return std::unexpected(JobError(snapshot.error()));
    const FolderStructure structure(*snapshot);
    const fs::path root = snapshot->libraryFolder();
    const bool keepFilesUpdated = snapshot->value(catalog::SettingKeys::keepFilesUpdated());
    std::vector<BookFailure> failures;
    if (bookIDs.empty()) return failures;

    // Emptied folders go up to, never including, any library folder: this one, earlier ones, Recently Deleted
    // and the folders the library scans.
    std::vector<fs::path> stops = {root};
    if (recentlyDeleted_) stops.push_back(*recentlyDeleted_);
    stops.insert(stops.end(), oldRoots.begin(), oldRoots.end());
    if (auto scanned = books_->libraryRoots())
        for (const auto& folder : *scanned) stops.emplace_back(folder);

    for (std::size_t i = 0; i < bookIDs.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        {
            // Two passes never move or rewrite one book's files at the same time.
            std::unique_lock lock(busyMutex_);
            // The wait answers false only when a stop came while the book was still busy; nothing
            // has been marked then, so returning leaves no mark behind.
            if (!busyChanged_.wait(lock, stop, [&] { return !busyBooks_.contains(bookIDs[i]); }))
                return std::unexpected(JobError::cancellation());
            busyBooks_.insert(bookIDs[i]);
        }
        auto done = moveToPlace(bookIDs[i], root, structure, stops);
        // Details are written only after the move worked, and writeDetails reads the row again to
        // get the file's new path.
        if (done && keepFilesUpdated) done = writeDetails(bookIDs[i], stop);
        {
            // No return may come between marking the book and this point, or other passes would
            // wait for the book until they are stopped.
            std::lock_guard lock(busyMutex_);
            busyBooks_.erase(bookIDs[i]);
        }
        busyChanged_.notify_all();
        if (!done) {
            if (done.error().cancelled) return std::unexpected(std::move(done.error()));
            // The title is for the message; when the row can't be read, the ID stands in for it.
            auto row = books_->book(bookIDs[i]);
            std::string title = row && *row ? (*row)->title : std::to_string(bookIDs[i]);
            failures.push_back({bookIDs[i], std::move(title), std::move(done.error())});
        }
        // Books that failed count as handled here too.
        if ((i + 1) % progressStep == 0) {
            if (auto p = jobs_->progress(jobID, static_cast<std::int64_t>(i + 1)); !p)
                return std::unexpected(JobError(p.error()));
        }
    }
    return failures;
}

// Brings all files of a book to the place its details give. The formats share one base name, so a
// name must be free for all of them. Up to the relocate call a failure takes back the files placed
// so far; after it the move counts as done. Books that are unmanaged, deleted or without files are
// left as they are.
std::expected<void, JobError> LibraryFiles::moveToPlace(std::int64_t bookID, const fs::path& root,
                                                        const FolderStructure& structure,
                                                        const std::vector<fs::path>& givenStops) {
    auto row = books_->book(bookID);
    if (!row) return std::unexpected(JobError(row.error()));
    if (!*row || !(*row)->isManaged || (*row)->deletedAt) return {};
    const catalog::Book& book = **row;
    auto files = books_->files(bookID);
    if (!files) return std::unexpected(JobError(files.error()));
    if (files->empty()) return {};
    for (const auto& file : *files)
        if (!isSafeFormat(file.format))
            return std::unexpected(JobError(fmt::format("“{}” has a file of an unusable format", book.title)));

    const BookPlace place = structure.place(book.metadata(), root);
    // The book's present paths don't count as taken, or a book already in place would be numbered
    // on each pass.
    std::unordered_set<std::string> ownPaths;
    for (const auto& file : *files) ownPaths.insert(file.path);

    auto candidatePaths = [&](const std::string& baseName) {
        std::vector<std::string> paths;
        for (const auto& file : *files) paths.push_back(BookPlace{place.folder, baseName}.file(file.format).string());
        return paths;
    };
    // A path that holds the same file as one of the book's and that no row names is a copy an interrupted move
    // placed there: it counts as the book's own, and the move goes on from it instead of numbering the name.
    auto leftByAMove = [&](const fs::path& target, const std::string& source) {
        std::error_code ec;
        if (target.string() == source || !fs::exists(fs::symlink_status(target, ec)) || !sameFile(target, source))
            return false;
        // When the catalog can't answer, the file counts as someone else's and isn't taken over.
        auto named = books_->namesPath(target.string());
        return named && !*named;
    };
    auto ownCopies = [&](const std::vector<std::string>& paths) {
        std::unordered_set<std::string> own = ownPaths;
        // candidatePaths keeps the order of the files, so one index fits both lists.
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (leftByAMove(paths[i], (*files)[i].path)) own.insert(paths[i]);
        return own;
    };
    std::optional<BookPlace> chosen;
    // When another item holds "Title.epub", the second round tries "Title (2).epub". A book
    // already there keeps that name, and goes back to "Title" once it is free.
    for (int n = 1; n <= maxNameNumber && !chosen; ++n) {
        const std::string candidate = n == 1 ? place.baseName : fmt::format("{} ({})", place.baseName, n);
        const auto paths = candidatePaths(candidate);
        // The second test compares files on the disk for each path, so it comes only after the
        // plain test has failed.
        if (isFreeName(paths, ownPaths, {}) || isFreeName(paths, ownCopies(paths), {}))
            chosen = BookPlace{place.folder, candidate};
    }
    if (!chosen) return std::unexpected(JobError(fmt::format("No free file name for “{}”", book.title)));
    // Nothing has been made or changed on the disk up to here, so a book in place costs only
    // lookups.
    if (std::none_of(files->begin(), files->end(), [&](const auto& f) { return needsMove(f, *chosen); })) return {};

    // Every target must lie inside the library folder.
    for (const auto& file : *files)
        if (!liesInside(chosen->file(file.format), root))
            return std::unexpected(JobError(fmt::format("“{}” would leave the library folder", book.title)));

    std::error_code error;
    fs::create_directories(chosen->folder, error);
    if (error)
        return std::unexpected(JobError(
            fmt::format("The folder “{}” couldn’t be made: {}", chosen->folder.string(), error.message()), error));

    std::vector<fs::path> stops = givenStops;
    // Without given stops the library folder itself must still be one, or clearing emptied folders
    // could remove it.
    if (stops.empty()) {
        stops.push_back(root);
        if (recentlyDeleted_) stops.push_back(*recentlyDeleted_);
    }
    // Each file is copied (a hard link within a volume) to its target, the catalog records the targets, and only
    // then do the old names go: at every moment the row names a file that exists. A change of letter case alone
    // on a volume that ignores case can't have two names and is a rename.
    struct Step {
        fs::path from, to;
        bool renamed = false;  // else a copy was placed (or found in place) at `to`
        bool placedNow = false;
    };
    std::vector<BookFileInfo> moved;
    std::vector<Step> done;
    // Undoes the steps in reverse order. A copy that was found in place is neither renamed nor
    // placedNow, so it stays: this call didn't put it there.
    auto takeBack = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->renamed) {
                (void)moveItem(it->to, it->from);
            } else if (it->placedNow) {
                std::error_code ignored;
                fs::remove(it->to, ignored);
            }
        }
    };
    for (const auto& file : *files) {
        const fs::path target = chosen->file(file.format);
        if (target.string() != file.path) {
            Step step{file.path, target};
            if (leftByAMove(target, file.path)) {
                // Placed by a move that was cut off.
            } else if (auto placed = placeCopy(file.path, target); placed) {
                step.placedNow = true;
            } else if (placed.error().targetExists() && sameFile(file.path, target)) {
                if (auto m = moveItem(file.path, target); !m) {
                    takeBack();
                    removeEmptyFolders(chosen->folder, stops);
                    return std::unexpected(JobError(m.error().message, m.error().code));
                }
                step.renamed = true;
            } else {
                // The folder may have been made just for this book, so it goes again if it is
                // empty.
                takeBack();
                removeEmptyFolders(chosen->folder, stops);
                return std::unexpected(JobError(placed.error().message, placed.error().code));
            }
            done.push_back(step);
        }
        // Files already in place go into the list too, so relocate gets the book's full set. Stamp
        // and source hash are carried over, as a move doesn't change the content.
        moved.push_back(BookFileInfo{file.format, target.string(), file.stamp, file.sourceHash});
    }

    if (auto recorded = books_->relocate(bookID, moved); !recorded) {
        // The catalog keeps the old paths, so the files stay there.
        takeBack();
        removeEmptyFolders(chosen->folder, stops);
        return std::unexpected(JobError(recorded.error()));
    }

    for (const auto& step : done) {
        if (!step.renamed) {
            // A failed removal doesn't undo the move, as the row already names the new path. After
            // a planned move removeLeftovers tries the old name again.
            std::error_code ignored;
            fs::remove(step.from, ignored);
        }
        removeEmptyFolders(step.from.parent_path(), stops);
    }
    return {};
}

// Writes the catalog's details into the book's EPUB and then clears its out-of-date state. Other
// formats, or a missing tagger, are no failure: the call returns without writing and the book
// stays marked.
std::expected<void, JobError> LibraryFiles::writeDetails(std::int64_t bookID, std::stop_token stop) {
    auto row = books_->book(bookID);
    if (!row) return std::unexpected(JobError(row.error()));
    if (!*row) return {};
    const catalog::Book& book = **row;
    if (!book.fileOutOfDate || !book.isManaged || book.deletedAt) return {};
    const fs::path file = book.path;
    // The extension is compared in lower case, so "T.EPUB" is written too.
    if (lowerASCII(file.extension().string()) != ".epub") return {};
    if (!tagger_) return {};

    if (auto tagged = tagger_->update(file, book.metadata(), stop); !tagged) {
        if (tagged.error().cancelled) return std::unexpected(JobError::cancellation());
        return std::unexpected(JobError(tagged.error().message));
    }
    // Taken after the write, as writing changes the file. Without a stamp the book stays marked
    // and a later pass writes it again.
    const auto stamp = fileStamp(file);
    if (!stamp) return {};
    // The version is the one read before the write, so it stands for the details that went into
    // the file and not for any saved meanwhile.
    if (auto marked = books_->markFileWritten(bookID, *stamp, book.detailsVersion); !marked)
        return std::unexpected(JobError(marked.error()));
    return {};
}

}  // namespace tomery::libraryfs
