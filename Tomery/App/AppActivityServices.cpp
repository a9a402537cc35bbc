/*
 * Carries out the activity view's actions on devices and owners by posting jobs to the workers,
 * and passes the device monitor's changes on as its own changed() signal. Failures in those jobs
 * are logged and not returned to the caller. Retry buttons are made here as well, over one lazily
 * built set of queries.
 */
#include "AppActivityServices.hpp"

#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/Devices/RetrySendButton.hpp"

#include "Platform/GuiClock.hpp"
#include "Platform/GuiExecutor.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/WallClock.hpp"

#include <QLoggingCategory>

namespace tomery::app {

namespace {
Q_LOGGING_CATEGORY(activityLog, "org.quennet.tomery.activity")
}

// The monitor may be null: no device then counts as connected or mounted. An empty clock function
// is replaced by the wall clock.
AppActivityServices::AppActivityServices(const libraryfs::Engine& engine, DeviceMonitor* monitor,
                                         std::shared_ptr<catalog::Executor> workers, std::function<double()> now,
                                         QObject* parent)
    : ActivityServices(), engine_(engine), monitor_(monitor), workers_(std::move(workers)),
      now_(now ? std::move(now) : std::function<double()>(metadata::secondsNow)) {
    setParent(parent);
    if (monitor) {
        connect(monitor, &DeviceMonitor::connectedChanged, this, &ActivityServices::changed);
        connect(monitor, &DeviceMonitor::idsChanged, this, &ActivityServices::changed);
    }
}

std::set<std::int64_t> AppActivityServices::connectedDeviceIDs() const {
    return monitor_ ? monitor_->connectedDeviceIDs() : std::set<std::int64_t>{};
}

void AppActivityServices::assignOwner(std::int64_t deviceID, std::int64_t personID) {
    // The mounted device is the one of the moment of the press.
    auto mounted = monitor_ ? monitor_->mounted(deviceID) : std::nullopt;
    // Everything the job needs is captured at the press, the time included, and not this object,
    // so the job doesn't depend on it still existing.
    workers_->post([devices = engine_.devices(), settings = engine_.settings(), sender = engine_.sender(),
                    mounted = std::move(mounted), deviceID, personID, at = now_()] {
        const auto snapshot = settings->settings();
        // When the settings can't be read, the device's books are given to the person too, as if
        // the setting were on.
        const bool assignBooks = snapshot ? snapshot->value(catalog::SettingKeys::deviceAssignOwners()) : true;
        if (auto assigned = devices->assignPerson(deviceID, personID, assignBooks, at); !assigned)
            qCWarning(activityLog) << "giving the device an owner failed:"
                                   << QString::fromStdString(assigned.error().description());
        // Runs after the assignment, in the same job, so the copying sees the new owner. It is
        // skipped for a device that wasn't mounted at the press, and its result is ignored.
        if (mounted && sender) (void)sender->copyWaiting(*mounted, deviceID);
    });
}

void AppActivityServices::undoOwnerBatch(std::int64_t batchID) {
    // The time is taken at the press, not when a worker gets to the job.
    workers_->post([people = engine_.people(), batchID, at = now_()] {
        if (auto undone = people->undoOwnerBatch(batchID, at); !undone)
            qCWarning(activityLog) << "undoing the owner change failed:"
                                   << QString::fromStdString(undone.error().description());
    });
}

// The queries are built for the first button and kept for later ones, so nothing is observed until
// a button is needed.
QWidget* AppActivityServices::makeRetryButton(std::int64_t jobID, QWidget* parent) {
    // The buttons of every strip share one set of observed queries.
    if (!queries_)
        queries_ = ViewQueries::make({engine_.database(), engine_.books()->edits(), workers_,
                                      std::make_shared<platform::GuiExecutor>(),
                                      std::make_shared<platform::GuiClock>()});
    return new RetrySendButton(jobID, queries_, &engine_, workers_, parent);
}

}  // namespace tomery::app
