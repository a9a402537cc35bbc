/*
 * Reads reader positions from the database, with one cached SELECT shared by every fetch and a
 * decoder that checks each row.
 */
#include "Catalog/Records/ReadingPosition.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& ReadingPosition::selection() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<ReadingPosition> ReadingPosition::decode(const Row& row) {
    RowDecoder d(row);
    ReadingPosition r;
    r.bookID = d.required<std::int64_t>("bookID");
    r.path = d.required<std::string>("path");
    r.location = d.required<std::string>("location");
    r.fraction = d.required<double>("fraction");
    // The only column that may be NULL; a missing value in the others makes finish() report an
    // error.
    r.chapter = d.optional<std::string>("chapter");
    r.updatedAt = d.required<double>("updatedAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<ReadingPosition>> ReadingPosition::fetchAll(Connection& db, std::string_view clauses,
                                                                 const Arguments& arguments) {
    return detail::fetchRecords<ReadingPosition>(db, clauses, arguments);
}

}  // namespace tomery::catalog
