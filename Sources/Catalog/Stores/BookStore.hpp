#pragma once
// The catalog's store of book rows: lookups, library roots, folder scans, tag links, cover states, the writes of
// imports and of details, and what the library-file keeper records.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Records/BookSnapshot.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Catalog/Records/EditReceipt.hpp"
#include "Catalog/Records/FileStamp.hpp"
#include "Catalog/Records/ImportEventDraft.hpp"
#include "Catalog/Records/ImportedBook.hpp"
#include "Catalog/Records/ManagedBook.hpp"
#include "Catalog/Records/ResortBatch.hpp"
#include "Catalog/Records/UnhashedFile.hpp"
#include "Catalog/Settings/SortRules.hpp"
#include "Catalog/Stores/DuplicateIndex.hpp"
#include "Metadata/BookMetadata.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tomery::catalog {

// Book rows of one catalog. Thread-safe and shared by reference; every operation is one synchronous read or
// write transaction of the shared writer, meant to be called off the GUI thread. Database errors come back
// unchanged, and a failed write leaves the catalog as it was.
class BookStore {
public:
    // A catalogued book whose cover thumbnail is still to be made.
    struct CoverRequest {
        std::int64_t id = 0;
        std::string path;
        bool operator==(const CoverRequest&) const = default;
    };
    // The result of a details update: the book as it is now, and whether the call changed it.
    struct DetailsUpdate {
        Book book;
        bool changed = false;
    };

    // Creates the library's one edit counter (generation 0).
    explicit BookStore(std::shared_ptr<DatabaseWriter> database);

    // The library's counter of user edits, shared with the read-state store and the quiet scheduler.
    const std::shared_ptr<UserEdits>& edits() const { return edits_; }
    const std::shared_ptr<DatabaseWriter>& database() const { return database_; }

    // --- Lookups and library roots

    DbResult<std::optional<Book>> book(std::int64_t bookID);
    // The book's path as a file location (a path ending in "/" names a folder); absent when there is no such book.
    DbResult<std::optional<std::filesystem::path>> fileURL(std::int64_t bookID);
    // The ids and locations of the given books in the order given; ids without a row are skipped, a repeated id
    // repeats.
    DbResult<std::vector<std::pair<std::int64_t, std::filesystem::path>>> fileURLs(const std::vector<std::int64_t>& bookIDs);

    DbResult<void> addLibraryRoot(std::string_view folder);
    DbResult<std::vector<std::string>> libraryRoots();
    DbResult<void> removeLibraryRoot(std::string_view folder);

    // --- Folder scans

    // The stamps of every book (of any kind) whose path lies under the folder, by path. The match is exact and
    // case-sensitive: the folder "/lib" matches "/lib/a.epub" and "/lib/sub/b.epub", not "/Lib/…" or "/lib2/…".
    DbResult<std::unordered_map<std::string, FileStamp>> fileStamps(std::string_view folder);
    // After a scan of the folder: clears the missing mark of every book under it, then marks the catalogued books
    // under it that are not among `found`.
    DbResult<void> updateMissing(std::string_view folder, const std::unordered_set<std::string>& found);
    // Inserts the scanned books, or updates the rows at their paths, in one transaction.
    DbResult<void> insertMetadata(const std::vector<ImportedBook>& books, double addedAt);

    // --- Cover states

    // Books whose cover is pending, neither missing nor in Recently Deleted.
    DbResult<std::vector<CoverRequest>> coverRequests();
    DbResult<void> setCoverState(const std::vector<std::pair<std::int64_t, CoverState>>& states);

    // --- Managed books

    // Saves what an import produced, each book inserted or, when a book is catalogued at one of its source paths,
    // updated in place with its files and tags; all in one transaction. Returns source id -> book id.
    DbResult<std::unordered_map<std::string, std::int64_t>> saveImported(const std::vector<ManagedBook>& books);
    // The book's files, main file first; empty for an id without a row.
    DbResult<std::vector<BookFileInfo>> files(std::int64_t bookID);
    // Records a rewritten main file: its new stamp, and the file is up to date again when no details write came
    // in after `detailsVersion`.
    DbResult<void> markFileWritten(std::int64_t bookID, FileStamp stamp, std::int64_t detailsVersion);
    // Gives the book its new files (main first); its reading position follows its file.
    DbResult<void> relocate(std::int64_t bookID, const std::vector<BookFileInfo>& files);
    DbResult<std::unordered_set<std::string>> sourceIDs();
    DbResult<std::vector<std::int64_t>> managedBookIDs();
    // Every path a book row or a book file row names, as stored.
    DbResult<std::unordered_set<std::string>> catalogPaths();
    // Whether a book row or a book file row names the path.
    DbResult<bool> namesPath(std::string_view path);
    // Sets or clears the missing mark of the books, in one write.
    DbResult<void> setMissing(const std::vector<std::int64_t>& bookIDs, bool missing);
    DbResult<std::vector<std::int64_t>> outOfDateBookIDs();

