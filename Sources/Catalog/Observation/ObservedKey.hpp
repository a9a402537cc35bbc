#pragma once
// A view's handle on shared, observed catalog state: a request, the database it reads, the user-edit counter, the
// gap and the scheduler that delivers its values. Keys with the same identity (the same database, equal requests
// and equal schedulers) are one shared state in an ObservedKeyRegistry: one QueryObservation serves them all.
// `edits` and `gap` take no part in the identity, so the first key's stay in force for a shared observation.
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <functional>
#include <memory>

namespace tomery::catalog {

// A scheduler of observed values: hands actions to the main thread later, in order; hashable and comparable. A
// scheduler with schedulePatch (QuietScheduler) takes the user's own patches on a path of their own.
template <class S>
concept ObservationScheduler = std::equality_comparable<S> && requires(const S& s, std::function<void()> action) {
    { std::hash<S>{}(s) } -> std::convertible_to<std::size_t>;
    s.schedule(action);
};

template <ObservedRequest R, ObservationScheduler S>
struct ObservedKey {
    R request;
    std::shared_ptr<DatabasePool> database;  // none: the default database
    std::shared_ptr<UserEdits> edits;
    double gap = 0.5;
    S scheduler;

    ObservedKey(R request, std::shared_ptr<DatabasePool> database, std::shared_ptr<UserEdits> edits, double gap,
                S scheduler)
        : request(std::move(request)),
          database(database ? std::move(database) : TomeryDatabase::defaultDatabase()),
          edits(std::move(edits)),
          gap(gap),
          scheduler(std::move(scheduler)) {}

    std::size_t identityHash() const {
        return detail::HashCombine().add(static_cast<const void*>(database.get())).add(request).add(scheduler).value();
    }
};

}  // namespace tomery::catalog
