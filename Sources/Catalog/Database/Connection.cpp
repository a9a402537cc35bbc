/*
 * Wraps one SQLite handle: it opens and configures it, prepares and caches statements, runs them
 * and reports what transactions changed. While a statement is compiled, the authorizer notes the
 * tables and columns it reads and writes. When it runs, its writes join those of the open
 * transaction. The commit and rollback hooks only note how the transaction ended; once SQLite is
 * back in autocommit mode, the observers are told and the after-commit callbacks are released. The
 * handle is opened without SQLite's own lock, so callers must keep two threads from using one
 * connection at once.
 */
#include "Catalog/Database/Connection.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <sqlite3.h>

namespace tomery::catalog {

namespace {

// Keeps SQLite's own bookkeeping out of the recorded regions. An insert into a table with
// AUTOINCREMENT also writes "sqlite_sequence", for instance, which no observer should see.
bool isInternalTable(const char* table) { return table && std::string_view(table).starts_with("sqlite_"); }

// True for empty text too. A comment counts as more text, so "-- note" gives false.
bool onlySeparators(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ';' || c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

// Counts an access in progress so that stale cached statements are only freed when none is in use.
struct BusyScope {
    // A scope object lowers the count on every return path, including the early ones on errors.
    explicit BusyScope(int& counter) : counter_(counter) { ++counter_; }
    ~BusyScope() { --counter_; }
    int& counter_;
};

// Orders by bytes, and a shorter value comes before a longer one that starts with it: "ab" against
// "abc" compares 2 equal bytes and returns 2 - 3 = -1. With no common bytes memcmp is skipped, as
// the pointer of an empty value may be null.
int binaryCompare(void*, int lengthA, const void* a, int lengthB, const void* b) {
    const int common = std::min(lengthA, lengthB);
    if (const int order = common > 0 ? std::memcmp(a, b, static_cast<std::size_t>(common)) : 0; order != 0)
        return order;
    return lengthA - lengthB;
}

// SQLite calls this when a statement needs a collation it doesn't know. Registering byte order
// under that name lets the statement compile, though the order may differ from the one the
// collation had where the file was made.
void supplyCollation(void*, sqlite3* db, int encoding, const char* name) {
    sqlite3_create_collation(db, name, encoding, nullptr, &binaryCompare);
}

// Has to run before the first statement, since the schema is read then. The null last arguments
// mean that the resulting settings aren't asked for.
void guard(sqlite3* db) {
    // Views, triggers and other parts of the schema may then call only functions and virtual
    // tables that SQLite counts as harmless.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Refuses SQL that could damage the file itself, such as direct writes to the shadow tables of
    // a search index.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_collation_needed(db, nullptr, &supplyCollation);
}

}  // namespace

// Turns off SQLite's memory statistics, which cost a lock on allocations. The static runs this
// once per process, and it has to come before the first open because opening starts SQLite.
void configureSQLite() {
    // After SQLite started (another library in the process used it first) this is refused and changes nothing.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}

Connection::Connection(sqlite3* db, std::string path, Role role) : db_(db), path_(std::move(path)), role_(role) {}

// The cached statements are finalized while the handle is still open. If one were left elsewhere,
// sqlite3_close_v2 would keep the handle alive until it was finalized.
Connection::~Connection() {
    cache_.clear();
    sqlite3_close_v2(db_);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, const DatabaseConfiguration& config,
                                                       Role role) {
    configureSQLite();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_NOMUTEX;
    // A read-only configuration wins over the role, even for a writer. Only a writer without it
    // may create a missing file; for the others opening fails.
    if (config.readOnly)
        flags |= SQLITE_OPEN_READONLY;
    else if (role == Role::reader)
        flags |= SQLITE_OPEN_READWRITE;  // kept read-only by query_only; WAL readers need the shared-memory file
    else
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite usually returns a handle even when opening fails, and the message lives in it. So the
    // text and code are copied before the handle is closed.
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        return std::unexpected(DatabaseError::sqlite(code, std::move(message)));
    }
    // Errors then carry the detailed code, such as 2067 for a unique constraint instead of the
    // general 19.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, config.busyTimeoutMilliseconds);
    if (config.untrusted) guard(db);

    // The object is made before the hooks because they receive its address. It lives on the heap,
    // so that address stays valid when the unique_ptr is moved to the caller.
    std::unique_ptr<Connection> connection(new Connection(db, path, role));
    sqlite3_set_authorizer(db, &Connection::authorize, connection.get());
    if (role == Role::writer) {
        sqlite3_commit_hook(db, &Connection::commitHook, connection.get());
        sqlite3_rollback_hook(db, &Connection::rollbackHook, connection.get());
        sqlite3_update_hook(db, &Connection::updateHook, connection.get());
    }
    if (auto s = connection->execute(config.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        !s)
        return std::unexpected(s.error());
    // Comes before the prepare steps, so on a reader those steps can't write to the database
    // either.
    if (role == Role::reader)
        if (auto s = connection->execute("PRAGMA query_only = 1"); !s) return std::unexpected(s.error());
    for (const auto& step : config.prepareSteps)
        if (auto s = connection->executeScript(step); !s) return std::unexpected(s.error());
    return connection;
}

// Must be called straight after the failing call, because the next one on this handle replaces the
// code and message.
DatabaseError Connection::lastError(std::string_view sql) const {
    return DatabaseError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), std::string(sql));
}

// Directs what the authorizer reports into the caller's region and change set during one prepare.
// The caller has to restore the returned sink before those locals go out of scope. Resetting
// dropping_ keeps a DROP from affecting the next statement.
Connection::Sink Connection::pushSink(Sink sink) {
    Sink previous = sink_;
    sink_ = sink;
    dropping_ = false;
    return previous;
}

// SQLite calls this while compiling, once for each access, and includes the accesses of triggers
// the statement would fire. An update of a book's title therefore also records the search table
// that the trigger writes.
int Connection::authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
    auto* connection = static_cast<Connection*>(self);
    const Sink& sink = connection->sink_;
    switch (action) {
    case SQLITE_READ:
        // The column name is empty when a table is used without reading a column, as in SELECT
        // count(*) FROM "books". The table is still recorded.
        if (sink.reads && a && !isInternalTable(a)) sink.reads->insertColumn(a, b ? b : "");
        return SQLITE_OK;
    case SQLITE_INSERT:
        if (sink.writes && !isInternalTable(a)) sink.writes->recordInsert(a);
        return SQLITE_OK;
    case SQLITE_UPDATE:
        if (sink.writes && !isInternalTable(a)) sink.writes->recordUpdate(a, b ? b : "");
        return SQLITE_OK;
    case SQLITE_DELETE:
        if (sink.writes && !isInternalTable(a)) {
            sink.writes->recordDelete(a);
            // Deleting every row goes row by row, so that the update hook sees each of them. (DROP TABLE asks for
            // SQLITE_DELETE too, after its SQLITE_DROP_* action: it must get SQLITE_OK or the drop is skipped.)
            if (connection->role_ == Role::writer && !connection->dropping_) return SQLITE_IGNORE;
        }
        return SQLITE_OK;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
        // The flag stays set for the rest of this compilation, until the next pushSink clears it.
        if (action == SQLITE_DROP_TABLE || action == SQLITE_DROP_TEMP_TABLE || action == SQLITE_DROP_VTABLE ||
            action == SQLITE_DROP_VIEW || action == SQLITE_DROP_TEMP_VIEW)
            connection->dropping_ = true;
        if (sink.writes) sink.writes->recordSchemaChange();
        return SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

// Runs before the commit is complete, so it only takes a note. Returning 0 lets the commit
// proceed; any other value would turn it into a rollback. If the commit then fails and the
// transaction stays open, a later rollback overwrites the note.
int Connection::commitHook(void* self) {
    static_cast<Connection*>(self)->ending_ = Ending::committing;
    return 0;
}

void Connection::rollbackHook(void* self) { static_cast<Connection*>(self)->ending_ = Ending::rolledBack; }

// Called for each changed row while the statement is still running. Observers must not run SQL on
// this connection from here, nor add or remove observers, because the loop walks observers_ itself
// and not a copy. SQLite doesn't report rows of WITHOUT ROWID tables this way.
void Connection::updateHook(void* self, int op, const char*, const char* table, long long rowID) {
    auto* connection = static_cast<Connection*>(self);
    if (connection->observers_.empty() || isInternalTable(table)) return;
    RowChange change{op == SQLITE_INSERT   ? RowChange::Kind::insert
                     : op == SQLITE_DELETE ? RowChange::Kind::remove
                                           : RowChange::Kind::update,
                     table, rowID};
    for (const auto& weak : connection->observers_)
        if (auto observer = weak.lock()) observer->databaseDidChangeRow(change);
}

// Adds the writes found at compile time to those of the current transaction. A schema change only
// marks the cache here, as the running statement may itself be in it.
void Connection::statementWillStep(const Statement& statement) {
    pending_.formUnion(statement.writeRegion());
    if (statement.writeRegion().schemaChanged()) cacheIsStale_ = true;
}

// With BEGIN, UPDATE, COMMIT, the first two stops return at once because autocommit is off. The
// third finds it on again with a noted ending, and reports the changes of all three together.
void Connection::statementDidStop() {
    if (!sqlite3_get_autocommit(db_)) return;
    if (ending_ != Ending::none)
        finishTransaction();
    else
        pending_.clear();  // a statement that failed before it wrote anything
}

// The ending and the pending changes are cleared before anyone is told, so an observer that runs
// SQL here starts with a fresh state. The list is copied because an observer may add or remove
// observers during the call.
void Connection::finishTransaction() {
    const Ending ending = ending_;
    ending_ = Ending::none;
    DatabaseChanges changes = std::move(pending_);
    pending_.clear();
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    auto observers = observers_;
    if (ending == Ending::committing) {
        for (const auto& weak : observers)
            if (auto observer = weak.lock()) observer->databaseDidCommit(changes);
        // The callbacks aren't run here, only moved to where takeCommittedCallbacks finds them.
        // After a rollback they are dropped by the clear below.
        for (auto& callback : callbacks_) committedCallbacks_.push_back(std::move(callback));
    } else {
        for (const auto& weak : observers)
            if (auto observer = weak.lock()) observer->databaseDidRollback();
    }
    callbacks_.clear();
}

void Connection::addTransactionObserver(std::weak_ptr<TransactionObserver> observer) {
    observers_.push_back(std::move(observer));
}

// Also drops entries whose observer no longer exists.
void Connection::removeTransactionObserver(const TransactionObserver* observer) {
    std::erase_if(observers_, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == observer;
    });
}

// Outside a transaction there is nothing to wait for, so the callback is ready to be taken at
// once.
void Connection::afterCommit(std::function<void()> callback) {
    if (isInsideTransaction())
        callbacks_.push_back(std::move(callback));
    else
        committedCallbacks_.push_back(std::move(callback));
}

// Leaves the list empty, so a callback that queues another one while running adds it to the next
// batch.
std::vector<std::function<void()>> Connection::takeCommittedCallbacks() {
    std::vector<std::function<void()>> callbacks;
    callbacks.swap(committedCallbacks_);
    return callbacks;
}

// Compiles exactly one statement and attaches the reads and writes the authorizer saw. The sink
// points to locals, so it is restored before the first return.
DbResult<std::unique_ptr<Statement>> Connection::makeStatement(std::string_view sql) {
    DatabaseRegion reads;
    DatabaseChanges writes;
    auto previous = pushSink({&reads, &writes});
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &handle, &tail);
    popSink(previous);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(handle);
        return std::unexpected(lastError(sql));
    }
    // SQLite reports success without a statement for text that is empty or holds only comments.
    if (!handle) return std::unexpected(DatabaseError::misuse(fmt::format("No statement in: {}", sql)));
    // "SELECT 1;" followed by a line break passes; "SELECT 1; SELECT 2" is refused, since the
    // second part would otherwise be ignored silently.
    if (tail && !onlySeparators(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
        sqlite3_finalize(handle);
        return std::unexpected(
            DatabaseError::misuse(fmt::format("Several statements need executeScript: {}", sql)));
    }
    std::unique_ptr<Statement> statement(new Statement(*this, handle, std::string(sql)));
    statement->reads_ = std::move(reads);
    statement->writes_ = std::move(writes);
    return statement;
}

