/*
 * Loads reading progress rows, using the column list both to build the SELECT and as the names
 * decode looks up.
 */
#include "Catalog/Records/ReadingProgress.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& ReadingProgress::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<ReadingProgress> ReadingProgress::decode(const Row& row) {
    RowDecoder d(row);
    ReadingProgress r;
    r.bookID = d.required<std::int64_t>("bookID");
    r.personID = d.required<std::int64_t>("personID");
    r.fraction = d.required<double>("fraction");
    // May be NULL, and then stays empty; it is not replaced by a default time.
    r.readAt = d.optional<double>("readAt");
    r.deviceName = d.required<std::string>("deviceName");
    // Must come after the last read, or a failure in a later column would go unnoticed.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<ReadingProgress>> ReadingProgress::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<ReadingProgress>(db, clauses, arguments);
}

}  // namespace tomery::catalog
