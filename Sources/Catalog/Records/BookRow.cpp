#include "Catalog/Records/BookRow.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& BookRow::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

namespace {

// A row of the selection's own columns in their order, every value of the type its field takes: read by position.
// Anything else (other columns, a NULL where a value is required, a value of another type, an unknown code) gives
// none, and the row is decoded by name, which reports it.
std::optional<BookRow> decodeInOrder(const Row& row) {
    const auto& names = row.columnNames();
    if (row.size() != BookRow::columns.size() || names.size() != BookRow::columns.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != BookRow::columns[i]) return std::nullopt;
    bool ok = true;
    const auto integer = [&](std::size_t i) -> std::int64_t {
        const auto* v = row[i].integer();
        if (!v) ok = false;
        return v ? *v : 0;
    };
    const auto number = [&](std::size_t i) -> double {
        if (const auto* d = row[i].real()) return *d;
        return static_cast<double>(integer(i));
    };
    const auto text = [&](std::size_t i) -> std::string {
        const auto* v = row[i].text();
        if (!v) ok = false;
        return v ? *v : std::string();
    };
    const auto optionalText = [&](std::size_t i) -> std::optional<std::string> {
        if (row[i].isNull()) return std::nullopt;
        return text(i);
    };
    const auto optionalNumber = [&](std::size_t i) -> std::optional<double> {
        if (row[i].isNull()) return std::nullopt;
        return number(i);
    };
    BookRow b;
    b.id = integer(0);
    b.title = text(1);
    b.sortTitle = text(2);
    b.author = text(3);
    b.authorSort = text(4);
    b.seriesName = optionalText(5);
    b.seriesIndex = optionalNumber(6);
    b.publisher = optionalText(7);
    b.tagsText = text(8);
    b.fileSize = integer(9);
    const auto cover = coverStateFromCode(integer(10));
    b.addedAt = number(11);
    b.isMissing = integer(12) != 0;
    b.isManaged = integer(13) != 0;
    b.deletedAt = optionalNumber(14);
    const auto read = readStateFromCode(integer(15));
    if (!ok || !cover || !read) return std::nullopt;
    b.coverState = *cover;
    b.readState = *read;
    return b;
}

}  // namespace

DbResult<BookRow> BookRow::decode(const Row& row) {
    if (auto b = decodeInOrder(row)) return std::move(*b);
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

DbResult<std::vector<BookRow>> BookRow::fetchAll(Connection& db, std::string_view clauses,
                                                 const Arguments& arguments) {
    return detail::fetchRecords<BookRow>(db, clauses, arguments);
}

}  // namespace tomery::catalog
