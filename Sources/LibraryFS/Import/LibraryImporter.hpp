#pragma once
// Catalogues a folder tree of EPUB books in place, and makes the cover thumbnails of books whose cover is pending.
// It never copies, moves or renames a book file.
//
// Folder runs take turns: a run that arrives while another holds the turn waits until every earlier run has
// ended, in arrival order. The cover step takes no turn. Both stop at the next batch boundary when their stop token
// is raised, ending their job failed.
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class CoverThumbnails;

// What one folder run did.
struct ImportReport {
    std::int64_t found = 0;                // EPUB files under the root
    std::int64_t changed = 0;              // of those, new to the catalog or with another stamp
    std::vector<std::string> unreadable;  // changed files whose details couldn't be read, as the reads finished
    std::int64_t coversMade = 0;           // thumbnails written by the cover step
    std::int64_t coversAbsent = 0;         // books the cover step left without a cover
    double metadataSeconds = 0;            // from the start of the run to the end of its metadata step
    double coverSeconds = 0;               // spent in the cover step

    bool operator==(const ImportReport&) const = default;
};

class LibraryImporter {
public:
    static constexpr std::size_t batchSize = 24;       // reads (or cover extractions) at once
    static constexpr std::size_t saveThreshold = 200;  // pending results that force a save
    static constexpr double saveInterval = 0.4;        // seconds after which pending results are saved
    // A run's metadata step reads each book's cover with its details and hands the images on to its cover step,
    // up to this many bytes of them; the cover step opens the books beyond that again.
    static constexpr std::size_t carriedCoverBytes = 32u * 1024 * 1024;
    // Each folder run is a trace interval of this name in this log category.
    static constexpr std::string_view traceName = "Import";
    static constexpr std::string_view logCategory = "org.quennet.tomery.import";

    // `workers` (the engine's pool) takes part in the reads and cover extractions of a batch; without it the
    // calling thread does them all.
    LibraryImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                    std::shared_ptr<CoverThumbnails> thumbnails, std::function<void(std::int64_t)> onCoverChanged,
                    std::shared_ptr<catalog::Executor> workers = {});

    // Registers the folder as a library root, reads the EPUBs that are new or changed since the catalog saw them,
    // records them by path, marks missing books after a complete walk, then runs the cover step. A catalog error
    // or a stop request comes back as the error; what was saved before stays. A root that isn't a folder (or
    // can't be reached) is neither registered nor walked: the error says why, and so does a failed job
    // "Importing books" unless the root is a remembered one.
    std::expected<ImportReport, catalog::JobError> run(const std::filesystem::path& root, std::stop_token stop = {});
    // The cover step over every pending book of the catalog, without taking the turn. `quietly`: as no job (the
    // pass a launch makes over covers an earlier run couldn't write).
    std::expected<void, catalog::JobError> makeMissingCovers(std::stop_token stop = {}, bool quietly = false);

    // Whether a run holds the turn, and how many wait for it.
    bool isRunning() const;
    std::size_t waiting() const;

private:
    struct Read;
    struct Cover;
    class CarriedCovers;

    void waitForTurn();
    void passTurn();
    std::expected<void, catalog::JobError> coverStep(ImportReport& report, const std::stop_token& stop,
                                                     CarriedCovers* carried = nullptr, bool quietly = false);
    // The work in batches, as the job `title`; with an empty title as no job.
    template <class Item, class Output>
    std::expected<void, catalog::JobError> runInBatches(
        std::string_view title, const std::vector<Item>& items,
        const std::function<std::vector<Output>(std::span<const Item>)>& work,
        const std::function<catalog::DbResult<void>(const std::vector<Output>&)>& save, const std::stop_token& stop);

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<CoverThumbnails> thumbnails_;
    std::function<void(std::int64_t)> onCoverChanged_;
    std::shared_ptr<catalog::Executor> workers_;

    // The turn: tickets are served in the order they were drawn.
    mutable std::mutex turnMutex_;
    std::condition_variable turnChanged_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace tomery::libraryfs
