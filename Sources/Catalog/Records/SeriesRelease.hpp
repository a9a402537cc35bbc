#pragma once
// A volume that a release check found for a followed series, and the notice of a series' new volumes.
#include <cstdint>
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

    bool operator==(const SeriesRelease&) const = default;

    // The title alone, or the position text, " · " and the title.
    std::string label() const;
    // Whether the release date sorts after today ("YYYY-MM-DD") cut to the date's length; false without a date.
    bool isUpcoming(std::string_view today) const;
};

struct ReleaseNotice {
    std::string series;
    std::vector<SeriesRelease> releases;

    bool operator==(const ReleaseNotice&) const = default;
};

}  // namespace tomery::catalog
