#include "Catalog/Queries/BookQuery.hpp"

#include "Catalog/Records/Book.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::catalog {

namespace {

// The most rows room is made for before a whole list is read.
constexpr std::int64_t roomLimit = 1 << 21;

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
    if (!matches.empty() && reading != Reading::alongIndex) out.append(" NOT INDEXED");
    if (!predicate.empty()) out.append(" WHERE ").append(predicate);
    for (std::size_t i = 0; i < ordering.size(); ++i) out.append(i ? ", " : " ORDER BY ").append(ordering[i]);
    if (limit || offset > 0) out.append(" LIMIT ").appendValue(limit.value_or(-1));
    if (offset > 0) out.append(" OFFSET ").appendValue(offset);
    return out;
}

BookQuery BookQuery::reversed() const {
    BookQuery out = *this;
    for (auto& term : out.ordering) {
        if (term.ends_with(" DESC"))
            term.resize(term.size() - 5);
        else if (term.ends_with(" ASC"))
            term.replace(term.size() - 4, 4, " DESC");
        else
            term += " DESC";
    }
    return out;
}

DbResult<std::int64_t> highestBookID(Connection& db) {
    auto highest = db.fetchValue<std::int64_t>("SELECT max(\"id\") FROM \"books\"");
    if (!highest) return std::unexpected(highest.error());
    return highest->value_or(0);
}

DbResult<BookQuery> BookQuery::planned(Connection& db) const {
    BookQuery out = *this;
    if (matches.empty() || reading != Reading::planned) return out;
    out.reading = Reading::byMatches;
    // A whole list reads every match either way; the index would visit every book besides.
    if (!limit || *limit < 0) return out;
    auto highest = highestBookID(db);
    if (!highest) return std::unexpected(highest.error());
    const double books = static_cast<double>(std::max<std::int64_t>(*highest, 1));
    const double wanted = static_cast<double>(*limit + offset);
    // Two steps a match against the walk: matches <= books / 2, and 2 × matches² <= books × wanted.
    const auto bound = static_cast<std::int64_t>(std::min(books / 2, std::sqrt(books * wanted / 2)));
    SQLFragment probe("SELECT count(*) FROM (SELECT 1 FROM (");
    probe.append(matches).append(") LIMIT ").appendValue(bound + 1).append(")");
    auto count = db.fetchValue<std::int64_t>(probe.text, probe.arguments);
    if (!count) return std::unexpected(count.error());
    if (count->value_or(0) > bound) out.reading = Reading::alongIndex;
    return out;
}

DbResult<std::vector<BookRow>> BookQuery::fetchRows(Connection& db, std::optional<std::size_t> room) const {
    auto plan = planned(db);
    if (!plan) return std::unexpected(plan.error());
    const SQLFragment statement = plan->sql();
    // Room for every row at once, so that a long list is not moved again and again as it grows: a first screen's
    // limit, or for a whole list the highest book id (room not filled costs no memory; a few rows of much room are
    // moved into less).
    if (!room && limit) room = static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 4096));
    if (!room)
        if (auto highest = highestBookID(db); highest) room = static_cast<std::size_t>(std::max<std::int64_t>(*highest, 0));
    return fetchBookRows(db, statement, room.value_or(0));
}

DbResult<std::vector<BookRow>> fetchBookRows(Connection& db, const SQLFragment& statement, std::size_t room) {
    std::vector<BookRow> rows;
    rows.reserve(std::min(room, static_cast<std::size_t>(roomLimit)));
    std::optional<BookRow::Reader> reader;
    auto status = db.forEachStep(statement.text, statement.arguments, [&](const Statement& step) -> DbResult<void> {
        if (!reader) reader.emplace(*step.columns());
        auto record = reader->read(step);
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
