/*
 * Reads the queue of books waiting for a search update, and counts it for observers without
 * decoding any rows.
 */
#include "Catalog/Records/SpotlightQueueRow.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& SpotlightQueueRow::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<SpotlightQueueRow> SpotlightQueueRow::decode(const Row& row) {
    RowDecoder d(row);
    SpotlightQueueRow r;
    r.bookID = d.required<std::int64_t>("bookID");
    r.generation = d.required<std::int64_t>("generation");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<SpotlightQueueRow>> SpotlightQueueRow::fetchAll(Connection& db, std::string_view clauses,
                                                                     const Arguments& arguments) {
    return detail::fetchRecords<SpotlightQueueRow>(db, clauses, arguments);
}

FixedCountRequest SpotlightQueueRow::countQuery() {
    // An aggregate without GROUP BY gives one row even for an empty table, so an empty queue
    // counts as 0. The table name is spelled out here, so a change to tableName must be repeated.
    return FixedCountRequest("SELECT count(*) FROM \"spotlightQueue\"");
}

}  // namespace tomery::catalog
