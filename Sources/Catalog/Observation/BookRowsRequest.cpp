#include "Catalog/Observation/BookRowsRequest.hpp"

#include <unordered_map>

namespace tomery::catalog {

DbResult<DatabaseRegion> BookRowsRequest::region(Connection& connection) const {
    return statementRegion(connection, filter.query(limit).sql().text);
}

DbResult<BookRowsRequest::Value> BookRowsRequest::fetch(Connection& connection) const {
    return filter.query(limit).fetchRows(connection);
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