// Waits until no access is in progress, because callers further up hold plain pointers into the
// cache. For this reason each method calls it before making its BusyScope, which would raise the
// count above 0.
void Connection::pruneStaleCache() {
    // After a schema change the kept statements may name tables and triggers that changed: prepare them again.
    if (cacheIsStale_ && activeSteps_ == 0) {
        cache_.clear();
        cacheIsStale_ = false;
    }
}

// The cache owns the statement, and the pointer is good until the cache is next cleared. The key
// is the exact SQL text, so a different space makes a separate entry.
DbResult<Statement*> Connection::cachedStatement(std::string_view sql) {
    pruneStaleCache();
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();
    auto statement = makeStatement(sql);
    if (!statement) return std::unexpected(statement.error());
    Statement* raw = statement->get();
    cache_.emplace(std::move(key), std::move(*statement));
    return raw;
}

// The result may point into the cache or to a statement placed in own, so own must live as long as
// the pointer is used.
DbResult<Statement*> Connection::idleStatement(std::string_view sql, std::unique_ptr<Statement>& own) {
    auto statement = cachedStatement(sql);
    if (!statement) return statement;
    if (!(*statement)->started_) return statement;
    // The kept statement is still being stepped by a caller further up (the same SQL run inside its own loop).
    auto fresh = makeStatement(sql);
    if (!fresh) return std::unexpected(fresh.error());
    own = std::move(*fresh);
    return own.get();
}

