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

namespace tomery::catalog {

// A database file in WAL mode, opened as one writer connection and up to `maximumReaderCount` reader connections
// (made when first needed). Writes run one at a time; reads run concurrently, each on its own snapshot.
// Thread-safe; shared by reference (std::shared_ptr).
class DatabasePool final : public DatabaseWriter, public std::enable_shared_from_this<DatabasePool> {
public:
    static DbResult<std::shared_ptr<DatabasePool>> open(const std::string& path,
                                                        const DatabaseConfiguration& configuration = {});
    ~DatabasePool() override;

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
};

}  // namespace tomery::catalog
