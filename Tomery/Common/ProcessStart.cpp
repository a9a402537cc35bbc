/*
 * Works out the process's start as the wall time less its age, where the age is the time since
 * boot less the start ticks in seconds. processStartedAt gathers the readings and processStartFrom
 * does the arithmetic on its arguments alone.
 */
#include "Tomery/Common/ProcessStart.hpp"

#include "Metadata/WallClock.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tomery::app {

namespace {

// Streams to the end, since files under /proc report no useful size. A file that can't be opened
// gives empty text, which processStartFrom turns into none.
std::string readText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<double> processStartFrom(std::string_view selfStat, double bootNow, double wallNow,
                                       long ticksPerSecond) {
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = selfStat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
    std::istringstream fields{std::string(selfStat.substr(close + 1))};
    std::string field;
    unsigned long long startTicks = 0;
    bool found = false;
    // Field 3 (the state) comes first after the name; the start time is field 22.
    for (int number = 3; fields >> field; ++number)
        if (number == 22) {
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), startTicks);
            found = error == std::errc() && end == field.data() + field.size();
            break;
        }
    if (!found) return std::nullopt;
    // With 5000 start ticks at 100 a second and bootNow 80, the age is 80 - 50 = 30 seconds.
    const double age = bootNow - static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
    if (age < 0) return std::nullopt;
    return wallNow - age;
}

std::optional<double> processStartedAt() {
    // Computed at the first call and kept, a failure included, so later changes of the wall clock
    // don't move the start.
    static const auto start = [] {
        const auto self = readText("/proc/self/stat");
        timespec boot{};
        // Boot time includes time spent suspended, as the kernel's start ticks do; a monotonic
        // clock would make the age too small after a sleep.
        if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::optional<double>();
        const double wall = metadata::secondsNow();
        return processStartFrom(self, static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9,
                                wall, sysconf(_SC_CLK_TCK));
    }();
    return start;
}

}  // namespace tomery::app
