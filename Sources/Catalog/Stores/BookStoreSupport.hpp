#pragma once
// Small texts the book store derives from details and paths.
#include "Metadata/BookMetadata.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog::support {

// A JSON array of ids, bound as one argument and read back with json_each: an IN list of any length.
inline std::string idsJSON(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

// The last component of a path (a trailing "/" ignored).
inline std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name without its extension: "/books/Harbour.epub" gives "Harbour". A leading dot starts no extension.
inline std::string fileTitle(std::string_view path) {
    auto name = lastComponent(path);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

// The extension of the path's last component in ASCII lower case, without the dot; "" when it has none.
inline std::string lowercaseExtension(std::string_view path) {
    const auto name = lastComponent(path);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(name.substr(dot + 1));
    for (auto& ch : extension)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return extension;
}

inline std::string authorText(const metadata::BookMetadata& m) {
    std::string text;
    for (std::size_t i = 0; i < m.authors.size(); ++i) {
        if (i > 0) text += " & ";
        text += m.authors[i].name;
    }
    return text;
}

inline std::string tagsText(const metadata::BookMetadata& m) {
    std::string text;
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i > 0) text += ", ";
        text += m.tags[i];
    }
    return text;
}

inline std::optional<std::string> firstSortName(const metadata::BookMetadata& m) {
    if (m.authors.empty()) return std::nullopt;
    return m.authors.front().sortName;
}

}  // namespace tomery::catalog::support