    // --- Import runs (each one transaction; see ImportLog)

    // The duplicate index of the managed books that are neither deleted nor missing, with the hashes of earlier
    // skipped offers credited to the book they matched.
    DbResult<DuplicateIndex> duplicateIndex();
    // Stores new files of a book; under a ranking (best first) the best of them becomes the main file when it ranks
    // strictly better than the current one.
    DbResult<void> attachFormat(const std::vector<BookFileInfo>& files, std::int64_t bookID, bool markOutOfDate,
                                const std::optional<std::vector<std::string>>& formatRanking);
    // Logs the events of one import job, all stamped with the same time.
    DbResult<void> recordImportEvent(const std::vector<ImportEventDraft>& events, std::int64_t jobID);
    // Up to `limit` (path, format) pairs of library files without a source hash; EPUBs are never listed.
    DbResult<std::vector<std::pair<std::string, std::string>>> filesWithoutSourceHash(std::int64_t limit);
    // The same with file ids, for the files whose id is above `afterFileID`.
    DbResult<std::vector<UnhashedFile>> unhashedFiles(std::int64_t afterFileID, std::int64_t limit);
    DbResult<void> setSourceHash(const std::vector<std::pair<std::string, std::string>>& hashes);

    // --- Recently Deleted
    //
    // markDeleted, putBack and purge work in slices of 200 ids, each slice one transaction that raises `edits`
    // before it starts; a failing slice rolls back and ends the call with its error, earlier slices stay committed.
    // An empty list touches neither the database nor `edits`.

    // Marks managed books that are not yet deleted as deleted at `deletedAt`; the ids marked, in the order given.
    DbResult<std::vector<std::int64_t>> markDeleted(const std::vector<std::int64_t>& bookIDs, double deletedAt);
    // Takes deleted books out of Recently Deleted; the ids put back, in the order given.
    DbResult<std::vector<std::int64_t>> putBack(const std::vector<std::int64_t>& bookIDs);
    // Removes the rows (and with them their dependent rows), whatever the books' state.
    DbResult<void> purge(const std::vector<std::int64_t>& bookIDs);
    // Deleted books whose deletion time is before `before` (every deleted book when absent), oldest first.
    DbResult<std::vector<std::int64_t>> deletedBefore(std::optional<double> before = std::nullopt);
    // Books that lie on the wrong side of the Recently Deleted folder.
    struct MisplacedBooks {
        std::vector<std::int64_t> deletedOutside;  // deleted, but the path is not inside the folder
        std::vector<std::int64_t> liveInside;      // live, but the path is inside the folder
        bool operator==(const MisplacedBooks&) const = default;
    };
    // The folder match is an exact byte prefix of the folder with a trailing "/".
    DbResult<MisplacedBooks> misplacedDeleted(const std::filesystem::path& recentlyDeletedFolder);
    // Every catalog row of the book; absent when there is no such book.
    DbResult<std::optional<BookSnapshot>> snapshot(std::int64_t bookID);
    // Inserts the snapshot's rows again under its id, all or nothing: the book's path, its files' paths and its
    // reading position's path are replaced by their entries in `paths`, when they have one. Fails with the
    // database's constraint error when the id or a path is taken.
    DbResult<void> restoreSnapshot(const BookSnapshot& snapshot,
                                   const std::unordered_map<std::string, std::string>& paths = {});
    // Inside a caller's write: INSERT INTO "table"("a", "b", …) VALUES (?, ?, …), the columns in name order.
    static DbResult<void> insertRow(Connection& db, std::string_view table, const BookSnapshot::Columns& columns);

    // --- Details updates
    //
    // A transform takes the book row as read inside the write and returns
    // std::expected<std::optional<metadata::BookMetadata>, E>: no value leaves the book untouched; an error rolls
    // the whole write back and comes back to the caller unchanged. E must be constructible from DatabaseError.
    // A candidate is written only when it differs from the row's details (Book::metadata); an ASIN is never
    // stored by these writes, so a candidate that differs only in its ASIN changes nothing.

    // Absent when there is no such book.
    template <class Transform>
    auto updateDetails(std::int64_t bookID, Transform&& transform);
    // The ids whose details changed, in the order written; ids without a row are skipped.
    template <class Transform>
    auto updateDetailsOfBooks(const std::vector<std::int64_t>& bookIDs, Transform&& transform);

    // --- Re-sorting

