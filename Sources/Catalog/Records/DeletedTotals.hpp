#pragma once
// How many books Recently Deleted holds and how many bytes their files take.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tomery::catalog {

struct DeletedTotals {
    std::int64_t count = 0;
    std::int64_t size = 0;

    // A query that gives one row of totals; what the backups pane observes.
    struct Query {
        std::string sql;
        // The first row, decoded; absent when the query gives none.
        DbResult<std::optional<DeletedTotals>> fetchOne(Connection& db) const;
    };

    // The deleted books and the sizes of their files (each book's "bookFiles" rows, or its "fileSize" when it has
    // none); 0 and 0 when Recently Deleted is empty.
    static Query query();
    // 0 books and 0 bytes, shown before the totals have loaded.
    static Query placeholder();

    // Decodes the columns "count" and "size"; NULL in either fails.
    static DbResult<DeletedTotals> decode(const Row& row);

    bool operator==(const DeletedTotals&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::DeletedTotals> {
    std::size_t operator()(const tomery::catalog::DeletedTotals& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.count).add(v.size).value();
    }
};
