#pragma once
// The folder the folder watcher takes new books from, kept as the setting "watchFolder". The bookmark is
// opaque bytes carried for catalogs that have one; this platform makes none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalog/Settings/SettingValue.hpp"

namespace tomery::catalog {

struct WatchedFolder {
    std::string path;
    std::optional<std::vector<std::uint8_t>> bookmark;

    bool operator==(const WatchedFolder&) const = default;

    // The bookmark in Base64 ("" when there is none), a line feed, then the path.
    std::string settingText() const;
    // The reverse; a text without a line feed is a path alone. An empty path reads nothing; a bookmark part
    // that isn't Base64 leaves the bookmark absent.
    static std::optional<WatchedFolder> parse(std::string_view text);
};

template <>
struct SettingCodec<WatchedFolder> {
    static std::string settingText(const WatchedFolder& value) { return value.settingText(); }
    static std::optional<WatchedFolder> fromSettingText(std::string_view text) { return WatchedFolder::parse(text); }
};

}  // namespace tomery::catalog
