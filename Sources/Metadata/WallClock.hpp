#pragma once
// The time the catalog stores: seconds since 1970 on the system clock.
#include <chrono>

namespace tomery::metadata {

inline double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tomery::metadata
