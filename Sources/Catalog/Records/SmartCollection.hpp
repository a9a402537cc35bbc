#pragma once
// A row of "collections": a saved search with a name. Its books are whatever the search finds when shown.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SmartCollection {
    std::int64_t id = 0;
    std::string name;   // trimmed
    std::string query;  // trimmed; the search field's syntax
    double createdAt = 0;

    static constexpr std::string_view tableName = "collections";
    static constexpr std::array<std::string_view, 4> columns = {"id", "name", "query", "createdAt"};

    // The row to insert: the id is absent when the database assigns it.
    struct Draft {
        std::optional<std::int64_t> id;
        std::string name;
        std::string query;
        double createdAt = 0;

        static Draft from(const SmartCollection& c) { return {c.id, c.name, c.query, c.createdAt}; }
        bool operator==(const Draft&) const = default;
    };

    // Every collection by name, ASCII case ignored.
    static const std::string& byName();
    static const std::string& selection();
    static DbResult<SmartCollection> decode(const Row& row);
    static DbResult<std::vector<SmartCollection>> fetchAll(Connection& db, std::string_view clauses = {},
                                                           const Arguments& arguments = {});

    bool operator==(const SmartCollection&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::SmartCollection> {
    std::size_t operator()(const tomery::catalog::SmartCollection& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.id).add(v.name).add(v.query).add(v.createdAt).value();
    }
};
