/*
 * Loads and stores one reading position per book, with the fraction brought into range before the
 * write transaction starts.
 */
#include "Catalog/Stores/ReadingStore.hpp"

#include <cmath>

namespace tomery::catalog {

namespace {

// The `SELECT` gives no row when the book is missing, so nothing is inserted and no error arises.
// Its `WHERE` also keeps SQLite from reading `ON CONFLICT` as a join condition.
constexpr const char* saveSQL =
    "INSERT INTO \"readingPositions\"(\"bookID\", \"path\", \"location\", \"fraction\", \"chapter\", \"updatedAt\")\n"
    "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM \"books\" WHERE \"id\" = ?)\n"
    "ON CONFLICT(\"bookID\") DO UPDATE SET\n"
    "  \"path\" = excluded.\"path\", \"location\" = excluded.\"location\", \"fraction\" = excluded.\"fraction\",\n"
    "  \"chapter\" = excluded.\"chapter\", \"updatedAt\" = excluded.\"updatedAt\"";

double normalisedFraction(double fraction) {
    // Must come before the upper limit: positive infinity becomes 0 here, not 1, while 1.2 goes on
    // to become 1.
    if (!std::isfinite(fraction) || fraction < 0) return 0;
    if (fraction > 1) return 1;
    return fraction;
}

}  // namespace

DbResult<std::optional<ReadingPosition>> ReadingStore::position(std::int64_t bookID) const {
    return database->read([&](Connection& c) -> DbResult<std::optional<ReadingPosition>> {
        auto rows = ReadingPosition::fetchAll(c, "WHERE \"bookID\" = ? LIMIT 1", {bookID});
        if (!rows) return std::unexpected(rows.error());
        // A missing row is a successful empty result, distinct from a database error.
        if (rows->empty()) return std::optional<ReadingPosition>{};
        return std::optional<ReadingPosition>{std::move(rows->front())};
    });
}

DbResult<void> ReadingStore::save(const ReadingPosition& position) const {
    const double fraction = normalisedFraction(position.fraction);
    return database->write([&](Connection& c) {
        // The book id is bound twice, first as the column value and last for the `EXISTS` test.
        return c.execute(saveSQL, {position.bookID, position.path, position.location, fraction, position.chapter,
                                   position.updatedAt, position.bookID});
    });
}

}  // namespace tomery::catalog
