#pragma once
// Everything the library sidebar shows comes from observed queries, loaded in two sequences of steps that never
// overlap within a sequence: the first (library counts, collections, following counts) whenever the sidebar comes
// on screen; the second (series, tags, now reading, people, nobody, devices) only once the window's book list has
// shown its first rows, and again each time that turns true. Each step makes its own quiet scheduler, points its
// member at the query and waits for the first result before the next; a step whose load fails leaves its member as
// it was and the sequence goes on. Once loaded, a member follows its query for as long as the loader lives, also
// after its sequence was cancelled. Without queries (no engine) nothing loads. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Queries/NamedCount.hpp"
#include "Catalog/Records/DeviceSummary.hpp"
#include "Catalog/Records/PersonCount.hpp"
#include "Catalog/Records/SmartCollection.hpp"

#include <QObject>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tomery::app {

// The observed members; counts 0 and lists empty until their query delivers.
struct SidebarCounts {
    std::int64_t total = 0;
    std::int64_t deleted = 0;
    std::int64_t nowReading = 0;
    std::int64_t followed = 0;
    std::int64_t unseen = 0;
    std::vector<catalog::SmartCollection> collections;
    std::vector<catalog::NamedCount> series;
    std::vector<catalog::NamedCount> tags;
    std::vector<catalog::PersonCount> people;
    std::vector<catalog::PersonCount> nobody;  // at most one row
    std::vector<catalog::DeviceSummary> devices;
    bool operator==(const SidebarCounts&) const = default;
};

class SidebarQueries : public QObject {
    Q_OBJECT
public:
    explicit SidebarQueries(std::shared_ptr<ViewQueries> queries, QObject* parent = nullptr);

    const SidebarCounts& counts() const { return counts_; }

    // The sidebar came on screen: starts the first sequence, and the second when counts load.
    void appear();
    // It left the screen: both sequences stop; loaded members keep following their queries.
    void disappear();
    // Whether the book list has shown its first rows; a change restarts the second sequence (which loads only
    // when true).
    void setLoadsCounts(bool loadsCounts);
    bool loadsCounts() const { return loadsCounts_; }

    // Steps finished so far in each sequence (for tests and diagnostics).
    int firstSteps() const { return firstSteps_; }
    int secondSteps() const { return secondSteps_; }

signals:
    void changed();

private:
    enum Member { total, deleted, collections, followed, unseen, series, tags, nowReading, people, nobody, devices };

    void runFirst(std::uint64_t run, int step);
    void runSecond(std::uint64_t run, int step);
    template <class R, class Apply>
    void load(Member member, R request, Apply apply, std::function<void()> next);

    std::shared_ptr<ViewQueries> queries_;
    SidebarCounts counts_;
    std::array<catalog::ObservationHandle, 11> handles_;
    bool loadsCounts_ = false;
    bool onScreen_ = false;
    std::uint64_t firstRun_ = 0;
    std::uint64_t secondRun_ = 0;
    int firstSteps_ = 0;
    int secondSteps_ = 0;
};

}  // namespace tomery::app
