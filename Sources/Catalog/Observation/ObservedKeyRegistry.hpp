#pragma once
// The shared observed state of the views of one library (the engine holds one). subscribe() with a key gives a
// handle that ends the subscription when destroyed; subscribers of keys with the same identity share one
// QueryObservation, started by the first and cancelled when the last handle goes. load() gives a key's current
// value, or waits for its first one. Subscribers and load continuations run on the main thread, through the key's
// scheduler; a subscriber that joins a running observation first gets its latest value (as `initial`).
//
// The registry holds the databases of its keys weakly; everything it posts holds the registry's entries weakly.
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Observation/ObservedKey.hpp"
#include "Catalog/Observation/QueryObservation.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tomery::catalog {

// Why a value is asked for: the view shows its own initial value until the observation brings one (the first
// load keeps it), or a user action asked for it (the load gives the value; the subscription skips its `initial`).
enum class LoadContext { initialValue, userAction };

class ObservedKeyRegistry : public std::enable_shared_from_this<ObservedKeyRegistry> {
public:
    template <ObservedRequest R>
    using Subscriber = std::function<void(const typename QueryObservation<R>::Result&, ObservationDelivery)>;
    // none: keep the initial value.
    template <ObservedRequest R>
    using Continuation = std::function<void(std::optional<typename QueryObservation<R>::Result>)>;

    static std::shared_ptr<ObservedKeyRegistry> make(ObservationRuntime runtime) {
        return std::shared_ptr<ObservedKeyRegistry>(new ObservedKeyRegistry(std::move(runtime)));
    }

    const ObservationRuntime& runtime() const { return runtime_; }

    template <ObservedRequest R, ObservationScheduler S>
    [[nodiscard]] ObservationHandle subscribe(const ObservedKey<R, S>& key, Subscriber<R> subscriber,
                                              LoadContext context = LoadContext::initialValue) {
        using E = Entry<R, S>;
        std::shared_ptr<E> entry;
        std::shared_ptr<QueryObservation<R>> created;
        std::uint64_t id;
        bool joined = false;
        {
            std::lock_guard lock(mutex_);
            entry = find<R, S>(key);
            if (!entry) {
                entry = std::make_shared<E>(key);
                entries_[key.identityHash()].push_back(entry);
                created = makeObservation(key, entry, context == LoadContext::userAction);
                entry->observation = created;
            } else {
                joined = true;
            }
            id = ++entry->nextSubscriber;
            std::lock_guard subscribers(entry->mutex);
            entry->subscribers.push_back({id, std::move(subscriber), false});
        }
        if (created) created->start();
        if (joined)
            scheduleKept(key.scheduler, [weak = std::weak_ptr<E>(entry), id] {
                if (auto e = weak.lock()) e->catchUp(id);
            });
        return ObservationHandle([weakRegistry = this->weak_from_this(), weak = std::weak_ptr<E>(entry), id] {
            auto registry = weakRegistry.lock();
            auto e = weak.lock();
            if (registry && e) registry->unsubscribe<R, S>(e, id);
        });
    }

    template <ObservedRequest R, ObservationScheduler S>
    void load(const ObservedKey<R, S>& key, LoadContext context, Continuation<R> continuation) {
        using Result = typename QueryObservation<R>::Result;
        if (context == LoadContext::initialValue) {
            continuation(std::nullopt);
            return;
        }
        std::shared_ptr<QueryObservation<R>> observation;
        {
            std::lock_guard lock(mutex_);
            if (auto entry = find<R, S>(key)) observation = entry->observation;
        }
        // A load's answer is never collapsed away by a quiet scheduler: somebody waits for it.
        auto resume = [scheduler = key.scheduler, continuation](const Result& result) {
            scheduleKept(scheduler, [continuation, result] { continuation(result); });
        };
        if (observation) {
            observation->currentOrWait(std::move(resume));
            return;
        }
        runtime_.fetches->post([database = std::weak_ptr<DatabasePool>(key.database), request = key.request,
                                resume = std::move(resume)] {
            auto db = database.lock();
            if (!db) {
                resume(Result(std::unexpect, ObservationError::cancellation()));
                return;
            }
            auto value = db->read([&](Connection& c) { return request.fetch(c); });
            if (value)
                resume(Result(std::make_shared<const typename R::Value>(std::move(*value))));
            else
                resume(Result(std::unexpect, value.error()));
        });
    }

    // Shared observations running now (diagnostics and tests).
    std::size_t observationCount() const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [_, bucket] : entries_) count += bucket.size();
        return count;
    }

