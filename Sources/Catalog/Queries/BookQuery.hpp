#pragma once
// A query of the "books" table: a condition, ordering terms and an optional row limit. The caller picks the
// columns; building it touches no database.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/SQLFragment.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct BookQuery {
    SQLFragment predicate;
    std::vector<std::string> ordering;  // terms in priority order, e.g. "books"."sortTitle" or ... DESC
    std::optional<std::int64_t> limit;

    // SELECT <columns> FROM "books" WHERE <predicate> ORDER BY <terms> LIMIT ?; `columns` is a list of quoted
    // names ("id", "title"), or the BookRow columns when empty.
    SQLFragment sql(std::string_view columns = {}) const;
    DbResult<std::vector<BookRow>> fetchRows(Connection& db) const;
    // The ids of the rows, in order.
    DbResult<std::vector<std::int64_t>> fetchIDs(Connection& db) const;

    bool operator==(const BookQuery&) const = default;
};

}  // namespace tomery::catalog
