#pragma once
// A series the person follows: one row of "followedSeries", with the bookkeeping of its release checks.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct FollowedSeries {
    std::int64_t id = 0;
    std::string name;    // as the books carry it in "seriesName"; unique without regard to ASCII case
    std::string author;  // the first author of the series' first book when it was followed; may be empty
    double followedAt = 0;
    std::optional<std::string> sourceKey;  // the release source's own key, from the latest answer that had one
    std::optional<double> checkedAt;       // last check, answered or failed
    std::optional<double> baselineAt;      // first complete answer since following or the last partial answer
    std::int64_t failures = 0;             // failed checks in a row
    std::optional<std::string> lastError;
    std::optional<double> nextCheckAt;  // due again after a failure

    static constexpr std::string_view tableName = "followedSeries";
    static constexpr std::array<std::string_view, 10> columns = {
        "id", "name", "author", "followedAt", "sourceKey", "checkedAt", "baselineAt", "failures", "lastError",
        "nextCheckAt"};

    static const std::string& selection();
    static DbResult<FollowedSeries> decode(const Row& row);
    static DbResult<std::vector<FollowedSeries>> fetchAll(Connection& db, std::string_view clauses = {},
                                                          const Arguments& arguments = {});

    nlohmann::ordered_json toJSON() const;
    static std::expected<FollowedSeries, std::string> fromJSON(const nlohmann::json& json);

    bool operator==(const FollowedSeries&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::FollowedSeries> {
    std::size_t operator()(const tomery::catalog::FollowedSeries& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.name)
            .add(v.author)
            .add(v.followedAt)
            .add(v.sourceKey)
            .add(v.checkedAt)
            .add(v.baselineAt)
            .add(v.failures)
            .add(v.lastError)
            .add(v.nextCheckAt)
            .value();
    }
};
