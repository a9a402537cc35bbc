/*
 * Moves a followed series between its three forms: database row, struct and JSON. Reads from the
 * database build their statement from the column list and table name in the header, then pass rows
 * through `decode`; `toJSON` and `fromJSON` use the same field names as the columns. A new field
 * therefore has to be added to the column list, `decode`, both JSON methods and the hash together.
 */
#include "Catalog/Records/FollowedSeries.hpp"

#include "Catalog/Records/JSONFields.hpp"
#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& FollowedSeries::selection() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; initialisation of a local static is safe across threads.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<FollowedSeries> FollowedSeries::decode(const Row& row) {
    RowDecoder d(row);
    FollowedSeries r;
    r.id = d.required<std::int64_t>("id");
    r.name = d.required<std::string>("name");
    r.author = d.required<std::string>("author");
    r.followedAt = d.required<double>("followedAt");
    r.sourceKey = d.optional<std::string>("sourceKey");
    r.checkedAt = d.optional<double>("checkedAt");
    r.baselineAt = d.optional<double>("baselineAt");
    r.failures = d.required<std::int64_t>("failures");
    r.lastError = d.optional<std::string>("lastError");
    r.nextCheckAt = d.optional<double>("nextCheckAt");
    // Errors of the reads above surface only here, so a partly filled `r` never leaves as a
    // result.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<FollowedSeries>> FollowedSeries::fetchAll(Connection& db, std::string_view clauses,
                                                               const Arguments& arguments) {
    return detail::fetchRecords<FollowedSeries>(db, clauses, arguments);
}

nlohmann::ordered_json FollowedSeries::toJSON() const {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["name"] = name;
    json["author"] = author;
    json["followedAt"] = followedAt;
    // An absent optional leaves its key out instead of writing null, and `fromJSON` reads the same
    // five keys as optional. The ordered JSON type keeps the keys in the order they are set here.
    if (sourceKey) json["sourceKey"] = *sourceKey;
    if (checkedAt) json["checkedAt"] = *checkedAt;
    if (baselineAt) json["baselineAt"] = *baselineAt;
    json["failures"] = failures;
    if (lastError) json["lastError"] = *lastError;
    if (nextCheckAt) json["nextCheckAt"] = *nextCheckAt;
    return json;
}

std::expected<FollowedSeries, std::string> FollowedSeries::fromJSON(const nlohmann::json& json) {
    detail::JSONFields f(json, "a followed series");
    FollowedSeries r;
    r.id = f.required<std::int64_t>("id");
    r.name = f.required<std::string>("name");
    r.author = f.required<std::string>("author");
    r.followedAt = f.required<double>("followedAt");
    r.sourceKey = f.optional<std::string>("sourceKey");
    r.checkedAt = f.optional<double>("checkedAt");
    r.baselineAt = f.optional<double>("baselineAt");
    r.failures = f.required<std::int64_t>("failures");
    r.lastError = f.optional<std::string>("lastError");
    r.nextCheckAt = f.optional<double>("nextCheckAt");
    // As in `decode`, the field reads are checked once at the end, here with a plain text error.
    if (auto s = f.finish(); !s) return std::unexpected(s.error());
    return r;
}

}  // namespace tomery::catalog
