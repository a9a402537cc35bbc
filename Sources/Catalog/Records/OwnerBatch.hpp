/*
 * Keeps the record of an owner change as a value that can be fetched, compared and hashed. It
 * carries the summary and times of the batch but not the books or people concerned, so the record
 * alone is not enough to undo the change.
 */
#pragma once
// A row of "ownerBatches": one undoable change of owners, with its summary in words.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct OwnerBatch {
    std::int64_t id = 0;
    std::string source;
    std::string summary;
    double createdAt = 0;
    // An empty value and a time of 0 are different states; test for presence, not for zero.
    std::optional<double> undoneAt;

    static constexpr std::string_view tableName = "ownerBatches";
    static constexpr std::array<std::string_view, 5> columns = {"id", "source", "summary", "createdAt", "undoneAt"};

    static const std::string& selection();
    static DbResult<OwnerBatch> decode(const Row& row);
    static DbResult<std::vector<OwnerBatch>> fetchAll(Connection& db, std::string_view clauses = {},
                                                 const Arguments& arguments = {});

    bool operator==(const OwnerBatch&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::OwnerBatch> {
    // Includes `undoneAt`, as equality does, so setting it changes the value that a hashed
    // container looks for.
    std::size_t operator()(const tomery::catalog::OwnerBatch& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.source)
            .add(v.summary)
            .add(v.createdAt)
            .add(v.undoneAt)
            .value();
    }
};
