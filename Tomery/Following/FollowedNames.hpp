#pragma once
// The names of every followed series, for the whole process, kept current by the library windows' watchers: the
// follow commands read it to say "Follow" or "Stop Following". `changed` only when the set differs. GUI thread
// only.
#include "Tomery/Common/ViewQueries.hpp"
#include "Catalog/Records/FollowedSeries.hpp"

#include <QObject>

#include <set>
#include <string>
#include <vector>

namespace tomery::app {

class FollowedNames : public QObject {
    Q_OBJECT
public:
    static FollowedNames& shared();

    const std::set<std::string>& names() const { return names_; }
    bool contains(const std::string& name) const { return names_.contains(name); }
    void update(const std::vector<catalog::FollowedSeries>& series);

signals:
    void changed();

private:
    std::set<std::string> names_;
};

// Keeps `FollowedNames::shared` in line with the catalog for as long as it lives: a zero-size child of every
// library window.
class FollowedSeriesWatcher : public QObject {
    Q_OBJECT
public:
    FollowedSeriesWatcher(std::shared_ptr<ViewQueries> queries, QObject* parent = nullptr);

private:
    catalog::ObservationHandle handle_;
};

}  // namespace tomery::app
