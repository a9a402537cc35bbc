#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A row of "readingPositions": where the built-in reader last was in a book. `location` is only meaningful inside
// the file at `path`; `fraction` (0...1) and `chapter` hold for any file of the book.
struct ReadingPosition {
    std::int64_t bookID = 0;
    std::string path;
    std::string location;
    double fraction = 0;
    std::optional<std::string> chapter;
    double updatedAt = 0;  // seconds since 1970

    static constexpr std::string_view tableName = "readingPositions";
    static constexpr std::array<std::string_view, 6> columns = {"bookID",   "path",    "location",
                                                                "fraction", "chapter", "updatedAt"};

    static const std::string& selection();
    static DbResult<ReadingPosition> decode(const Row& row);
    static DbResult<std::vector<ReadingPosition>> fetchAll(Connection& db, std::string_view clauses = {},
                                                           const Arguments& arguments = {});

    bool operator==(const ReadingPosition&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::ReadingPosition> {
    std::size_t operator()(const tomery::catalog::ReadingPosition& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.bookID)
            .add(v.path)
            .add(v.location)
            .add(v.fraction)
            .add(v.chapter)
            .add(v.updatedAt)
            .value();
    }
};
