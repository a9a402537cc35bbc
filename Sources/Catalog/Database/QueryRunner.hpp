#pragma once
// Runs one SQL statement of outside origin (an agent's) over the catalog file, so that it can read anything and
// change nothing, within bounds of time, rows and memory.
//
// The statement runs on the runner's own connections, never the pool's: opened read-only (SQLITE_OPEN_READONLY)
// with query_only, defensive mode, no extension loading and no FTS3 tokenizer functions, and limits on the length
// of one value (`maximumValueBytes`), of the SQL text (`maximumSQLBytes`) and no attached databases. While the
// text is prepared an authorizer allows only reading: SELECT, reading columns, recursive CTEs, functions other
// than `deniedFunctions`, PRAGMA without a value, and what SQLite itself asks when it connects a virtual table
// (full-text tables, json_each, table-valued pragmas). While the statement runs, a pragma with an argument is
// allowed only for `readPragmas` (pragma_table_info(?) and its kind). Anything else (INSERT, UPDATE, DELETE,
// CREATE, DROP, ALTER, ATTACH, DETACH, transactions, setting a pragma, ...) is refused as not a read, as is a
// prepared statement SQLite still reports as writing (`sqlite3_stmt_readonly`).
//
// Time: the limit counts from the call, waiting for a connection included, on CLOCK_BOOTTIME (which keeps
// counting while the machine sleeps). A watchdog thread owned by the runner interrupts the statement at its
// deadline (sqlite3_interrupt), and a stop token given with the call interrupts it when stopped; the call then
// fails with `QueryRefusal::timedOut` or `cancelled` and the connection is free for the next call at once. No
// single SQL function runs long, since neither can stop one: values are at most `maximumValueBytes`; instr,
// replace and the two-argument trims, quadratic in SQLite, are replaced on these connections by linear forms of
// the same results; LIKE and GLOB refuse a pattern whose length times the text's passes `maximumPatternWork`;
// printf and format refuse a width or precision above `maximumValueBytes` (both then run SQLite's own forms).
//
// Memory: a statement may name at most `maximumColumns` result columns, each value is bounded as above, and the
// texts of a row are measured before they are copied, so the kept rows never pass `maximumResultBytes`; a caller
// keeps less with `QueryBounds`. Temporary files (sorting, DISTINCT, UNION, GROUP BY) go through a file layer that
// stops a statement past `maximumTemporaryBytes` with `QueryRefusal::tooMuchTemporary`. After a call that held
// many bytes, SQLite's caches and the freed heap go back to the system.
//
// Thread-safe: calls may run at once, each on its own connection (at most `maximumConnections`; more wait).
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/QueryResult.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

class QueryRunner {
public:
    static constexpr int maximumConnections = 4;
    static constexpr int maximumValueBytes = 1024 * 1024;
    static constexpr int maximumColumns = 200;
    static constexpr int maximumSQLBytes = 1024 * 1024;
    // The texts of the kept rows together; past it the call fails with `QueryRefusal::tooLarge`.
    static constexpr std::size_t maximumResultBytes = 64 * 1024 * 1024;
    // The temporary files of one statement together.
    static constexpr std::int64_t maximumTemporaryBytes = 64 * 1024 * 1024;
    // Pattern bytes times text bytes that one LIKE or GLOB may compare (about a tenth of a second).
    static constexpr std::int64_t maximumPatternWork = 50'000'000;
    static constexpr std::array<std::string_view, 5> deniedFunctions{"load_extension", "fts3_tokenizer", "readfile",
                                                                     "writefile", "edit"};
    static constexpr std::array<std::string_view, 8> readPragmas{
        "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
        "foreign_key_check", "table_list"};

    // `path` is the catalog file; connections are opened when first needed.
    explicit QueryRunner(std::string path);
    ~QueryRunner();
    QueryRunner(const QueryRunner&) = delete;
    QueryRunner& operator=(const QueryRunner&) = delete;

    // Prepares `sql` as exactly one statement (white space, comments and a final semicolon may follow it), binds
    // the arguments by position (a BLOB or NULL argument binds NULL; the count must match the parameters), and
    // keeps at most `limit` rows (a negative limit keeps none), setting `hasMore` when another row came.
    // A stopped `stop` interrupts the statement (or the wait for a connection) and fails with `cancelled`.
    std::expected<QueryResult, QueryError> run(std::string_view sql, const std::vector<QueryValue>& arguments,
                                               std::int64_t limit, std::chrono::nanoseconds timeLimit,
                                               std::stop_token stop = {}, QueryBounds bounds = {}) const;


private:
    struct Reader;
    struct Lease;
    struct Watchdog;
    struct Watch;

    std::expected<std::unique_ptr<Reader>, QueryError> acquire(std::chrono::nanoseconds deadline,
                                                               std::stop_token stop) const;
    void release(std::unique_ptr<Reader> reader) const;

    const std::string path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any released_;
    mutable std::vector<std::unique_ptr<Reader>> idle_;
    mutable int opened_ = 0;
    std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace tomery::catalog
