#pragma once
// Checks followed series for new volumes: one job "Checking for New Releases" per check, asking the release
// source for each due series in turn, a fixed pause apart, recording each answer or failure through the follow
// store, and handing the notices of the check to `found` once at its end (also when the check is stopped, so that
// volumes recorded before the stop are still announced). Which series are due, the back-off after failures and
// which volumes are new are the store's decisions.
//
// One check at a time: a check asked for while one runs answers false at once. `checkNow` and the schedule block
// the calling thread until the check's job has ended; call them off the GUI thread.
#include "Catalog/Records/SeriesRelease.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "SeriesWatch/ReleaseSource.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::serieswatch {

class ReleaseChecker final : public libraryfs::ReleaseChecking {
public:
    static constexpr const char* jobTitle = "Checking for New Releases";

    // Time as the checker reads and waits for it; tests give their own.
    struct Clock {
        std::function<double()> now;  // seconds since 1970
        // Waits, answering false when `stop` ended the wait early. The system's counts time while suspended.
        std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;
        static Clock system();
    };

    struct Parts {
        std::shared_ptr<catalog::SeriesFollowStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<const ReleaseSource> source;  // none: the launch has no release source
        libraryfs::ReleaseSetup::Found found;
        std::chrono::nanoseconds spacing = std::chrono::seconds(1);
        Clock clock = Clock::system();
    };

    explicit ReleaseChecker(Parts parts);

    bool checkNow(const std::optional<std::string>& series) override;
    bool hasSource() const override { return parts_.source != nullptr; }
    // Runs `ReleaseSchedule` over this checker.
    void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) override;

    // One check; `stop` also stops it (the schedule's own stop).
    bool check(bool force, const std::optional<std::string>& series, std::stop_token stop = {});

    // The detail of a check without failures: "Nothing new in 4 series", "2 new volumes in Salt Kings", ….
    static std::string summary(const std::vector<catalog::ReleaseNotice>& notices, std::size_t visited);
    // The failure of a check: the first failure's text, with ", for F of N series" unless one series was visited.
    static std::string failureText(const std::vector<std::string>& failures, std::size_t visited);

    const Parts& parts() const { return parts_; }

private:
    catalog::JobResult work(const std::vector<catalog::SeriesLookup>& series, std::int64_t jobID, std::stop_token stop);

    Parts parts_;
    std::mutex mutex_;
    bool running_ = false;
};

// The background checks: the first after `firstDelay`, then one an hour, each once no job runs (asking again
// every minute) and only while "releaseChecks" is on (unreadable settings count as on). Returns when `stop` is
// raised; a check it started stops with it.
struct ReleaseSchedule {
    ReleaseChecker& checker;
    catalog::JobStore& jobs;

    void run(std::chrono::nanoseconds firstDelay, std::stop_token stop) const;
};

}  // namespace tomery::serieswatch
