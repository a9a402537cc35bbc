/*
 * Holds an ownership row as a plain value that can be compared, hashed and read from the database.
 * The table name and column list feed the select text, and decode reads the same columns by name,
 * so a new column belongs in the list, the fields, decode and the hash.
 */
#pragma once
// A row of "bookOwners": one owner of one book, with who gave it and in which batch.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct BookOwner {
    std::int64_t bookID = 0;
    std::int64_t personID = 0;
    std::string assignedBy;
    double assignedAt = 0;
    // The one column that may be NULL; it is then empty here.
    std::optional<std::int64_t> batchID;

    static constexpr std::string_view tableName = "bookOwners";
    static constexpr std::array<std::string_view, 5> columns = {"bookID", "personID", "assignedBy", "assignedAt", "batchID"};

    static const std::string& selection();
    static DbResult<BookOwner> decode(const Row& row);
    static DbResult<std::vector<BookOwner>> fetchAll(Connection& db, std::string_view clauses = {},
                                                 const Arguments& arguments = {});

    bool operator==(const BookOwner&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::BookOwner> {
    // Covers the same fields as the defaulted comparison, so equal rows have equal hashes, as
    // unordered containers need.
    std::size_t operator()(const tomery::catalog::BookOwner& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.bookID)
            .add(v.personID)
            .add(v.assignedBy)
            .add(v.assignedAt)
            .add(v.batchID)
            .value();
    }
};