DbResult<void> Connection::execute(std::string_view sql, const Arguments& arguments) {
    pruneStaleCache();
    BusyScope busy(activeSteps_);
    std::unique_ptr<Statement> own;
    auto statement = idleStatement(sql, own);
    if (!statement) return std::unexpected(statement.error());
    if (auto s = (*statement)->bind(arguments); !s) return s;
    return (*statement)->run();
}

// Compiles each statement only after the one before it has run, because a later one may need a
// table created earlier. Statements aren't cached and take no arguments. On an error the script
// stops, and what already ran stays done unless the caller rolls back its transaction.
DbResult<void> Connection::executeScript(std::string_view sql) {
    pruneStaleCache();
    BusyScope busy(activeSteps_);
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        DatabaseRegion reads;
        DatabaseChanges writes;
        auto previous = pushSink({&reads, &writes});
        sqlite3_stmt* handle = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &handle, &tail);
        popSink(previous);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(handle);
            return std::unexpected(lastError(std::string_view(cursor, static_cast<std::size_t>(end - cursor))));
        }
        if (!handle) break;  // only white space or comments remain
        std::string text(cursor, static_cast<std::size_t>(tail - cursor));
        Statement statement(*this, handle, std::move(text));
        statement.reads_ = std::move(reads);
        statement.writes_ = std::move(writes);
        if (statement.writes_.schemaChanged()) cacheIsStale_ = true;
        if (auto s = statement.run(); !s) return s;
        cursor = tail;
    }
    return {};
}

