#include "Catalog/Observation/BookCountRequest.hpp"

namespace tomery::catalog {

SQLFragment BookCountRequest::statement() const {
    SQLFragment sql("SELECT COUNT(*) FROM \"books\"");
    if (auto condition = filter.predicate(); !condition.empty()) sql.append(" WHERE ").append(condition);
    return sql;
}

DbResult<DatabaseRegion> BookCountRequest::region(Connection& connection) const {
    return statementRegion(connection, statement().text);
}

DbResult<std::int64_t> BookCountRequest::fetch(Connection& connection) const {
    const auto sql = statement();
    auto count = connection.fetchValue<std::int64_t>(sql.text, sql.arguments);
    if (!count) return std::unexpected(count.error());
    return count->value_or(0);
}

}  // namespace tomery::catalog
