/*
 * Packs the folder's path and bookmark into one setting text and unpacks it again, with a line
 * feed as the divider.
 */
#include "Catalog/Settings/WatchedFolder.hpp"

#include "Metadata/TextTools.hpp"

namespace tomery::catalog {

std::string WatchedFolder::settingText() const {
    // An empty bookmark and an absent one give the same text.
    const std::string bytes = bookmark ? std::string(bookmark->begin(), bookmark->end()) : std::string();
    return metadata::text::base64Encoded(bytes) + "\n" + path;
}

std::optional<WatchedFolder> WatchedFolder::parse(std::string_view text) {
    // Splitting at the first line feed leaves any later one in the path.
    const auto lineFeed = text.find('\n');
    if (lineFeed == std::string_view::npos) {
        if (text.empty()) return std::nullopt;
        return WatchedFolder{std::string(text), std::nullopt};
    }
    const auto path = text.substr(lineFeed + 1);
    if (path.empty()) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bookmark;
    if (auto bytes = metadata::text::base64Decoded(text.substr(0, lineFeed))) bookmark.emplace(bytes->begin(), bytes->end());
    return WatchedFolder{std::string(path), std::move(bookmark)};
}

}  // namespace tomery::catalog
