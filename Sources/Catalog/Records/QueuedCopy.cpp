/*
 * Reads queue rows: fetchAll joins the caller's clauses to the cached SELECT, and decode turns a
 * row into a value or an error.
 */
#include "Catalog/Records/QueuedCopy.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& QueuedCopy::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<QueuedCopy> QueuedCopy::decode(const Row& row) {
    RowDecoder d(row);
    QueuedCopy r;
    r.deviceID = d.required<std::int64_t>("deviceID");
    r.bookID = d.required<std::int64_t>("bookID");
    r.queuedAt = d.required<double>("queuedAt");
    r.confirmedFor = d.optional<std::int64_t>("confirmedFor");
    // Checked once after all four reads, so a row that failed to decode returns the error instead
    // of a half-filled record.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<QueuedCopy>> QueuedCopy::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<QueuedCopy>(db, clauses, arguments);
}

}  // namespace tomery::catalog
