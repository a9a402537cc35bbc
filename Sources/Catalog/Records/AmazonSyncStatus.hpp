#pragma once
// The one status row of the Amazon reading sync ("amazonSync", "id" always 1): the saved sign-in's state, the last
// run's outcome and back-off, and the counts of the last successful run.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Records/AmazonSession.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct AmazonSyncStatus {
    std::int64_t id = 1;
    AmazonSession session = AmazonSession::signedOut;
    std::optional<double> sessionChangedAt;
    std::optional<double> lastSyncAt;      // end of the last run, whatever its outcome
    std::optional<std::string> lastError;  // message of the last failure or expiry
    std::int64_t failures = 0;             // failed runs since the last success or sign-in
    std::optional<double> nextSyncAt;      // earliest next try after a failure
    std::int64_t titles = 0;               // of the last successful run
    std::int64_t matched = 0;
    std::int64_t updated = 0;

    static constexpr std::string_view tableName = "amazonSync";
    static constexpr std::array<std::string_view, 10> columns = {
        "id", "session", "sessionChangedAt", "lastSyncAt", "lastError", "failures", "nextSyncAt",
        "titles", "matched", "updated"};

    static const std::string& selection();
    static DbResult<AmazonSyncStatus> decode(const Row& row);
    static DbResult<std::vector<AmazonSyncStatus>> fetchAll(Connection& db, std::string_view clauses = {},
                                                            const Arguments& arguments = {});

    // The status row (zero or one row), as the settings and the activity bar observe it.
    static FixedSQLRequest<AmazonSyncStatus> rowQuery();

    bool operator==(const AmazonSyncStatus&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::AmazonSyncStatus> {
    std::size_t operator()(const tomery::catalog::AmazonSyncStatus& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.session)
            .add(v.sessionChangedAt)
            .add(v.lastSyncAt)
            .add(v.lastError)
            .add(v.failures)
            .add(v.nextSyncAt)
            .add(v.titles)
            .add(v.matched)
            .add(v.updated)
            .value();
    }
};
