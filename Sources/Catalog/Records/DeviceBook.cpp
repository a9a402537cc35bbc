/*
 * Reads "deviceBooks" rows and builds the statements for a device's file list. whereShown holds
 * the one condition that both countShown and shownRows append, so the count and the list pick the
 * same files. The choice itself converts to and from text through shownText and shownFromText.
 */
#include "Catalog/Records/DeviceBook.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& DeviceBook::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<DeviceBook> DeviceBook::decode(const Row& row) {
    RowDecoder d(row);
    DeviceBook r;
    r.deviceID = d.required<std::int64_t>("deviceID");
    r.path = d.required<std::string>("path");
    r.bookID = d.optional<std::int64_t>("bookID");
    r.title = d.required<std::string>("title");
    r.author = d.required<std::string>("author");
    r.fraction = d.optional<double>("fraction");
    r.lastReadAt = d.optional<double>("lastReadAt");
    r.fromStore = d.required<bool>("fromStore");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<DeviceBook>> DeviceBook::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<DeviceBook>(db, clauses, arguments);
}

std::string_view DeviceBook::shownText(Shown shown) {
    switch (shown) {
        case Shown::all: return "all";
        case Shown::inTomery: return "inTomery";
        case Shown::notInTomery: return "notInTomery";
    }
    // Reached only by a value outside the enum's cases, which then reads as "all".
    return "all";
}

std::optional<DeviceBook::Shown> DeviceBook::shownFromText(std::string_view text) {
    // Searches with shownText itself, so the two directions can't disagree; a new case must also
    // join allShown to be found. The match is exact: "All" gives nothing.
    for (auto shown : allShown)
        if (shownText(shown) == text) return shown;
    return std::nullopt;
}

// For device 7 and notInTomery the text is "deviceID" = ? AND "bookID" IS NULL, with 7 as its
// argument; Shown::all adds nothing.
SQLFragment DeviceBook::whereShown(std::int64_t deviceID, Shown shown) {
    SQLFragment condition("\"deviceID\" = ?", {deviceID});
    if (shown == Shown::inTomery) condition.append(" AND \"bookID\" IS NOT NULL");
    if (shown == Shown::notInTomery) condition.append(" AND \"bookID\" IS NULL");
    return condition;
}

SQLFragment DeviceBook::countShown(std::int64_t deviceID, Shown shown) {
    return SQLFragment("SELECT count(*) FROM \"deviceBooks\" WHERE ").append(whereShown(deviceID, shown));
}

// The condition brings the device id and the limit follows it, matching the order of their places
// in the SQL. The limit cuts only this list, so countShown can give a larger number.
SQLFragment DeviceBook::shownRows(std::int64_t deviceID, Shown shown, std::int64_t limit) {
    SQLFragment statement(selection() + " WHERE ");
    statement.append(whereShown(deviceID, shown)).append(" ORDER BY \"title\" COLLATE NOCASE LIMIT ");
    statement.appendValue(limit);
    return statement;
}

}  // namespace tomery::catalog
