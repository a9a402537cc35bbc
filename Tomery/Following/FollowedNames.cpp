/*
 * Keeps one set of followed names for the process and feeds it from an observed query. A watcher
 * empties the set, then hands each good result to `update`, which replaces the set and announces
 * real differences.
 */
#include "Tomery/Following/FollowedNames.hpp"

#include "Catalog/Stores/SeriesFollowStore.hpp"

namespace tomery::app {

FollowedNames& FollowedNames::shared() {
    static FollowedNames* names = new FollowedNames;  // lives as long as the process
    return *names;
}

// Going through a set drops duplicates and order, so a reordered list with the same names emits
// nothing.
void FollowedNames::update(const std::vector<catalog::FollowedSeries>& series) {
    std::set<std::string> names;
    for (const auto& s : series) names.insert(s.name);
    if (names == names_) return;
    names_ = std::move(names);
    emit changed();
}

FollowedSeriesWatcher::FollowedSeriesWatcher(std::shared_ptr<ViewQueries> queries, QObject* parent) : QObject(parent) {
    FollowedNames::shared().update({});
    if (!queries) return;
    const auto take = [](const ViewQueries::Result<catalog::FixedSQLRequest<catalog::FollowedSeries>>& result) {
        if (result && *result) FollowedNames::shared().update(**result);
    };
    handle_ = queries->follow(queries->key(catalog::SeriesFollowStore::followedSeriesQuery(), queries->scheduler()),
                              take, take);
}

}  // namespace tomery::app
