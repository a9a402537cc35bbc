#pragma once
// Re-sorting: when the library's sort rules differ from those the stored sort keys follow, recomputes every
// book's keys as the job "Re-sorting books", in batches of 500, until the recorded rules match the settings.
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace tomery::libraryfs {

class Resorter {
public:
    static constexpr std::int64_t batchSize = 500;
    static constexpr std::string_view jobTitle = "Re-sorting books";

    // Told of every batch the job's work has run, on the job's thread (a hook for tests).
    using BatchObserver = std::function<void(const catalog::ResortBatch&)>;

    Resorter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
             BatchObserver observer = {});

    // Runs re-sorts while one is needed; blocks until done. Returns at once when another call is working. Never
    // fails: a failed or stopped job leaves the re-sort for the next call.
    void resortIfNeeded();

    bool isRunning() const { return running_.load(); }

private:
    catalog::JobResult work(std::int64_t jobID, std::stop_token stop, bool& finished);

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    BatchObserver observer_;
    std::atomic<bool> running_{false};
};

}  // namespace tomery::libraryfs
