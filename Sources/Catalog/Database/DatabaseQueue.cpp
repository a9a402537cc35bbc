/*
 * Serves reads and writes from one connection, with mutex_ letting in a single access at a time.
 * Since no read can overlap a write, plain and barrier accesses are treated alike.
 */
#include "Catalog/Database/DatabaseQueue.hpp"

#include "Catalog/Database/DatabaseAccess.hpp"

namespace tomery::catalog {

DbResult<std::shared_ptr<DatabaseQueue>> DatabaseQueue::open(const std::string& path,
                                                             const DatabaseConfiguration& configuration) {
    auto connection = Connection::open(path, configuration, Connection::Role::writer);
    if (!connection) return std::unexpected(connection.error());
    // SQLite does not read the file when opening it, so this query makes a damaged one fail here.
    if (auto check = (*connection)->fetchValue<std::int64_t>("SELECT count(*) FROM sqlite_master"); !check)
        return std::unexpected(check.error());
    return std::shared_ptr<DatabaseQueue>(new DatabaseQueue(path, std::move(*connection)));
}

DbResult<std::shared_ptr<DatabaseQueue>> DatabaseQueue::inMemory(const DatabaseConfiguration& configuration) {
    return open(":memory:", configuration);
}

DatabaseQueue::DatabaseQueue(std::string path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

DbResult<void> DatabaseQueue::performWrite(Access access, Body body) {
    std::vector<std::function<void()>> callbacks;
    DbResult<void> status;
    {
        std::lock_guard lock(mutex_);
        status = detail::runWriteAccess(*connection_, access == Access::transaction, body);
        // Taken under the lock but run after it, because a callback may write again and std::mutex
        // cannot be locked twice by one thread.
        callbacks = connection_->takeCommittedCallbacks();
    }
    runCallbacks(std::move(callbacks));
    return status;
}

// Must not be called from inside another access to the same queue, for the same reason.
DbResult<void> DatabaseQueue::performRead(Body body) {
    std::lock_guard lock(mutex_);
    return detail::runReadAccess(*connection_, body);
}

}  // namespace tomery::catalog
