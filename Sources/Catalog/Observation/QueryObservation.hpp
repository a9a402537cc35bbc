#pragma once
// Keeps the value of one observed request current while the catalog changes.
//
// start() learns the request's region and registers the observation with the writer in one write access outside
// any transaction, then reads the first value on a snapshot taken inside that access, so that no commit falls
// between the two (a request read in parts gets a snapshot for each and its parts are read at once). After every
// commit whose changes (the commit's DatabaseChanges, so WITHOUT ROWID and virtual tables count too) touch the
// region, the value is read again on a reader: at most one whole fetch at a time, and the starts of two whole
// fetches at least `gap` seconds apart, unless the commit carried a user edit (the UserEdits generation moved). For
// such a commit the request's updated `patchTable` rows (row events exist only for rowid tables; at most 50, or
// none) are read by id and patched into the value at once, and the whole fetch follows without waiting. Results are
// tagged by commit count, so a whole fetch that began before a patched commit is dropped when it ends after the
// patch, and a patch older than the last whole result is ignored; a result equal to the value held is not
// delivered.
//
// Threads: transaction callbacks run on the thread holding the writer and never use the connection; fetches,
// patch reads and the start run on the `fetches` executor; gap timers on the clock. `deliver` is called with the
// state lock held, in the order the values were applied, and must only hand the result on (post it). The only lock
// taken while the state lock is held is the UserEdits counter's (state, then counter; never the other way).
// The observation holds the database weakly and every piece of posted work holds the observation weakly: one that
// outlives its database, its engine or its owner does nothing.
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Observation/ObservationError.hpp"
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <strings.h>
#include <utility>
#include <vector>

namespace tomery::catalog {

// The kind of a delivered result: the first one, a later whole fetch, or a patch of the user's own edit.
enum class ObservationDelivery { initial, fetched, patched };

// Where an observation's work runs: reads (and the start's write access) on `fetches`, timers on `clock`.
struct ObservationRuntime {
    std::shared_ptr<Executor> fetches;
    std::shared_ptr<Clock> clock;
};

template <ObservedRequest R>
class QueryObservation final : public TransactionObserver,
                               public std::enable_shared_from_this<QueryObservation<R>> {
public:
    using Value = typename R::Value;
    using Shared = std::shared_ptr<const Value>;
    using Result = ObservedResult<Shared>;
    using Deliver = std::function<void(const Result&, ObservationDelivery)>;
    using Waiter = std::function<void(const Result&)>;

    static constexpr std::size_t patchLimit = 50;

    // Nothing runs until start(). Without `edits` the observation never patches and always keeps the gap.
    static std::shared_ptr<QueryObservation> make(R request, std::weak_ptr<DatabasePool> database,
                                                  std::shared_ptr<UserEdits> edits, double gap,
                                                  ObservationRuntime runtime, Deliver deliver) {
        return std::shared_ptr<QueryObservation>(new QueryObservation(std::move(request), std::move(database),
                                                                      std::move(edits), gap, std::move(runtime),
                                                                      std::move(deliver)));
    }

    const R& request() const { return request_; }

    // Posts the start to the fetch executor and returns at once.
    void start() {
        runtime_.fetches->post([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->runStart();
        });
    }

    // Stops for good: waiters get a cancellation error, work under way ends without effect, and the observer is
    // removed from the writer. Safe at any time, from any thread, also from inside a delivered action.
    void cancel() {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            if (state_.cancelled) return;
            state_.cancelled = true;
            waiters = std::exchange(state_.waiters, {});
        }
        const Result cancelled(std::unexpect, ObservationError::cancellation());
        for (auto& waiter : waiters) waiter(cancelled);
        runtime_.fetches->post([database = database_, weak = this->weak_from_this()] {
            auto self = weak.lock();
            auto db = database.lock();
            if (self && db) (void)db->removeTransactionObserver(self.get());
        });
    }

