#pragma once
// When this process started, from the kernel's process table: the launch time the activity strip and the
// start-up measurements count from.
#include <optional>
#include <string_view>

namespace tomery::app {

// The start of this process in seconds since 1970, read once; none when the kernel's records can't be read.
std::optional<double> processStartedAt();
// The same from the text of /proc/self/stat (its start in clock ticks since boot), the time since boot and the
// wall time read together, and the clock ticks per second: the wall time less the process's age.
std::optional<double> processStartFrom(std::string_view selfStat, double bootNow, double wallNow,
                                       long ticksPerSecond);

}  // namespace tomery::app
