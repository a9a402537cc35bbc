/*
 * Queues work on the application object, so even work posted from the GUI thread waits its turn.
 */
#include "Platform/GuiExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace tomery::platform {

void GuiExecutor::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app || !work) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace tomery::platform
