#pragma once
#include "Catalog/Database/DatabaseChanges.hpp"
#include "Catalog/Database/DatabaseConfiguration.hpp"
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/DatabaseRegion.hpp"
#include "Catalog/Database/DatabaseValue.hpp"
#include "Catalog/Database/Row.hpp"
#include "Catalog/Database/Statement.hpp"
#include "Catalog/Database/TransactionObserver.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace tomery::catalog {

enum class TransactionKind { deferred, immediate, exclusive };

// SQLite's process-wide options, set once before its first connection: no memory statistics, whose lock every
// allocation of every connection would take (threads reading at once wait on it). Every open calls it first.
void configureSQLite();

// One SQLite connection. Connections are handed out by a DatabasePool or DatabaseQueue for the time of one
// read or write; they are never shared between threads at the same time.
//
// SQL takes outside values only as bound arguments: execute("UPDATE "books" SET "title" = ? WHERE "id" = ?",
// {title, id}). Statements are prepared once per connection and kept.
class Connection {
public:
    enum class Role { writer, reader };

    static DbResult<std::unique_ptr<Connection>> open(const std::string& path, const DatabaseConfiguration& config,
                                                      Role role);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    Role role() const { return role_; }

    // Statements. cachedStatement keeps the statement for reuse on this connection.
    DbResult<Statement*> cachedStatement(std::string_view sql);
    DbResult<std::unique_ptr<Statement>> makeStatement(std::string_view sql);

    // Runs one statement to its end with the arguments bound in order.
    DbResult<void> execute(std::string_view sql, const Arguments& arguments = {});
    // Runs several statements separated by semicolons, without arguments (schema scripts).
    DbResult<void> executeScript(std::string_view sql);

    DbResult<std::vector<Row>> fetchAll(std::string_view sql, const Arguments& arguments = {});
    DbResult<std::optional<Row>> fetchOne(std::string_view sql, const Arguments& arguments = {});
    // Calls body for each row as it is stepped (the row is the body's to keep or take values from); a failing body
    // stops the loop with its error.
    DbResult<void> forEachRow(std::string_view sql, const Arguments& arguments,
                              const std::function<DbResult<void>(Row&)>& body);
    // The same without making Rows: body reads each row's values from the statement in place.
    DbResult<void> forEachStep(std::string_view sql, const Arguments& arguments,
                               const std::function<DbResult<void>(const Statement&)>& body);
    // The first column of the first row, or none when there is no row or the value is NULL.
    template <class T>
    DbResult<std::optional<T>> fetchValue(std::string_view sql, const Arguments& arguments = {}) {
        auto row = fetchOne(sql, arguments);
        if (!row) return std::unexpected(row.error());
        if (!*row || (*row)->size() == 0) return std::optional<T>{};
        const auto& names = (*row)->columnNames();
        return (*row)->template get<std::optional<T>>(names.front());
    }
    // Decodes every row with Record::decode (given the row as an rvalue, which a record may take values from); the
    // first row that fails fails the whole fetch.
    template <class Record>
    DbResult<std::vector<Record>> fetchRecords(std::string_view sql, const Arguments& arguments = {}) {
        std::vector<Record> records;
        auto status = forEachRow(sql, arguments, [&](Row& row) -> DbResult<void> {
            auto record = Record::decode(std::move(row));
            if (!record) return std::unexpected(record.error());
            records.push_back(std::move(*record));
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return records;
    }

    std::int64_t lastInsertedRowID() const;
    int changesCount() const;  // rows changed by the last INSERT, UPDATE or DELETE
    bool isInsideTransaction() const;

    DbResult<void> beginTransaction(TransactionKind kind = TransactionKind::deferred);
    DbResult<void> commit();
    DbResult<void> rollback();

    // The foreign-key violations of the whole database, one description per violating row; empty when none.
    DbResult<std::vector<std::string>> foreignKeyViolations();

    // Change tracking (writer connections). The changes recorded so far in the transaction under way.
    const DatabaseChanges& pendingChanges() const { return pending_; }
    // Observers are held weakly; an observer that is gone is dropped.
    void addTransactionObserver(std::weak_ptr<TransactionObserver> observer);
    void removeTransactionObserver(const TransactionObserver* observer);
    // Runs the callback once the transaction under way has committed: after COMMIT returned, after the observers
    // heard of it, and after the write access ended and released the writer (so it may write again). A rollback
    // drops it. Called outside a transaction, it runs when the current access ends.
    void afterCommit(std::function<void()> callback);
    // Callbacks of committed transactions, handed to the pool or queue to run once the access ends.
    std::vector<std::function<void()>> takeCommittedCallbacks();

    // The error SQLite reports for this connection now.
    DatabaseError lastError(std::string_view sql = {}) const;

private:
    friend class Statement;
    Connection(sqlite3* db, std::string path, Role role);

    struct Sink {
        DatabaseRegion* reads = nullptr;
        DatabaseChanges* writes = nullptr;
    };
    static int authorize(void* self, int action, const char* a, const char* b, const char* c, const char* d);
    static int commitHook(void* self);
    static void rollbackHook(void* self);
    static void updateHook(void* self, int op, const char* database, const char* table, long long rowID);

    Sink pushSink(Sink sink);
    void popSink(Sink previous) { sink_ = previous; }
    void pruneStaleCache();
    DbResult<Statement*> idleStatement(std::string_view sql, std::unique_ptr<Statement>& own);
    void statementWillStep(const Statement& statement);
    void statementDidStop();
    void finishTransaction();

    sqlite3* db_;
    std::string path_;
    Role role_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
    bool cacheIsStale_ = false;
    int activeSteps_ = 0;
    Sink sink_;
    bool dropping_ = false;  // the statement being prepared drops a table or view
    DatabaseChanges pending_;
    enum class Ending { none, committing, rolledBack } ending_ = Ending::none;
    std::vector<std::weak_ptr<TransactionObserver>> observers_;
    std::vector<std::function<void()>> callbacks_;
    std::vector<std::function<void()>> committedCallbacks_;
};

}  // namespace tomery::catalog
