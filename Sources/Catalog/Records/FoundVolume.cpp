/*
 * Gives a release source's volume the key it is told apart by, and carries the volume to and from
 * JSON.
 */
#include "Catalog/Records/FoundVolume.hpp"

#include "Catalog/Records/JSONFields.hpp"
#include "Catalog/Records/NormalizedTitle.hpp"
#include "Catalog/Records/SeriesRelease.hpp"

#include <cmath>

namespace tomery::catalog {

std::optional<double> FoundVolume::position() const {
    // With NaN or infinity filtered out here, `key` falls back to the title for such a volume.
    if (seriesIndex && std::isfinite(*seriesIndex)) return seriesIndex;
    return std::nullopt;
}

std::string FoundVolume::key() const {
    // The prefixes keep the two kinds apart: a volume at position 3 never shares a key with an
    // unnumbered one titled "3".
    if (const auto at = position()) return "n:" + seriesPositionText(*at);
    return "t:" + normalizedTitle(title);
}

nlohmann::ordered_json FoundVolume::toJSON() const {
    nlohmann::ordered_json json;
    json["title"] = title;
    if (seriesIndex) json["seriesIndex"] = *seriesIndex;
    if (releaseDate) json["releaseDate"] = *releaseDate;
    if (link) json["link"] = *link;
    // Both lists are written even when empty, because `fromJSON` requires their keys.
    json["authors"] = authors;
    json["languages"] = languages;
    return json;
}

std::expected<FoundVolume, std::string> FoundVolume::fromJSON(const nlohmann::json& json) {
    detail::JSONFields f(json, "a found volume");
    FoundVolume r;
    r.title = f.required<std::string>("title");
    r.seriesIndex = f.optional<double>("seriesIndex");
    r.releaseDate = f.optional<std::string>("releaseDate");
    r.link = f.optional<std::string>("link");
    r.authors = f.required<std::vector<std::string>>("authors");
    r.languages = f.required<std::vector<std::string>>("languages");
    if (auto s = f.finish(); !s) return std::unexpected(s.error());
    return r;
}

}  // namespace tomery::catalog
