#pragma once
// The way offered books enter the library folder and the catalog. A run takes its offers in batches of 32: it
// reads and hashes every offer of a batch side by side, decides for each whether it is new, more formats of a
// known book, a duplicate or unreadable, gives every plan a free place, copies the files in (at most 8 plans at
// once; each file under a temporary name beside its place, then moved onto it without replacing anything), stores
// the results, moves verified sources to the Trash when the run may, and logs one event per offer.
//
// Nothing in the library is ever overwritten: a place is free only when no file of the run, no catalogued book and
// no item on disk (compared without regard to letter case) holds it, and the final move refuses an existing item.
// A plan that fails part way, or whose result the catalog can't store, takes its copies back out of the library;
// source files are never touched except by the Trash callback.
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Records/ImportEventDraft.hpp"
#include "Catalog/Records/ManagedBook.hpp"
#include "Catalog/Settings/MainFormatOrder.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/DuplicateIndex.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Files/BookPlace.hpp"
#include "LibraryFS/Import/ImportOffer.hpp"
#include "LibraryFS/Import/ImportTally.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tomery::libraryfs {

class CoverThumbnails;
class LibraryFiles;
struct FolderStructure;

// The values that pass between the stages; ImportPipeline names each of them.
namespace importstage {

// What carrying out a plan may write into the library's copies.
struct Writes {
    bool details = false;   // the offer's details into a new book's EPUB copy
    bool covers = false;    // and its cover image
    bool verifies = false;  // check each copy against the offered file's hash
    bool operator==(const Writes&) const = default;
};

// An offer after reading.
struct Prepared {
    ImportOffer offer;
    metadata::BookMetadata details;  // the offer's own, else read from its files; default language applied
    std::string title;               // the name events and failure lines use
    catalog::DuplicateIndex::Candidate candidate;  // its files run parallel to the offer's
    std::optional<std::string> failure;            // set when a file couldn't be read
    bool unclear = false;                          // doubtful details
    bool operator==(const Prepared&) const = default;
};

struct NewBook {
    std::int64_t temp = 0;  // -1, -2, … per run
    Prepared prepared;
    bool operator==(const NewBook&) const = default;
};
struct Attach {
    catalog::DuplicateIndex::Known known;
    Prepared prepared;
    std::vector<ImportOffer::File> files;
    std::vector<std::optional<std::string>> hashes;  // parallel to files
    bool operator==(const Attach&) const = default;
};
using Plan = std::variant<NewBook, Attach>;

struct Copied {
    catalog::ManagedBook book;
    std::int64_t temp = 0;
    std::optional<std::string> cover;  // the bytes of the offer's cover file
    std::vector<std::string> sources;
    std::vector<std::string> verified;  // sources whose copy matched the offered hash
    bool unclear = false;
};
struct Attached {
    std::int64_t bookID = 0;
    std::string title;  // the library's title of the book
    std::vector<catalog::BookFileInfo> files;
    std::vector<std::string> sources;
    std::vector<std::string> verified;
};
struct Failed {
    catalog::ImportEventDraft event;
};
using Result = std::variant<Copied, Attached, Failed>;

}  // namespace importstage

