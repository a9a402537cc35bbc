#pragma once
// How the library window's views observe the catalog: the engine's database and its user-edit counter, one
// registry of shared observations (equal keys share one), reads on an executor off the GUI thread, and delivery on
// the GUI thread through a quiet scheduler that holds values while a list scrolls. Made once per window host;
// shared by its browser and sidebar. GUI thread only, except where the parts themselves say otherwise.
//
//   auto queries = ViewQueries::make({engine.database(), engine.books()->edits(), workers, gui, clock});
//   handle = queries->follow(queries->key(request, queries->scheduler()), onValue, onFirst);
#include "Tomery/Common/ScrollWatcher.hpp"

#include "Catalog/Observation/ObservedKeyRegistry.hpp"
#include "Catalog/Observation/QuietScheduler.hpp"

#include <functional>
#include <memory>

namespace tomery::app {

class ViewQueries {
public:
    struct Parts {
        std::shared_ptr<catalog::DatabasePool> database;
        std::shared_ptr<catalog::UserEdits> edits;
        std::shared_ptr<catalog::Executor> fetches;  // where reads run
        std::shared_ptr<catalog::Executor> main;     // the GUI thread
        std::shared_ptr<catalog::Clock> clock;
        std::function<bool()> isBusy = &ScrollWatcher::isBusy;
    };
    static constexpr double gap = 0.5;

    static std::shared_ptr<ViewQueries> make(Parts parts);

    // A new scheduler: minimum gap 0.5 s, start window 0.5 s from now, recheck 0.1 s, held while `isBusy`.
    catalog::QuietScheduler scheduler() const;

    template <class R>
    catalog::ObservedKey<R, catalog::QuietScheduler> key(R request, catalog::QuietScheduler scheduler) const {
        return {std::move(request), parts_.database, parts_.edits, gap, std::move(scheduler)};
    }

    template <class R>
    using Result = typename catalog::QueryObservation<R>::Result;

    // Follows the key: `onValue` with every delivered result, and `onFirst` once with the first result (a value
    // or the failure of the first read). The first result is never dropped by the scheduler, so a waiting step
    // always goes on. Nothing is called once the handle is gone.
    template <class R>
    [[nodiscard]] catalog::ObservationHandle follow(const catalog::ObservedKey<R, catalog::QuietScheduler>& key,
                                                    std::function<void(const Result<R>&)> onValue,
                                                    std::function<void(const Result<R>&)> onFirst) {
        auto alive = std::make_shared<bool>(true);
        auto subscription = std::make_shared<catalog::ObservationHandle>(registry_->subscribe(
            key, [alive, onValue](const Result<R>& result, catalog::ObservationDelivery) {
                if (*alive && onValue) onValue(result);
            }));
        registry_->load(key, catalog::LoadContext::userAction,
                        catalog::ObservedKeyRegistry::Continuation<R>(
                            [alive, onFirst](std::optional<Result<R>> result) {
                                if (*alive && result && onFirst) onFirst(*result);
                            }));
        return catalog::ObservationHandle([alive, subscription] {
            *alive = false;
            subscription->cancel();
        });
    }

    catalog::ObservedKeyRegistry& registry() { return *registry_; }
    const Parts& parts() const { return parts_; }

private:
    explicit ViewQueries(Parts parts);

    Parts parts_;
    std::shared_ptr<catalog::ObservedKeyRegistry> registry_;
};

}  // namespace tomery::app
