/*
 * Builds the library views' query host from its parts.
 */
#include "Tomery/Common/ViewQueries.hpp"

namespace tomery::app {

std::shared_ptr<ViewQueries> ViewQueries::make(Parts parts) {
    return std::shared_ptr<ViewQueries>(new ViewQueries(std::move(parts)));
}

// The registry reads `parts_`, not the moved-from argument, so `parts_` must stay declared before
// `registry_`.
ViewQueries::ViewQueries(Parts parts)
    : parts_(std::move(parts)), registry_(catalog::ObservedKeyRegistry::make({parts_.fetches, parts_.clock})) {}

catalog::QuietScheduler ViewQueries::scheduler() const {
    return catalog::QuietScheduler(parts_.edits, parts_.isBusy, parts_.main, parts_.clock);
}

}  // namespace tomery::app
