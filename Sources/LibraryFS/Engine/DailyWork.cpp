/*
 * Alternates between waiting and working on the thread that calls the loop. The job check decides
 * after each wait whether a pass may run or a shorter wait follows. Clock, sleeper and job check
 * are passed in as functions, so the loop can run without real time or a real catalog.
 */
#include "LibraryFS/Engine/DailyWork.hpp"

#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Threads/TaskGroup.hpp"


namespace tomery::libraryfs {

namespace {

class StoreBackups final : public DailyWork::Backups {
public:
    explicit StoreBackups(std::shared_ptr<catalog::BackupStore> store) : store_(std::move(store)) {}
    bool needsBackup(std::chrono::system_clock::time_point day) override { return store_->needsBackup(day); }
    void backUp() override { store_->backUp(); }

private:
    std::shared_ptr<catalog::BackupStore> store_;
};

}  // namespace

DailyWork::DailyWork(std::shared_ptr<Backups> backups, std::shared_ptr<Purge> purge, JobCheck jobs, Clock clock,
                     Sleeper sleep)
    : backups_(std::move(backups)),
      purge_(std::move(purge)),
      jobs_(std::move(jobs)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      sleep_(sleep ? std::move(sleep) : Sleeper(&DailyWork::sleepContinuously)) {}

std::shared_ptr<DailyWork::Backups> DailyWork::backupsOf(std::shared_ptr<catalog::BackupStore> store) {
    return std::make_shared<StoreBackups>(std::move(store));
}

DailyWork::JobCheck DailyWork::jobsOf(std::shared_ptr<catalog::JobStore> jobs) {
    return [jobs = std::move(jobs)] { return jobs->isRunning(); };
}

void DailyWork::run(std::stop_token stop, std::optional<Duration> firstDelay) const {
    if (!firstDelay) return;
    sleep_(*firstDelay, stop);
    // The sleeper returns early on a stop, so this test must follow every sleep. A pass gets no
    // token: once begun, it runs to its end.
    while (!stop.stop_requested()) {
        // A failing question counts as no job running.
        if (auto running = jobs_ ? jobs_() : catalog::DbResult<bool>(false); running && *running) {
            // The short wait leads back to the job check, so a busy catalog delays the pass by
            // about a minute at a time, not an hour.
            sleep_(jobWait, stop);
            continue;
        }
        pass();
        sleep_(pause, stop);
    }
}

void DailyWork::pass() const {
    if (backups_ && backups_->needsBackup(clock_())) backups_->backUp();
    if (!purge_) return;
    // At clock time 1,700,000,000 the cutoff is 1,700,000,000 - 2,592,000 = 1,697,408,000.
    const double cutoff =
        std::chrono::duration<double>(clock_().time_since_epoch()).count() - purgeAge;
    auto expired = purge_->deletedBefore(cutoff);
    // A failed query purges nothing; the next pass asks again.
    if (expired && !expired->empty()) purge_->purge(*expired);
}

void DailyWork::sleepContinuously(Duration duration, std::stop_token stop) {
    catalog::TaskGroup::sleepCountingSuspend(duration, stop);
}

}  // namespace tomery::libraryfs