struct ImportPipeline {
    // Moves files to the Trash; answers those that got there.
    using Trash = std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>&)>;

    std::shared_ptr<catalog::BookStore> books;
    std::shared_ptr<catalog::SettingsStore> settings;
    std::shared_ptr<CoverThumbnails> thumbnails;
    std::shared_ptr<LibraryFiles> files;
    Trash trash;
    std::function<void(std::int64_t bookID)> onCoverChanged;
    // Where a run reports its progress.
    std::shared_ptr<catalog::JobStore> jobs;
    // Takes part in the reads and writes of a batch (the engine's pool); without it the calling thread does them.
    std::shared_ptr<catalog::Executor> workers;
    // The folder of import notes (ImportJournal) in the data directory; none: a run keeps no notes.
    std::filesystem::path journal;

    static constexpr std::size_t batchSize = 32;
    static constexpr std::size_t executionWidth = 8;

    using Writes = importstage::Writes;
    using Prepared = importstage::Prepared;
    using NewBook = importstage::NewBook;
    using Attach = importstage::Attach;
    using Plan = importstage::Plan;
    using Copied = importstage::Copied;
    using Attached = importstage::Attached;
    using Failed = importstage::Failed;
    using Result = importstage::Result;

    struct Collected {
        std::vector<std::filesystem::path> bookFiles;
        std::vector<std::filesystem::path> calibreLibraries;
        bool operator==(const Collected&) const = default;
    };

    // What planning takes from the run's settings.
    struct Rules {
        bool force = false;         // no duplicate checks
        bool skip = false;          // duplicatePolicy is skip
        bool matchByTitle = true;
    };

    struct Placed {
        Plan plan;
        BookPlace place;
    };

    struct PlacedFile {
        catalog::BookFileInfo info;
        bool verified = false;
    };
    // Run on a new book's temporary copy before it is moved into place; an error message stops the placing.
    using Preparation = std::function<std::expected<void, std::string>(const std::filesystem::path& copy)>;

    // The position of a result's event in the batch's event list, and its verified sources.
    struct TrashEntry {
        std::size_t event = 0;
        std::vector<std::string> verified;
        bool operator==(const TrashEntry&) const = default;
    };

    // --- Offers

    // Splits chosen files and folders into book-file candidates and Calibre library folders (folders holding
    // "metadata.db"); walks folders, skipping hidden items. Never fails.
    static Collected collectFiles(const std::vector<std::filesystem::path>& chosen);
    // One offer per book: files whose paths differ only in extension (and letter case) are one book, one file per
    // format, the formats in the fixed order. Files of other formats and the import's own temporary files drop out.
    static std::vector<ImportOffer> makeOffers(const std::vector<std::filesystem::path>& files);

    // --- Reading

    // SHA-256 of the file's bytes as 64 lower-case hexadecimal digits.
    static std::expected<std::string, std::error_code> fileHash(const std::filesystem::path& file);
    static Prepared prepare(const ImportOffer& offer, std::string_view defaultLanguage);
    // One task per offer; the results in offer order. Once `stop` is raised no further offer is read (those left
    // come back empty: the caller ends the run).
    static std::vector<Prepared> prepareAll(const std::vector<ImportOffer>& offers, std::string_view defaultLanguage,
                                            const std::shared_ptr<catalog::Executor>& workers = {},
                                            std::stop_token stop = {});

    // --- Planning

    // Sorts each offer's files by the order's ranking, keeping the order of equal ranks.
    static void orderFiles(std::vector<ImportOffer>& offers, catalog::MainFormatOrder order);
    // Decides every prepared offer of a batch in order; the index, the next temporary id, the events and the tally
    // change in place.
    static std::vector<Plan> planBatch(std::vector<Prepared> batch, catalog::DuplicateIndex& index,
                                       std::int64_t& nextTemp, const Rules& rules,
                                       std::vector<catalog::ImportEventDraft>& events, ImportTally& tally);

    // --- Placing and carrying out

    // The plan's place: a new book where the folder structure puts it, more formats beside the book's main file;
    // the first base name, "name", "name (2)", …, whose every file path is free. Adds those paths' keys to `taken`.
    static Placed placePlan(Plan plan, const FolderStructure& structure, const std::filesystem::path& libraryFolder,
                            std::unordered_set<std::string>& taken);
    // True when no path's key is in `taken` and nothing on disk holds the path or a name that differs from it only
    // in letter case.
    static bool pathsAreFree(const std::vector<std::string>& paths, const std::unordered_set<std::string>& taken);
    // Carries one plan out; a failure becomes a failed result whose copies are gone again.
    static Result execute(const Plan& plan, const BookPlace& place, Writes writes);
    static std::expected<Copied, std::string> copyNewBook(const Prepared& prepared, std::int64_t temp,
                                                          const BookPlace& place, Writes writes);
    // Copies one file to a temporary name beside `destination`, verifies and prepares the copy when asked, and moves
    // it onto `destination`, never replacing an item there. On failure no temporary file remains.
    static std::expected<PlacedFile, std::string> placeFile(const ImportOffer::File& file,
                                                            const std::filesystem::path& destination,
                                                            const std::optional<std::string>& hash, bool verify,
                                                            const Preparation& prepare = {});
    // At most 8 plans at once; the results in the order they finished. Once `stop` is raised no further plan is
    // begun: those left give no result (and leave nothing in the library).
    static std::vector<Result> executeAll(const std::vector<Placed>& placed, Writes writes,
                                          const std::shared_ptr<catalog::Executor>& workers = {},
                                          std::stop_token stop = {});

    // --- Recording and the Trash

    // Stores the results (attached ones one book at a time, new books in one write), keeps the index and the tally
    // current and appends the events. On a catalog error the copies of every result not stored are removed and
    // the error comes back.
    catalog::DbResult<std::vector<TrashEntry>> record(std::vector<Result> results, bool keepFilesUpdated,
                                                      const std::optional<std::vector<std::string>>& ranking,
                                                      catalog::DuplicateIndex& index, ImportTally& tally,
                                                      std::vector<catalog::ImportEventDraft>& events) const;
    // Hands the verified sources to the Trash callback, except those inside the library folder or a Calibre
    // library and those whose place (or the library's) can't be resolved, and marks the events whose sources went.
    // Never fails.
    void trashOriginals(const std::vector<TrashEntry>& entries, const std::filesystem::path& libraryFolder,
                        std::vector<catalog::ImportEventDraft>& events) const;
    // Whether a folder above the file (the root excepted) holds "metadata.db".
    static bool isInCalibreLibrary(const std::filesystem::path& file);

    // --- The run

    // Imports the offers under `job`. `force` skips duplicate checks and keeps sources out of the Trash;
    // `allowTrash` says whether this caller's sources may go there at all; `progressOffset` is added to every
    // progress report. A stop request ends the run within the batch: no further offer is read or copied in, the
    // books of the batch already in place are recorded, and earlier batches stay.
    std::expected<ImportTally, catalog::JobError> run(std::vector<ImportOffer> offers, std::int64_t job, bool force,
                                                      bool allowTrash, std::int64_t progressOffset,
                                                      std::stop_token stop = {}) const;
};

}  // namespace tomery::libraryfs
