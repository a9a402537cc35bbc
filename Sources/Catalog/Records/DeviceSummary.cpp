/*
 * Lists each device with its owner and two counts by running one fixed statement and decoding
 * every row by column name, so the aliases in the SQL and the names in `decode` must change
 * together.
 */
#include "Catalog/Records/DeviceSummary.hpp"

namespace tomery::catalog {

// The counts are subqueries rather than joins, so a device stays one row whatever it holds. The
// left join keeps devices without an owner, and `coalesce` then gives 0 for "personIsSelf", which
// `decode` reads as required.
const std::string_view DeviceSummary::everyDeviceSQL =
    "SELECT \"devices\".\"id\" AS \"id\", \"devices\".\"name\" AS \"name\", \"model\", \"kind\", \"personID\",\n"
    "  \"people\".\"name\" AS \"personName\", coalesce(\"people\".\"isSelf\", 0) AS \"personIsSelf\", \"lastSeenAt\",\n"
    "  (SELECT count(*) FROM \"deviceBooks\" WHERE \"deviceID\" = \"devices\".\"id\") AS \"books\",\n"
    "  (SELECT count(*) FROM \"deviceQueue\" WHERE \"deviceID\" = \"devices\".\"id\") AS \"waiting\"\n"
    "FROM \"devices\" LEFT JOIN \"people\" ON \"people\".\"id\" = \"devices\".\"personID\"\n"
    "ORDER BY \"devices\".\"lastSeenAt\" DESC";

DbResult<DeviceSummary> DeviceSummary::decode(const Row& row) {
    RowDecoder d(row);
    DeviceSummary r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.model = d.required<std::string>("model");
    r.kind = d.required<std::string>("kind");
    r.personID = d.optional<std::int64_t>("personID");
    r.personName = d.optional<std::string>("personName");
    r.personIsSelf = d.required<bool>("personIsSelf");
    r.lastSeenAt = d.required<double>("lastSeenAt");
    r.books = d.required<std::int64_t>("books");
    r.waiting = d.required<std::int64_t>("waiting");
    // The reads above go unchecked one by one; `r` may be handed out only after `finish` reports
    // no error.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<DeviceSummary>> DeviceSummary::everyDevice(Connection& db) {
    return db.fetchRecords<DeviceSummary>(everyDeviceSQL);
}

}  // namespace tomery::catalog
