#pragma once
#include "Catalog/Database/DatabaseConfiguration.hpp"
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Database/FairMutex.hpp"
#include "Catalog/Database/ReadSnapshot.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tomery::catalog {

// A database file in WAL mode, opened as one writer connection and up to `maximumReaderCount` reader connections
// (made when first needed). Writes run one at a time; reads run concurrently, each on its own snapshot. Once a
// commit leaves the log at `checkpointFrames` frames or more, a thread of the pool's own copies it into the database
// (a passive checkpoint on a connection of its own), so that no write waits for a checkpoint; the thread ends when
// no checkpoint is wanted.
// Thread-safe; shared by reference (std::shared_ptr).
class DatabasePool final : public DatabaseWriter, public std::enable_shared_from_this<DatabasePool> {
public:
    static DbResult<std::shared_ptr<DatabasePool>> open(const std::string& path,
                                                        const DatabaseConfiguration& configuration = {});
    ~DatabasePool() override;

    static constexpr int checkpointFrames = 1000;

    const std::string& path() const override { return path_; }
    const DatabaseConfiguration& configuration() const { return configuration_; }
    // Reader connections opened so far (at most maximumReaderCount).
    int readerCount() const;

    // Called by the thread inside writeWithoutTransaction (outside any transaction): a read snapshot of the database
    // as this write access leaves it, to be read once the access has ended (change observation reads its first value
    // this way, so that no commit falls between registering and reading). Elsewhere it fails with a misuse error.
    DbResult<std::unique_ptr<ReadSnapshot>> concurrentReadSnapshot();

private:
    friend class ReadSnapshot;
    DatabasePool(std::string path, DatabaseConfiguration configuration, std::unique_ptr<Connection> writer);
    DbResult<void> performWrite(Access access, Body body) override;
    DbResult<void> performRead(Body body) override;
    DbResult<std::unique_ptr<Connection>> acquireReader();
    void releaseReader(std::unique_ptr<Connection> reader);
    static int logWritten(void* pool, sqlite3* db, const char* name, int frames);
    void askForCheckpoint();
    void checkpointWhileAsked();

    std::string path_;
    DatabaseConfiguration configuration_;
    FairMutex writerMutex_;  // writers take turns in the order they came
    std::unique_ptr<Connection> writer_;
    std::atomic<std::thread::id> writerThread_{};  // the thread inside a write access, if any
    std::shared_mutex barrier_;
    mutable std::mutex readersMutex_;
    std::condition_variable readersAvailable_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openedReaders_ = 0;
    // The checkpointer runs detached (a process forked from this one inherits no thread to join) and says when it
    // ends.
    std::mutex checkpointMutex_;
    std::condition_variable checkpointerEnded_;
    bool checkpointDue_ = false;
    bool checkpointing_ = false;  // a checkpointer runs and will see checkpointDue_
    bool closing_ = false;
    const pid_t creator_ = getpid();
};

}  // namespace tomery::catalog
