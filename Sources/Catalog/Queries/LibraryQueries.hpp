#pragma once
// The catalog's read-only queries for the assistant: one SQL statement of the agent's own through the read-only
// runner (`QueryRunner`), and the fixed reads its tools need. Holds nothing between calls but the runner's idle
// connections; every fixed read is one read access of the shared database, so it sees one state of the catalog.
// Thread-safe.
#include "Catalog/Database/QueryResult.hpp"
#include "Catalog/Database/QueryRunner.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/DeviceBook.hpp"
#include "Catalog/Records/DeviceCopyRecord.hpp"
#include "Catalog/Records/DeviceRows.hpp"
#include "Catalog/Records/DeviceSummary.hpp"
#include "Catalog/Records/LibraryCounts.hpp"
#include "Catalog/Records/PersonCount.hpp"
#include "Catalog/Records/TableSchema.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

namespace tomery::catalog {

class LibraryQueries : public CatalogStore {
public:
    static constexpr std::array<std::string_view, 4> readKeywords{"select", "with", "values", "explain"};

    explicit LibraryQueries(std::shared_ptr<DatabaseWriter> database);

    // The first word of an SQL text, lower-cased: white space (Unicode's), "--" comments up to a line feed and
    // closed "/* */" comments are skipped; an unclosed block comment, or a text that doesn't start with a letter,
    // gives "".
    static std::string leadingKeyword(std::string_view text);

    // One statement of outside origin: refused as not a read unless its leading keyword is one of
    // `readKeywords` (without touching the database), then run by the read-only runner (see QueryRunner).
    std::expected<QueryResult, QueryError> runQuery(std::string_view sql, const std::vector<QueryValue>& arguments,
                                                    std::int64_t limit, std::chrono::nanoseconds timeLimit,
                                                    std::stop_token stop = {}, QueryBounds bounds = {}) const;

    // Every table and view by name (byte order), without SQLite's own tables, the migration record and the
    // full-text indexes' shadow tables.
    DbResult<std::vector<TableSchema>> tableSchemas() const;
    DbResult<LibraryCounts> counts() const;
    // Book id to whether the book is in Recently Deleted, for the ids that name a book.
    DbResult<std::map<std::int64_t, bool>> deletedFlags(const std::vector<std::int64_t>& ids) const;
    // How many books the filter shows (a collection scope resolved inside the read), and which of `ids` it shows.
    DbResult<std::pair<std::int64_t, std::set<std::int64_t>>> countShown(const BookFilter& filter,
                                                                         const std::set<std::int64_t>& ids) const;
    DbResult<std::vector<DeviceSummary>> deviceSummaries() const;
    DbResult<std::vector<PersonCount>> personCounts() const;
    DbResult<std::vector<DeviceCopyRecord>> deviceCopies(std::int64_t bookID) const;
    DbResult<std::vector<BookOwnerChip>> owners(std::int64_t bookID) const;
    DbResult<std::vector<BookDevice>> bookDevices(std::int64_t bookID) const;
    DbResult<std::vector<PersonProgress>> progress(std::int64_t bookID) const;
    // One page of a device's files for the choice, by title without regard to ASCII case, and how many the choice
    // selects in all.
    DbResult<std::pair<std::vector<DeviceBook>, std::int64_t>> deviceBooks(std::int64_t deviceID,
                                                                           DeviceBook::Shown shown,
                                                                           std::int64_t limit,
                                                                           std::int64_t offset) const;

private:
    // None for a catalog without a file (an in-memory one): runQuery then fails.
    std::shared_ptr<QueryRunner> runner_;
};

}  // namespace tomery::catalog
