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
    return !format.empty() && format != "." && format != ".." && format.find('/') == std::string_view::npos &&
           format.find('\0') == std::string_view::npos;
}

// Whether `path` lies strictly inside `root`, compared with "." and ".." resolved.
bool liesInside(const fs::path& path, const fs::path& root) {
    const std::string p = path.lexically_normal().string();
    std::string r = root.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::string lowerASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

LibraryFiles::LibraryFiles(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                           std::shared_ptr<catalog::SettingsStore> settings, std::shared_ptr<BookTagger> tagger,
                           std::optional<fs::path> recentlyDeleted, std::chrono::milliseconds delay,
                           std::shared_ptr<catalog::Executor> workers)
    : books_(std::move(books)),
      jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      tagger_(std::move(tagger)),
      recentlyDeleted_(std::move(recentlyDeleted)),
      delay_(delay),
      workers_(workers ? std::move(workers) : std::make_shared<catalog::WorkerPool>(2)),
      runs_(workers_),
      scheduler_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (!stop.stop_requested()) {
              if (!due_) {
                  wake_.wait(lock, stop, [&] { return due_.has_value(); });
                  continue;
              }
              // A later mark moves the time on; wait until no mark has come for the whole delay.
              const auto due = *due_;
              if (wake_.wait_until(lock, stop, due, [&] { return !due_ || *due_ != due; })) continue;
              if (stop.stop_requested()) return;
              due_.reset();
              runs_.start("file upkeep", [this](std::stop_token) { runPending(); });
          }
      }) {}

void LibraryFiles::stop() {
    scheduler_.request_stop();
    if (scheduler_.joinable()) scheduler_.join();
    // The runs already started finish their jobs as the members they use are still here.
    runs_.stopAll();
}

void LibraryFiles::bookChanged(const std::vector<std::int64_t>& bookIDs) {
    {
        std::lock_guard lock(mutex_);
        changed_.insert(bookIDs.begin(), bookIDs.end());
        due_ = std::chrono::steady_clock::now() + delay_;
    }
    wake_.notify_all();
}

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

void LibraryFiles::updateOutOfDate() {
    auto ids = books_->outOfDateBookIDs();
    if (!ids || ids->empty()) return;
    runJob(std::string(updatingTitle), *ids);
}

void LibraryFiles::moveBooks() {
    // The folder in use before the change stays a stop for removing emptied folders.
    std::vector<fs::path> oldRoots;
    if (auto before = settings_->settings()) oldRoots.push_back(before->libraryFolder());
    auto applied = settings_->applyPending();
    if (!applied || !*applied) return;
    moveLibrary(oldRoots);
}

void LibraryFiles::moveLibrary(const std::vector<fs::path>& oldRoots) {
    auto ids = books_->managedBookIDs();
    if (!ids || ids->empty()) return;
    runJob(std::string(movingTitle), *ids, oldRoots);
}

void LibraryFiles::putBack(const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty()) return;
    runJob(putBackTitle(bookIDs.size()), bookIDs);
}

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

std::string LibraryFiles::failureDetail(std::size_t failures, std::string_view firstReason) {
    std::string detail =
        metadata::text::countText(static_cast<std::int64_t>(failures)) + " book files couldn’t be updated";
    if (!firstReason.empty()) detail += std::string(failures == 1 ? ": " : "; the first: ") + std::string(firstReason);
    return detail;
}

bool LibraryFiles::needsMove(const BookFileInfo& file, const BookPlace& place) {
    return place.file(file.format).string() != file.path;
}

