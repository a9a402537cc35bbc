#pragma once
// The one row of "spotlightIndex" ("id" always 1): how far the desktop search index got. The token is the one the
// last finished full build wrote into the index; none until a build finishes, after the index was removed and while
// a build runs. "books" counts the books outside Recently Deleted when the index last caught up.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SpotlightIndexState {
    std::int64_t id = 1;
    std::optional<std::string> token;
    std::optional<double> indexedAt;  // seconds since 1970
    std::int64_t books = 0;
    std::optional<std::string> lastError;

    static constexpr std::string_view tableName = "spotlightIndex";
    static constexpr std::array<std::string_view, 5> columns = {"id", "token", "indexedAt", "books", "lastError"};

    static const std::string& selection();
    static DbResult<SpotlightIndexState> decode(const Row& row);
    static DbResult<std::vector<SpotlightIndexState>> fetchAll(Connection& db, std::string_view clauses = {},
                                                               const Arguments& arguments = {});
    // The row (zero or one), as the settings observe it.
    static FixedSQLRequest<SpotlightIndexState> rowQuery();

    bool operator==(const SpotlightIndexState&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SpotlightIndexState> {
    std::size_t operator()(const tomery::catalog::SpotlightIndexState& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.token)
            .add(v.indexedAt)
            .add(v.books)
            .add(v.lastError)
            .value();
    }
};