    // The result now when there is one (the value, else the first fetch's failure, else a cancellation), given
    // after the lock is released; otherwise `waiter` is called with the first result when it comes.
    void currentOrWait(Waiter waiter) {
        std::optional<Result> now;
        {
            std::lock_guard lock(mutex_);
            if (state_.current)
                now.emplace(state_.current);
            else if (state_.failed)
                now.emplace(std::unexpect, *state_.failed);
            else if (state_.cancelled)
                now.emplace(std::unexpect, ObservationError::cancellation());
            else
                state_.waiters.push_back(std::move(waiter));
        }
        if (now) waiter(*now);
    }

    // The value held now (none before the first one).
    Shared current() const {
        std::lock_guard lock(mutex_);
        return state_.current;
    }

    void databaseDidChangeRow(const RowChange& change) override {
        const auto table = request_.patchTable();
        if (!table || change.kind != RowChange::Kind::update) return;
        if (change.table.size() != table->size() ||
            strncasecmp(change.table.data(), table->data(), table->size()) != 0)
            return;
        if (!region_.containsTable(change.table)) return;
        if (changedIDs_.size() >= patchLimit) {
            overflow_ = true;
            return;
        }
        changedIDs_.push_back(change.rowID);
    }

    void databaseDidCommit(const DatabaseChanges& changes) override {
        const bool modified = !region_.isEmpty() && region_.isModifiedBy(changes);
        std::vector<std::int64_t> ids = overflow_ ? std::vector<std::int64_t>{} : std::move(changedIDs_);
        clearTransaction();
        if (!modified) return;
        const std::uint64_t generation = edits_ ? edits_->generation() : 0;
        std::optional<std::int64_t> patchTag;
        Next next;
        {
            std::lock_guard lock(mutex_);
            ++state_.commits;
            state_.needsFetch = true;
            if (generation != state_.seenEdit) {
                state_.urgent = true;
                if (!ids.empty() && state_.current && !state_.cancelled) patchTag = state_.commits;
            }
            state_.seenEdit = generation;
            next = decideNext();
        }
        if (patchTag) startPatch(std::move(ids), *patchTag);
        carryOut(next);
    }

    void databaseDidRollback() override { clearTransaction(); }

private:
    struct Next {
        enum class Kind { none, fetch, wait } kind = Kind::none;
        std::int64_t commit = 0;
        double delay = 0;
    };

    struct State {
        bool cancelled = false;
        std::int64_t commits = 0;
        std::uint64_t seenEdit = 0;
        bool fetching = false;
        bool needsFetch = false;
        bool urgent = false;
        bool timerArmed = false;
        double lastFetchStart = -std::numeric_limits<double>::infinity();
        Shared current;
        std::optional<ObservationError> failed;
        std::int64_t fullCommit = -1;
        std::int64_t patchCommit = -1;
        std::vector<Waiter> waiters;
    };

    QueryObservation(R request, std::weak_ptr<DatabasePool> database, std::shared_ptr<UserEdits> edits, double gap,
                     ObservationRuntime runtime, Deliver deliver)
        : request_(std::move(request)),
          database_(std::move(database)),
          edits_(std::move(edits)),
          gap_(gap),
          runtime_(std::move(runtime)),
          deliver_(std::move(deliver)) {}

    void clearTransaction() {
        changedIDs_.clear();
        overflow_ = false;
    }

    // Under the lock.
    std::int64_t beginFetch() {
        state_.fetching = true;
        state_.needsFetch = false;
        state_.urgent = false;
        state_.lastFetchStart = runtime_.clock->now();
        return state_.commits;
    }

    // Under the lock.
    Next decideNext() {
        if (!state_.needsFetch || state_.fetching || state_.cancelled) return {};
        if (!state_.current && !state_.failed) return {};
        if (!state_.urgent) {
            const double remaining = state_.lastFetchStart + gap_ - runtime_.clock->now();
            if (remaining > 0) {
                if (state_.timerArmed) return {};
                state_.timerArmed = true;
                return {Next::Kind::wait, 0, remaining};
            }
        }
        return {Next::Kind::fetch, beginFetch(), 0};
    }

