#pragma once
// Tells when any library list was last scrolled. A watcher follows one scroll area's scroll bars; a change of
// their position (not of their range, as a resize gives) stamps one process-wide time, so scrolling any list makes
// every quiet scheduler of the app wait. GUI thread only.
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <chrono>

class QAbstractScrollArea;

namespace tomery::app {

class ScrollWatcher : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    struct Recent {
        bool recently = false;  // less than 0.2 s since the last scroll
        double elapsed = 0;     // seconds since the last scroll (the uptime before the first)
    };

    explicit ScrollWatcher(QObject* parent = nullptr);

    // Follows the area's scroll bars from their current position on.
    void watch(QAbstractScrollArea* area);
    // The origin last seen; a position equal to it is no scroll.
    QPoint lastOrigin() const { return lastOrigin_; }
    // What the bars of the watched area moved to.
    void originChanged(QPoint origin);

    static Recent recentlyScrolled(Clock::time_point now = Clock::now());
    // The busy test of the library lists' quiet schedulers.
    static bool isBusy() { return recentlyScrolled().recently; }

private:
    QPoint lastOrigin_;
    QPointer<QAbstractScrollArea> area_;
};

}  // namespace tomery::app
