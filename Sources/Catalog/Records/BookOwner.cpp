/*
 * Reads ownership rows from the database: fetchAll hands the clauses and arguments to the shared
 * record helper, and decode turns one row into a record.
 */
#include "Catalog/Records/BookOwner.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& BookOwner::selection() {
    // Built once from the column list, so later calls return the same string.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<BookOwner> BookOwner::decode(const Row& row) {
    RowDecoder d(row);
    BookOwner r;
    r.bookID = d.required<std::int64_t>("bookID");
    r.personID = d.required<std::int64_t>("personID");
    r.assignedBy = d.required<std::string>("assignedBy");
    r.assignedAt = d.required<double>("assignedAt");
    r.batchID = d.optional<std::int64_t>("batchID");
    // A failed read yields the error instead of a half-filled record.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<BookOwner>> BookOwner::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<BookOwner>(db, clauses, arguments);
}

}  // namespace tomery::catalog
