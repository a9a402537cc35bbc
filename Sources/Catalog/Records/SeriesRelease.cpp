/*
 * Turns a series release into its database, JSON and display forms and back. Both readers, decode
 * and fromJSON, work alike: they pull each field through a helper without checking it on the spot,
 * then ask the helper's finish() once and return either its error or the filled record. A notice
 * carries the series name and a list of releases, writing each through the release's own toJSON. A
 * field added to the record has to be added to the column list, both readers and the writer to
 * survive a round trip.
 */
#include "Catalog/Records/SeriesRelease.hpp"

#include "Catalog/Records/JSONFields.hpp"
#include "Catalog/Records/RecordSupport.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tomery::catalog {

std::string seriesPositionText(double position) {
    // Infinity equals its own truncation, so the finite test is what keeps it away from the
    // whole-number branch; NaN and infinity are formatted by the last line.
    if (std::isfinite(position) && std::trunc(position) == position) {
        if (position == 0) return "0";  // also negative zero
        // The bound lies just under 2^63 (about 9.22e18), since casting a double outside the range
        // of int64_t is undefined. Larger whole numbers are printed from the double itself,
        // without an exponent.
        if (std::fabs(position) < 9.2e18) return fmt::format("{}", static_cast<std::int64_t>(position));
        return fmt::format("{:.0f}", position);
    }
    return fmt::format("{}", position);
}

std::string SeriesRelease::label() const {
    if (!seriesIndex) return title;
    return seriesPositionText(*seriesIndex) + " \u00B7 " + title;
}

bool SeriesRelease::isUpcoming(std::string_view today) const {
    if (!releaseDate) return false;
    // Compares at the precision of the release date. With today "2025-03-14", a release in
    // "2025-04" is upcoming, but "2025-03" and "2025" are not, because today is cut to the same
    // text. A release dated today isn't upcoming either. Text order matches date order only while
    // months and days keep their leading zeros.
    const auto cut = today.substr(0, std::min(today.size(), releaseDate->size()));
    return std::string_view(*releaseDate) > cut;
}

const std::string& SeriesRelease::selection() {
    // Built on the first call and kept for the rest of the run, so callers may hold the reference.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<SeriesRelease> SeriesRelease::decode(const Row& row) {
    RowDecoder d(row);
    SeriesRelease r;
    // A stored row must have an id even though the field is optional; fromJSON accepts a release
    // without one.
    r.id = d.required<std::int64_t>("id");
    r.seriesID = d.required<std::int64_t>("seriesID");
    r.key = d.required<std::string>("key");
    r.title = d.required<std::string>("title");
    r.seriesIndex = d.optional<double>("seriesIndex");
    r.releaseDate = d.optional<std::string>("releaseDate");
    r.source = d.required<std::string>("source");
    r.link = d.optional<std::string>("link");
    r.foundAt = d.required<double>("foundAt");
    r.notifiedAt = d.optional<double>("notifiedAt");
    r.seenAt = d.optional<double>("seenAt");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<SeriesRelease>> SeriesRelease::fetchAll(Connection& db, std::string_view clauses,
                                                             const Arguments& arguments) {
    return detail::fetchRecords<SeriesRelease>(db, clauses, arguments);
}

nlohmann::ordered_json SeriesRelease::toJSON() const {
    nlohmann::ordered_json json;
    // An absent optional leaves its key out instead of writing null. The ordered JSON type keeps
    // the keys in the order they are assigned here.
    if (id) json["id"] = *id;
    json["seriesID"] = seriesID;
    json["key"] = key;
    json["title"] = title;
    if (seriesIndex) json["seriesIndex"] = *seriesIndex;
    if (releaseDate) json["releaseDate"] = *releaseDate;
    json["source"] = source;
    if (link) json["link"] = *link;
    json["foundAt"] = foundAt;
    if (notifiedAt) json["notifiedAt"] = *notifiedAt;
    if (seenAt) json["seenAt"] = *seenAt;
    return json;
}

std::expected<SeriesRelease, std::string> SeriesRelease::fromJSON(const nlohmann::json& json) {
    detail::JSONFields f(json, "a series release");
    SeriesRelease r;
    r.id = f.optional<std::int64_t>("id");
    r.seriesID = f.required<std::int64_t>("seriesID");
    r.key = f.required<std::string>("key");
    r.title = f.required<std::string>("title");
    r.seriesIndex = f.optional<double>("seriesIndex");
    r.releaseDate = f.optional<std::string>("releaseDate");
    r.source = f.required<std::string>("source");
    r.link = f.optional<std::string>("link");
    r.foundAt = f.required<double>("foundAt");
    r.notifiedAt = f.optional<double>("notifiedAt");
    r.seenAt = f.optional<double>("seenAt");
    if (auto s = f.finish(); !s) return std::unexpected(s.error());
    return r;
}

nlohmann::ordered_json ReleaseNotice::toJSON() const {
    nlohmann::ordered_json json;
    json["series"] = series;
    // Set before the loop so that a notice without releases still carries an empty array.
    json["releases"] = nlohmann::ordered_json::array();
    for (const auto& release : releases) json["releases"].push_back(release.toJSON());
    return json;
}

std::expected<ReleaseNotice, std::string> ReleaseNotice::fromJSON(const nlohmann::json& json) {
    detail::JSONFields f(json, "a release notice");
    ReleaseNotice r;
    r.series = f.required<std::string>("series");
    r.releases = f.records<SeriesRelease>("releases");
    if (auto s = f.finish(); !s) return std::unexpected(s.error());
    return r;
}

}  // namespace tomery::catalog
