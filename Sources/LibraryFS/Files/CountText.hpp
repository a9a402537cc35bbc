#pragma once
#include <cstdint>
#include <string>

namespace tomery::libraryfs {

// A count as people read it in the current locale, grouping separators included ("1,500" in English).
std::string countText(std::int64_t count);

}  // namespace tomery::libraryfs
