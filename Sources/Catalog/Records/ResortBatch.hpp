#pragma once
#include "Catalog/Settings/SortRules.hpp"

#include <cstdint>

namespace tomery::catalog {

// What one re-sort batch did: where the next batch starts, how many rows it read, the rules it applied (read
// inside its own transaction) and whether no book is left after it.
struct ResortBatch {
    std::int64_t lastID = 0;
    std::int64_t count = 0;
    SortRules rules;
    bool finished = false;

    bool operator==(const ResortBatch&) const = default;
};

}  // namespace tomery::catalog
