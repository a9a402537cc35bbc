/*
 * Builds the lookup from a content file's decoded and normalised path to its position, using the
 * links and fonts helpers.
 */
#include "file_index_map.hpp"

#include "fonts.hpp"
#include "links.hpp"

namespace flintmoor::kf8 {

std::map<std::string, std::size_t> file_index_map(const std::vector<std::string>& hrefs) {
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < hrefs.size(); ++i) out.emplace(fonts::normalize_path(links::percent_decode(hrefs[i])), i);
    return out;
}

}  // namespace flintmoor::kf8
