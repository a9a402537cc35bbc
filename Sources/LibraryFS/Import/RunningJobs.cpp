/*
 * Keeps the ids of started jobs in a set under one mutex, which run() fills and empties and stop()
 * walks to cancel them.
 */
#include "LibraryFS/Import/RunningJobs.hpp"

namespace tomery::libraryfs {

catalog::DbResult<void> RunningJobs::run(std::string_view title, std::int64_t total,
                                         catalog::JobStore::Operation operation) {
    std::optional<std::int64_t> started;
    auto result = jobs_->run(title, total, std::move(operation), [&](std::int64_t id) {
        std::lock_guard lock(mutex_);
        started = id;
        // Checked under the lock stop() takes, so a starting job either sees the flag or is
        // already in the set.
        if (stopped_)
            jobs_->cancel(id);
        else
            running_.insert(id);
    });
    if (started) {
        std::lock_guard lock(mutex_);
        running_.erase(*started);
    }
    return result;
}

void RunningJobs::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto id : running_) jobs_->cancel(id);
}

bool RunningJobs::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace tomery::libraryfs
