/*
 * Reads settings rows: the select text is built once from the column list, and fetching is left to
 * the shared record helper.
 */
#include "Catalog/Settings/Setting.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& Setting::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<Setting> Setting::decode(const Row& row) {
    RowDecoder d(row);
    Setting setting{d.required<std::string>("key"), d.required<std::string>("value")};
    // Both columns are read before this check, so a decoding error replaces the setting as a
    // whole.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return setting;
}

DbResult<std::vector<Setting>> Setting::fetchAll(Connection& db, std::string_view clauses,
                                                 const Arguments& arguments) {
    return detail::fetchRecords<Setting>(db, clauses, arguments);
}

}  // namespace tomery::catalog
