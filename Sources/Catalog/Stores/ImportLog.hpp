#pragma once
// The catalog side of an import run: the duplicate index of the library, new format files of known books, the
// log of import events, and the source hashes of library files. Each operation is one transaction; a failed one
// stores nothing. Thread-safe; holds no state besides the database.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Records/ImportEventDraft.hpp"
#include "Catalog/Records/UnhashedFile.hpp"
#include "Catalog/Stores/DuplicateIndex.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tomery::catalog {

class ImportLog {
public:
    // Seconds since 1970.
    using Clock = std::function<double()>;
    static double systemNow();

    explicit ImportLog(std::shared_ptr<DatabaseWriter> database, Clock now = systemNow)
        : database_(std::move(database)), now_(std::move(now)) {}

    // The index of the managed books that are neither deleted nor missing, with the hashes that earlier runs
    // skipped credited to the book they matched. One read.
    DbResult<DuplicateIndex> duplicateIndex() const;
    // Stores new files of a book and, under a ranking (best first), makes the best of them the main file when it
    // ranks strictly better than the current one. Nothing happens for no files.
    DbResult<void> attachFormat(const std::vector<BookFileInfo>& files, std::int64_t bookID, bool markOutOfDate,
                                const std::optional<std::vector<std::string>>& formatRanking) const;
    // Writes the events of one job, all with the same time. Nothing happens for no events.
    DbResult<void> recordImportEvent(const std::vector<ImportEventDraft>& events, std::int64_t jobID) const;
    // Up to `limit` (path, format) pairs of library files without a source hash, EPUBs never, in file-id order.
    DbResult<std::vector<std::pair<std::string, std::string>>> filesWithoutSourceHash(std::int64_t limit) const;
    // The same, with file ids, for the files whose id is above `afterFileID`: a caller that can't hash some of them
    // pages on past them.
    DbResult<std::vector<UnhashedFile>> unhashedFiles(std::int64_t afterFileID, std::int64_t limit) const;
    // Stores (path, hash) pairs; a path without a file row changes nothing.
    DbResult<void> setSourceHash(const std::vector<std::pair<std::string, std::string>>& hashes) const;

    // The same operations on a connection inside the caller's transaction.
    static DbResult<DuplicateIndex> loadDuplicateIndex(Connection& db);
    static DbResult<void> insertFormats(Connection& db, const std::vector<BookFileInfo>& files, std::int64_t bookID,
                                        bool markOutOfDate, const std::optional<std::vector<std::string>>& formatRanking);
    static DbResult<void> insertEvents(Connection& db, const std::vector<ImportEventDraft>& events, std::int64_t jobID,
                                       double createdAt);

    // The lower-cased extension of a path's last component ("" when it has none).
    static std::string formatOfPath(std::string_view path);

private:
    std::shared_ptr<DatabaseWriter> database_;
    Clock now_;
};

}  // namespace tomery::catalog
