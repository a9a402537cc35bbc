#pragma once
// The library's sizes at one moment, as the assistant's status reports them.
#include "Catalog/Records/Job.hpp"

#include <cstdint>
#include <vector>

namespace tomery::catalog {

struct LibraryCounts {
    std::int64_t books = 0;            // not in Recently Deleted
    std::int64_t missing = 0;          // of those, whose file is missing
    std::int64_t recentlyDeleted = 0;
    std::int64_t series = 0;           // distinct series names of the library's books
    std::int64_t tags = 0;
    std::int64_t fixesToReview = 0;    // AI fixes proposed and waiting
    std::vector<Job> runningJobs;      // newest first

    bool operator==(const LibraryCounts&) const = default;
};

}  // namespace tomery::catalog
