#pragma once
// An observed request for the rows of one fixed SQL text (no bound values), decoded as `Record`s: the lists that
// never patch, such as smart collections, library roots and jobs. Equal texts are equal requests.
//
//   FixedSQLRequest<LibraryRoot> roots{LibraryRoot::selection()};
#include "Catalog/Observation/ObservedRequest.hpp"

#include <string>
#include <vector>

namespace tomery::catalog {

template <class Record>
struct FixedSQLRequest : WholeFetchRequest<std::vector<Record>> {
    std::string sql;

    explicit FixedSQLRequest(std::string sql) : sql(std::move(sql)) {}

    DbResult<DatabaseRegion> region(Connection& connection) const { return statementRegion(connection, sql); }
    DbResult<std::vector<Record>> fetch(Connection& connection) const {
        return connection.fetchRecords<Record>(sql);
    }
    bool operator==(const FixedSQLRequest&) const = default;
};

}  // namespace tomery::catalog

template <class Record>
struct std::hash<tomery::catalog::FixedSQLRequest<Record>> {
    std::size_t operator()(const tomery::catalog::FixedSQLRequest<Record>& r) const noexcept {
        return std::hash<std::string>{}(r.sql);
    }
};
