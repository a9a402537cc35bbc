/*
 * Reads the single row that holds the state of the desktop search index. The observed query and
 * the plain fetch both decode into the same record, whose token, time and last error may be absent
 * while the id and book count must be there.
 */
#include "Catalog/Records/SpotlightIndexState.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& SpotlightIndexState::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<SpotlightIndexState> SpotlightIndexState::decode(const Row& row) {
    RowDecoder d(row);
    SpotlightIndexState r;
    r.id = d.required<std::int64_t>("id");
    r.token = d.optional<std::string>("token");
    r.indexedAt = d.optional<double>("indexedAt");
    r.books = d.required<std::int64_t>("books");
    r.lastError = d.optional<std::string>("lastError");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<SpotlightIndexState>> SpotlightIndexState::fetchAll(Connection& db, std::string_view clauses,
                                                                         const Arguments& arguments) {
    return detail::fetchRecords<SpotlightIndexState>(db, clauses, arguments);
}

FixedSQLRequest<SpotlightIndexState> SpotlightIndexState::rowQuery() {
    // Extends the shared SELECT, so the row has the columns decode asks for.
    return FixedSQLRequest<SpotlightIndexState>(selection() + " WHERE \"id\" = 1 LIMIT 1");
}

}  // namespace tomery::catalog