    // Rows of "books", Recently Deleted books included.
    DbResult<std::int64_t> bookCount();
    // Whether the settings' sort rules differ from those recorded in "sortKeysWritten" (a missing or unreadable
    // record counts as the default rules).
    DbResult<bool> needsResort();
    // One write: recomputes the sort keys of up to `limit` books after id `after` under the current rules, and
    // records those rules in "sortKeysWritten" when this was the last batch and `expected` is absent or equal.
    DbResult<ResortBatch> resortBatch(std::int64_t after, std::int64_t limit, std::optional<SortRules> expected);

    // --- Details edits (BookStoreEdits.cpp)
    //
    // An edit runs in chunks of at most 200 books, each its own write transaction, so that readers and other
    // writes get in between; a chunk also ends early after 35 ms or once its books' descriptions add up to more
    // than 262,144 characters. Chunks already committed stay committed when a later one fails: `edit` and
    // `undoEdit` then give the error alone, `writeEdit` and `writeUndo` the receipt of those chunks with it. A stop
    // request is honoured between chunks: the receipt then holds what committed.

    // Called after each committed chunk with the number of entries handled so far and the time the chunk took.
    using EditProgress = std::function<void(std::int64_t handled, std::chrono::steady_clock::duration chunkTime)>;

    // The stored details of one book as an edit reads them.
    struct EditRow {
        std::int64_t id = 0;
        std::string title;
        std::vector<std::string> authors;
        std::optional<std::string> authorSortName;
        std::string lastNameKey;
        std::optional<std::string> seriesName;
        std::optional<double> seriesIndex;
        std::optional<std::string> publisher;
        std::optional<std::string> published;
        std::optional<std::string> language;
        std::optional<std::string> isbn;
        std::optional<std::string> summary;  // absent when the chunk does not read descriptions
        std::int64_t summaryLength = 0;
        std::vector<std::string> tags;
        bool writable = false;  // a managed EPUB, whose file takes the new details
    };

    // What an edit wrote: the receipt of the chunks it committed, and the error of the chunk that failed (none
    // when every chunk committed). Undoing `receipt` puts back what was written, also after a failure.
    struct EditWritten {
        EditReceipt receipt;
        std::optional<DatabaseError> error;
    };

    // Applies the edit to each listed book that exists outside Recently Deleted; the receipt undoes it.
    DbResult<EditReceipt> edit(const std::vector<std::int64_t>& bookIDs, const DetailsEdit& edit,
                               const EditProgress& progress = {}, std::stop_token stop = {});
    // Puts back what the entries record, value for value; the result redoes what this undid.
    DbResult<EditReceipt> undoEdit(const std::vector<DetailsUndo>& changes, const EditProgress& progress = {},
                                   std::stop_token stop = {});
    DbResult<EditReceipt> undoEdit(const EditReceipt& receipt, const EditProgress& progress = {},
                                   std::stop_token stop = {}) {
        return undoEdit(receipt.changes, progress, std::move(stop));
    }
    // The same, keeping the receipt of the chunks committed before a failing one.
    EditWritten writeEdit(const std::vector<std::int64_t>& bookIDs, const DetailsEdit& edit,
                          const EditProgress& progress = {}, std::stop_token stop = {});
    EditWritten writeUndo(const EditReceipt& receipt, const EditProgress& progress = {}, std::stop_token stop = {});

private:
    // One book's share of an edit. An undo's entries restore the recorded values as they are (no trimming or
    // tag normalising, no dropping of a sort name), so that undoing gives back exactly what was stored.
    struct EditEntry {
        std::int64_t id = 0;
        const DetailsEdit* edit = nullptr;
        std::optional<std::string> lastNameKey;
        bool restores = false;
    };
    struct EditChunk {
        std::vector<DetailsUndo> changes;
        std::size_t handled = 0;
        std::chrono::steady_clock::duration took{};
    };
    EditWritten runEdit(const std::vector<EditEntry>& entries, const EditProgress& progress,
                        const std::stop_token& stop);
    static std::vector<EditEntry> editEntries(const std::vector<std::int64_t>& bookIDs, const DetailsEdit& edit);
    static std::vector<EditEntry> undoEntries(const std::vector<DetailsUndo>& changes);
    static DbResult<EditReceipt> alone(EditWritten written);
    DbResult<EditChunk> runEditChunk(Connection& db, std::span<const EditEntry> entries, bool first, bool last,
                                     bool readsSummaries);
    static DbResult<std::unordered_map<std::int64_t, EditRow>> editRows(Connection& db,
                                                                        std::span<const EditEntry> entries,
                                                                        bool readsSummaries);
    // The writes of a chunk's books, held back and written a few dozen books per statement (BookStoreEdits.cpp).
    class EditBatch;
    // Changes one book, its writes left in `batch`; the row then holds its new details. No value when the entry
    // changes nothing.
    static std::optional<DetailsUndo> applyOne(const EditEntry& entry, EditRow& row, const SortRules& rules,
                                               EditBatch& batch);
    static DbResult<void> relinkTags(Connection& db, std::int64_t bookID, const std::vector<std::string>& oldTags,
                                     const std::vector<std::string>& newTags);

public:
    // --- Steps that run inside a caller's write transaction