    void carryOut(const Next& next) {
        auto weak = this->weak_from_this();
        switch (next.kind) {
        case Next::Kind::none:
            return;
        case Next::Kind::fetch:
            runtime_.fetches->post([weak, tag = next.commit] {
                if (auto self = weak.lock()) self->runFetch(tag);
            });
            return;
        case Next::Kind::wait:
            runtime_.clock->after(next.delay, [weak] {
                if (auto self = weak.lock()) self->timerFired();
            });
            return;
        }
    }

    void timerFired() {
        Next next;
        {
            std::lock_guard lock(mutex_);
            state_.timerArmed = false;
            next = decideNext();
        }
        carryOut(next);
    }

    void runStart() {
        {
            std::lock_guard lock(mutex_);
            if (state_.cancelled) return;
        }
        auto database = database_.lock();
        if (!database) return;
        std::optional<DatabaseError> failure;
        std::vector<std::unique_ptr<ReadSnapshot>> snapshots;
        auto status = database->writeWithoutTransaction([&](Connection& connection) -> DbResult<void> {
            auto region = request_.region(connection);
            if (!region) {
                failure = region.error();
                return {};
            }
            region_ = std::move(*region);
            connection.addTransactionObserver(this->weak_from_this());
            {
                std::lock_guard lock(mutex_);
                state_.seenEdit = edits_ ? edits_->generation() : 0;
                beginFetch();
            }
            for (std::size_t part = 0; part < wholeParts(); ++part) {
                auto read = database->concurrentReadSnapshot();
                if (!read) {
                    if (snapshots.empty()) failure = read.error();  // without a later one, one read does it all
                    break;
                }
                snapshots.push_back(std::move(*read));
            }
            return {};
        });
        if (!status && !failure) failure = status.error();
        if (failure) {
            wholeFetchFinished(DbResult<Value>(std::unexpect, *failure), 0);
            return;
        }
        DbResult<Value> value = snapshots.size() > 1 ? readParts(std::move(snapshots)) : readWhole(*snapshots.front());
        snapshots.clear();
        wholeFetchFinished(std::move(value), 0);
    }

    std::size_t wholeParts() const {
        if constexpr (ReadInParts<R>)
            return std::max<std::size_t>(request_.wholeParts(), 1);
        else
            return 1;
    }

    DbResult<Value> readWhole(ReadSnapshot& snapshot) const {
        return snapshot.read([&](Connection& connection) { return request_.fetch(connection); });
    }

    // Reads the parts on their snapshots at once: all but the first are posted to the fetch executor; this thread
    // reads the first, then each that no worker has begun, and waits for those under way. A posted part finding
    // its part taken does nothing, so one the executor runs late or never costs nothing.
    DbResult<Value> readParts(std::vector<std::unique_ptr<ReadSnapshot>> snapshots) {
        if constexpr (!ReadInParts<R>) {
            return readWhole(*snapshots.front());
        } else {
            struct Parts {
                std::mutex mutex;
                std::condition_variable done;
                std::vector<std::unique_ptr<ReadSnapshot>> snapshots;
                std::vector<std::optional<DbResult<Value>>> values;
                std::vector<bool> taken;
            };
            const std::size_t count = snapshots.size();
            auto parts = std::make_shared<Parts>();
            parts->snapshots = std::move(snapshots);
            parts->values.resize(count);
            parts->taken.assign(count, false);
            // The request outlives every part read: this thread waits for each one begun.
            const R* request = &request_;
            auto readPart = [parts, request, count](std::size_t part) {
                std::unique_ptr<ReadSnapshot> snapshot;
                {
                    std::lock_guard lock(parts->mutex);
                    if (parts->taken[part]) return;
                    parts->taken[part] = true;
                    snapshot = std::move(parts->snapshots[part]);
                }
                auto value = snapshot->read(
                    [&](Connection& connection) { return request->fetchPart(connection, part, count); });
                snapshot.reset();
                {
                    std::lock_guard lock(parts->mutex);
                    parts->values[part].emplace(std::move(value));
                }
                parts->done.notify_all();
            };
            for (std::size_t part = 1; part < count; ++part) runtime_.fetches->post([readPart, part] { readPart(part); });
            for (std::size_t part = 0; part < count; ++part) readPart(part);
            std::unique_lock lock(parts->mutex);
            parts->done.wait(lock, [&] {
                return std::all_of(parts->values.begin(), parts->values.end(), [](const auto& v) { return v.has_value(); });
            });
            std::vector<Value> values;
            values.reserve(count);
            for (auto& value : parts->values) {
                if (!*value) return std::unexpected(value->error());
                values.push_back(std::move(**value));
            }
            lock.unlock();
            return request_.joinParts(std::move(values));
        }
    }

