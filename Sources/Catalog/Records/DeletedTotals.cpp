/*
 * Builds the SQL for the totals of deleted books, runs it and decodes its row; a failure of the
 * fetch or of the decoding comes back as the error.
 */
#include "Catalog/Records/DeletedTotals.hpp"

namespace tomery::catalog {

DbResult<std::optional<DeletedTotals>> DeletedTotals::Query::fetchOne(Connection& db) const {
    auto row = db.fetchOne(sql);
    if (!row) return std::unexpected(row.error());
    // No row is a success with nothing in it, kept apart from an error.
    if (!*row) return std::optional<DeletedTotals>{};
    auto totals = decode(**row);
    if (!totals) return std::unexpected(totals.error());
    return std::optional<DeletedTotals>{*totals};
}

// The inner sum is NULL for a book without file rows, so "fileSize" takes over; the outer coalesce
// turns the NULL sum of no books into the 0 that decode requires. Files of 100 and 50 for one book
// and a bare "fileSize" of 30 for another give 2 and 180.
DeletedTotals::Query DeletedTotals::query() {
    return {"SELECT count(*) AS \"count\", coalesce(sum(coalesce(\n"
            "  (SELECT sum(\"size\") FROM \"bookFiles\" WHERE \"bookID\" = \"books\".\"id\"), \"books\".\"fileSize\")), 0) "
            "AS \"size\"\n"
            "FROM \"books\" WHERE \"deletedAt\" IS NOT NULL"};
}

DeletedTotals::Query DeletedTotals::placeholder() { return {"SELECT 0 AS \"count\", 0 AS \"size\""}; }

DbResult<DeletedTotals> DeletedTotals::decode(const Row& row) {
    RowDecoder d(row);
    DeletedTotals totals{d.required<std::int64_t>("count"), d.required<std::int64_t>("size")};
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return totals;
}

}  // namespace tomery::catalog
