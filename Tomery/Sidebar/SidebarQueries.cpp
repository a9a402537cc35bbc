/*
 * Fills SidebarCounts through two chains of observed queries, where each step starts the next from
 * its completion callback. Every chain has a run number that callbacks carry with them; raising it
 * makes pending callbacks of the earlier run stop instead of continuing. All results pass through
 * load(), which writes the member and emits changed() only when the counts really differ.
 */
#include "SidebarQueries.hpp"

#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/NamedCounts.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"

#include <QPointer>

namespace tomery::app {

using namespace catalog;

SidebarQueries::SidebarQueries(std::shared_ptr<ViewQueries> queries, QObject* parent)
    : QObject(parent), queries_(std::move(queries)) {}

// Raising the run numbers first cuts off chains still under way from an earlier appearance. The
// second chain returns at once while loadsCounts_ is false; setLoadsCounts() then starts it later.
void SidebarQueries::appear() {
    onScreen_ = true;
    firstSteps_ = 0;
    runFirst(++firstRun_, 0);
    secondSteps_ = 0;
    runSecond(++secondRun_, 0);
}

// The handles are left alone, so only the chains end. A step already under way may still deliver
// its value, but its next() finds an outdated run and stops.
void SidebarQueries::disappear() {
    onScreen_ = false;
    ++firstRun_;
    ++secondRun_;
}

// The run number goes up even when turning false, which halts a chain in progress. Off screen only
// the flag is remembered, and appear() acts on it.
void SidebarQueries::setLoadsCounts(bool loadsCounts) {
    if (loadsCounts == loadsCounts_) return;
    loadsCounts_ = loadsCounts;
    ++secondRun_;
    if (!onScreen_) return;
    secondSteps_ = 0;
    runSecond(secondRun_, 0);
}

// Each member owns one slot in handles_, so loading it again replaces the handle instead of adding
// a second. The enumerators index that array, whose size must match their number.
template <class R, class Apply>
void SidebarQueries::load(Member member, R request, Apply apply, std::function<void()> next) {
    using Result = ViewQueries::Result<R>;
    // Callbacks can arrive after this object is gone; the QPointer is null by then.
    QPointer<SidebarQueries> self(this);
    auto take = [self, apply](const Result& result) {
        if (!self || !result) return;  // a failed load keeps the member's value
        // The copy lets a repeated, equal result pass without a signal, sparing listeners a
        // needless rebuild.
        auto before = self->counts_;
        apply(self->counts_, **result);
        if (!(before == self->counts_)) emit self->changed();
    };
    handles_[member] = queries_->follow<R>(queries_->key(std::move(request), queries_->scheduler()), take,
                                           [take, next = std::move(next)](const Result& result) {
                                               // next() runs whether or not take() accepted the
                                               // result, so one failed query does not hold up those
                                               // after it.
                                               take(result);
                                               next();
                                           });
}

void SidebarQueries::runFirst(std::uint64_t run, int step) {
    if (!queries_ || run != firstRun_) return;
    QPointer<SidebarQueries> self(this);
    // Counts the step and moves on only if its run is still current. After step 4 the call with
    // step 5 reaches the default case and ends the chain, leaving firstSteps_ at 5.
    auto next = [self, run, step] {
        if (!self || run != self->firstRun_) return;
        ++self->firstSteps_;
        self->runFirst(run, step + 1);
    };
    switch (step) {
        case 0:
            return load(total, FixedCountRequest(WindowQueries::presentBooksCount()), [](SidebarCounts& c, std::int64_t v) { c.total = v; }, next);
        case 1:
            return load(deleted, FixedCountRequest(WindowQueries::deletedBooksCount()),
                        [](SidebarCounts& c, std::int64_t v) { c.deleted = v; }, next);
        case 2:
            return load(collections, FixedSQLRequest<SmartCollection>(SmartCollection::byName()),
                        [](SidebarCounts& c, const std::vector<SmartCollection>& v) { c.collections = v; }, next);
        case 3:
            return load(followed, FixedCountRequest(WindowQueries::followedSeriesCount()),
                        [](SidebarCounts& c, std::int64_t v) { c.followed = v; }, next);
        case 4:
            return load(unseen, SeriesFollowStore::unseenReleasesQuery(),
                        [](SidebarCounts& c, std::int64_t v) { c.unseen = v; }, next);
        default: return;
    }
}

// Works like runFirst(), but also needs loadsCounts_. A full run has steps 0 to 5 and leaves
// secondSteps_ at 6.
void SidebarQueries::runSecond(std::uint64_t run, int step) {
    if (!queries_ || !loadsCounts_ || run != secondRun_) return;
    QPointer<SidebarQueries> self(this);
    auto next = [self, run, step] {
        if (!self || run != self->secondRun_) return;
        ++self->secondSteps_;
        self->runSecond(run, step + 1);
    };
    switch (step) {
        case 0:
            return load(series, NamedCounts(NamedCounts::Kind::series),
                        [](SidebarCounts& c, const std::vector<NamedCount>& v) { c.series = v; }, next);
        case 1:
            return load(tags, NamedCounts(NamedCounts::Kind::tags),
                        [](SidebarCounts& c, const std::vector<NamedCount>& v) { c.tags = v; }, next);
        case 2:
            return load(nowReading, FixedCountRequest(WindowQueries::nowReadingCount()),
                        [](SidebarCounts& c, std::int64_t v) { c.nowReading = v; }, next);
        case 3:
            return load(people, FixedSQLRequest<PersonCount>(std::string(PersonCount::peopleQuery)),
                        [](SidebarCounts& c, const std::vector<PersonCount>& v) { c.people = v; }, next);
        case 4:
            return load(nobody, FixedSQLRequest<PersonCount>(std::string(PersonCount::nobodyQuery)),
                        [](SidebarCounts& c, const std::vector<PersonCount>& v) { c.nobody = v; }, next);
        case 5:
            return load(devices, FixedSQLRequest<DeviceSummary>(std::string(DeviceSummary::everyDeviceSQL)),
                        [](SidebarCounts& c, const std::vector<DeviceSummary>& v) { c.devices = v; }, next);
        default: return;
    }
}

}  // namespace tomery::app
