#pragma once
// Keeps the device monitor's `remembered` equal to the number of devices the catalog remembers, so the book
// commands offer Copy to Device… once there is one. An invisible 0×0 child of a library window: it counts the
// "devices" rows as soon as it is made and writes the monitor at first and on every change of the count. A failed
// count leaves the monitor as it was. GUI thread only.
#include "Catalog/Observation/ObservationHandle.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace tomery::app {

class DeviceMonitor;
class ViewQueries;

class RememberedDevices final : public QWidget {
    Q_OBJECT
public:
    RememberedDevices(std::shared_ptr<ViewQueries> queries, DeviceMonitor* monitor, QWidget* parent);

private:
    QPointer<DeviceMonitor> monitor_;
    catalog::ObservationHandle count_;
};

}  // namespace tomery::app
