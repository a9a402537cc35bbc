#include "Catalog/Queries/BookQuery.hpp"

#include "Catalog/Records/Book.hpp"

#include <algorithm>

namespace tomery::catalog {

namespace {

std::string bookRowColumns() {
    std::string out;
    for (std::size_t i = 0; i < BookRow::columns.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += BookRow::columns[i];
        out += '"';
    }
    return out;
}

}  // namespace

SQLFragment BookQuery::sql(std::string_view columns) const {
    static const std::string rowColumns = bookRowColumns();
    SQLFragment out("SELECT ");
    out.append(columns.empty() ? std::string_view(rowColumns) : columns).append(" FROM \"books\"");
    if (!predicate.empty()) out.append(" WHERE ").append(predicate);
    for (std::size_t i = 0; i < ordering.size(); ++i) out.append(i ? ", " : " ORDER BY ").append(ordering[i]);
    if (limit) out.append(" LIMIT ").appendValue(*limit);
    return out;
}

DbResult<std::vector<BookRow>> BookQuery::fetchRows(Connection& db) const {
    const SQLFragment statement = sql();
    // A first screen's room is made at once. (No count for the others: a fetch reads only what its region holds.)
    const std::size_t room = limit ? static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 4096)) : 0;
    std::vector<BookRow> rows;
    rows.reserve(room);
    auto status = db.forEachRow(statement.text, statement.arguments, [&](Row& row) -> DbResult<void> {
        auto record = BookRow::decode(std::move(row));
        if (!record) return std::unexpected(record.error());
        rows.push_back(std::move(*record));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    if (rows.capacity() > 1024 && rows.size() * 2 < rows.capacity()) rows.shrink_to_fit();  // a few of many
    return rows;
}

DbResult<std::vector<std::int64_t>> BookQuery::fetchIDs(Connection& db) const {
    const SQLFragment statement = sql("\"id\"");
    std::vector<std::int64_t> ids;
    auto status = db.forEachRow(statement.text, statement.arguments, [&](const Row& row) -> DbResult<void> {
        auto id = row.get<std::int64_t>("id");
        if (!id) return std::unexpected(id.error());
        ids.push_back(*id);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return ids;
}

BookQuery Book::idsQuery() {
    BookQuery q;
    q.predicate = SQLFragment::bookColumn("id").append(" = ").appendValue(-1);
    q.ordering = {"\"books\".\"id\""};
    return q;
}

}  // namespace tomery::catalog
