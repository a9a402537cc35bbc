/*
 * Loads owner batches from the database, each row going through `decode` before it reaches the
 * caller.
 */
#include "Catalog/Records/OwnerBatch.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& OwnerBatch::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<OwnerBatch> OwnerBatch::decode(const Row& row) {
    RowDecoder d(row);
    OwnerBatch r;
    r.id = d.required<std::int64_t>("id");
    // Read as plain text, so a source that matches no known name still decodes.
    r.source = d.required<std::string>("source");
    r.summary = d.required<std::string>("summary");
    r.createdAt = d.required<double>("createdAt");
    // Optional, since a batch need not have a time of undoing; the other columns are required.
    r.undoneAt = d.optional<double>("undoneAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<OwnerBatch>> OwnerBatch::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<OwnerBatch>(db, clauses, arguments);
}

}  // namespace tomery::catalog
