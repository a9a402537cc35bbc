#pragma once
// A volume that a release check found for a followed series, and the notice of a series' new volumes.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A series position as text: whole numbers without a decimal point (3, 0, -1), others in their shortest form
// that reads back as the same number (2.5, 10.25).
std::string seriesPositionText(double position);

struct SeriesRelease {
    std::optional<std::int64_t> id;
    std::int64_t seriesID = 0;
    std::string key;
    std::string title;
    std::optional<double> seriesIndex;
    std::optional<std::string> releaseDate;  // "YYYY", "YYYY-MM" or "YYYY-MM-DD"
    std::string source;
    std::optional<std::string> link;
    double foundAt = 0;
    std::optional<double> notifiedAt;
    std::optional<double> seenAt;

    static constexpr std::string_view tableName = "seriesReleases";
    static constexpr std::array<std::string_view, 11> columns = {
        "id", "seriesID", "key", "title", "seriesIndex", "releaseDate", "source", "link", "foundAt", "notifiedAt",
        "seenAt"};

    static const std::string& selection();
    static DbResult<SeriesRelease> decode(const Row& row);
    static DbResult<std::vector<SeriesRelease>> fetchAll(Connection& db, std::string_view clauses = {},
                                                         const Arguments& arguments = {});

    nlohmann::ordered_json toJSON() const;
    static std::expected<SeriesRelease, std::string> fromJSON(const nlohmann::json& json);

    bool operator==(const SeriesRelease&) const = default;

    // The title alone, or the position text, " · " and the title.
    std::string label() const;
    // Whether the release date sorts after today ("YYYY-MM-DD") cut to the date's length; false without a date.
    bool isUpcoming(std::string_view today) const;
};

struct ReleaseNotice {
    std::string series;
    std::vector<SeriesRelease> releases;

    nlohmann::ordered_json toJSON() const;
    static std::expected<ReleaseNotice, std::string> fromJSON(const nlohmann::json& json);

    bool operator==(const ReleaseNotice&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SeriesRelease> {
    std::size_t operator()(const tomery::catalog::SeriesRelease& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.seriesID)
            .add(v.key)
            .add(v.title)
            .add(v.seriesIndex)
            .add(v.releaseDate)
            .add(v.source)
            .add(v.link)
            .add(v.foundAt)
            .add(v.notifiedAt)
            .add(v.seenAt)
            .value();
    }
};

template <>
struct std::hash<tomery::catalog::ReleaseNotice> {
    std::size_t operator()(const tomery::catalog::ReleaseNotice& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.series).add(v.releases.size());
        for (const auto& release : v.releases) h.add(release);
        return h.value();
    }
};
