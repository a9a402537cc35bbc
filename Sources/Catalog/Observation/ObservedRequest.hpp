#pragma once
// What a view reads from the catalog, as a small hashable value that a query observation keeps current.
//
// A request says which part of the database its whole fetch reads (`region`, from the prepared statement, never run),
// reads its whole value (`fetch`), and may patch: `patchTable` names the table whose updated rows it can read again
// by row id (`fetchChanged`, at most 50 ids) and fold into the value it already holds (`patch`, pure). A request that
// never patches answers every change with a whole fetch (derive from WholeFetchRequest for those defaults).
// A request may have its first whole value read in parts (`ReadInParts`): `wholeParts` of them (1: in one go), each
// by `fetchPart` on its own snapshot, all snapshots of one moment, and `joinParts` puts them together in order.
// Everything that changes the result takes part in equality and hashing: equal requests share one observation.
// All requirements run inside a database access the caller holds; none opens the database itself.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Database/DatabaseRegion.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tomery::catalog {

template <class R>
concept ObservedRequest =
    std::equality_comparable<R> && std::equality_comparable<typename R::Value> && std::copy_constructible<R> &&
    requires(const R& request, Connection& connection, const typename R::Changed& changed,
             const typename R::Value& value, std::span<const std::int64_t> ids) {
        { std::hash<R>{}(request) } -> std::convertible_to<std::size_t>;
        { request.region(connection) } -> std::same_as<DbResult<DatabaseRegion>>;
        { request.fetch(connection) } -> std::same_as<DbResult<typename R::Value>>;
        { request.patchTable() } -> std::same_as<std::optional<std::string_view>>;
        { request.fetchChanged(ids, connection) } -> std::same_as<DbResult<typename R::Changed>>;
        { request.patch(changed, value) } -> std::same_as<typename R::Value>;
    };

template <class R>
concept ReadInParts =
    ObservedRequest<R> && requires(const R& request, Connection& connection, std::size_t part,
                                   std::vector<typename R::Value> parts) {
        { request.wholeParts() } -> std::same_as<std::size_t>;
        { request.fetchPart(connection, part, part) } -> std::same_as<DbResult<typename R::Value>>;
        { request.joinParts(std::move(parts)) } -> std::same_as<typename R::Value>;
    };

// The region that `sql` reads, from the statement prepared on `connection` (not run).
DbResult<DatabaseRegion> statementRegion(Connection& connection, std::string_view sql);

// The defaults of a request that never patches: no patch table, nothing to read, the value unchanged.
template <class V>
struct WholeFetchRequest {
    using Value = V;
    using Changed = std::monostate;

    std::optional<std::string_view> patchTable() const { return std::nullopt; }
    DbResult<Changed> fetchChanged(std::span<const std::int64_t>, Connection&) const { return Changed{}; }
    Value patch(const Changed&, const Value& value) const { return value; }
    bool operator==(const WholeFetchRequest&) const = default;
};

}  // namespace tomery::catalog
