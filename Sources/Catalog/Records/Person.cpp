/*
 * Loads people from the database, with one shared select text and one decoding step for each row.
 */
#include "Catalog/Records/Person.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& Person::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<Person> Person::decode(const Row& row) {
    RowDecoder d(row);
    Person r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.likes = d.required<std::string>("likes");
    r.isSelf = d.required<bool>("isSelf");
    r.createdAt = d.required<double>("createdAt");
    // The single check for all five reads above; skipping it would let a partly filled person out.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<Person>> Person::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<Person>(db, clauses, arguments);
}

}  // namespace tomery::catalog
