#pragma once
#include <cstdint>
#include <optional>

namespace tomery::catalog {

// Where a job stands, stored in "jobs"."state" as its integer code.
enum class JobState : std::int64_t { running = 0, finished = 1, failed = 2, interrupted = 3 };

// The case of a stored code, or none for a code outside the table.
inline std::optional<JobState> jobStateFromCode(std::int64_t code) {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<JobState>(code);
}

}  // namespace tomery::catalog