    // Replaces the book's tag links with these names (tag names match without regard to ASCII case).
    static DbResult<void> writeTags(Connection& db, const std::vector<std::string>& tags, std::int64_t bookID);
    // Inserts the scanned book, or updates the row at its path; returns the row's id.
    static DbResult<std::int64_t> upsertBook(Connection& db, const ImportedBook& book, const SortRules& rules,
                                             double addedAt);
    // The key-to-text map of the "settings" rows.
    static DbResult<std::unordered_map<std::string, std::string>> settingsTexts(Connection& db);

private:
    static DbResult<std::int64_t> saveManagedBook(Connection& db, const ManagedBook& book, const SortRules& rules);
    static DbResult<std::vector<BookFileInfo>> readFiles(Connection& db, std::int64_t bookID);
    static DbResult<std::vector<Book>> booksWithIDs(Connection& db, const std::vector<std::int64_t>& bookIDs);
    // The candidate with the row's first-author sort name carried over where it names the same first author.
    static metadata::BookMetadata carrySortNameOver(const Book& row, metadata::BookMetadata candidate);
    // Whether writing the candidate would change the row's stored details.
    static bool changesDetails(const Book& row, const metadata::BookMetadata& candidate);
    static DbResult<void> storeDetails(Connection& db, const Book& row, const metadata::BookMetadata& candidate);
    // Stores each candidate in its row: one UPDATE for up to 100 books at a time, then their tags in order.
    static DbResult<void> storeDetailsOfBooks(Connection& db,
                                              const std::vector<std::pair<const Book*, metadata::BookMetadata>>& edits);
    // What a details write stores for the row under these rules: its id, then the values of the columns it sets.
    static DbResult<Arguments> detailsValues(Connection& db, const Book& row, const metadata::BookMetadata& candidate,
                                             const SortRules& rules);

    template <class Transform>
    using TransformError = typename std::remove_cvref_t<std::invoke_result_t<Transform&, const Book&>>::error_type;

    std::shared_ptr<UserEdits> edits_;
    std::shared_ptr<DatabaseWriter> database_;
};

template <class Transform>
auto BookStore::updateDetails(std::int64_t bookID, Transform&& transform) {
    using E = TransformError<Transform>;
    using Result = std::expected<std::optional<DetailsUpdate>, E>;
    return database_->write([&](Connection& c) -> Result {
        auto row = Book::fetchOne(c, bookID);
        if (!row) return std::unexpected(E(row.error()));
        if (!*row) return std::optional<DetailsUpdate>{};
        const Book& book = **row;
        auto answer = std::invoke(transform, book);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (!*answer) return std::optional<DetailsUpdate>{DetailsUpdate{book, false}};
        const auto candidate = carrySortNameOver(book, std::move(**answer));
        if (!changesDetails(book, candidate)) return std::optional<DetailsUpdate>{DetailsUpdate{book, false}};
        edits_->bump();
        if (auto s = storeDetails(c, book, candidate); !s) return std::unexpected(E(s.error()));
        auto again = Book::fetchOne(c, bookID);
        if (!again) return std::unexpected(E(again.error()));
        if (!*again) return std::optional<DetailsUpdate>{DetailsUpdate{book, true}};
        return std::optional<DetailsUpdate>{DetailsUpdate{std::move(**again), true}};
    });
}

template <class Transform>
auto BookStore::updateDetailsOfBooks(const std::vector<std::int64_t>& bookIDs, Transform&& transform) {
    using E = TransformError<Transform>;
    using Result = std::expected<std::vector<std::int64_t>, E>;
    return database_->write([&](Connection& c) -> Result {
        auto rows = booksWithIDs(c, bookIDs);
        if (!rows) return std::unexpected(E(rows.error()));
        std::vector<std::pair<const Book*, metadata::BookMetadata>> edits;
        for (const Book& book : *rows) {
            auto answer = std::invoke(transform, book);
            if (!answer) return std::unexpected(std::move(answer.error()));
            if (!*answer) continue;
            auto candidate = carrySortNameOver(book, std::move(**answer));
            if (!changesDetails(book, candidate)) continue;
            edits.emplace_back(&book, std::move(candidate));
        }
        if (auto s = storeDetailsOfBooks(c, edits); !s) return std::unexpected(E(s.error()));
        std::vector<std::int64_t> changed;
        for (const auto& edit : edits) changed.push_back(edit.first->id);
        if (!changed.empty()) edits_->bump();
        return changed;
    });
}

}  // namespace tomery::catalog
