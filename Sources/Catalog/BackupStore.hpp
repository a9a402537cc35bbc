#pragma once
#include "Catalog/DatabaseError.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tomery::catalog {

// Backups of the catalog in the "Backups" folder of the data directory, and the restore staged for the next open.
class BackupStore {
public:
    static constexpr std::string_view backupsFolderName = "Backups";
    static constexpr std::string_view restoreRequestName = "Restore Pending";

    // A backup's file name: "tomery-YYYY-MM-DD.sqlite" (24 characters) whose date exists.
    static bool isBackupName(std::string_view name);
    // "yyyy-MM-dd" and "yyyy-MM-dd-HHmmss" of a time in the system's time zone.
    static std::string dayText(std::chrono::system_clock::time_point time);
    static std::string stampText(std::chrono::system_clock::time_point time);

    // Performs the restore staged in "Restore Pending", before the catalog is opened. Without a request nothing
    // happens. A request that names no backup ("tomery-YYYY-MM-DD.sqlite" present in "Backups") is dropped. An
    // accepted request copies the backup beside the catalog under a temporary name, moves "tomery.sqlite" and its
    // "-wal" and "-shm" files aside into "Backups" as "tomery-replaced-<stamp>.sqlite…", and renames the copy into
    // place. When a step fails, the moved files go back so the catalog is as it was, the error is returned, and the
    // request stays for the next open; a backup that isn't an SQLite database is refused and its request dropped.
    static DbResult<void> restoreOnOpen(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);
};

}  // namespace tomery::catalog
