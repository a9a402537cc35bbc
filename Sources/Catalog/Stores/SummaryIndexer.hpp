#pragma once
// Moves queued long descriptions into their full-text index in the background.
//
// start() watches the queue: after a commit that wrote "summaryQueue" it checks on a reader whether anything is
// queued and, if so, drains `settle` seconds later (signals meanwhile collapse into that one drain). It also drains
// once at once, for a queue left by an earlier run. A drain reads the queue count and indexes in batches of 200
// rows, each written by SummaryIndexStore::index in transactions of at most 262,144 characters and 35 ms; it goes
// on while the count falls. Up to 200 rows it runs quietly; above that as the job "Indexing long descriptions" with
// progress at most ten times a second. Drains never overlap. stop() ends the watching and cancels a drain in
// progress (its rows stay queued for the next start), waiting only for the transaction under way, so quitting
// never waits for a backlog. Work runs on the runtime's `fetches` executor; the settle wait on its clock.
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Observation/QueryObservation.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SummaryIndexStore.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tomery::catalog {

class SummaryIndexer : public std::enable_shared_from_this<SummaryIndexer> {
public:
    static constexpr std::int64_t batchSize = 200;
    static constexpr std::int64_t quietLimit = 200;
    static constexpr std::string_view jobTitle = "Indexing long descriptions";

    SummaryIndexer(std::shared_ptr<SummaryIndexStore> store, std::shared_ptr<JobStore> jobs,
                   std::chrono::milliseconds settle, ObservationRuntime runtime);
    ~SummaryIndexer();
    SummaryIndexer(const SummaryIndexer&) = delete;
    SummaryIndexer& operator=(const SummaryIndexer&) = delete;

    // Does nothing while started.
    void start();
    // Stops watching, cancels a drain in progress and waits for it to end. Call it from outside the runtime's
    // executor. start() may follow.
    void stop();
    // One drain, on the calling thread; returns at once when another is under way (that one goes on afterwards).
    void drain();

private:
    void queueChanged();
    void signal();
    // Indexes up to the end of the queue as it was; answers the rows handled.
    std::expected<std::int64_t, JobError> indexRun(std::optional<std::int64_t> jobID, std::stop_token stop);
    void runFor(std::int64_t count, std::stop_token stop);

    std::shared_ptr<SummaryIndexStore> store_;
    std::shared_ptr<JobStore> jobs_;
    double settle_;
    ObservationRuntime runtime_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool started_ = false;
    bool armed_ = false;     // a settle wait is pending
    bool draining_ = false;
    bool again_ = false;     // a drain was asked for while one ran
    std::stop_source stop_;  // of the drains of this start
    ObservationHandle listening_;
};

}  // namespace tomery::catalog
