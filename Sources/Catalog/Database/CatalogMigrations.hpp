#pragma once
#include "Catalog/Database/DatabaseMigrator.hpp"

#include <cstdint>

namespace tomery::catalog {

// The catalog's 21 migrations, in order, under their recorded identifiers.
DatabaseMigrator catalogMigrator();

// A summary longer than this many characters is indexed through "summaryQueue" into "summaryFTS".
inline constexpr std::int64_t longSummaryThreshold = 20000;

}  // namespace tomery::catalog
