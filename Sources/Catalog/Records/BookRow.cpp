#include "Catalog/Records/BookRow.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& BookRow::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<BookRow> BookRow::decode(const Row& row) {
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
