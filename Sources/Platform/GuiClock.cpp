/*
 * Gives steady time readings and runs delayed work through the application's event loop.
 */
#include "Platform/GuiClock.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tomery::platform {

double GuiClock::now() const {
    // Only differences between readings mean anything, as the steady clock's starting point is
    // arbitrary.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void GuiClock::after(double seconds, std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app || !work) return;
    // Rounded up so work isn't early: 0.0005 s becomes 1 ms, and negative delays become 0.
    const int ms = std::max(0, static_cast<int>(std::ceil(seconds * 1000)));
    QMetaObject::invokeMethod(
        app, [app, ms, work = std::move(work)]() mutable { QTimer::singleShot(ms, app, std::move(work)); },
        Qt::QueuedConnection);
}

}  // namespace tomery::platform
