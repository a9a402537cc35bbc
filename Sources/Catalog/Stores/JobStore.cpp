/*
 * Keeps a job's row in step with its work, from the insert to the ending, and reports endings to
 * the app. A blocking run registers a stop source, performs the work, then writes the outcome;
 * jobs started by hand go through the same insert and ending steps. Two process-wide registries,
 * keyed by catalog, are shared by all stores: ids of jobs begun here, which shield them from being
 * marked interrupted, and endings that couldn't be written. The latter are retried by a background
 * thread, before each new job and on stop. The store's mutex guards the stop sources and the
 * retrier's state and is released around database writes and callbacks.
 */
#include "Catalog/Stores/JobStore.hpp"

#include "Metadata/WallClock.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tomery::catalog {

namespace {

double now() {
    return metadata::secondsNow();
}

// The job rows this process started, by catalog, so that marking interrupted jobs leaves them alone even when
// the library was opened a second time in the same process.
class StartedJobs {
public:
    // One instance serves the whole process, so two stores opened on the same catalog see each
    // other's jobs.
    static StartedJobs& shared() {
        static StartedJobs instance;
        return instance;
    }
    void add(const std::string& key, std::int64_t id) {
        std::lock_guard lock(mutex_);
        ids_[key].insert(id);
    }
    void remove(const std::string& key, std::int64_t id) {
        std::lock_guard lock(mutex_);
        // The catalog's entry stays even when its last id goes; json then prints an empty set as
        // "[]", the same as for an unknown catalog.
        if (auto it = ids_.find(key); it != ids_.end()) it->second.erase(id);
    }
    // A JSON array of the ids, for json_each.
    std::string json(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(key);
        if (it == ids_.end()) return "[]";
        // Ids 4 and 9 give "[4,9]" or "[9,4]"; the order doesn't matter, as the text is used only
        // for a membership test.
        return fmt::format("[{}]", fmt::join(it->second, ","));
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_set<std::int64_t>> ids_;
};

std::string processKeyOf(const std::shared_ptr<DatabaseWriter>& database) {
    const std::string& path = database->path();
    // In-memory databases can share a path while being separate catalogs, so the writer's address
    // tells them apart. Such a key is good only as long as that writer lives.
    if (path.empty() || path == ":memory:" || path.starts_with("file::memory:"))
        return fmt::format("memory:{}", static_cast<const void*>(database.get()));
    return path;
}

// A true flag fills the progress up to the total; a failed job keeps the count it had reached.
// Only the id is tested, not the current state, so an ending written late also replaces a state
// set in the meantime.
constexpr const char* endSQL =
    "UPDATE \"jobs\" SET \"state\" = ?, \"detail\" = ?, \"finishedAt\" = ?,\n"
    "  \"completed\" = CASE WHEN ? THEN \"total\" ELSE \"completed\" END\n"
    "WHERE \"id\" = ?";

// Endings the catalog couldn't take when their jobs ended (its disk was full, say), by catalog: they are written
// with the next job that starts there.
class UnwrittenEndings {
public:
    // Holds the values endSQL needs, so that an ending written late still carries the finish time
    // noted when it was queued.
    struct Ending {
        std::int64_t id = 0;
        bool failed = false;
        std::optional<std::string> detail;
        double finishedAt = 0;
    };
    static UnwrittenEndings& shared() {
        static UnwrittenEndings instance;
        return instance;
    }
    void add(const std::string& key, Ending ending) {
        std::lock_guard lock(mutex_);
        endings_[key].push_back(std::move(ending));
    }
    bool has(const std::string& key) {
        std::lock_guard lock(mutex_);
        return endings_.contains(key);
    }
    // Removes the entry while handing it over, so two threads can't both be writing the same
    // ending. It also makes has() exact: an entry that exists holds at least one ending.
    std::vector<Ending> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto found = endings_.find(key);
        if (found == endings_.end()) return {};
        auto taken = std::move(found->second);
        endings_.erase(found);
        return taken;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Ending>> endings_;
};

// Runs the work, turning an exception that escapes it into a failure.
JobResult perform(const JobStore::Operation& operation, std::int64_t id, std::stop_token stop) {
    // Nothing thrown by the work may get past this point, or run() would leave without ending the
    // job's row.
    try {
        return operation(id, std::move(stop));
    } catch (const std::exception& error) {
        return std::unexpected(JobError(error.what()));
    } catch (...) {
        return std::unexpected(JobError("The job failed with an unknown error."));
    }
}

}  // namespace

// The key is computed from the member, because the parameter has been moved from by then. This
// needs database_ to stay declared before processKey_, as members are initialized in declaration
// order.
JobStore::JobStore(std::shared_ptr<DatabaseWriter> database, Ended ended, std::chrono::milliseconds retryEvery)
    : database_(std::move(database)),
      ended_(std::move(ended)),
      processKey_(processKeyOf(database_)),
      retryEvery_(retryEvery) {}

// The retrier uses this store's members, so it has to be joined before they are destroyed.
JobStore::~JobStore() { stop(); }

void JobStore::stop() {
    std::jthread retrier;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // The thread is moved out under the lock and joined after its release: the retrier needs
        // the same mutex to leave its wait, so joining while holding it would deadlock. Setting
        // stopped_ in the same step keeps a new retrier from starting.
        retrier = std::move(retrier_);
    }
    retrier.request_stop();
    if (retrier.joinable()) retrier.join();
    writeUnwritten();
}