    void runFetch(std::int64_t tag) {
        auto database = database_.lock();
        if (!database) return;
        auto value = database->read([&](Connection& connection) { return request_.fetch(connection); });
        wholeFetchFinished(std::move(value), tag);
    }

    void wholeFetchFinished(DbResult<Value> value, std::int64_t tag) {
        std::vector<Waiter> waiters;
        std::optional<Result> result;
        Next next;
        {
            std::lock_guard lock(mutex_);
            state_.fetching = false;
            if (state_.cancelled) return;
            const bool first = !state_.current && !state_.failed;
            if (!value) {
                if (first) state_.failed = ObservationError(value.error());
                result.emplace(std::unexpect, value.error());
                deliver_(*result, first ? ObservationDelivery::initial : ObservationDelivery::fetched);
            } else if (first) {
                state_.current = std::make_shared<const Value>(std::move(*value));
                state_.fullCommit = tag;
                result.emplace(state_.current);
                deliver_(*result, ObservationDelivery::initial);
            } else if (tag >= state_.fullCommit && tag >= state_.patchCommit) {
                state_.fullCommit = tag;
                state_.failed.reset();
                if (!state_.current || !(*state_.current == *value)) {
                    state_.current = std::make_shared<const Value>(std::move(*value));
                    deliver_(Result(state_.current), ObservationDelivery::fetched);
                }
            }
            if (first) waiters = std::move(state_.waiters);
            state_.waiters.clear();
            next = decideNext();
        }
        for (auto& waiter : waiters) waiter(*result);
        carryOut(next);
    }

    void startPatch(std::vector<std::int64_t> ids, std::int64_t tag) {
        runtime_.fetches->post([weak = this->weak_from_this(), ids = std::move(ids), tag] {
            if (auto self = weak.lock()) self->runPatch(ids, tag);
        });
    }

    void runPatch(const std::vector<std::int64_t>& ids, std::int64_t tag) {
        auto database = database_.lock();
        if (!database) return;
        auto changed = database->read([&](Connection& connection) { return request_.fetchChanged(ids, connection); });
        if (!changed) return;  // the whole fetch of the same commit brings the change
        std::lock_guard lock(mutex_);
        if (state_.cancelled || state_.fullCommit >= tag || !state_.current) return;
        state_.patchCommit = std::max(state_.patchCommit, tag);
        Value patched = request_.patch(*changed, *state_.current);
        if (patched == *state_.current) return;
        state_.current = std::make_shared<const Value>(std::move(patched));
        deliver_(Result(state_.current), ObservationDelivery::patched);
    }

    const R request_;
    const std::weak_ptr<DatabasePool> database_;
    const std::shared_ptr<UserEdits> edits_;
    const double gap_;
    const ObservationRuntime runtime_;
    const Deliver deliver_;

    // Written at the start inside the write access, then read by the transaction callbacks, which run one at a
    // time on the thread holding the writer: the writer's lock orders them.
    DatabaseRegion region_;
    std::vector<std::int64_t> changedIDs_;
    bool overflow_ = false;

    mutable std::mutex mutex_;
    State state_;
};

}  // namespace tomery::catalog
