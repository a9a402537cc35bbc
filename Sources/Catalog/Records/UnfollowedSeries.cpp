/*
 * Writes a removed series and its releases as one JSON object and reads it back, leaving the inner
 * fields to the records' own conversions.
 */
#include "Catalog/Records/UnfollowedSeries.hpp"

#include "Catalog/Records/JSONFields.hpp"

namespace tomery::catalog {

nlohmann::ordered_json UnfollowedSeries::toJSON() const {
    nlohmann::ordered_json json;
    json["series"] = series.toJSON();
    // Creates the array up front, so a series without finds still has the "releases" key that
    // reading requires.
    json["releases"] = nlohmann::ordered_json::array();
    for (const auto& release : releases) json["releases"].push_back(release.toJSON());
    return json;
}

std::expected<UnfollowedSeries, std::string> UnfollowedSeries::fromJSON(const nlohmann::json& json) {
    detail::JSONFields f(json, "an unfollowed series");
    UnfollowedSeries r;
    r.series = f.record<FollowedSeries>("series");
    r.releases = f.records<SeriesRelease>("releases");
    if (auto s = f.finish(); !s) return std::unexpected(s.error());
    return r;
}

}  // namespace tomery::catalog
