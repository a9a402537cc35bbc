#pragma once
// An observed request for the one integer a fixed SQL text (no bound values) answers, such as a badge's count;
// 0 when the statement gives no row or NULL.
#include "Catalog/Observation/ObservedRequest.hpp"

#include <cstdint>
#include <string>

namespace tomery::catalog {

struct FixedCountRequest : WholeFetchRequest<std::int64_t> {
    std::string sql;

    explicit FixedCountRequest(std::string sql) : sql(std::move(sql)) {}

    DbResult<DatabaseRegion> region(Connection& connection) const { return statementRegion(connection, sql); }
    DbResult<std::int64_t> fetch(Connection& connection) const {
        auto count = connection.fetchValue<std::int64_t>(sql);
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    }
    bool operator==(const FixedCountRequest&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::FixedCountRequest> {
    std::size_t operator()(const tomery::catalog::FixedCountRequest& r) const noexcept {
        return std::hash<std::string>{}(r.sql);
    }
};
