/*
 * Turns movements of a scroll area's two bars into one shared timestamp. watch connects both bars
 * and takes their present position as the baseline; each value change reaches originChanged, which
 * stamps the time if the position differs, and recentlyScrolled measures from that stamp.
 */
#include "Tomery/Common/ScrollWatcher.hpp"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace tomery::app {

namespace {

// Steady-clock time of the last scroll of any list; the clock's epoch (boot) until the first.
ScrollWatcher::Clock::time_point lastScroll{};

}  // namespace

ScrollWatcher::ScrollWatcher(QObject* parent) : QObject(parent) {}

void ScrollWatcher::watch(QAbstractScrollArea* area) {
    // area_ turns null when the area is destroyed, so only a living area is disconnected.
    if (area_) {
        disconnect(area_->horizontalScrollBar(), nullptr, this, nullptr);
        disconnect(area_->verticalScrollBar(), nullptr, this, nullptr);
    }
    // Assigned before the null test, so watch(nullptr) ends the watching.
    area_ = area;
    if (!area) return;
    const auto origin = [area] {
        return QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    };
    lastOrigin_ = origin();
    connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this, origin] { originChanged(origin()); });
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this, origin] { originChanged(origin()); });
}

void ScrollWatcher::originChanged(QPoint origin) {
    if (origin == lastOrigin_) return;
    lastOrigin_ = origin;
    lastScroll = Clock::now();
}

ScrollWatcher::Recent ScrollWatcher::recentlyScrolled(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - lastScroll).count();
    return {elapsed < 0.2, elapsed};
}

}  // namespace tomery::app