private:
    struct EntryBase {
        virtual ~EntryBase() = default;
    };

    template <ObservedRequest R, ObservationScheduler S>
    struct Entry final : EntryBase {
        using Result = typename QueryObservation<R>::Result;
        struct Held {
            std::uint64_t id;
            Subscriber<R> subscriber;
            bool delivered;
        };

        explicit Entry(const ObservedKey<R, S>& key)
            : database(key.database.get()), request(key.request), scheduler(key.scheduler), hash(key.identityHash()) {}
        bool matches(const ObservedKey<R, S>& key) const {
            return database == key.database.get() && request == key.request && scheduler == key.scheduler;
        }

        // Main thread: hands a result to every subscriber.
        void fanOut(const Result& result, ObservationDelivery kind) {
            std::vector<std::pair<std::uint64_t, Subscriber<R>>> targets;
            {
                std::lock_guard lock(mutex);
                latest = result;
                for (auto& s : subscribers) {
                    s.delivered = true;
                    targets.emplace_back(s.id, s.subscriber);
                }
            }
            for (auto& [id, subscriber] : targets)
                if (stillSubscribed(id)) subscriber(result, kind);
        }
        // Main thread: a subscriber that joined late gets the latest value, unless it already had one.
        void catchUp(std::uint64_t id) {
            Subscriber<R> subscriber;
            std::optional<Result> value;
            {
                std::lock_guard lock(mutex);
                for (auto& s : subscribers)
                    if (s.id == id && !s.delivered && latest) {
                        s.delivered = true;
                        subscriber = s.subscriber;
                        value = latest;
                    }
            }
            if (subscriber) subscriber(*value, ObservationDelivery::initial);
        }
        bool stillSubscribed(std::uint64_t id) {
            std::lock_guard lock(mutex);
            return std::any_of(subscribers.begin(), subscribers.end(), [&](const Held& s) { return s.id == id; });
        }

        const void* database;  // identity only; the observation holds the database weakly
        const R request;
        const S scheduler;
        const std::size_t hash;
        std::shared_ptr<QueryObservation<R>> observation;
        std::uint64_t nextSubscriber = 0;  // under the registry's lock
        std::mutex mutex;
        std::vector<Held> subscribers;
        std::optional<Result> latest;
    };

    explicit ObservedKeyRegistry(ObservationRuntime runtime) : runtime_(std::move(runtime)) {}

    template <class S>
    static void scheduleKept(const S& scheduler, std::function<void()> action) {
        if constexpr (requires { scheduler.schedule(action, false); })
            scheduler.schedule(std::move(action), false);
        else
            scheduler.schedule(std::move(action));
    }

    // Under the lock.
    template <ObservedRequest R, ObservationScheduler S>
    std::shared_ptr<Entry<R, S>> find(const ObservedKey<R, S>& key) {
        auto bucket = entries_.find(key.identityHash());
        if (bucket == entries_.end()) return nullptr;
        for (const auto& base : bucket->second)
            if (auto entry = std::dynamic_pointer_cast<Entry<R, S>>(base); entry && entry->matches(key))
                return entry;
        return nullptr;
    }

    template <ObservedRequest R, ObservationScheduler S>
    std::shared_ptr<QueryObservation<R>> makeObservation(const ObservedKey<R, S>& key,
                                                         const std::shared_ptr<Entry<R, S>>& entry,
                                                         bool userInitiated) {
        using Result = typename QueryObservation<R>::Result;
        // Called with the observation's state lock held: builds the action and hands it on, nothing more.
        auto deliver = [weak = std::weak_ptr<Entry<R, S>>(entry), scheduler = key.scheduler, userInitiated](
                           const Result& result, ObservationDelivery kind) {
            auto action = [weak, result, kind, userInitiated] {
                if (kind == ObservationDelivery::initial && userInitiated) return;
                if (auto e = weak.lock()) e->fanOut(result, kind);
            };
            if constexpr (requires { scheduler.schedulePatch(action); }) {
                if (kind == ObservationDelivery::patched) {
                    scheduler.schedulePatch(std::move(action));
                    return;
                }
            }
            scheduler.schedule(std::move(action));
        };
        return QueryObservation<R>::make(key.request, key.database, key.edits, key.gap, runtime_, std::move(deliver));
    }

    template <ObservedRequest R, ObservationScheduler S>
    void unsubscribe(const std::shared_ptr<Entry<R, S>>& entry, std::uint64_t id) {
        std::shared_ptr<QueryObservation<R>> ended;
        {
            std::lock_guard lock(mutex_);
            bool empty;
            {
                std::lock_guard subscribers(entry->mutex);
                std::erase_if(entry->subscribers, [&](const auto& s) { return s.id == id; });
                empty = entry->subscribers.empty();
            }
            if (!empty) return;
            ended = std::move(entry->observation);
            auto bucket = entries_.find(entry->hash);
            if (bucket != entries_.end()) {
                std::erase_if(bucket->second, [&](const auto& e) { return e.get() == entry.get(); });
                if (bucket->second.empty()) entries_.erase(bucket);
            }
        }
        if (ended) ended->cancel();
    }

    const ObservationRuntime runtime_;
    mutable std::mutex mutex_;
    std::unordered_map<std::size_t, std::vector<std::shared_ptr<EntryBase>>> entries_;
};

}  // namespace tomery::catalog
