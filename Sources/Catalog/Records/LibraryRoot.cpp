/*
 * Reads remembered library folders from their table, passing each row through `decode`, which
 * reports a failed read instead of giving a root with a faulty path.
 */
#include "Catalog/Records/LibraryRoot.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& LibraryRoot::selection() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<LibraryRoot> LibraryRoot::decode(const Row& row) {
    RowDecoder d(row);
    LibraryRoot r{d.required<std::string>("path")};
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<LibraryRoot>> LibraryRoot::fetchAll(Connection& db, std::string_view clauses,
                                                         const Arguments& arguments) {
    return detail::fetchRecords<LibraryRoot>(db, clauses, arguments);
}

}  // namespace tomery::catalog
