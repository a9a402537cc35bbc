/*
 * Prepares the SQL only to ask which region it reads; a preparation error goes to the caller.
 */
#include "Catalog/Observation/ObservedRequest.hpp"

namespace tomery::catalog {

DbResult<DatabaseRegion> statementRegion(Connection& connection, std::string_view sql) {
    auto statement = connection.makeStatement(sql);
    if (!statement) return std::unexpected(statement.error());
    return (*statement)->readRegion();
}

}  // namespace tomery::catalog
