/*
 * Each request pairs an SQL statement with a decoder and repeats the whole statement on every
 * fetch. The region is worked out from the text alone, so requests that differ only in bound
 * values give the same text to statementRegion, while fetch binds the values. Equality and hashing
 * go by the same fragment, so either request can serve as a key in an unordered container.
 */
#pragma once
// Observed requests for one SQL statement with bound values (an `SQLFragment`): its rows decoded as `Record`s, or
// the one integer it answers (0 for no row or NULL). Equal statements with equal values are equal requests.
//
//   StatementRequest<QueuedBook> waiting{QueuedBook::forDevice(id)};
//   StatementCountRequest books{DeviceBook::countShown(id, DeviceBook::Shown::all)};
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Queries/SQLFragment.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tomery::catalog {

// Mixes the values into the hash of the text one after another. Each step depends on the seed so
// far, so the same values in another order normally hash differently. Values are hashed through
// their debug description, so values that compare equal must describe themselves alike. A
// statement without arguments hashes as its text.
inline std::size_t statementHash(const SQLFragment& statement) {
    std::size_t seed = std::hash<std::string>{}(statement.text);
    for (const auto& value : statement.arguments)
        seed ^= std::hash<std::string>{}(value.debugDescription()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

template <class Record>
struct StatementRequest : WholeFetchRequest<std::vector<Record>> {
    SQLFragment statement;

    explicit StatementRequest(SQLFragment statement) : statement(std::move(statement)) {}

    DbResult<DatabaseRegion> region(Connection& connection) const {
        return statementRegion(connection, statement.text);
    }
    DbResult<std::vector<Record>> fetch(Connection& connection) const {
        return connection.fetchRecords<Record>(statement.text, statement.arguments);
    }
    bool operator==(const StatementRequest&) const = default;
};

struct StatementCountRequest : WholeFetchRequest<std::int64_t> {
    SQLFragment statement;

    explicit StatementCountRequest(SQLFragment statement) : statement(std::move(statement)) {}

    DbResult<DatabaseRegion> region(Connection& connection) const {
        return statementRegion(connection, statement.text);
    }
    DbResult<std::int64_t> fetch(Connection& connection) const {
        // Two layers come back: the outer one holds a database error, the inner one is empty when
        // there is no integer. Only the inner case may become 0; an error is passed on.
        auto count = connection.fetchValue<std::int64_t>(statement.text, statement.arguments);
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    }
    bool operator==(const StatementCountRequest&) const = default;
};

}  // namespace tomery::catalog

template <class Record>
struct std::hash<tomery::catalog::StatementRequest<Record>> {
    std::size_t operator()(const tomery::catalog::StatementRequest<Record>& r) const noexcept {
        return tomery::catalog::statementHash(r.statement);
    }
};

template <>
struct std::hash<tomery::catalog::StatementCountRequest> {
    std::size_t operator()(const tomery::catalog::StatementCountRequest& r) const noexcept {
        return tomery::catalog::statementHash(r.statement);
    }
};
