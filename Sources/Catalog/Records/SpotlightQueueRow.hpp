#pragma once
// A row of "spotlightQueue": a book whose desktop search item is out of date. Triggers on "books" add the row, or
// raise its generation when the book changes again before it was handled. `SpotlightQueued` is the same pair as a
// reader took it: the receipt handed back to remove the row only while its generation is unchanged.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SpotlightQueueRow {
    std::int64_t bookID = 0;
    std::int64_t generation = 0;

    static constexpr std::string_view tableName = "spotlightQueue";
    static constexpr std::array<std::string_view, 2> columns = {"bookID", "generation"};

    static const std::string& selection();
    static DbResult<SpotlightQueueRow> decode(const Row& row);
    static DbResult<std::vector<SpotlightQueueRow>> fetchAll(Connection& db, std::string_view clauses = {},
                                                             const Arguments& arguments = {});
    // The number of rows, as the settings observe it.
    static FixedCountRequest countQuery();

    bool operator==(const SpotlightQueueRow&) const = default;
};

struct SpotlightQueued {
    std::int64_t bookID = 0;
    std::int64_t generation = 0;
    bool operator==(const SpotlightQueued&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SpotlightQueued> {
    std::size_t operator()(const tomery::catalog::SpotlightQueued& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.bookID).add(v.generation).value();
    }
};
