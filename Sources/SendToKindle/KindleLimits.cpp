#include "SendToKindle/KindleLimits.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace tomery::sendtokindle {

std::string KindleLimits::sizeText(std::int64_t bytes) {
    const double m = static_cast<double>(bytes) / 1'000'000.0;
    if (m < 10) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1f MB", m);
        return buffer;
    }
    return fmt::format("{} MB", std::llround(m));
}

}  // namespace tomery::sendtokindle
