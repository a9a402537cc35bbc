#pragma once
// Timing helpers for benchmarks: every figure is printed as a ratio against a baseline measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <sys/resource.h>

namespace bench {

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_;
};

// Peak resident set size of this process so far, in bytes.
inline long long peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

#ifdef TOMERY_FIXTURES_DIR
// The sample files folder: $TOMERY_FIXTURES when set, else the one the build was configured with.
inline std::filesystem::path fixturesFolder() {
    if (const char* env = std::getenv("TOMERY_FIXTURES"); env && *env) return env;
    return TOMERY_FIXTURES_DIR;
}
#endif

// The value below which the fraction `p` of the values lie (nearest rank); 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

inline void printRatio(const char* what, double measured, double baseline, const char* unit) {
    std::printf("%-48s %12.1f %-10s baseline %12.1f  ratio %.3f\n", what, measured, unit, baseline,
                baseline > 0 ? measured / baseline : 0.0);
}

}  // namespace bench
