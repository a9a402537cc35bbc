#pragma once
#include "Catalog/Database/DatabaseConfiguration.hpp"
#include "Catalog/Database/DatabaseWriter.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace tomery::catalog {

// One connection serving both writes and reads, one access at a time (an in-memory database, a tool's private
// file). Thread-safe; shared by reference.
class DatabaseQueue final : public DatabaseWriter {
public:
    static DbResult<std::shared_ptr<DatabaseQueue>> open(const std::string& path,
                                                         const DatabaseConfiguration& configuration = {});
    static DbResult<std::shared_ptr<DatabaseQueue>> inMemory(const DatabaseConfiguration& configuration = {});

    const std::string& path() const override { return path_; }

private:
    DatabaseQueue(std::string path, std::unique_ptr<Connection> connection);
    DbResult<void> performWrite(Access access, Body body) override;
    DbResult<void> performRead(Body body) override;

    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tomery::catalog
