/*
 * Reads the single status row of the Amazon sync into a value. selection() builds the SELECT from
 * the column list in the struct and decode() asks for the same names, so a new column has to be
 * added to the struct, to that list and to decode() together.
 */
#include "Catalog/Records/AmazonSyncStatus.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& AmazonSyncStatus::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<AmazonSyncStatus> AmazonSyncStatus::decode(const Row& row) {
    RowDecoder d(row);
    AmazonSyncStatus r;
    r.id = d.required<std::int64_t>("id");
    r.session = d.enumeration<AmazonSession>("session", amazonSessionFromCode);
    r.sessionChangedAt = d.optional<double>("sessionChangedAt");
    r.lastSyncAt = d.optional<double>("lastSyncAt");
    r.lastError = d.optional<std::string>("lastError");
    r.failures = d.required<std::int64_t>("failures");
    r.nextSyncAt = d.optional<double>("nextSyncAt");
    r.titles = d.required<std::int64_t>("titles");
    r.matched = d.required<std::int64_t>("matched");
    r.updated = d.required<std::int64_t>("updated");
    // The reads above are not checked one by one; a failed one is reported here, so the record
    // must not be returned before this check.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<AmazonSyncStatus>> AmazonSyncStatus::fetchAll(Connection& db, std::string_view clauses,
                                                                   const Arguments& arguments) {
    return detail::fetchRecords<AmazonSyncStatus>(db, clauses, arguments);
}

// The WHERE is appended straight to selection(), which therefore has to stay a SELECT without
// clauses of its own.
FixedSQLRequest<AmazonSyncStatus> AmazonSyncStatus::rowQuery() {
    return FixedSQLRequest<AmazonSyncStatus>(selection() + " WHERE \"id\" = 1 LIMIT 1");
}

}  // namespace tomery::catalog
