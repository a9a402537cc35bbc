#pragma once
// Small texts the book store derives from details and paths, and the SQL of its batched details writes.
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

// One UPDATE of "books" for `rows` books that set the same columns: bound per book as its id, then one value per
// column in order; "detailsVersion" goes up by one. Every statement that fires the full-text triggers inside a write
// transaction opens a statement savepoint, at which the full-text index writes out all it holds: one statement for
// many books makes one index segment, where one per book made a segment per book and the merges after them.
inline std::string stagedUpdateSQL(const std::vector<std::string>& columns, std::size_t rows) {
    std::string row = "(?";
    for (std::size_t i = 0; i < columns.size(); ++i) row += ", ?";
    row += ")";
    std::string sql = "WITH \"staged\"(\"id\"";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += fmt::format(", \"v{}\"", i);
    sql += ") AS (VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += (i > 0 ? ", " : "") + row;
    sql += ")\nUPDATE \"books\" SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += fmt::format("\"{}\" = \"staged\".\"v{}\", ", columns[i], i);
    sql += "\"detailsVersion\" = \"detailsVersion\" + 1 FROM \"staged\" WHERE \"books\".\"id\" = \"staged\".\"id\"";
    return sql;
}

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
