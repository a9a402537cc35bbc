#pragma once
#include "Catalog/Database/DatabaseChanges.hpp"

#include <cstdint>
#include <string>

namespace tomery::catalog {

// One row change of a rowid table, as SQLite's update hook reports it (WITHOUT ROWID tables have none; their
// changes appear only in DatabaseChanges).
struct RowChange {
    enum class Kind { insert, update, remove };
    Kind kind;
    std::string table;
    std::int64_t rowID;
};

// Watches the writer connection's transactions. Every callback runs on the thread that holds the writer, one at a
// time; a callback must not use the connection.
class TransactionObserver {
public:
    virtual ~TransactionObserver() = default;
    // A row changed inside the transaction under way (called from within the statement that changed it).
    virtual void databaseDidChangeRow(const RowChange&) {}
    // The transaction committed; called after COMMIT returned, with every table its writes touched.
    virtual void databaseDidCommit(const DatabaseChanges& changes) = 0;
    // The transaction was rolled back; nothing it did remains.
    virtual void databaseDidRollback() {}
};

}  // namespace tomery::catalog
