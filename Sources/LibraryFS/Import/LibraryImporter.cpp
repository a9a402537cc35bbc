/*
 * Catalogs a folder of books in place. A run waits for its turn, compares the files it scans with
 * the stamps the catalog holds, reads the new and altered ones, then makes the covers the catalog
 * still asks for. Both steps go through runInBatches, which handles saving, progress and stopping,
 * and spread the reading over the workers. Covers met while reading metadata are carried in memory
 * to the cover step, so that those books need not be opened twice.
 */
#include "LibraryFS/Import/LibraryImporter.hpp"

#include "Metadata/WallClock.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Import/BookExtensions.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"
#include "LibraryFS/Import/LibraryScanner.hpp"
#include "Metadata/CoreLog.hpp"
#include "Metadata/EPUBFile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::CoverState;
using catalog::DbResult;
using catalog::FileStamp;
using catalog::ImportedBook;
using catalog::JobError;

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the metadata step and the job that reports a refused root, so both appear under the
// same title.
constexpr std::string_view metadataTitle = "Importing books";

// The clock is a steady one, so a change of the system time can't distort save intervals or
// reported durations.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resolving links gives a folder reached by two paths one name in the catalog. A folder that can't
// be resolved keeps its tidied path, which notAFolder can then report on.
std::string resolvedRoot(const fs::path& root) {
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    if (ec) return root.lexically_normal().string();
    return canonical.string();
}

// Why the resolved root can't be catalogued: it isn't there, can't be reached, or isn't a folder.
std::optional<JobError> notAFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        // errno is taken first, because building the message could overwrite it.
        const std::error_code error(errno, std::generic_category());
        return JobError("“" + folder + "” can’t be opened: " + error.message(), error);
    }
    if (!S_ISDIR(info.st_mode))
        return JobError("“" + folder + "” isn’t a folder", std::make_error_code(std::errc::not_a_directory));
    return std::nullopt;
}

}  // namespace

// One file's outcome. The cover stays apart from the book because the metadata save takes just the
// book.
struct LibraryImporter::Read {
    ImportedBook book;
    bool readable = false;
    std::optional<std::string> cover;  // read with the details
};

// The covers a run's metadata step read, by book path, until its cover step takes them: the image, or nothing when
// the book names none. At most carriedCoverBytes of paths and images are kept; a book left out is read again.
class LibraryImporter::CarriedCovers {
public:
    void add(const std::string& path, std::optional<std::string> cover) {
        const std::size_t size = cost(path, cover);
        // Compares with the room left, which can't go below zero since bytes_ never passes the
        // limit: with a limit of 100 and 90 held, a cost of 10 fits and 11 is dropped. A path
        // already present is refused, or its bytes would be counted twice.
        if (size > carriedCoverBytes - bytes_ || covers_.contains(path)) return;
        bytes_ += size;
        covers_.emplace(path, std::move(cover));
    }
    // The book's cover as the metadata step read it; absent when it wasn't kept.
    std::optional<std::optional<std::string>> take(const std::string& path) {
        const auto found = covers_.find(path);
        if (found == covers_.end()) return std::nullopt;
        auto cover = std::move(found->second);
        // The cost is worked out from the local cover, since the map's value has been moved from.
        // It equals what add() counted, so bytes_ returns to its earlier value.
        bytes_ -= cost(path, cover);
        covers_.erase(found);
        return cover;
    }

private:
    static std::size_t cost(const std::string& path, const std::optional<std::string>& cover) {
        return path.size() + (cover ? cover->size() : 0);
    }

    // There is no lock: covers are added and taken on the thread that runs the steps, outside the
    // parallel tasks.
    std::unordered_map<std::string, std::optional<std::string>> covers_;
    std::size_t bytes_ = 0;
};

struct LibraryImporter::Cover {
    std::int64_t id = 0;
    CoverState state = CoverState::pending;
};

// `books` and `jobs` must be set, as they are used without a check. The thumbnails, the callback
// and the workers may be absent.
LibraryImporter::LibraryImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                                 std::shared_ptr<CoverThumbnails> thumbnails,
                                 std::function<void(std::int64_t)> onCoverChanged,
                                 std::shared_ptr<catalog::Executor> workers)
    : books_(std::move(books)), jobs_(std::move(jobs)), thumbnails_(std::move(thumbnails)),
      onCoverChanged_(std::move(onCoverChanged)), workers_(std::move(workers)) {}

