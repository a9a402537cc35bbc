#pragma once
// The jobs one service runs through JobStore::run, so that stopping the service stops them: stop() cancels every
// job running now, and a job that starts after it is cancelled as soon as it has started.
#include "Catalog/Stores/JobStore.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

namespace tomery::libraryfs {

class RunningJobs {
public:
    explicit RunningJobs(std::shared_ptr<catalog::JobStore> jobs) : jobs_(std::move(jobs)) {}

    // JobStore::run, with the job known to stop().
    catalog::DbResult<void> run(std::string_view title, std::int64_t total, catalog::JobStore::Operation operation);
    void stop();
    bool stopped() const;

    const std::shared_ptr<catalog::JobStore>& jobs() const { return jobs_; }

private:
    std::shared_ptr<catalog::JobStore> jobs_;
    mutable std::mutex mutex_;
    std::set<std::int64_t> running_;
    bool stopped_ = false;
};

}  // namespace tomery::libraryfs
