/*
 * Represents a library folder by its path alone, with what is needed to fetch, compare and hash
 * it. No separate id is kept, so two roots are equal exactly when their path texts are.
 */
#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A row of "libraryRoots": a folder whose books the catalog remembers.
struct LibraryRoot {
    std::string path;

    static constexpr std::string_view tableName = "libraryRoots";
    static constexpr std::array<std::string_view, 1> columns = {"path"};

    static const std::string& selection();
    static DbResult<LibraryRoot> decode(const Row& row);
    static DbResult<std::vector<LibraryRoot>> fetchAll(Connection& db, std::string_view clauses = {},
                                                       const Arguments& arguments = {});

    // Compares the texts byte by byte: "/Books" and "/Books/" are different roots.
    bool operator==(const LibraryRoot&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::LibraryRoot> {
    // Hashes the one field that equality compares, so the two must keep following the same
    // spelling of a path.
    std::size_t operator()(const tomery::catalog::LibraryRoot& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.path)
            .value();
    }
};
