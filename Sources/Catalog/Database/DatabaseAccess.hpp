/*
 * Wraps a caller's body in the transaction its access needs and undoes what doesn't commit. A
 * write body's bool only chooses between keeping and undoing its work, and a read body's result is
 * dropped. The returned result carries transaction errors alone, so a body must hand out its own.
 */
#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Database/DatabaseError.hpp"

namespace tomery::catalog::detail {

// The transaction rules shared by the pool and the queue.
template <class Body>
DbResult<void> runWriteAccess(Connection& connection, bool inTransaction, const Body& body) {
    if (inTransaction) {
        if (auto s = connection.beginTransaction(TransactionKind::immediate); !s) return s;
        if (!body(connection)) {
            (void)connection.rollback();
            return {};
        }
        if (auto s = connection.commit(); !s) {
            (void)connection.rollback();
            return s;
        }
        return {};
    }
    const bool ok = body(connection);
    // A body that returned false gets the rollback without the misuse error.
    if (connection.isInsideTransaction()) {
        (void)connection.rollback();
        if (ok) return std::unexpected(DatabaseError::misuse("A transaction was left open and has been rolled back."));
    }
    return {};
}

template <class Body>
DbResult<void> runReadAccess(Connection& connection, const Body& body) {
    if (auto s = connection.beginTransaction(TransactionKind::deferred); !s) return s;
    (void)body(connection);
    if (auto s = connection.commit(); !s) {
        (void)connection.rollback();
        return s;
    }
    return {};
}

}  // namespace tomery::catalog::detail
