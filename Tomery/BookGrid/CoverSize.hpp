#pragma once
// The narrowest and widest cover of a cover-size level ("coverSize" 1 to 5, default 3; other values are clamped).
#include <cstdint>

namespace tomery::app {

struct CoverSize {
    double minimumWidth = 148;
    double maximumWidth = 190;

    static constexpr std::int64_t defaultLevel = 3;
    static CoverSize forLevel(std::int64_t level);
    bool operator==(const CoverSize&) const = default;
};

}  // namespace tomery::app
