#pragma once
// What the activity strips of the app's library windows ask outside the catalog: the e-readers mounted now (from
// the app's device monitor), the two owner actions, run as one store call each on the workers, and the Retry of a
// failed Send to Kindle job. A window made without these uses the strip's inactive stand-in. GUI thread only; the monitor, when given, outlives this.
#include "Tomery/LibraryWindow/ActivityBar.hpp"

#include "Catalog/Threads/Executor.hpp"

#include <QPointer>

#include <functional>
#include <memory>

namespace tomery::libraryfs {
class Engine;
}

namespace tomery::app {

class DeviceMonitor;

class AppActivityServices final : public ActivityServices {
    Q_OBJECT
public:
    // `now`: seconds since 1970; default the system clock.
    AppActivityServices(const libraryfs::Engine& engine, DeviceMonitor* monitor,
                        std::shared_ptr<catalog::Executor> workers, std::function<double()> now = {},
                        QObject* parent = nullptr);

    std::set<std::int64_t> connectedDeviceIDs() const override;
    // Gives the device its owner (and, as the "deviceAssignOwners" setting says, the owner its unowned books), then
    // copies what waits for the device when it is mounted now; the copy runs also when the assignment failed.
    void assignOwner(std::int64_t deviceID, std::int64_t personID) override;
    void undoOwnerBatch(std::int64_t batchID) override;
    // "Retry" for a Send to Kindle job, shown while one of its books failed to reach the mailer.
    QWidget* makeRetryButton(std::int64_t jobID, QWidget* parent) override;

private:
    const libraryfs::Engine& engine_;
    QPointer<DeviceMonitor> monitor_;
    std::shared_ptr<catalog::Executor> workers_;
    std::function<double()> now_;
    std::shared_ptr<ViewQueries> queries_;
};

}  // namespace tomery::app
