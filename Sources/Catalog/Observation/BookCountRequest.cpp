#include "Catalog/Observation/BookCountRequest.hpp"

namespace tomery::catalog {

SQLFragment BookCountRequest::statement() const {
    // A search is counted from its matches, not along an index past every book.
    return filter.unorderedQuery().sql("COUNT(*)");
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
