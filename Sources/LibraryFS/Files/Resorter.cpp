/*
 * Brings stored sort keys up to date by running a job that walks the books in batches, each
 * starting after the last ID of the one before. The caller's loop asks the store, runs a job and
 * asks again, since the rules may change once more after a job's last batch. The `finished` flag
 * carries the job's outcome back to that loop.
 */
#include "LibraryFS/Files/Resorter.hpp"

#include <chrono>
#include <thread>

namespace tomery::libraryfs {

using namespace tomery::catalog;

Resorter::Resorter(std::shared_ptr<BookStore> books, std::shared_ptr<JobStore> jobs, BatchObserver observer)
    : books_(std::move(books)), jobs_(std::move(jobs)), observer_(std::move(observer)) {}

void Resorter::resortIfNeeded() {
    // Sets the flag and reads its old value in one step, so only one of two simultaneous callers
    // goes on. `Clear` resets it however the function is left.
    if (running_.exchange(true)) return;
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{running_};

    for (;;) {
        auto needed = books_->needsResort();
        if (!needed || !*needed) return;
        // A failed count only makes the job's total 0; the work doesn't depend on it.
        const auto total = books_->bookCount().value_or(0);
        // Set by the job's work only; read after run() has returned, when the work has ended.
        bool finished = false;
        (void)jobs_->run(jobTitle, total, [&](std::int64_t jobID, std::stop_token stop) {
            return work(jobID, stop, finished);
        });
        // The re-sort would still be needed after a failed or stopped job, so going on here could
        // repeat the failure without end.
        if (!finished) return;
    }
}

JobResult Resorter::work(std::int64_t jobID, std::stop_token stop, bool& finished) {
    using Clock = std::chrono::steady_clock;
    auto lastReport = Clock::now();
    std::int64_t after = 0;
    std::int64_t done = 0;
    std::optional<SortRules> expected;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        auto batch = books_->resortBatch(after, batchSize, expected);
        if (!batch) return std::unexpected(JobError(batch.error()));
        if (observer_) observer_(*batch);
        // The first batch has no expected rules and is always accepted. A later batch under other
        // rules can't end the job, even if marked finished: counters go back to 0 and its rules
        // become the expected ones.
        if (!expected || batch->rules == *expected) {
            if (batch->finished) {
                finished = true;
                return std::optional<std::string>{};
            }
            done += batch->count;
            after = batch->lastID;
        } else {
            // The rules changed while the job ran: start again from the first book.
            if (auto p = jobs_->progress(jobID, 0); !p) return std::unexpected(JobError(p.error()));
            done = 0;
            after = 0;
        }
        expected = batch->rules;
        // Progress is reported at most every 100 ms, not for each batch; a report that fails ends
        // the job.
        if (Clock::now() - lastReport >= std::chrono::milliseconds(100)) {
            if (auto p = jobs_->progress(jobID, done); !p) return std::unexpected(JobError(p.error()));
            lastReport = Clock::now();
        }
        std::this_thread::yield();
    }
}

}  // namespace tomery::libraryfs
