#pragma once
#include "Catalog/Database/Row.hpp"
#include "Catalog/Records/FileStamp.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <optional>
#include <string>

namespace tomery::catalog {

// One file of a book: a row of "bookFiles" without its ids.
struct BookFileInfo {
    std::string format;  // lower-case extension: epub, azw3, mobi, azw, pdf, txt
    std::string path;
    FileStamp stamp;
    std::optional<std::string> sourceHash;

    // Decodes the columns "format", "path", "size", "modified" and "sourceHash".
    static DbResult<BookFileInfo> decode(const Row& row);

    bool operator==(const BookFileInfo&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::BookFileInfo> {
    std::size_t operator()(const tomery::catalog::BookFileInfo& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.format)
            .add(v.path)
            .add(v.stamp.size)
            .add(v.stamp.modified)
            .add(v.sourceHash)
            .value();
    }
};
