#include "Catalog/Database/TomeryDatabase.hpp"

#include "Catalog/Database/CatalogMigrations.hpp"
#include "Catalog/Stores/BackupStore.hpp"

#include <fmt/format.h>
#include <mutex>

namespace tomery::catalog {

namespace {
std::mutex defaultMutex;
std::shared_ptr<DatabasePool> defaultPool;
}  // namespace

DbResult<void> TomeryDatabase::migrator(DatabaseWriter& writer, std::optional<std::string_view> target) {
    static const DatabaseMigrator migrations = catalogMigrator();
    return migrations.migrate(writer, target);
}

DbResult<std::shared_ptr<DatabasePool>> TomeryDatabase::open(const std::filesystem::path& folder,
                                                             std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(DatabaseError::fileSystem(
            ec.value(), fmt::format("The folder {} can't be created: {}", folder.string(), ec.message())));
    if (auto restored = BackupStore::restoreOnOpen(folder, now); !restored) return std::unexpected(restored.error());

    DatabaseConfiguration configuration;
    configuration.prepareSteps.push_back("PRAGMA synchronous = NORMAL");
    configuration.prepareSteps.push_back("PRAGMA cache_size = -32768");
    auto pool = DatabasePool::open((folder / fileName).string(), configuration);
    if (!pool) return std::unexpected(pool.error());
    if (auto migrated = migrator(**pool); !migrated) return std::unexpected(migrated.error());
    return pool;
}

DbResult<std::shared_ptr<DatabasePool>> TomeryDatabase::openThenPrepare(const std::filesystem::path& folder) {
    auto pool = open(folder);
    if (pool) {
        std::lock_guard lock(defaultMutex);
        defaultPool = *pool;
    }
    return pool;
}

DbResult<std::shared_ptr<DatabaseQueue>> TomeryDatabase::inMemory() {
    auto queue = DatabaseQueue::inMemory();
    if (!queue) return std::unexpected(queue.error());
    if (auto migrated = migrator(**queue); !migrated) return std::unexpected(migrated.error());
    return queue;
}

std::shared_ptr<DatabasePool> TomeryDatabase::defaultDatabase() {
    std::lock_guard lock(defaultMutex);
    return defaultPool;
}

}  // namespace tomery::catalog
