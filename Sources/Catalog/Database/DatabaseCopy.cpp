/*
 * Copies an open database page by page into another file, and reads a single integer from a file
 * through a short-lived read-only handle. The copy runs in a fixed order: step the backup until it
 * is done, finish it, switch the journal mode, then close, with a failure at any stage ending it.
 * Both functions keep their handle in a scope guard, so early returns close it too.
 */
#include "Catalog/Database/DatabaseCopy.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace tomery::catalog {

namespace {

// An SQLite handle closed when it goes out of scope.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() {
        if (db) sqlite3_close_v2(db);
    }
    // Closes now; SQLite's answer.
    int close() {
        // Unlike sqlite3_close_v2, this refuses with SQLITE_BUSY while statements or backups are
        // unfinished. The handle then stays set, so its message can still be read and the
        // destructor closes it.
        const int rc = sqlite3_close(db);
        if (rc == SQLITE_OK) db = nullptr;
        return rc;
    }
};

std::unexpected<DatabaseCopy::Failure> failure(std::string message) {
    return std::unexpected(DatabaseCopy::Failure{false, std::move(message)});
}

}  // namespace

std::expected<void, DatabaseCopy::Failure> DatabaseCopy::copy(Connection& source, const std::filesystem::path& target,
                                                              int pagesPerStep, const std::stop_token& stop) {
    Handle copy;
    if (sqlite3_open_v2(target.c_str(), &copy.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return failure(copy.db ? sqlite3_errmsg(copy.db) : "out of memory");
    sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source.handle(), "main");
    if (!backup) return failure(sqlite3_errmsg(copy.db));
    bool stopped = false;
    int rc = SQLITE_OK;
    while (true) {
        rc = sqlite3_backup_step(backup, pagesPerStep);
        if (rc == SQLITE_DONE) break;
        // Another connection holds a lock, which isn't fatal to the backup: the same step is tried
        // again after a pause, with a stop request checked in between.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (rc != SQLITE_OK) {
            break;
        }
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
    }
    // Needed on every way out of the loop, since it releases the backup and ends its hold on both
    // databases. It also reports errors met while stepping.
    const int finished = sqlite3_backup_finish(backup);
    if (stopped) return std::unexpected(Failure{true, {}});
    if (rc != SQLITE_DONE || finished != SQLITE_OK) return failure(sqlite3_errmsg(copy.db));

    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(copy.db, "PRAGMA journal_mode = DELETE", -1, &statement, nullptr) != SQLITE_OK)
        return failure(sqlite3_errmsg(copy.db));
    rc = sqlite3_step(statement);
    const bool isDelete = rc == SQLITE_ROW && sqlite3_column_text(statement, 0) &&
                          std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "delete";
    std::string message = isDelete ? std::string() : sqlite3_errmsg(copy.db);
    sqlite3_finalize(statement);
    if (!isDelete) return failure(message.empty() ? "the journal mode can't be changed" : message);
    if (copy.close() != SQLITE_OK) return failure(sqlite3_errmsg(copy.db));
    return {};
}

std::optional<std::int64_t> DatabaseCopy::countInFile(const std::filesystem::path& file, std::string_view sql) {
    Handle db;
    if (sqlite3_open_v2(file.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::optional<std::int64_t> count;
    const int rc = sqlite3_step(statement);
    // A query without rows counts as 0, as does a NULL, while a failed step leaves the result
    // empty.
    if (rc == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    else if (rc == SQLITE_DONE)
        count = 0;
    sqlite3_finalize(statement);
    return count;
}

}  // namespace tomery::catalog
