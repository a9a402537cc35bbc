/*
 * Turns commits on the queue table into delayed indexing runs. A commit leads from queueChanged to
 * a check on the fetch executor, then signal arms one timer, whose end posts a drain; drain passes
 * each counted backlog to runFor, which calls indexRun directly or inside a job. The flags under
 * mutex_ tie this together: started_ gates signals, armed_ merges them, and draining_ with again_
 * keeps drains apart without losing a request. Posted callbacks hold the indexer weakly, so
 * waiting work doesn't keep it alive.
 */
#include "Catalog/Stores/SummaryIndexer.hpp"

#include "Metadata/TextTools.hpp"

#include <thread>

namespace tomery::catalog {

SummaryIndexer::SummaryIndexer(std::shared_ptr<SummaryIndexStore> store, std::shared_ptr<JobStore> jobs,
                               std::chrono::milliseconds settle, ObservationRuntime runtime)
    : store_(std::move(store)),
      jobs_(std::move(jobs)),
      settle_(std::chrono::duration<double>(settle).count()),
      runtime_(std::move(runtime)) {}

SummaryIndexer::~SummaryIndexer() { listening_.cancel(); }

void SummaryIndexer::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        // A raised stop source can't be lowered, so each start needs a new one; with the old one,
        // drains after a stop would end at once.
        stop_ = std::stop_source();
    }
    auto listening = store_->observeQueue([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->queueChanged();
    });
    {
        std::lock_guard lock(mutex_);
        listening_ = std::move(listening);
    }
    // Covers rows queued before the observation began, for which no commit will be reported. This
    // first drain goes through the settle wait too.
    signal();
}

void SummaryIndexer::stop() {
    ObservationHandle listening;
    {
        std::unique_lock lock(mutex_);
        if (!started_) return;
        started_ = false;
        // A timer or posted drain that arrives after this finds armed_ false and returns, unless a
        // new start has armed it again.
        armed_ = false;
        again_ = false;
        listening = std::move(listening_);
        stop_.request_stop();
        // The wait releases mutex_, which the drain needs in order to clear draining_ and notify.
        idle_.wait(lock, [&] { return !draining_; });
    }
    listening.cancel();
}

void SummaryIndexer::queueChanged() {
    // On the committing thread, which holds the writer: the check runs on a reader, later.
    runtime_.fetches->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto queued = self->store_->hasQueued();
        // A failed check counts as queued: a needless drain only reads the count and ends, while a
        // skipped one could leave rows waiting for the next commit.
        if (!queued || *queued) self->signal();
    });
}

void SummaryIndexer::signal() {
    {
        std::lock_guard lock(mutex_);
        if (!started_ || armed_) return;
        armed_ = true;
    }
    // The clock may be the fetch queue itself: the timer holds it weakly, never as its last owner.
    runtime_.clock->after(settle_, [weak = weak_from_this(), queue = std::weak_ptr<Executor>(runtime_.fetches)] {
        const auto fetches = queue.lock();
        if (!fetches) return;
        fetches->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->armed_) return;
                // Cleared before the drain begins, so a change that comes while it runs can arm a
                // new wait, which then reaches drain as a repeat request.
                self->armed_ = false;
            }
            self->drain();
        });
    });
}

void SummaryIndexer::drain() {
    std::stop_token stop;
    {
        std::lock_guard lock(mutex_);
        if (draining_) {
            again_ = true;
            return;
        }
        draining_ = true;
        stop = stop_.get_token();
    }
    for (;;) {
        while (!stop.stop_requested()) {
            auto count = store_->queuedCount();
            if (!count || *count == 0) break;
            runFor(*count, stop);
            auto after = store_->queuedCount();
            // Goes on only while the count falls: 500 then 300 continues, 500 then 500 ends, so
            // rows that can't be moved don't keep the thread busy. If this second count fails, the
            // loop's next read decides.
            if (after && *after >= *count) break;
        }
        std::lock_guard lock(mutex_);
        // again_ is read and draining_ cleared under one lock, so a request either is seen here or
        // finds no drain running and starts its own.
        if (!again_ || stop.stop_requested()) {
            again_ = false;
            draining_ = false;
            idle_.notify_all();
            return;
        }
        again_ = false;
    }
}

void SummaryIndexer::runFor(std::int64_t count, std::stop_token stop) {
    // The quiet run's result is dropped, since the caller's second count shows whether anything
    // moved.
    if (count <= quietLimit) {
        (void)indexRun(std::nullopt, stop);
        return;
    }
    (void)jobs_->run(jobTitle, count, [&](std::int64_t jobID, std::stop_token jobStop) -> JobResult {
        // The run must end on the indexer's stop or the job's, so both raise this one source. A
        // stop callback made on a token already raised fires at once, so an earlier stop isn't
        // missed.
        std::stop_source either;
        std::stop_callback fromIndexer(stop, [&] { either.request_stop(); });
        std::stop_callback fromJob(jobStop, [&] { either.request_stop(); });
        auto handled = indexRun(jobID, either.get_token());
        if (!handled) return std::unexpected(handled.error());
        if (*handled == 1) return std::string("1 description indexed");
        return metadata::text::countText(*handled) + " descriptions indexed";
    });
}

std::expected<std::int64_t, JobError> SummaryIndexer::indexRun(std::optional<std::int64_t> jobID,
                                                               std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto lastReport = Clock::now();
    std::int64_t handled = 0;
    if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
    auto batch = store_->pending(batchSize);
    if (!batch) return std::unexpected(JobError(batch.error()));
    while (!batch->empty()) {
        for (std::size_t position = 0; position < batch->size();) {
            if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
            // Handles at least one row for a position inside the batch, so the inner loop
            // advances.
            auto count = store_->index(*batch, position);
            if (!count) return std::unexpected(JobError(count.error()));
            const std::size_t step = std::min(*count, batch->size() - position);
            position += step;
            handled += static_cast<std::int64_t>(step);
            if (jobID && Clock::now() - lastReport >= std::chrono::milliseconds(100)) {
                (void)jobs_->progress(*jobID, handled);
                lastReport = Clock::now();
            }
            std::this_thread::yield();
        }
        auto next = store_->pending(batchSize);
        if (!next) return std::unexpected(JobError(next.error()));
        // Compares whole rows, generations included, so a book queued again with a higher
        // generation counts as movement and is indexed again.
        if (*next == *batch) break;  // nothing moved: don't loop
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        next = store_->pending(batchSize);
        if (!next) return std::unexpected(JobError(next.error()));
        batch = std::move(next);
    }
    return handled;
}

}  // namespace tomery::catalog
