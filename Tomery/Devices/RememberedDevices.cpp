/*
 * Subscribes to a count in the constructor and passes each good result on to the monitor; count_
 * holds the subscription as a member.
 */
#include "RememberedDevices.hpp"

#include "Tomery/Common/ViewQueries.hpp"
#include "DeviceMonitor.hpp"

#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"

namespace tomery::app {

RememberedDevices::RememberedDevices(std::shared_ptr<ViewQueries> queries, DeviceMonitor* monitor, QWidget* parent)
    : QWidget(parent), monitor_(monitor) {
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Without queries or a monitor count_ stays unassigned and nothing is followed.
    if (!queries || !monitor) return;
    using Count = catalog::FixedCountRequest;
    // A failed result is skipped before it is dereferenced, and monitor_ is a QPointer, null once
    // the monitor has been destroyed.
    auto apply = [this](const ViewQueries::Result<Count>& result) {
        if (result && monitor_) monitor_->setRemembered(static_cast<int>(**result));
    };
    count_ = queries->follow(queries->key(Count(catalog::WindowQueries::devicesCount()), queries->scheduler()),
                             std::function<void(const ViewQueries::Result<Count>&)>(apply),
                             std::function<void(const ViewQueries::Result<Count>&)>(apply));
}

}  // namespace tomery::app
