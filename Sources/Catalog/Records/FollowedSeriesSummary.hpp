#pragma once
// One followed series as the Following view lists it: its check state and what the library holds of it, read for
// every followed series by one statement (`query`).
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct FollowedSeriesSummary {
    std::int64_t id = 0;
    std::string name;
    std::string author;
    std::optional<double> checkedAt;
    std::optional<std::string> lastError;
    std::optional<double> nextCheckAt;
    std::int64_t owned = 0;                   // live books of the series (present, not in Recently Deleted)
    std::optional<std::string> ownedIndexes;  // their distinct positions, ascending, as SQLite writes reals: "1.0 2.5"

    // Decodes by column name, so the rows of `query` read as they come.
    static constexpr std::string_view tableName = "followedSeriesSummaries";
    static DbResult<FollowedSeriesSummary> decode(const Row& row);

    // Every followed series with its counts, in name order without regard to ASCII case. The book conditions
    // compare "seriesName" exactly and run on the "books_series" index.
    static const std::string& sql();
    static FixedSQLRequest<FollowedSeriesSummary> query();

    // The positions of `ownedIndexes` in their order; pieces that don't read as numbers are skipped.
    std::vector<double> ownedPositions() const;
    std::optional<double> highestOwned() const;
    // "1–3, 5, 7–8" (runs of positions one apart joined by an en dash), "4 unnumbered" when no live book has a
    // position, "None" without live books.
    std::string ownedText() const;

    bool operator==(const FollowedSeriesSummary&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::FollowedSeriesSummary> {
    std::size_t operator()(const tomery::catalog::FollowedSeriesSummary& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.name)
            .add(v.author)
            .add(v.checkedAt)
            .add(v.lastError)
            .add(v.nextCheckAt)
            .add(v.owned)
            .add(v.ownedIndexes)
            .value();
    }
};