// The row is passed as changeable so that the body may move it out, as fetchAll does.
DbResult<void> Connection::forEachRow(std::string_view sql, const Arguments& arguments,
                                      const std::function<DbResult<void>(Row&)>& body) {
    return forEachStep(sql, arguments, [&body](const Statement& statement) {
        Row row = statement.row();
        return body(row);
    });
}

DbResult<void> Connection::forEachStep(std::string_view sql, const Arguments& arguments,
                                       const std::function<DbResult<void>(const Statement&)>& body) {
    pruneStaleCache();
    BusyScope busy(activeSteps_);
    std::unique_ptr<Statement> own;
    auto statement = idleStatement(sql, own);
    if (!statement) return std::unexpected(statement.error());
    Statement* s = *statement;
    if (auto b = s->bind(arguments); !b) return b;
    for (;;) {
        auto more = s->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // An error from the body leaves the statement in the middle of its rows. It is reset so
        // that it can be used again and its read ends, and then the transaction state is checked.
        if (auto r = body(*s); !r) {
            s->reset();
            statementDidStop();
            return r;
        }
    }
}

DbResult<std::vector<Row>> Connection::fetchAll(std::string_view sql, const Arguments& arguments) {
    std::vector<Row> rows;
    auto status = forEachRow(sql, arguments, [&](Row& row) -> DbResult<void> {
        rows.push_back(std::move(row));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return rows;
}

// No row gives an empty optional, not an error. Further rows aren't stepped to.
DbResult<std::optional<Row>> Connection::fetchOne(std::string_view sql, const Arguments& arguments) {
    pruneStaleCache();
    BusyScope busy(activeSteps_);
    std::unique_ptr<Statement> own;
    auto statement = idleStatement(sql, own);
    if (!statement) return std::unexpected(statement.error());
    Statement* s = *statement;
    if (auto b = s->bind(arguments); !b) return std::unexpected(b.error());
    auto more = s->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<Row>{};
    // The row is taken before the reset, after which the statement's columns can no longer be
    // read.
    Row row = s->row();
    s->reset();
    statementDidStop();
    return std::optional<Row>{std::move(row)};
}

std::int64_t Connection::lastInsertedRowID() const { return sqlite3_last_insert_rowid(db_); }

// Counts only the rows of the latest INSERT, UPDATE or DELETE itself, not those changed by its
// triggers.
int Connection::changesCount() const { return sqlite3_changes(db_); }

bool Connection::isInsideTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Deferred takes no lock until the first access, so a later write may still find the database
// busy. Immediate claims the write lock now, and exclusive also keeps out other readers unless the
// database is in WAL mode.
DbResult<void> Connection::beginTransaction(TransactionKind kind) {
    switch (kind) {
    case TransactionKind::deferred:
        return execute("BEGIN DEFERRED TRANSACTION");
    case TransactionKind::immediate:
        return execute("BEGIN IMMEDIATE TRANSACTION");
    case TransactionKind::exclusive:
        return execute("BEGIN EXCLUSIVE TRANSACTION");
    }
    return {};
}

// A failed commit, for example over a deferred foreign key, can leave the transaction open, and
// the caller then has to roll back.
DbResult<void> Connection::commit() { return execute("COMMIT TRANSACTION"); }

// SQLite ends the transaction by itself on some errors, such as a full disk. A ROLLBACK after that
// would be an error of its own, so it is skipped.
DbResult<void> Connection::rollback() {
    if (!isInsideTransaction()) return {};
    return execute("ROLLBACK TRANSACTION");
}

DbResult<std::vector<std::string>> Connection::foreignKeyViolations() {
    std::vector<std::string> violations;
    auto status = forEachRow("PRAGMA foreign_key_check", {}, [&](const Row& row) -> DbResult<void> {
        auto text = [&](std::size_t i) { return row[i].debugDescription(); };
        violations.push_back(fmt::format("row {} of {} refers to a missing row of {} (foreign key {})", text(1),
                                         text(0), text(2), text(3)));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return violations;
}

}  // namespace tomery::catalog
