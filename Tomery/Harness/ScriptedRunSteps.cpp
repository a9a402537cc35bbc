#include "ScriptedRunSteps.hpp"

#include <QCoreApplication>

namespace tomery::app {

namespace {

QPointer<QObject>& contextSlot() {
    static QPointer<QObject> context;
    return context;
}

}  // namespace

QObject* stepContext() {
    if (auto* context = contextSlot().data()) return context;
    return QCoreApplication::instance();
}

void setStepContext(QObject* context) {
    contextSlot() = context;
}

void resumeLater(std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(
        stepContext(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace tomery::app