void JobStore::writeUnwritten() {
    auto unwritten = UnwrittenEndings::shared().take(processKey_);
    if (unwritten.empty()) return;
    // The endings go in one write, and a single failure puts the whole batch back. Writing one
    // again would do no harm, since the update sets the same values.
    auto written = database_->write([&](Connection& c) -> DbResult<void> {
        for (const auto& ending : unwritten)
            if (auto s = c.execute(endSQL, {ending.failed ? 2 : 1, ending.detail, ending.finishedAt, !ending.failed,
                                            ending.id});
                !s)
                return std::unexpected(s.error());
        return {};
    });
    if (!written)
        for (auto& ending : unwritten) UnwrittenEndings::shared().add(processKey_, std::move(ending));
}

void JobStore::retryUnwritten() {
    std::lock_guard lock(mutex_);
    if (stopped_ || retrying_) return;
    // A retrier that ran before has left its loop (it cleared `retrying_` as its last step under the lock).
    if (retrier_.joinable()) retrier_.join();
    // Set before the thread exists and under the lock, so a second caller can't start another
    // retrier. The new thread waits for the mutex until this method returns.
    retrying_ = true;
    retrier_ = std::jthread([this](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // The predicate is false each time, so the wait lasts the full interval whatever wakes
            // it, unless a stop is requested, which ends it at once.
            retryWake_.wait_for(lock, stop, retryEvery_, [] { return false; });
            if (stop.stop_requested()) break;
            // The write may take long, so the lock is released for it; otherwise cancel(),
            // canCancel() and stop() would block meanwhile.
            lock.unlock();
            writeUnwritten();
            lock.lock();
            if (!UnwrittenEndings::shared().has(processKey_)) break;
        }
        retrying_ = false;
    });
}

// The start time is taken before the older endings are written, so time spent on those counts
// towards this job. The insert names no state and leaves it to the column's default.
DbResult<std::int64_t> JobStore::insert(std::string_view title, std::int64_t total) {
    const double startedAt = now();
    // Endings that couldn't be written before go first, on their own: a catalog that still refuses them doesn't
    // keep this job from starting.
    writeUnwritten();
    auto id = database_->write([&](Connection& c) -> DbResult<std::int64_t> {
        if (auto s = c.execute("INSERT INTO \"jobs\"(\"title\", \"total\", \"startedAt\") VALUES (?, ?, ?)",
                               {title, total, startedAt});
            !s)
            return std::unexpected(s.error());
        // Read within the same write as the insert, before another write on this connection can
        // change the last row id.
        return c.lastInsertedRowID();
    });
    // From here on markInterrupted passes over this row, also when another store on the same
    // catalog calls it.
    if (id) StartedJobs::shared().add(processKey_, *id);
    return id;
}

DbResult<std::int64_t> JobStore::start(std::string_view title, std::int64_t total) { return insert(title, total); }

DbResult<bool> JobStore::isRunning() {
    auto exists = database_->read([&](Connection& c) {
        return c.fetchValue<bool>("SELECT EXISTS(SELECT 1 FROM \"jobs\" WHERE \"state\" = ?)", {0});
    });
    if (!exists) return std::unexpected(exists.error());
    return exists->value_or(false);
}

DbResult<void> JobStore::progress(std::int64_t jobID, std::int64_t completed) {
    return database_->write([&](Connection& c) {
        return c.execute("UPDATE \"jobs\" SET \"completed\" = ? WHERE \"id\" = ?", {completed, jobID});
    });
}

DbResult<void> JobStore::setTotal(std::int64_t jobID, std::int64_t total) {
    return database_->write([&](Connection& c) {
        return c.execute("UPDATE \"jobs\" SET \"total\" = ? WHERE \"id\" = ?", {total, jobID});
    });
}

DbResult<void> JobStore::finish(std::int64_t jobID, std::optional<std::string> failure,
                                std::optional<std::string> detail) {
    if (failure) return end(jobID, JobEnd::Outcome::failed, std::move(failure));
    return end(jobID, JobEnd::Outcome::finished, std::move(detail));
}

