#pragma once
// The library's housekeeping loop: in passes an hour apart, the day's catalog backup when one is due and the
// removal of books that have been in Recently Deleted for more than 30 days. Each pass waits while any job runs.
#include "Catalog/Database/DatabaseError.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tomery::catalog {
class BackupStore;
class JobStore;
}  // namespace tomery::catalog

namespace tomery::libraryfs {

class DailyWork {
public:
    using Duration = std::chrono::steady_clock::duration;
    // The current date.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Sleeps for a duration; returns early when the stop token is raised.
    using Sleeper = std::function<void(Duration, std::stop_token)>;
    // Whether any job is running.
    using JobCheck = std::function<catalog::DbResult<bool>()>;

    // The day's backup.
    class Backups {
    public:
        virtual ~Backups() = default;
        virtual bool needsBackup(std::chrono::system_clock::time_point day) = 0;
        // Makes the backup as a job and keeps its failure to itself.
        virtual void backUp() = 0;
    };
    // Books in Recently Deleted and their removal for good.
    class Purge {
    public:
        virtual ~Purge() = default;
        // The books deleted strictly before that time (seconds since 1970), oldest first.
        virtual catalog::DbResult<std::vector<std::int64_t>> deletedBefore(double seconds) = 0;
        virtual void purge(const std::vector<std::int64_t>& bookIDs) = 0;
    };

    static constexpr Duration defaultDelay = std::chrono::seconds(120);
    static constexpr Duration jobWait = std::chrono::seconds(60);
    static constexpr Duration pause = std::chrono::seconds(3600);
    static constexpr double purgeAge = 2'592'000;  // 30 days, in seconds

    // `clock` and `sleep` default to the system clock and a sleep on the boot-time clock (time asleep counts).
    DailyWork(std::shared_ptr<Backups> backups, std::shared_ptr<Purge> purge, JobCheck jobs, Clock clock = {},
              Sleeper sleep = {});

    // The backups of a BackupStore; the job check of a JobStore.
    static std::shared_ptr<Backups> backupsOf(std::shared_ptr<catalog::BackupStore> store);
    static JobCheck jobsOf(std::shared_ptr<catalog::JobStore> jobs);

    // Runs passes until `stop` is raised; without a first delay it returns at once and nothing runs.
    void run(std::stop_token stop, std::optional<Duration> firstDelay) const;
    // One pass: the backup when due, then the purge of books older than 30 days.
    void pass() const;

    // The default sleeper: `TaskGroup::sleepCountingSuspend`.
    static void sleepContinuously(Duration duration, std::stop_token stop);

private:
    std::shared_ptr<Backups> backups_;
    std::shared_ptr<Purge> purge_;
    JobCheck jobs_;
    Clock clock_;
    Sleeper sleep_;
};

}  // namespace tomery::libraryfs
