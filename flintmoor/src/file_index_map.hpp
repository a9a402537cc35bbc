#pragma once
// Positions of the content files by their decoded, normalised hrefs.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace flintmoor::kf8 {

// Each href percent-decoded and normalised, mapped to its position; the first of two equal keys wins.
std::map<std::string, std::size_t> file_index_map(const std::vector<std::string>& hrefs);

}  // namespace flintmoor::kf8
