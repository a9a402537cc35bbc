/*
 * Builds the SELECT of a record type from its column list and runs it. A record type supplies
 * selection(), and fetchByID also needs an "id" column in its table.
 */
#pragma once
#include "Catalog/Database/Connection.hpp"

#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog::detail {

// SELECT "a", "b", … FROM "table".
inline std::string selectionOf(std::span<const std::string_view> columns, std::string_view table) {
    std::string sql = "SELECT ";
    // Names are quoted but not escaped, so they must contain no double quote; the separator goes
    // before every column but the first.
    for (std::size_t i = 0; i < columns.size(); ++i) sql += fmt::format("{}\"{}\"", i ? ", " : "", columns[i]);
    sql += fmt::format(" FROM \"{}\"", table);
    return sql;
}

template <class Record>
DbResult<std::vector<Record>> fetchRecords(Connection& db, std::string_view clauses, const Arguments& arguments) {
    if (clauses.empty()) return db.fetchRecords<Record>(Record::selection(), arguments);
    return db.fetchRecords<Record>(fmt::format("{} {}", Record::selection(), clauses), arguments);
}

template <class Record>
DbResult<std::optional<Record>> fetchByID(Connection& db, std::int64_t id) {
    auto records = fetchRecords<Record>(db, "WHERE \"id\" = ?", {id});
    if (!records) return std::unexpected(records.error());
    // No matching row is a success with an empty optional, kept apart from a database error.
    if (records->empty()) return std::optional<Record>{};
    return std::optional<Record>{std::move(records->front())};
}

}  // namespace tomery::catalog::detail
