/*
 * Brings a catalog up on disk or in memory and keeps one process-wide pool. Opening on disk runs
 * in a fixed order: private folder, staged restore, empty catalog file, file modes, pool,
 * migrations; a failed folder, restore, pool or migration step ends it with that step's error. The
 * in-memory path needs only a queue and the same migrations. openThenPrepare also puts the pool in
 * a mutex-guarded global, which defaultDatabase reads.
 */
#include "Catalog/Database/TomeryDatabase.hpp"

#include "Catalog/Database/CatalogMigrations.hpp"
#include "Catalog/Stores/BackupStore.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tomery::catalog {

namespace {
std::mutex defaultMutex;
std::shared_ptr<DatabasePool> defaultPool;
}  // namespace

DbResult<void> TomeryDatabase::migrator(DatabaseWriter& writer, std::optional<std::string_view> target) {
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const DatabaseMigrator migrations = catalogMigrator();
    return migrations.migrate(writer, target);
}

std::error_code TomeryDatabase::makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return ec;
    // The mode applies to the last folder alone; parents made above get the default mode. EEXIST
    // is no failure here, because the stat below then checks that what exists is a directory.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // A folder owned by another user keeps the mode it has, and no error is given.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0)
        return {errno, std::generic_category()};
    return {};
}

void TomeryDatabase::keepFilesPrivate(const std::filesystem::path& folder) {
    const auto privately = [](const std::filesystem::path& file, mode_t mode) {
        struct stat st {};
        // lstat looks at a symbolic link itself, so a link fails both type checks below and its
        // target keeps its mode. A missing file is passed over.
        if (::lstat(file.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
        if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 07777) != mode) ::chmod(file.c_str(), mode);
    };
    const auto catalog = (folder / fileName).string();
    for (const char* suffix : {"", "-wal", "-shm"}) privately(catalog + suffix, 0600);
    const auto backups = folder / BackupStore::backupsFolderName;
    privately(backups, 0700);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec)) privately(it->path(), 0600);
}

DbResult<std::shared_ptr<DatabasePool>> TomeryDatabase::open(const std::filesystem::path& folder,
                                                             std::chrono::system_clock::time_point now) {
    std::error_code ec = makePrivateFolder(folder);
    if (ec)
        return std::unexpected(DatabaseError::fileSystem(
            ec.value(), fmt::format("The folder {} can't be created: {}", folder.string(), ec.message())));
    if (auto restored = BackupStore::restoreOnOpen(folder, now); !restored) return std::unexpected(restored.error());
    // A new catalog starts as an empty file of mode 0600; SQLite keeps that mode for the files it adds beside it.
    if (const int fd = ::open((folder / fileName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    keepFilesPrivate(folder);

    DatabaseConfiguration configuration;
    configuration.prepareSteps.push_back("PRAGMA synchronous = NORMAL");
    // A negative size is in KiB: 32768 KiB is 32 MiB of page cache per connection.
    configuration.prepareSteps.push_back("PRAGMA cache_size = -32768");
    auto pool = DatabasePool::open((folder / fileName).string(), configuration);
    if (!pool) return std::unexpected(pool.error());
    if (auto migrated = migrator(**pool); !migrated) return std::unexpected(migrated.error());
    return pool;
}

DbResult<std::shared_ptr<DatabasePool>> TomeryDatabase::openThenPrepare(const std::filesystem::path& folder) {
    auto pool = open(folder);
    if (pool) {
        // The lock covers the swap alone, not the slow opening. A second successful call replaces
        // the pool, while holders of the earlier one keep it alive.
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

// Null until openThenPrepare has succeeded once.
std::shared_ptr<DatabasePool> TomeryDatabase::defaultDatabase() {
    std::lock_guard lock(defaultMutex);
    return defaultPool;
}

}  // namespace tomery::catalog
