#pragma once
#include "Catalog/Database/DatabaseMigrator.hpp"
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/DatabaseQueue.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace tomery::catalog {

// Opens the catalog: the file "tomery.sqlite" in a folder, with every migration applied. The folder is made 0700
// and every catalog file 0600 (SQLite gives the WAL and shared-memory files the catalog's own mode).
class TomeryDatabase {
public:
    TomeryDatabase() = delete;

    static constexpr std::string_view fileName = "tomery.sqlite";

    // Makes the data directory private to the user: created (with its parents) if missing, its own mode 0700.
    static std::error_code makePrivateFolder(const std::filesystem::path& folder);
    // Gives the catalog's files (the catalog, its WAL and shared-memory files, and every file of the backups
    // folder) mode 0600, so that files made before, or copied in, are the user's alone.
    static void keepFilesPrivate(const std::filesystem::path& folder);

    // Creates the folder (with its parents; the folder itself 0700), performs a staged restore, opens the file as a
    // pool (one writer, up to five readers, WAL, foreign keys on, "PRAGMA synchronous = NORMAL" on every
    // connection) and applies the migrations it hasn't seen. `now` is the time used to name a catalog set aside by
    // the restore.
    static DbResult<std::shared_ptr<DatabasePool>> open(
        const std::filesystem::path& folder,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // Like open, and on success installs the pool as the default database (see defaultDatabase).
    static DbResult<std::shared_ptr<DatabasePool>> openThenPrepare(const std::filesystem::path& folder);
    // A single-connection in-memory catalog with every migration applied (tests).
    static DbResult<std::shared_ptr<DatabaseQueue>> inMemory();
    // Migrates the writer to `target` (an identifier), or to the last migration when there is none.
    static DbResult<void> migrator(DatabaseWriter& writer, std::optional<std::string_view> target = std::nullopt);

    // The database installed by openThenPrepare, for code that reads the catalog without being handed it.
    static std::shared_ptr<DatabasePool> defaultDatabase();
};

}  // namespace tomery::catalog
