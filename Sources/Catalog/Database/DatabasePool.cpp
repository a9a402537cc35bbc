/*
 * Shares one WAL database between a single writer connection and a bounded set of reusable
 * readers. A write takes writerMutex_ and, for a barrier, then barrier_ exclusively; performRead
 * holds barrier_ shared while it borrows a reader. Readers move between acquireReader and
 * releaseReader under readersMutex_, and a ReadSnapshot keeps one until it is destroyed.
 */
#include "Catalog/Database/DatabasePool.hpp"

#include "Catalog/Database/DatabaseAccess.hpp"

#include <sqlite3.h>
#include <strings.h>

namespace tomery::catalog {

DbResult<std::shared_ptr<DatabasePool>> DatabasePool::open(const std::string& path,
                                                           const DatabaseConfiguration& configuration) {
    auto writer = Connection::open(path, configuration, Connection::Role::writer);
    if (!writer) return std::unexpected(writer.error());
    // SQLite answers with the mode now in force and may decline without an error; an in-memory
    // database, for example, answers "memory". Hence the text is compared as well.
    auto mode = (*writer)->fetchValue<std::string>("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(mode.error());
    if (!*mode || strcasecmp((*mode)->c_str(), "wal") != 0)
        return std::unexpected(DatabaseError::sqlite(SQLITE_ERROR, "The database could not be put into WAL mode."));
    // The statement journals of the writer's transactions (every statement of a batch of books keeps one) stay in
    // memory instead of spilling into temporary files page by page.
    if (auto memory = (*writer)->execute("PRAGMA temp_store = MEMORY"); !memory) return std::unexpected(memory.error());
    // Reading the schema now creates the shared-memory file the readers need, and fails early on a damaged file.
    if (auto check = (*writer)->fetchValue<std::int64_t>("SELECT count(*) FROM sqlite_master"); !check)
        return std::unexpected(check.error());
    return std::shared_ptr<DatabasePool>(new DatabasePool(path, configuration, std::move(*writer)));
}

DatabasePool::DatabasePool(std::string path, DatabaseConfiguration configuration, std::unique_ptr<Connection> writer)
    : path_(std::move(path)), configuration_(std::move(configuration)), writer_(std::move(writer)) {
    // With a maximum of 0, acquireReader would wait forever for a reader that may never be opened.
    if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
}

DatabasePool::~DatabasePool() {
    // Readers close first, so the writer is the last of the pool's connections to go; SQLite
    // checkpoints the WAL when the last connection to a file closes.
    idleReaders_.clear();
    writer_.reset();
}

int DatabasePool::readerCount() const {
    std::lock_guard lock(readersMutex_);
    return openedReaders_;
}

DbResult<void> DatabasePool::performWrite(Access access, Body body) {
    std::vector<std::function<void()>> callbacks;
    DbResult<void> status;
    {
        std::unique_lock writerLock(writerMutex_);
        std::unique_lock<std::shared_mutex> barrierLock(barrier_, std::defer_lock);
        if (access == Access::barrier) barrierLock.lock();
        writerThread_ = std::this_thread::get_id();
        status = detail::runWriteAccess(*writer_, access == Access::transaction, body);
        writerThread_ = std::thread::id{};
        // Collected while the writer is still held, so they cannot mix with those of the next
        // write, but run after both locks are released.
        callbacks = writer_->takeCommittedCallbacks();
    }
    runCallbacks(std::move(callbacks));
    return status;
}

DbResult<std::unique_ptr<Connection>> DatabasePool::acquireReader() {
    {
        std::unique_lock lock(readersMutex_);
        readersAvailable_.wait(lock, [&] {
            return !idleReaders_.empty() || openedReaders_ < configuration_.maximumReaderCount;
        });
        if (!idleReaders_.empty()) {
            auto reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
        // The slot is reserved before the lock is dropped, so opening the file blocks nobody else
        // and the limit still holds. With a maximum of 2 and one reader busy, this caller raises
        // the count to 2 and the next one waits.
        ++openedReaders_;
    }
    auto reader = Connection::open(path_, configuration_, Connection::Role::reader);
    // A failed open gives its slot back and wakes one waiter, which may then try to open a reader
    // itself.
    if (!reader) {
        std::lock_guard lock(readersMutex_);
        --openedReaders_;
        readersAvailable_.notify_one();
    }
    return reader;
}

void DatabasePool::releaseReader(std::unique_ptr<Connection> reader) {
    {
        std::lock_guard lock(readersMutex_);
        idleReaders_.push_back(std::move(reader));
    }
    readersAvailable_.notify_one();
}

DbResult<void> DatabasePool::performRead(Body body) {
    std::shared_lock barrierLock(barrier_);
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    auto status = detail::runReadAccess(**reader, body);
    releaseReader(std::move(*reader));
    return status;
}

// The thread test comes first, so writer_ is examined only by the thread that holds it. An open
// transaction is refused because another connection would not see its uncommitted changes.
DbResult<std::unique_ptr<ReadSnapshot>> DatabasePool::concurrentReadSnapshot() {
    // Only the thread holding the writer may ask, so no commit can come between here and the snapshot.
    if (writerThread_ != std::this_thread::get_id() || writer_->isInsideTransaction())
        return std::unexpected(
            DatabaseError::misuse("A concurrent read starts only from a write access outside a transaction."));
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    auto begin = [&]() -> DbResult<void> {
        if (auto s = (*reader)->beginTransaction(TransactionKind::deferred); !s) return s;
        // The first read fixes the WAL snapshot.
        if (auto s = (*reader)->fetchValue<std::int64_t>("SELECT count(*) FROM sqlite_master"); !s)
            return std::unexpected(s.error());
        return {};
    };
    if (auto s = begin(); !s) {
        (void)(*reader)->rollback();
        // The reader returns to the pool only after the rollback, since its next user has to begin
        // a transaction of its own.
        releaseReader(std::move(*reader));
        return std::unexpected(s.error());
    }
    return std::unique_ptr<ReadSnapshot>(new ReadSnapshot(shared_from_this(), std::move(*reader)));
}

ReadSnapshot::ReadSnapshot(std::shared_ptr<DatabasePool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// Ends the read transaction before handing the connection back. pool_ is destroyed after this
// body, so the pool is still alive here even if this snapshot held the last reference to it.
ReadSnapshot::~ReadSnapshot() {
    (void)connection_->rollback();
    pool_->releaseReader(std::move(connection_));
}

}  // namespace tomery::catalog
