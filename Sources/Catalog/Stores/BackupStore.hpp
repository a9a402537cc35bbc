#pragma once
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/CatalogBackup.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// Backups of the catalog in the "Backups" folder of the data directory, at most one a day, and the restore staged
// for the next open. Thread-safe and shared by reference; every operation reads the folder and the settings afresh
// and runs on the calling thread (callers keep it off the GUI thread).
class BackupStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view backupsFolderName = "Backups";
    static constexpr std::string_view restoreRequestName = "Restore Pending";
    // Left in the data directory by a restore that replaced the catalog, until the library has checked its book
    // files against the restored rows.
    // It holds the backup's name and, on a second line, the name of the catalog set aside in "Backups".
    static constexpr std::string_view restoreCheckName = "Restore Check";

    // A file of a book as the catalog a restore set aside named it.
    struct SetAsideFile {
        std::int64_t bookID = 0;
        double addedAt = 0;  // the book's, to tell it from a later book under the same id
        std::string format;  // as stored; the main file's from its extension, lower-cased
        std::string path;
    };
    static constexpr std::string_view jobTitle = "Backing up the catalog";
    // Pages copied per step of the online backup. The whole copy reads one snapshot; between steps the job's stop
    // request is honoured.
    static constexpr int pagesPerStep = 1024;

    // `now` gives the time a backup is made at (the system clock when empty).
    BackupStore(std::shared_ptr<DatabaseWriter> database, SettingsStore settings, std::shared_ptr<JobStore> jobs,
                std::filesystem::path directory, Clock now = {});
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path backupsFolder() const { return directory_ / backupsFolderName; }

    // Makes today's backup as the job "Backing up the catalog": a page copy of one read snapshot of the catalog,
    // written as ".partial-<name>", switched to journal mode DELETE, flushed and renamed over the day's
    // "tomery-YYYY-MM-DD.sqlite"; then prunes to "backupKeep" and records "latestBackup". The outcome is only in the
    // job's row (detail "Backed up the catalog: N books"). A second call while one runs waits for it.
    void backUp();
    // The backups, newest first, each with its date, size and number of books (not in Recently Deleted).
    std::vector<CatalogBackup> backups() const;
    // Whether the daily work should back up on that day: "backupDaily" isn't "0" and the day has no backup yet.
    // False when the settings can't be read.
    bool needsBackup(std::chrono::system_clock::time_point day) const;
    // Brings "latestBackup" in line with the newest backup file; failures are ignored.
    void syncLatestRecord() const;
    // Stages the restore of a listed backup of this catalog at the next open. Anything else (a file outside this
    // catalog's Backups folder, another name, a missing file, a file that isn't a database) is refused.
    DbResult<void> scheduleRestore(const std::filesystem::path& backup) const;

    // The backup files, newest first (descending by name); none when the folder can't be read.
    std::vector<std::filesystem::path> backupFiles() const;
    // Deletes the backups after the first `keep`, newest first; the first failure stops and is returned.
    DbResult<void> prune(std::int64_t keep) const;
    // The number of books not in Recently Deleted in a backup file, read-only; none when it can't be read.
    static std::optional<std::int64_t> countBooks(const std::filesystem::path& file);

    // A backup's file name: "tomery-YYYY-MM-DD.sqlite" (24 characters) whose date exists.
    static bool isBackupName(std::string_view name);
    // "yyyy-MM-dd" and "yyyy-MM-dd-HHmmss" of a time in the system's time zone.
    static std::string dayText(std::chrono::system_clock::time_point time);
    static std::string stampText(std::chrono::system_clock::time_point time);
    // Midnight at the start of a backup name's day in the system's time zone; none for another name.
    static std::optional<std::chrono::system_clock::time_point> dayOfName(std::string_view name);

    // The catalog the last restore set aside, as its check names it; none without a check or a name in it.
    static std::optional<std::filesystem::path> setAsideCatalog(const std::filesystem::path& folder);
    // Every file of a book that a catalog file names, read without changing it; an error when it can't be read.
    static DbResult<std::vector<SetAsideFile>> filesNamedIn(const std::filesystem::path& catalog);

    // Performs the restore staged in "Restore Pending", before the catalog is opened. Without a request nothing
    // happens. A request that names no backup ("tomery-YYYY-MM-DD.sqlite" present in "Backups") is dropped. An
    // accepted request copies the backup beside the catalog under a temporary name, moves "tomery.sqlite" and its
    // "-wal" and "-shm" files aside into "Backups" as "tomery-replaced-<stamp>.sqlite…", and renames the copy into
    // place. When a step fails, the moved files go back so the catalog is as it was, the error is returned, and the
    // request stays for the next open; a backup that isn't an SQLite database is refused and its request dropped.
    static DbResult<void> restoreOnOpen(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

private:
    JobResult makeBackup(std::stop_token stop);

    std::shared_ptr<DatabaseWriter> database_;
    SettingsStore settings_;
    std::shared_ptr<JobStore> jobs_;
    std::filesystem::path directory_;
    Clock now_;
    std::mutex backingUp_;  // one backup at a time writes the partial file
};

}  // namespace tomery::catalog