JobResult LibraryFiles::update(const std::vector<std::int64_t>& bookIDs, std::int64_t jobID, std::stop_token stop,
                               const std::vector<fs::path>& oldRoots) {
    auto snapshot = settings_->settings();
    if (!snapshot) return std::unexpected(JobError(snapshot.error()));
    const FolderStructure structure(*snapshot);
    const fs::path root = snapshot->libraryFolder();
    const bool keepFilesUpdated = snapshot->value(catalog::SettingKeys::keepFilesUpdated());
    if (bookIDs.empty()) return std::nullopt;

    // Emptied folders go up to, never including, any library folder: this one, earlier ones, Recently Deleted
    // and the folders the library scans.
    std::vector<fs::path> stops = {root};
    if (recentlyDeleted_) stops.push_back(*recentlyDeleted_);
    stops.insert(stops.end(), oldRoots.begin(), oldRoots.end());
    if (auto scanned = books_->libraryRoots())
        for (const auto& folder : *scanned) stops.emplace_back(folder);

    std::size_t failures = 0;
    std::string firstReason;
    for (std::size_t i = 0; i < bookIDs.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        {
            // Two passes never move or rewrite one book's files at the same time.
            std::unique_lock lock(busyMutex_);
            if (!busyChanged_.wait(lock, stop, [&] { return !busyBooks_.contains(bookIDs[i]); }))
                return std::unexpected(JobError::cancellation());
            busyBooks_.insert(bookIDs[i]);
        }
        auto done = moveToPlace(bookIDs[i], root, structure, stops);
        if (done && keepFilesUpdated) done = writeDetails(bookIDs[i], stop);
        {
            std::lock_guard lock(busyMutex_);
            busyBooks_.erase(bookIDs[i]);
        }
        busyChanged_.notify_all();
        if (!done) {
            if (done.error().cancelled) return std::unexpected(std::move(done.error()));
            if (failures++ == 0) firstReason = done.error().message;
        }
        if ((i + 1) % progressStep == 0) {
            if (auto p = jobs_->progress(jobID, static_cast<std::int64_t>(i + 1)); !p)
                return std::unexpected(JobError(p.error()));
        }
    }
    if (failures == 0) return std::nullopt;
    return failureDetail(failures, firstReason);
}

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
    std::unordered_set<std::string> ownPaths;
    for (const auto& file : *files) ownPaths.insert(file.path);

    auto candidatePaths = [&](const std::string& baseName) {
        std::vector<std::string> paths;
        for (const auto& file : *files) paths.push_back(BookPlace{place.folder, baseName}.file(file.format).string());
        return paths;
    };
    std::optional<BookPlace> chosen;
    for (int n = 1; n <= maxNameNumber && !chosen; ++n) {
        const std::string candidate = n == 1 ? place.baseName : fmt::format("{} ({})", place.baseName, n);
        if (isFreeName(candidatePaths(candidate), ownPaths, {})) chosen = BookPlace{place.folder, candidate};
    }
    if (!chosen) return std::unexpected(JobError(fmt::format("No free file name for “{}”", book.title)));
    if (std::none_of(files->begin(), files->end(), [&](const auto& f) { return needsMove(f, *chosen); })) return {};

    // Every target must lie inside the library folder.
    for (const auto& file : *files)
        if (!liesInside(chosen->file(file.format), root))
            return std::unexpected(JobError(fmt::format("“{}” would leave the library folder", book.title)));

    std::error_code error;
    fs::create_directories(chosen->folder, error);
    if (error)
        return std::unexpected(JobError(
            fmt::format("The folder “{}” couldn’t be made: {}", chosen->folder.string(), error.message())));

    std::vector<fs::path> stops = givenStops;
    if (stops.empty()) {
        stops.push_back(root);
        if (recentlyDeleted_) stops.push_back(*recentlyDeleted_);
    }
    std::vector<BookFileInfo> moved;
    std::vector<std::pair<fs::path, fs::path>> done;  // (old path, new path) of each file that moved
    auto moveBack = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) (void)moveItem(it->second, it->first);
    };
    for (const auto& file : *files) {
        const fs::path target = chosen->file(file.format);
        if (target.string() != file.path) {
            if (auto m = moveItem(file.path, target); !m) {
                moveBack();
                removeEmptyFolders(chosen->folder, stops);
                return std::unexpected(JobError(m.error().message));
            }
            done.emplace_back(file.path, target);
        }
        moved.push_back(BookFileInfo{file.format, target.string(), file.stamp, std::nullopt});
    }

    if (auto recorded = books_->relocate(bookID, moved); !recorded) {
        // The catalog keeps the old paths, so the files go back there.
        moveBack();
        removeEmptyFolders(chosen->folder, stops);
        return std::unexpected(JobError(recorded.error()));
    }

    for (const auto& [from, to] : done) removeEmptyFolders(from.parent_path(), stops);
    return {};
}

std::expected<void, JobError> LibraryFiles::writeDetails(std::int64_t bookID, std::stop_token stop) {
    auto row = books_->book(bookID);
    if (!row) return std::unexpected(JobError(row.error()));
    if (!*row) return {};
    const catalog::Book& book = **row;
    if (!book.fileOutOfDate || !book.isManaged || book.deletedAt) return {};
    const fs::path file = book.path;
    if (lowerASCII(file.extension().string()) != ".epub") return {};
    if (!tagger_) return {};

    if (auto tagged = tagger_->update(file, book.metadata(), stop); !tagged) {
        if (tagged.error().cancelled) return std::unexpected(JobError::cancellation());
        return std::unexpected(JobError(tagged.error().message));
    }
    const auto stamp = fileStamp(file);
    if (!stamp) return {};
    if (auto marked = books_->markFileWritten(bookID, *stamp, book.detailsVersion); !marked)
        return std::unexpected(JobError(marked.error()));
    return {};
}

}  // namespace tomery::libraryfs
