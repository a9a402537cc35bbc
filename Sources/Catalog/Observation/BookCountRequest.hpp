#pragma once
// How many books a filter's scope and search select, as an observed request: one counting statement over the
// filter's condition, its values bound (the search text never becomes SQL or full-text syntax of its own).
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>

namespace tomery::catalog {

struct BookCountRequest : WholeFetchRequest<std::int64_t> {
    BookFilter filter;

    explicit BookCountRequest(BookFilter filter) : filter(std::move(filter)) {}

    // SELECT COUNT(*) FROM "books" WHERE <the filter's condition>
    SQLFragment statement() const;
    DbResult<DatabaseRegion> region(Connection& connection) const;
    DbResult<std::int64_t> fetch(Connection& connection) const;
    bool operator==(const BookCountRequest&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::BookCountRequest> {
    std::size_t operator()(const tomery::catalog::BookCountRequest& r) const noexcept {
        return tomery::catalog::detail::HashCombine().add(r.filter).value();
    }
};
