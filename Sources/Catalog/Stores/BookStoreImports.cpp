/*
 * Hands the book store's import bookkeeping to ImportLog. Each method builds a short-lived
 * ImportLog over the store's own database writer, passes its arguments on in the same order and
 * returns the log's result as it is. Nothing is kept here between calls, so errors and values
 * reach the caller just as the log produced them.
 */
#include "Catalog/Stores/BookStore.hpp"

#include "Catalog/Stores/ImportLog.hpp"

namespace tomery::catalog {

DbResult<DuplicateIndex> BookStore::duplicateIndex() { return ImportLog(database_).duplicateIndex(); }

DbResult<void> BookStore::attachFormat(const std::vector<BookFileInfo>& files, std::int64_t bookID, bool markOutOfDate,
                                       const std::optional<std::vector<std::string>>& formatRanking) {
    return ImportLog(database_).attachFormat(files, bookID, markOutOfDate, formatRanking);
}

DbResult<void> BookStore::recordImportEvent(const std::vector<ImportEventDraft>& events, std::int64_t jobID) {
    return ImportLog(database_).recordImportEvent(events, jobID);
}

DbResult<std::vector<std::pair<std::string, std::string>>> BookStore::filesWithoutSourceHash(std::int64_t limit) {
    return ImportLog(database_).filesWithoutSourceHash(limit);
}

DbResult<std::vector<UnhashedFile>> BookStore::unhashedFiles(std::int64_t afterFileID, std::int64_t limit) {
    return ImportLog(database_).unhashedFiles(afterFileID, limit);
}

DbResult<void> BookStore::setSourceHash(const std::vector<std::pair<std::string, std::string>>& hashes) {
    return ImportLog(database_).setSourceHash(hashes);
}

}  // namespace tomery::catalog
