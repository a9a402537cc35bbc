/*
 * Keeps the object that pending resumptions are bound to, and scales the scripts' pauses and check
 * counts by a pace read from the environment.
 */
#include "ScriptedRunSteps.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

double harnessPace() {
    static const double pace = [] {
        const char* given = std::getenv("TOMERY_HARNESS_PACE");
        if (!given || !*given) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(given, &end);
        // The whole text must be a number in range: "0.5" counts, while "0.5x", "0" and "2" give
        // 1.
        return *end == '\0' && value > 0 && value <= 1 ? value : 1.0;
    }();
    return pace;
}

std::chrono::milliseconds paced(std::chrono::milliseconds pause) {
    if (pause.count() <= 0) return pause;
    // At pace 0.25, 600 ms becomes 150 ms, and 1 ms stays 1 ms instead of rounding to none.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(pause.count() * harnessPace())));
}

int pacedChecks(int checks) {
    if (checks <= 0) return checks;
    return std::max(1, static_cast<int>(std::lround(checks * harnessPace())));
}

void resumeLater(std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(
        stepContext(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace tomery::app
