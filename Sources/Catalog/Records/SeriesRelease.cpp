#include "Catalog/Records/SeriesRelease.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tomery::catalog {

std::string seriesPositionText(double position) {
    if (std::isfinite(position) && std::trunc(position) == position) {
        if (position == 0) return "0";  // also negative zero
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
    const auto cut = today.substr(0, std::min(today.size(), releaseDate->size()));
    return std::string_view(*releaseDate) > cut;
}

}  // namespace tomery::catalog
