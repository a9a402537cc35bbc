#pragma once
// The one writer of the "jobs" table: starts job rows, records progress, ends jobs with their outcome, lets a job
// run through run() be stopped, and tells the app when a job has ended.
#include "Catalog/Database/DatabaseWriter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tomery::catalog {

// What the app is told when a job ends.
struct JobEnd {
    enum class Outcome { finished, failed, stopped };

    std::string title;  // as stored in the job's row
    Outcome outcome = Outcome::finished;
    std::optional<std::string> detail;
    double seconds = 0;  // finish time written into the row minus its "startedAt"

    bool operator==(const JobEnd&) const = default;
};

// Why a job's work did not return a result: it stopped because it was asked to, or it failed with a message
// for people.
struct JobError {
    std::string message;
    bool cancelled = false;
    std::error_code reason;  // the system's error behind the message, when there is one (ENOSPC, EROFS…)

    JobError() = default;
    JobError(std::string message) : message(std::move(message)) {}
    JobError(std::string message, std::error_code reason) : message(std::move(message)), reason(reason) {}
    JobError(const char* message) : message(message) {}
    JobError(const DatabaseError& error) : message(error.description()) {}

    // The error a job's work returns when it saw its stop token raised and gave up.
    static JobError cancellation() {
        JobError error;
        error.cancelled = true;
        return error;
    }
    bool operator==(const JobError&) const = default;
};

// The result of a job's work: an optional end detail, or why it ended early.
using JobResult = std::expected<std::optional<std::string>, JobError>;

// Jobs: rows of "jobs" (see Job). Thread-safe; one instance per opened library. Every operation is a
// synchronous database step meant to be called off the GUI thread; database errors come back unchanged.
class JobStore {
public:
    using Ended = std::function<void(const JobEnd&)>;
    using Started = std::function<void(std::int64_t jobID)>;
    // The job's work: gets the job id (for progress and setTotal) and a stop token that cancel() raises; it should
    // check the token between units of work and return JobError::cancellation() when it is raised.
    using Operation = std::function<JobResult(std::int64_t jobID, std::stop_token stop)>;

    // `ended` is called once per ending step that still finds its row, after the ending write committed, never
    // while a lock of the store is held; it may be called from several threads at once.
    // An ending the catalog couldn't take (its disk is full, say) is tried again this often until it is written.
    static constexpr std::chrono::milliseconds defaultRetry{1000};

    JobStore(std::shared_ptr<DatabaseWriter> database, Ended ended,
             std::chrono::milliseconds retryEvery = defaultRetry);
    // Stops trying endings again (after one last try); a later ending that can't be written waits for the next job
    // that starts on this catalog.
    void stop();
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Inserts a running row; returns its id. Such a job can't be stopped from outside.
    DbResult<std::int64_t> start(std::string_view title, std::int64_t total);
    // Whether any row is in the running state.
    DbResult<bool> isRunning();
    // Absolute counts; a row that doesn't exist is no error.
    DbResult<void> progress(std::int64_t jobID, std::int64_t completed);
    DbResult<void> setTotal(std::int64_t jobID, std::int64_t total);
    // Ends a job: failed with `failure` as its detail when it is present (`detail` is then ignored), else
    // finished with `detail`. `ended` runs on the calling thread once the write has committed.
    DbResult<void> finish(std::int64_t jobID, std::optional<std::string> failure = std::nullopt,
                          std::optional<std::string> detail = std::nullopt);

    // Whether run() is running that job in this process, so that cancel() can stop it.
    bool canCancel(std::int64_t jobID) const;
    // Raises the stop token of that job's work, if run() is running it; otherwise does nothing.
    void cancel(std::int64_t jobID);

    // Marks the rows left running by an earlier process as interrupted (with the current time as their finish
    // time), without reporting them. Rows started by this process keep running.
    DbResult<void> markInterrupted();

    // Runs one whole job on the calling thread: inserts its row (an error there comes back at once, before anything
    // else happens), calls `started` with the job id, runs `operation` with a stop token that cancel() raises, and
    // ends its row: finished with the returned detail, stopped (detail: the title followed by " stopped") when the
    // work returned a cancellation, failed with the error's message otherwise; `ended` runs after that step.
    // Returns an error only when one of its own database steps failed; the work's own error has become the job's
    // detail. No thread is made: the job is work of whichever thread (a worker of the engine) calls it.
    // When the catalog can't take the ending, `ended` hears at once that the job failed, with the work's detail
    // and why its record wasn't saved ("39 books added; the job's record couldn't be saved: No space left on
    // device"), and the ending the work gave is written as soon as the catalog takes it.
    DbResult<void> run(std::string_view title, std::int64_t total, Operation operation, Started started = {});

private:
    DbResult<void> end(std::int64_t jobID, JobEnd::Outcome outcome, std::optional<std::string> detail);
    // Writes the endings kept for this catalog; those it can't write stay kept.
    void writeUnwritten();
    // Keeps trying them on a thread of this store's own until they are written.
    void retryUnwritten();
    DbResult<std::int64_t> insert(std::string_view title, std::int64_t total);

    std::shared_ptr<DatabaseWriter> database_;
    Ended ended_;
    std::string processKey_;  // identifies the catalog among the jobs this process started
    std::chrono::milliseconds retryEvery_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::stop_source> cancellers_;
    std::condition_variable_any retryWake_;
    bool retrying_ = false;  // the retrier runs (under mutex_)
    bool stopped_ = false;
    std::jthread retrier_;
};

}  // namespace tomery::catalog