// serving_ is the ticket whose turn it is and nextTicket_ the next to be given out; when they are
// equal, nobody holds or awaits a turn.
bool LibraryImporter::isRunning() const {
    std::lock_guard lock(turnMutex_);
    return nextTicket_ > serving_;
}

std::size_t LibraryImporter::waiting() const {
    std::lock_guard lock(turnMutex_);
    // One is taken off for the run in progress: with nextTicket_ at 5 and serving_ at 2, ticket 2
    // runs while 3 and 4 wait, which gives 2.
    return nextTicket_ > serving_ ? static_cast<std::size_t>(nextTicket_ - serving_ - 1) : 0;
}

// Runs are served in the order they took their tickets. A caller that returns from here must call
// passTurn once, or those behind it wait forever.
void LibraryImporter::waitForTurn() {
    std::unique_lock lock(turnMutex_);
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(lock, [&] { return serving_ == ticket; });
}

void LibraryImporter::passTurn() {
    {
        std::lock_guard lock(turnMutex_);
        ++serving_;
    }
    // Each waiter looks for its own ticket, so all are woken; waking a single one could pick the
    // wrong waiter and leave the next in line asleep.
    turnChanged_.notify_all();
}

// Calls `work` on slices of at most batchSize items and gathers the outputs until there are
// enough, or enough time has passed, to save them. Both callbacks run on the calling thread. An
// empty title means no job is recorded.
template <class Item, class Output>
std::expected<void, JobError> LibraryImporter::runInBatches(
    std::string_view title, const std::vector<Item>& items,
    const std::function<std::vector<Output>(std::span<const Item>)>& work,
    const std::function<DbResult<void>(const std::vector<Output>&)>& save, const std::stop_token& stop) {
    std::optional<std::int64_t> job;
    if (!title.empty()) {
        auto started = jobs_->start(title, static_cast<std::int64_t>(items.size()));
        if (!started) return std::unexpected(JobError(started.error()));
        job = *started;
    }
    // Closes the job with the reason before handing the error back, so that a failed or stopped
    // step isn't left open.
    auto fail = [&](JobError error) -> std::expected<void, JobError> {
        const std::string failure = error.cancelled ? std::string(title) + " stopped" : error.message;
        if (job) (void)jobs_->finish(*job, failure);
        return std::unexpected(std::move(error));
    };

    std::vector<Output> pending;
    std::int64_t completed = 0;
    auto lastSave = Clock::now();
    for (std::size_t start = 0; start < items.size(); start += batchSize) {
        // Checked between batches, so a batch under way is completed. Outputs gathered since the
        // last save are dropped; their files still differ from the catalog's stamps, or still
        // await covers, at the next run.
        if (stop.stop_requested()) return fail(JobError::cancellation());
        const auto count = std::min(batchSize, items.size() - start);
        auto results = work(std::span<const Item>(items.data() + start, count));
        pending.insert(pending.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
        // Counts items, not outputs, since `work` may return fewer than it was given.
        completed += static_cast<std::int64_t>(count);
        if (pending.size() >= saveThreshold || secondsSince(lastSave) >= saveInterval) {
            if (auto saved = save(pending); !saved) return fail(JobError(saved.error()));
            // Progress is reported after the save, so the number never runs ahead of what is
            // stored.
            if (job)
                if (auto reported = jobs_->progress(*job, completed); !reported)
                    return fail(JobError(reported.error()));
            pending.clear();
            lastSave = Clock::now();
        }
    }
    // Saves the remainder. The list may be empty, when the last batch has just been saved, so
    // `save` must accept that.
    if (auto saved = save(pending); !saved) return fail(JobError(saved.error()));
    if (job)
        if (auto finished = jobs_->finish(*job); !finished) return fail(JobError(finished.error()));
    return {};
}

std::expected<ImportReport, JobError> LibraryImporter::run(const fs::path& root, std::stop_token stop) {
    waitForTurn();
    // The destructor passes the turn on whichever return is taken, and also when something throws.
    struct Turn {
        LibraryImporter* importer;
        ~Turn() { importer->passTurn(); }
    } turn{this};
    // Made after the turn is taken and gone before it passes.
    const metadata::TraceInterval interval(logCategory, traceName);

    const auto start = Clock::now();
    ImportReport report;
    const std::string folder = resolvedRoot(root);
    // Nothing is remembered or marked for a root that isn't a folder. A new one fails as the metadata job; a
    // remembered one that is away (its disk unplugged) fails quietly, as it would at every launch.
    if (auto refused = notAFolder(folder)) {
        auto roots = books_->libraryRoots();
        if (!roots) return std::unexpected(JobError(roots.error()));
        if (std::ranges::find(*roots, folder) == roots->end()) {
            auto job = jobs_->start(metadataTitle, 0);
            if (!job) return std::unexpected(JobError(job.error()));
            if (auto finished = jobs_->finish(*job, refused->message); !finished)
                return std::unexpected(JobError(finished.error()));
        }
        return std::unexpected(std::move(*refused));
    }
    if (auto added = books_->addLibraryRoot(folder); !added) return std::unexpected(JobError(added.error()));

    const auto scan = LibraryScanner::scan(folder);
    auto known = books_->fileStamps(folder);
    if (!known) return std::unexpected(JobError(known.error()));
    // A file counts as changed when the catalog has no stamp for it or a different one. Of five
    // files found, three with equal stamps, one altered and one new, two are read.
    std::vector<LibraryScanner::Found> changed;
    for (const auto& found : scan.books) {
        const auto stored = known->find(found.path);
        if (stored == known->end() || !(stored->second == found.stamp)) changed.push_back(found);
    }
    report.found = static_cast<std::int64_t>(scan.books.size());
    report.changed = static_cast<std::int64_t>(changed.size());

    // An incomplete scan may have left out files that are still there, and these would be marked
    // missing.
    if (scan.complete) {
        std::unordered_set<std::string> paths;
        for (const auto& found : scan.books) paths.insert(found.path);
        if (auto marked = books_->updateMissing(folder, paths); !marked)
            return std::unexpected(JobError(marked.error()));
    }

    // Outlives the metadata step so that the cover step can draw on it.
    CarriedCovers carried;
    if (!changed.empty()) {
        const double runTime =
            metadata::secondsNow();
        std::function<std::vector<ImportedBook>(std::span<const LibraryScanner::Found>)> readAll =
            [&](std::span<const LibraryScanner::Found> batch) {
                std::vector<Read> reads;
                // Guards just the list; files are read outside the lock. Results arrive in the
                // order tasks finish, which does no harm because each carries its own path.
                std::mutex finished;
                runConcurrently(workers_, batch.size(), processorWidth(), [&](std::size_t i) {
                    Read read{{batch[i].path, batch[i].stamp, {}}, false, {}};
                    if (auto details = metadata::EPUBFile::readMetadataWithCover(batch[i].path)) {
                        read.book.metadata = std::move(details->metadata);
                        read.cover = std::move(details->cover);
                        read.readable = true;
                    } else {
                        // A file that can't be read doesn't get its scanned stamp, so the catalog
                        // won't hold it as read in its present form.
                        read.book.stamp = FileStamp::unreadable;
                    }
                    std::lock_guard lock(finished);
                    reads.push_back(std::move(read));
                });
                std::vector<ImportedBook> results;
                // The tasks have all ended here, so the report and the carried covers can be
                // changed without a lock.
                for (auto& read : reads) {
                    if (!read.readable) {
                        report.unreadable.push_back(read.book.path);
                        // A known book keeps its old details and old stamp, so the file still
                        // counts as changed at the next run and is tried again. A new one is
                        // stored with empty details.
                        if (known->contains(read.book.path)) continue;  // the catalog keeps what it has
                    } else {
                        carried.add(read.book.path, std::move(read.cover));
                    }
                    results.push_back(std::move(read.book));
                }
                return results;
            };
        std::function<DbResult<void>(const std::vector<ImportedBook>&)> save =
            [&](const std::vector<ImportedBook>& results) { return books_->insertMetadata(results, runTime); };
        if (auto done = runInBatches(metadataTitle, changed, readAll, save, stop); !done)
            return std::unexpected(done.error());
    }
    // Measured from after the wait for a turn, so it covers the scan as well as the reading.
    report.metadataSeconds = secondsSince(start);

    const auto coverStart = Clock::now();
    if (auto covered = coverStep(report, stop, &carried); !covered) return std::unexpected(covered.error());
    report.coverSeconds = secondsSince(coverStart);
    return report;
}

// With no carried covers, images are read from the books' files, and the counts are thrown away.
// It takes no ticket, so isRunning doesn't show it.
std::expected<void, JobError> LibraryImporter::makeMissingCovers(std::stop_token stop, bool quietly) {
    ImportReport dropped;
    return coverStep(dropped, stop, nullptr, quietly);
}

std::expected<void, JobError> LibraryImporter::coverStep(ImportReport& report, const std::stop_token& stop,
                                                         CarriedCovers* carried, bool quietly) {
    // Asks for what the catalog lacks, not just for this run's books, so covers left pending
    // earlier are tried again.
    auto requests = books_->coverRequests();
    if (!requests) return std::unexpected(JobError(requests.error()));
    if (requests->empty()) return {};

    using Request = catalog::BookStore::CoverRequest;
    using Result = std::pair<std::int64_t, CoverState>;
    std::function<std::vector<Result>(std::span<const Request>)> makeCovers = [&](std::span<const Request> batch) {
        // The outer optional says whether the cover was carried, the inner one whether the book
        // has an image. They are taken before the tasks start, because CarriedCovers has no lock;
        // each task then uses its own slot.
        std::vector<std::optional<std::optional<std::string>>> read(batch.size());
        if (carried)
            for (std::size_t i = 0; i < batch.size(); ++i) read[i] = carried->take(batch[i].path);
        std::vector<Result> results;
        std::mutex finished;
        runConcurrently(workers_, batch.size(), processorWidth(), [&](std::size_t i) {
            const Request& request = batch[i];
            // Stays `none` when the book names no image or there is no thumbnail store.
            CoverState state = CoverState::none;
            auto image = read[i] ? std::expected<std::optional<std::string>, metadata::EPUBFile::Error>(
                                       std::move(*read[i]))
                                 : metadata::EPUBFile::readCover(request.path);
            if (!image) {
                // Unreadable now: an EPUB is tried again next time; any other file never gives a cover here.
                const bool isEPUB = BookExtensions::lowerExtension(request.path) == "epub";
                state = isEPUB ? CoverState::pending : CoverState::none;
            } else if (*image && thumbnails_) {
                // A thumbnail that couldn't be written (its disk is full) is tried again; an image that gives none
                // never is.
                auto written = thumbnails_->write(**image, request.id);
                state = !written ? CoverState::pending : *written ? CoverState::ready : CoverState::none;
            }
            std::lock_guard lock(finished);
            results.emplace_back(request.id, state);
        });
        // Back on the calling thread, so the callback and the counts need no lock. A book left
        // pending is in neither count.
        for (const auto& [id, state] : results) {
            if (onCoverChanged_) onCoverChanged_(id);
            if (state == CoverState::ready) ++report.coversMade;
            if (state == CoverState::none) ++report.coversAbsent;
        }
        return results;
    };
    // Every request was pending: a book that stays so needs no write.
    const auto changed = [](std::vector<Result> results) {
        std::erase_if(results, [](const Result& result) { return result.second == CoverState::pending; });
        return results;
    };
    std::function<DbResult<void>(const std::vector<Result>&)> recordCover = [&](const std::vector<Result>& results) {
        // The flush must come before the states are stored; when it fails, unflushedCovers adjusts
        // them first. `changed` works on a copy, so the batch's own results stay as they are.
        if (!thumbnails_ || thumbnails_->flush()) return books_->setCoverState(changed(results));
        return books_->setCoverState(changed(unflushedCovers(results)));
    };
    return runInBatches(quietly ? "" : "Making covers", *requests, makeCovers, recordCover, stop);
}

}  // namespace tomery::libraryfs
