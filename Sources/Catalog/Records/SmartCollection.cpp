/*
 * Reads saved searches from their table. The column list in the header feeds the SELECT text, and
 * decode looks the same columns up by name, so the two must change together.
 */
#include "Catalog/Records/SmartCollection.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& SmartCollection::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

const std::string& SmartCollection::byName() {
    // NOCASE puts "apple" before "Banana", which plain byte order would reverse. Names that differ
    // only in ASCII case compare equal, so their order among themselves is not fixed.
    static const std::string sql = selection() + " ORDER BY \"name\" COLLATE NOCASE";
    return sql;
}

DbResult<SmartCollection> SmartCollection::decode(const Row& row) {
    RowDecoder d(row);
    SmartCollection c;
    c.id = d.required<std::int64_t>("id");
    c.name = d.required<std::string>("name");
    c.query = d.required<std::string>("query");
    c.createdAt = d.required<double>("createdAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return c;
}

DbResult<std::vector<SmartCollection>> SmartCollection::fetchAll(Connection& db, std::string_view clauses,
                                                                 const Arguments& arguments) {
    return detail::fetchRecords<SmartCollection>(db, clauses, arguments);
}

}  // namespace tomery::catalog
