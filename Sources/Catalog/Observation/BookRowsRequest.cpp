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

// Two parts read faster than one or three on a busy machine: the parts share the machine's cores with the rest of
// the start-up.
std::size_t BookRowsRequest::wholeParts() const { return limit ? 1 : 2; }

DbResult<BookRowsRequest::Value> BookRowsRequest::fetchPart(Connection& connection, std::size_t part,
                                                            std::size_t parts) const {
    if (parts <= 1) return fetch(connection);
    // The parts cut the list by a bound on the number of books (ids are distinct integers, so no more than the
    // highest id with ids from 1 up), the same on every part's snapshot. The parts before the last take a share
    // each by offset; the last reads the rest of the bound backwards from the end, stepping over no rows (with
    // fewer books it meets the others early, and joinParts drops what it read twice).
    // max() and min() each alone are one step down the rowid tree; together in one expression they scan a table.
    auto bound = connection.fetchValue<std::int64_t>(
        "SELECT (SELECT max(\"id\") FROM \"books\") - min((SELECT min(\"id\") FROM \"books\"), 1) + 1");
    if (!bound) return std::unexpected(bound.error());
    const auto total = static_cast<std::size_t>(std::max<std::int64_t>(bound->value_or(0), 0));
    const std::size_t share = std::max<std::size_t>((total + parts - 1) / parts, 1);
    BookQuery query = filter.query(limit);
    const bool last = part + 1 == parts;
    const std::size_t before = (parts - 1) * share;
    if (last) {
        query = query.reversed();
        query.limit = static_cast<std::int64_t>(total > before ? total - before : 0);
    } else {
        query.offset = static_cast<std::int64_t>(part * share);
        query.limit = static_cast<std::int64_t>(share);
    }
    // The first part makes room for the whole list, which the others are moved into.
    return query.fetchRows(connection, part == 0 ? total : share);
}

BookRowsRequest::Value BookRowsRequest::joinParts(std::vector<Value> parts) const {
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::move(parts.front());
    Value out = std::move(parts.front());
    std::vector<BookRow>& backwards = parts.back();
    std::size_t size = out.size() + backwards.size();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) size += parts[i].size();
    out.reserve(size);
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        out.insert(out.end(), std::make_move_iterator(parts[i].begin()), std::make_move_iterator(parts[i].end()));
    // The last part holds the list's last rows backwards; those up to the last row already read are new. The
    // order is total (ties go by id), so the row met is that same row.
    auto fresh = backwards.end();
    if (!out.empty())
        fresh = std::find_if(backwards.begin(), backwards.end(),
                             [id = out.back().id](const BookRow& row) { return row.id == id; });
    out.insert(out.end(), std::make_move_iterator(std::make_reverse_iterator(fresh)),
               std::make_move_iterator(backwards.rend()));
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
