#pragma once
// The rows of a book list as an observed request: the filter's query, at most `limit` rows (none: all of them).
// A user's edit of "books" rows is patched in by id: the edited rows still matching the filter replace theirs in
// place and the others drop out; nothing is added or moved until the next whole fetch. A whole list's first read
// comes in two parts read at once on two snapshots of one moment: the first half of the highest book id's rows
// from the start, and the rest from the end backwards (stepping over no rows), joined where they meet.
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tomery::catalog {

struct BookRowsRequest {
    using Value = std::vector<BookRow>;
    struct Changed {
        std::set<std::int64_t> ids;  // the books whose rows changed
        std::vector<BookRow> rows;   // those of them that still match the filter
        bool operator==(const Changed&) const = default;
    };

    BookFilter filter;
    std::optional<std::int64_t> limit;

    DbResult<DatabaseRegion> region(Connection& connection) const;
    DbResult<Value> fetch(Connection& connection) const;
    std::size_t wholeParts() const;
    DbResult<Value> fetchPart(Connection& connection, std::size_t part, std::size_t parts) const;
    Value joinParts(std::vector<Value> parts) const;
    std::optional<std::string_view> patchTable() const { return "books"; }
    DbResult<Changed> fetchChanged(std::span<const std::int64_t> ids, Connection& connection) const;
    Value patch(const Changed& changed, const Value& value) const;

    bool operator==(const BookRowsRequest&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::BookRowsRequest> {
    std::size_t operator()(const tomery::catalog::BookRowsRequest& r) const noexcept {
        // The filter, then a marker for an absent limit or the marker and the limit.
        return tomery::catalog::detail::HashCombine().add(r.filter).add(r.limit).value();
    }
};
