#pragma once
// A series as unfollowing removed it, with every find it had: what putting it back restores, ids included.
#include "Catalog/Records/FollowedSeries.hpp"
#include "Catalog/Records/SeriesRelease.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tomery::catalog {

struct UnfollowedSeries {
    FollowedSeries series;
    std::vector<SeriesRelease> releases;

    // {"series": …, "releases": […]}, both required when reading.
    nlohmann::ordered_json toJSON() const;
    static std::expected<UnfollowedSeries, std::string> fromJSON(const nlohmann::json& json);

    bool operator==(const UnfollowedSeries&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::UnfollowedSeries> {
    std::size_t operator()(const tomery::catalog::UnfollowedSeries& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.series).add(v.releases.size());
        for (const auto& release : v.releases) h.add(release);
        return h.value();
    }
};
