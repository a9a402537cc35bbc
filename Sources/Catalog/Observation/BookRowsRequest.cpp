#include "Catalog/Observation/BookRowsRequest.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace tomery::catalog {

DbResult<DatabaseRegion> BookRowsRequest::region(Connection& connection) const {
    return statementRegion(connection, filter.query(limit).sql().text);
}

DbResult<BookRowsRequest::Value> BookRowsRequest::fetch(Connection& connection) const {
    return filter.query(limit).fetchRows(connection);
}

DbResult<BookRowsRequest::Value> BookRowsRequest::fetchPart(Connection& connection, std::size_t part,
                                                            std::size_t parts) const {
    if (parts <= 1) return fetch(connection);
    // Every part's snapshot holds the same highest id, so the parts meet where they are cut.
    auto highest = highestBookID(connection);
    if (!highest) return std::unexpected(highest.error());
    const auto total = static_cast<std::size_t>(std::max<std::int64_t>(*highest, 0));
    const std::size_t share = std::max<std::size_t>((total + parts - 1) / parts, 1);
    BookQuery query = filter.query(limit);
    query.offset = static_cast<std::int64_t>(part * share);
    if (part + 1 < parts) query.limit = static_cast<std::int64_t>(share);
    // The first part makes room for the whole list, which the others are moved into.
    return query.fetchRows(connection, part == 0 ? total : share);
}

BookRowsRequest::Value BookRowsRequest::joinParts(std::vector<Value> parts) const {
    if (parts.empty()) return {};
    Value out = std::move(parts.front());
    std::size_t size = out.size();
    for (std::size_t i = 1; i < parts.size(); ++i) size += parts[i].size();
    out.reserve(size);
    for (std::size_t i = 1; i < parts.size(); ++i)
        out.insert(out.end(), std::make_move_iterator(parts[i].begin()), std::make_move_iterator(parts[i].end()));
    if (out.capacity() > 1024 && out.size() * 2 < out.capacity()) out.shrink_to_fit();  // a few of much room
    return out;
}

DbResult<BookRowsRequest::Changed> BookRowsRequest::fetchChanged(std::span<const std::int64_t> ids,
                                                                 Connection& connection) const {
    Changed changed;
    changed.ids.insert(ids.begin(), ids.end());
    if (changed.ids.empty()) return changed;
    BookQuery query;
    query.predicate = filter.predicate();
    SQLFragment among = SQLFragment::bookColumn("id").append(" IN (");
    bool first = true;
    for (const auto id : changed.ids) {
        if (!first) among.append(", ");
        among.appendValue(id);
        first = false;
    }
    among.append(")");
    query.predicate = query.predicate.empty()
                          ? among
                          : SQLFragment("(").append(query.predicate).append(") AND ").append(among);
    query.limit = static_cast<std::int64_t>(changed.ids.size());  // one row at most for each id
    auto rows = query.fetchRows(connection);
    if (!rows) return std::unexpected(rows.error());
    changed.rows = std::move(*rows);
    return changed;
}

BookRowsRequest::Value BookRowsRequest::patch(const Changed& changed, const Value& value) const {
    if (changed.ids.empty()) return value;
    std::unordered_map<std::int64_t, const BookRow*> fetched;
    for (const auto& row : changed.rows) fetched[row.id] = &row;  // the later row of an id wins
    Value out;
    out.reserve(value.size());
    for (const auto& row : value) {
        if (!changed.ids.contains(row.id)) {
            out.push_back(row);
        } else if (const auto found = fetched.find(row.id); found != fetched.end()) {
            out.push_back(*found->second);
        }
    }
    return out;
}

}  // namespace tomery::catalog