DbResult<void> JobStore::end(std::int64_t jobID, JobEnd::Outcome outcome, std::optional<std::string> detail) {
    const double finishedAt = now();
    const bool failed = outcome == JobEnd::Outcome::failed;
    // Both fields stay empty when the job has no row. The update then changes nothing, end() still
    // succeeds, and no ending is reported.
    struct ReadBack {
        std::optional<std::string> title;
        std::optional<double> startedAt;
    };
    const auto record = [&](Connection& c) -> DbResult<ReadBack> {
        // State 2 is failed and 1 covers both finished and stopped jobs, so in the row a stopped
        // job is told apart by its detail.
        if (auto s = c.execute(endSQL, {failed ? 2 : 1, detail, finishedAt, !failed, jobID}); !s)
            return std::unexpected(s.error());
        ReadBack b;
        auto title = c.fetchValue<std::string>("SELECT \"title\" FROM \"jobs\" WHERE \"id\" = ?", {jobID});
        if (!title) return std::unexpected(title.error());
        auto startedAt = c.fetchValue<double>("SELECT \"startedAt\" FROM \"jobs\" WHERE \"id\" = ?", {jobID});
        if (!startedAt) return std::unexpected(startedAt.error());
        b.title = std::move(*title);
        b.startedAt = *startedAt;
        return b;
    };
    auto back = database_->write(record);
    if (!back) return std::unexpected(back.error());
    // Reached only once the ending is written. After a failed write the id stays registered, so
    // the row still counts as a running job of this process.
    StartedJobs::shared().remove(processKey_, jobID);
    // The duration comes from the stored start: a row started at 100.0 and finished at 142.5
    // reports 42.5 seconds. No lock is held here, so the callback may call back into the store.
    if (back->title && back->startedAt && ended_)
        ended_(JobEnd{std::move(*back->title), outcome, std::move(detail), finishedAt - *back->startedAt});
    return {};
}

bool JobStore::canCancel(std::int64_t jobID) const {
    std::lock_guard lock(mutex_);
    return cancellers_.contains(jobID);
}

void JobStore::cancel(std::int64_t jobID) {
    // A copy of a stop source shares its stop state. Raising the copy after the lock is released
    // lets stop callbacks, which run inside request_stop, use the store without deadlocking, and
    // it stays valid if the job ends meanwhile.
    std::optional<std::stop_source> handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = cancellers_.find(jobID); it != cancellers_.end()) handler = it->second;
    }
    if (handler) handler->request_stop();
}

DbResult<void> JobStore::markInterrupted() {
    const double finishedAt = now();
    const std::string ownJobs = StartedJobs::shared().json(processKey_);
    return database_->write([&](Connection& c) {
        // State 0 is running and 3 is interrupted. With "[]" the subquery is empty, NOT IN holds
        // for every id, and all running rows are marked.
        return c.execute(
            "UPDATE \"jobs\" SET \"state\" = ?, \"finishedAt\" = ? WHERE \"state\" = ?"
            " AND \"id\" NOT IN (SELECT \"value\" FROM json_each(?))",
            {3, finishedAt, 0, ownJobs});
    });
}

DbResult<void> JobStore::run(std::string_view title, std::int64_t total, Operation operation, Started started) {
    auto inserted = insert(title, total);
    if (!inserted) return std::unexpected(inserted.error());
    const std::int64_t id = *inserted;
    const std::string jobTitle(title);

    // Needed only if the ending can't be written, because the row's own start time is then not
    // read back.
    const double startedAt = now();
    std::stop_source stop;
    {
        std::lock_guard lock(mutex_);
        // Registered before `started` is called, so whoever learns the id there can cancel the job
        // right away.
        cancellers_.insert_or_assign(id, stop);
    }
    // The handler goes on every path, also when `started` throws.
    struct Cleanup {
        JobStore& store;
        std::int64_t id;
        // Runs when run() returns, after the ending has been written and reported. A cancel during
        // those last steps raises a token that no longer affects the outcome.
        ~Cleanup() {
            std::lock_guard lock(store.mutex_);
            store.cancellers_.erase(id);
        }
    } cleanup{*this, id};
    if (started) started(id);

    JobResult result = perform(operation, id, stop.get_token());
    // The outcome follows what the work returned, not whether a stop was requested: work that
    // completes despite a raised token counts as finished.
    JobEnd::Outcome outcome = JobEnd::Outcome::finished;
    std::optional<std::string> detail;
    if (result) {
        detail = std::move(*result);
    } else if (result.error().cancelled) {
        outcome = JobEnd::Outcome::stopped;
        detail = jobTitle + " stopped";
    } else {
        outcome = JobEnd::Outcome::failed;
        detail = std::move(result.error().message);
    }
    // The detail is passed as a copy because the failure path below still needs it.
    auto written = end(id, outcome, detail);
    if (written) return {};
    // The catalog can't take the ending (its disk is full, say): the row keeps running until it can, and the app
    // hears at once what the work did and that its record wasn't saved.
    StartedJobs::shared().remove(processKey_, id);
    // The work's real outcome is kept for the row, although the app is told below that the job
    // failed. The ending has to be queued before the retrier starts, since that thread quits once
    // it finds none left.
    UnwrittenEndings::shared().add(processKey_, {id, outcome == JobEnd::Outcome::failed, detail, now()});
    retryUnwritten();
    if (ended_) {
        // Without a detail the title leads the message, so a job named "Scan" gives "Scan ended;
        // the job's record couldn't be saved: " and then the database error.
        const std::string told = (detail ? *detail + "; " : jobTitle + " ended; ") +
                                 "the job's record couldn't be saved: " + written.error().description();
        ended_(JobEnd{jobTitle, JobEnd::Outcome::failed, told, now() - startedAt});
    }
    return written;
}

}  // namespace tomery::catalog
