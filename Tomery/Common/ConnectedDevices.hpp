#pragma once
// The catalog ids of the e-readers mounted now, as the views that mark a device "Connected now" read them. The app
// keeps it in step with its device monitor; without one (and in tests) whoever holds it sets the ids. GUI thread only.
#include <QObject>

#include <cstdint>
#include <set>

namespace tomery::app {

class ConnectedDevices : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::set<std::int64_t>& ids() const { return ids_; }
    // Announces only a change.
    void setIDs(std::set<std::int64_t> ids);
    bool contains(std::int64_t id) const { return ids_.contains(id); }

signals:
    void changed();

private:
    std::set<std::int64_t> ids_;
};

}  // namespace tomery::app
