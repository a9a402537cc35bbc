/*
 * Turns rows of "amazonTitles" into values and builds two ready-made queries over them. Every
 * query starts from the text of selection(), and decode() reads the columns by name. The queries
 * lean on the integer codes of AmazonMatch as they are stored.
 */
#include "Catalog/Records/AmazonTitle.hpp"

#include "Catalog/Records/RecordSupport.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

const std::string& AmazonTitle::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<AmazonTitle> AmazonTitle::decode(const Row& row) {
    RowDecoder d(row);
    AmazonTitle r;
    r.id = d.required<std::int64_t>("id");
    r.asin = d.required<std::string>("asin");
    r.title = d.required<std::string>("title");
    r.author = d.required<std::string>("author");
    // The column holds an integer, and any value other than 0 counts as a sample.
    r.sample = d.required<std::int64_t>("sample") != 0;
    r.rank = d.required<std::int64_t>("rank");
    r.bookID = d.optional<std::int64_t>("bookID");
    r.match = d.enumeration<AmazonMatch>("match", amazonMatchFromCode);
    r.listFraction = d.optional<double>("listFraction");
    r.fraction = d.optional<double>("fraction");
    r.readAt = d.optional<double>("readAt");
    r.deviceName = d.optional<std::string>("deviceName");
    r.startPosition = d.optional<std::int64_t>("startPosition");
    r.endPosition = d.optional<std::int64_t>("endPosition");
    r.checkedAt = d.optional<double>("checkedAt");
    r.seenAt = d.required<double>("seenAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<AmazonTitle>> AmazonTitle::fetchAll(Connection& db, std::string_view clauses,
                                                         const Arguments& arguments) {
    return detail::fetchRecords<AmazonTitle>(db, clauses, arguments);
}

// Keeps codes 0 (none) and 3 (ambiguous), so descending order puts the ambiguous titles first. The
// codes are written into the text, so a change to the numbers of AmazonMatch must be repeated
// here.
FixedSQLRequest<AmazonTitle> AmazonTitle::unmatched() {
    return FixedSQLRequest<AmazonTitle>(selection() +
                                        " WHERE \"match\" = 0 OR \"match\" = 3"
                                        " ORDER BY \"match\" DESC, \"title\" COLLATE NOCASE ASC");
}

// The first sort key is 0 for a title with a reading time and 1 for one without: times 100, null,
// 200 come out as 200, 100, null.
FixedSQLRequest<AmazonTitle> AmazonTitle::forBook(std::int64_t bookID) {
    // The id is a number formatted here, never outside text.
    return FixedSQLRequest<AmazonTitle>(
        fmt::format("{} WHERE \"bookID\" = {} ORDER BY \"readAt\" IS NULL, \"readAt\" DESC", selection(), bookID));
}

}  // namespace tomery::catalog
