#pragma once
// Keeps the desktop search index in step with the library: every book outside Recently Deleted has an item.
//
// Triggers fill the catalog's queue; the indexer follows it (start): after the start delay one pass, then, after
// each burst of queue changes and a settle wait, another (changes during the wait or a pass collapse into one more
// pass). A pass, with the setting "spotlight" on, runs a full build when the index's token and the catalog's differ
// (or either has none), and then works off the queue: up to 500 rows quietly, more as the job "Updating desktop search".
// With the setting off it removes every item once. A full build, the job "Adding books to desktop search", empties the
// index, writes every live book again in pages of 200 and ends by writing a fresh random token into the index and
// the catalog, so that an index that lost its contents, or a catalog restored from a backup, is rebuilt.
//
// Passes caused by queue changes neither restart a build the user stopped nor retry a failed one within the hour
// (on the boot-time clock); the first pass, a pass after a settings change and a requested rebuild always build.
// Passes (the follower's, refresh's and rebuild's) take turns on one FIFO lock; status takes none.
//
// Threads: start() runs on the engine's task for the life of the engine; refresh() runs a pass on the caller's
// thread; rebuild() runs its build as a task of the engine's group. stop() (or start's stop token) asks every pass
// to stop between batches; a build or update job is also stopped through its own job.
#include "LibraryFS/Engine/SpotlightSetup.hpp"
#include "Spotlight/AsyncLock.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tomery::spotlight {

class SpotlightIndexer final : public libraryfs::SpotlightIndexer,
                               public std::enable_shared_from_this<SpotlightIndexer> {
public:
    static constexpr std::string_view buildTitle = "Adding books to desktop search";
    static constexpr std::string_view updateTitle = "Updating desktop search";
    static constexpr std::int64_t batchSize = 200;
    static constexpr std::int64_t quietLimit = 500;
    static constexpr double retryAfter = 3600;  // seconds after a failed build before a change-caused pass builds

    // Time as the indexer sees it: `now` on the boot-time clock (seconds), `sleep` on it too (answers whether the
    // whole time passed), `wallTime` in seconds since 1970 for the state row.
    struct Clock {
        std::function<double()> now;
        std::function<bool(Duration, std::stop_token)> sleep;
        std::function<double()> wallTime;
        static Clock system();
    };

    explicit SpotlightIndexer(const libraryfs::SpotlightSetup::Context& context, Clock clock = Clock::system());

    void start(Duration delay, std::stop_token stop) override;
    void refresh() override;
    Rebuild rebuild() override;
    Status status(bool count) override;
    void stop() override;

    bool available() const { return index_ != nullptr; }
    // A fresh random UUID in its usual text form.
    static std::string newToken();

private:
    enum class Outcome { finished, stopped, failed };

    void run(bool afterChange);
    bool settingOn() const;
    bool needsBuild();
    void removeAll();
    void buildAll(const std::function<void(Rebuild)>& report);
    void updateQueued();
    // Works off the queue in batches; answers the rows handled.
    std::expected<std::int64_t, catalog::JobError> drain(std::optional<std::int64_t> jobID, std::stop_token stop);

    std::shared_ptr<catalog::SpotlightStore> store_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<catalog::SettingsStore> settings_;
    std::shared_ptr<libraryfs::SpotlightIndexing> index_;
    std::filesystem::path covers_;
    Duration settle_;
    std::weak_ptr<catalog::TaskGroup> tasks_;
    Clock clock_;

    AsyncLock serial_;
    std::stop_source halt_;  // raised by stop(): ends the following and stops passes between batches
    std::stop_source wake_;  // raised by rebuild(): cuts the start delay short
    std::mutex mutex_;
    std::condition_variable_any signalled_;
    bool started_ = false;
    bool changed_ = false;
    bool buildStopped_ = false;
    std::optional<double> buildFailedAt_;
};

// The engine's set-up for this indexer over `index` (none: no indexing), started after `startsAfter`.
libraryfs::SpotlightSetup live(std::shared_ptr<libraryfs::SpotlightIndexing> index,
                               std::optional<std::chrono::steady_clock::duration> startsAfter,
                               std::chrono::steady_clock::duration settle,
                               SpotlightIndexer::Clock clock = SpotlightIndexer::Clock::system());

}  // namespace tomery::spotlight
