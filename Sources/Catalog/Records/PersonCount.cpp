#include "Catalog/Records/PersonCount.hpp"

namespace tomery::catalog {

const std::string_view PersonCount::peopleQuery =
    "SELECT \"people\".\"id\" AS \"id\", \"people\".\"name\" AS \"name\", \"people\".\"likes\" AS \"likes\", "
    "\"people\".\"isSelf\" AS \"isSelf\",\n"
    "  (SELECT count(*) FROM \"bookOwners\" JOIN \"books\" ON \"books\".\"id\" = \"bookOwners\".\"bookID\"\n"
    "    WHERE \"bookOwners\".\"personID\" = \"people\".\"id\" AND \"books\".\"deletedAt\" IS NULL AND NOT "
    "\"books\".\"isMissing\") AS \"books\",\n"
    "  (SELECT count(*) FROM \"bookOwners\" AS \"mine\" JOIN \"books\" ON \"books\".\"id\" = \"mine\".\"bookID\"\n"
    "    WHERE \"mine\".\"personID\" = \"people\".\"id\" AND \"books\".\"deletedAt\" IS NULL AND NOT "
    "\"books\".\"isMissing\"\n"
    "    AND EXISTS (SELECT 1 FROM \"bookOwners\" AS \"other\" WHERE \"other\".\"bookID\" = \"mine\".\"bookID\" AND "
    "\"other\".\"personID\" != \"mine\".\"personID\")) AS \"shared\"\n"
    "FROM \"people\" ORDER BY \"people\".\"isSelf\" DESC, \"people\".\"name\" COLLATE NOCASE";

const std::string_view PersonCount::nobodyQuery =
    "SELECT 0 AS \"id\", '' AS \"name\", '' AS \"likes\", 0 AS \"isSelf\", count(*) AS \"books\", 0 AS \"shared\" "
    "FROM \"books\"\n"
    "WHERE \"deletedAt\" IS NULL AND NOT \"isMissing\"\n"
    "  AND NOT EXISTS (SELECT 1 FROM \"bookOwners\" WHERE \"bookOwners\".\"bookID\" = \"books\".\"id\")";

DbResult<PersonCount> PersonCount::decode(const Row& row) {
    RowDecoder d(row);
    PersonCount r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.likes = d.required<std::string>("likes");
    r.isSelf = d.required<bool>("isSelf");
    r.books = d.required<std::int64_t>("books");
    r.shared = d.required<std::int64_t>("shared");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<PersonCount>> PersonCount::fetchPeople(Connection& db) {
    return db.fetchRecords<PersonCount>(peopleQuery);
}

DbResult<PersonCount> PersonCount::fetchNobody(Connection& db) {
    auto rows = db.fetchRecords<PersonCount>(nobodyQuery);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(DatabaseError::missingColumn("The count of unowned books gave no row."));
    return std::move(rows->front());
}

}  // namespace tomery::catalog
