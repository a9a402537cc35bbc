/*
 * Picks a fixed pair of widths by clamped level: 0 gives 96 to 120, 9 gives 184 to 210.
 */
#include "CoverSize.hpp"

#include <algorithm>
#include <array>

namespace tomery::app {

CoverSize CoverSize::forLevel(std::int64_t level) {
    static constexpr std::array<CoverSize, 5> sizes = {
        CoverSize{96, 120}, CoverSize{120, 156}, CoverSize{148, 190}, CoverSize{166, 202}, CoverSize{184, 210}};
    return sizes[static_cast<std::size_t>(std::clamp<std::int64_t>(level, 1, 5) - 1)];
}

}  // namespace tomery::app
