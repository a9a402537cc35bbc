#include "Catalog/Records/BookRow.hpp"

#include "Catalog/Records/RecordSupport.hpp"

#include <algorithm>
#include <type_traits>

namespace tomery::catalog {

const std::string& BookRow::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

namespace {

enum class Kind { integer, number, text, optionalNumber, optionalText };

// The type of each of BookRow::columns, in their order.
constexpr std::array<Kind, BookRow::columns.size()> kinds = {
    Kind::integer,         // id
    Kind::text,            // title
    Kind::text,            // sortTitle
    Kind::text,            // author
    Kind::text,            // authorSort
    Kind::optionalText,    // seriesName
    Kind::optionalNumber,  // seriesIndex
    Kind::optionalText,    // publisher
    Kind::text,            // tagsText
    Kind::integer,         // fileSize
    Kind::integer,         // coverState
    Kind::number,          // addedAt
    Kind::integer,         // isMissing
    Kind::integer,         // isManaged
    Kind::optionalNumber,  // deletedAt
    Kind::integer,         // readState
};

// Whether the row holds the selection's own columns in their order, every value of the type its field takes and
// every code known: such a row is read by position. Anything else (other columns, a NULL where a value is required, a
// value of another type, an unknown code) is read by name, which reports it.
bool readsInOrder(const Row& row) {
    const auto& names = row.columnNames();
    if (row.size() != BookRow::columns.size() || names.size() != BookRow::columns.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != BookRow::columns[i]) return false;
        const DatabaseValue& v = row[i];
        switch (kinds[i]) {
        case Kind::integer:
            if (!v.integer()) return false;
            break;
        case Kind::number:
            if (!v.real() && !v.integer()) return false;
            break;
        case Kind::text:
            if (!v.text()) return false;
            break;
        case Kind::optionalNumber:
            if (!v.isNull() && !v.real() && !v.integer()) return false;
            break;
        case Kind::optionalText:
            if (!v.isNull() && !v.text()) return false;
            break;
        }
    }
    return coverStateFromCode(*row[10].integer()) && readStateFromCode(*row[15].integer());
}

using StatementKinds = std::array<Statement::Kind, BookRow::columns.size()>;

// The same of a statement's current row, whose columns are known to be the selection's, with each column's kind
// (asked once) kept in `found`.
bool readsInOrder(const Statement& statement, StatementKinds& found) {
    using K = Statement::Kind;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const K kind = found[i] = statement.kind(static_cast<int>(i));
        switch (kinds[i]) {
        case Kind::integer:
            if (kind != K::integer) return false;
            break;
        case Kind::number:
            if (kind != K::real && kind != K::integer) return false;
            break;
        case Kind::text:
            if (kind != K::text) return false;
            break;
        case Kind::optionalNumber:
            if (kind != K::null && kind != K::real && kind != K::integer) return false;
            break;
        case Kind::optionalText:
            if (kind != K::null && kind != K::text) return false;
            break;
        }
    }
    return coverStateFromCode(statement.integer(10)) && readStateFromCode(statement.integer(15));
}

// Builds a row from its columns in the selection's order; `c` gives integer, number, text and isNull of column i.
template <class Columns>
BookRow assemble(const Columns& c) {
    const auto optionalText = [&](int i) -> std::optional<std::string> {
        if (c.isNull(i)) return std::nullopt;
        return c.text(i);
    };
    const auto optionalNumber = [&](int i) -> std::optional<double> {
        if (c.isNull(i)) return std::nullopt;
        return c.number(i);
    };
    BookRow b;
    b.id = c.integer(0);
    b.title = c.text(1);
    b.sortTitle = c.text(2);
    b.author = c.text(3);
    b.authorSort = c.text(4);
    b.seriesName = optionalText(5);
    b.seriesIndex = optionalNumber(6);
    b.publisher = optionalText(7);
    b.tagsText = c.text(8);
    b.fileSize = c.integer(9);
    b.coverState = *coverStateFromCode(c.integer(10));
    b.addedAt = c.number(11);
    b.isMissing = c.integer(12) != 0;
    b.isManaged = c.integer(13) != 0;
    b.deletedAt = optionalNumber(14);
    b.readState = *readStateFromCode(c.integer(15));
    return b;
}

// A statement's current row that readsInOrder accepted, with the kinds it found.
struct StatementColumns {
    const Statement& statement;
    const StatementKinds& found;
    bool isNull(int i) const { return found[static_cast<std::size_t>(i)] == Statement::Kind::null; }
    std::int64_t integer(int i) const { return statement.integer(i); }
    double number(int i) const { return statement.real(i); }
    std::string text(int i) const { return std::string(statement.text(i)); }
};

// A row that readsInOrder accepted, whose texts are taken when it may be changed.
template <class R>
struct RowColumns {
    R& row;
    bool isNull(int i) const { return row[static_cast<std::size_t>(i)].isNull(); }
    std::int64_t integer(int i) const { return *row[static_cast<std::size_t>(i)].integer(); }
    double number(int i) const {
        const auto& v = row[static_cast<std::size_t>(i)];
        if (const auto* d = v.real()) return *d;
        return static_cast<double>(*v.integer());
    }
    std::string text(int i) const {
        if constexpr (std::is_const_v<R>)
            return *row[static_cast<std::size_t>(i)].text();
        else
            return std::move(*row[static_cast<std::size_t>(i)].text());
    }
};

BookRow readInPlace(const Statement& statement, const StatementKinds& found) {
    return assemble(StatementColumns{statement, found});
}

template <class R>
BookRow readInOrder(R& row) {
    return assemble(RowColumns<R>{row});
}

}  // namespace

DbResult<BookRow> BookRow::decode(Row&& row) {
    if (readsInOrder(row)) return readInOrder(row);
    return decode(static_cast<const Row&>(row));
}

DbResult<BookRow> BookRow::decode(const Row& row) {
    if (readsInOrder(row)) return readInOrder(row);
    RowDecoder d(row);
    BookRow b;
    b.id = d.required<std::int64_t>("id");
    b.title = d.required<std::string>("title");
    b.sortTitle = d.required<std::string>("sortTitle");
    b.author = d.required<std::string>("author");
    b.authorSort = d.required<std::string>("authorSort");
    b.seriesName = d.optional<std::string>("seriesName");
    b.seriesIndex = d.optional<double>("seriesIndex");
    b.publisher = d.optional<std::string>("publisher");
    b.tagsText = d.required<std::string>("tagsText");
    b.fileSize = d.required<std::int64_t>("fileSize");
    b.coverState = d.enumeration<CoverState>("coverState", coverStateFromCode);
    b.addedAt = d.required<double>("addedAt");
    b.isMissing = d.required<bool>("isMissing");
    b.isManaged = d.required<bool>("isManaged");
    b.deletedAt = d.optional<double>("deletedAt");
    b.readState = d.enumeration<ReadState>("readState", readStateFromCode);
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return b;
}

BookRow::Reader::Reader(const ColumnNames& columns)
    : inOrder_(std::equal(columns.names().begin(), columns.names().end(), BookRow::columns.begin(),
                          BookRow::columns.end())) {}

DbResult<BookRow> BookRow::Reader::read(const Statement& statement) const {
    StatementKinds found;
    if (inOrder_ && readsInOrder(statement, found)) return readInPlace(statement, found);
    return decode(statement.row());
}

DbResult<std::vector<BookRow>> BookRow::fetchAll(Connection& db, std::string_view clauses,
                                                 const Arguments& arguments) {
    return detail::fetchRecords<BookRow>(db, clauses, arguments);
}

}  // namespace tomery::catalog
