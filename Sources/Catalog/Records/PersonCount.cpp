#include "Catalog/Records/PersonCount.hpp"

namespace tomery::catalog {

// The books in Recently Deleted or missing: few, and found through their indexes. Owner rows always name an existing
// book (the foreign key cascades), so an owned book is live exactly when its id is not among these, which spares a
// look-up of every owned book's row.
#define TOMERY_GONE_BOOKS \
    "WITH \"gone\"(\"id\") AS (SELECT \"id\" FROM \"books\" WHERE \"deletedAt\" IS NOT NULL\n" \
    "  UNION SELECT \"id\" FROM \"books\" WHERE \"isMissing\" > 0 UNION SELECT \"id\" FROM \"books\" WHERE \"isMissing\" < 0)\n"

// One pass over the owner rows of live books, grouped by person; a book is shared when it has an owner row of
// someone else. People without such rows get zeros.
const std::string_view PersonCount::peopleQuery =
    TOMERY_GONE_BOOKS
    "SELECT \"people\".\"id\" AS \"id\", \"people\".\"name\" AS \"name\", \"people\".\"likes\" AS \"likes\", "
    "\"people\".\"isSelf\" AS \"isSelf\", coalesce(\"counts\".\"books\", 0) AS \"books\", "
    "coalesce(\"counts\".\"shared\", 0) AS \"shared\"\n"
    "FROM \"people\" LEFT JOIN (\n"
    "  SELECT \"mine\".\"personID\" AS \"personID\", count(*) AS \"books\",\n"
    "    count(*) FILTER (WHERE EXISTS (SELECT 1 FROM \"bookOwners\" AS \"other\"\n"
    "      WHERE \"other\".\"bookID\" = \"mine\".\"bookID\" AND \"other\".\"personID\" != \"mine\".\"personID\")) AS "
    "\"shared\"\n"
    "  FROM \"bookOwners\" AS \"mine\" WHERE \"mine\".\"bookID\" NOT IN \"gone\"\n"
    "  GROUP BY \"mine\".\"personID\") AS \"counts\" ON \"counts\".\"personID\" = \"people\".\"id\"\n"
    "ORDER BY \"people\".\"isSelf\" DESC, \"people\".\"name\" COLLATE NOCASE";

// Every book, less the gone ones, less the live books with at least one owner.
const std::string_view PersonCount::nobodyQuery =
    TOMERY_GONE_BOOKS
    "SELECT 0 AS \"id\", '' AS \"name\", '' AS \"likes\", 0 AS \"isSelf\",\n"
    "  (SELECT count(*) FROM \"books\") - (SELECT count(*) FROM \"gone\")\n"
    "  - (SELECT count(*) FROM (SELECT DISTINCT \"bookID\" FROM \"bookOwners\" WHERE \"bookID\" NOT IN \"gone\"))\n"
    "  AS \"books\", 0 AS \"shared\"";

#undef TOMERY_GONE_BOOKS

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
