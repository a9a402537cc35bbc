#pragma once
// An observed request for the rows one book's `RowType::forBook` statement gives (its owners, its readers'
// progress, the devices that hold it or wait for it), the book's id bound, read whole after every change of the
// tables the statement reads.
//
//   BookRelatedRows<BookOwnerChip> owners{bookID};
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Records/DeviceRows.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace tomery::catalog {

template <class RowType>
struct BookRelatedRows : WholeFetchRequest<std::vector<RowType>> {
    std::int64_t bookID = 0;

    explicit BookRelatedRows(std::int64_t bookID) : bookID(bookID) {}

    DbResult<DatabaseRegion> region(Connection& connection) const {
        return statementRegion(connection, RowType::forBook(bookID).text);
    }
    DbResult<std::vector<RowType>> fetch(Connection& connection) const {
        return fetchRows<RowType>(connection, RowType::forBook(bookID));
    }
    bool operator==(const BookRelatedRows&) const = default;
};

}  // namespace tomery::catalog

template <class RowType>
struct std::hash<tomery::catalog::BookRelatedRows<RowType>> {
    std::size_t operator()(const tomery::catalog::BookRelatedRows<RowType>& r) const noexcept {
        return std::hash<std::int64_t>{}(r.bookID);
    }
};
