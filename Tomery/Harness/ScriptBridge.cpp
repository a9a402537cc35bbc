/*
 * Turns the load reports of the book lists into resumptions of waiting script steps, and holds the
 * text, scroll and frame helpers the scripts share. A step awaits the `Wait` it gets from `apply`
 * or `firstRows`; `await_suspend` parks its state in a slot of the bridge, and either `report` or
 * the timer takes it out and calls `resume`. The `resumed` flag in that shared state lets only the
 * first of the two win.
 */
#include "ScriptBridge.hpp"

#include "Tomery/App/HangWatchdog.hpp"
#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include "Metadata/WallClock.hpp"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace tomery::app {

std::string harnessLine(std::string_view event, std::string_view fields) {
    std::string line = "vorn ";
    line.append(event);
    line.push_back(' ');
    line.append(fields);
    line.push_back('\n');
    return line;
}

void printHarnessLine(std::string_view event, std::string_view fields, std::FILE* out) {
    const auto line = harnessLine(event, fields);
    // Flushed line by line, so whoever reads a pipe has each result even if the process dies right
    // after.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string lineText(std::string_view text) {
    std::string result(text);
    // Spaces separate the fields, so a value must hold none: "disk is full" becomes
    // "disk_is_full". Tabs and line feeds pass through.
    for (auto& c : result)
        if (c == ' ') c = '_';
    return result;
}

const std::shared_ptr<ScriptBridge>& ScriptBridge::shared() {
    static const auto bridge = std::make_shared<ScriptBridge>();
    return bridge;
}

void ScriptBridge::resume(const std::shared_ptr<Wait::State>& state, bool arrived) {
    // The flag is set before the call is queued, because resuming one coroutine handle twice is
    // undefined behaviour. With the context gone, the state counts as resumed but the coroutine
    // stays suspended.
    if (!state || state->resumed) return;
    state->resumed = true;
    state->arrived = arrived;
    if (state->handle && state->context)
        QMetaObject::invokeMethod(
            state->context.data(), [handle = state->handle] { handle.resume(); }, Qt::QueuedConnection);
}

void ScriptBridge::report(const catalog::BookFilter& filter, const BookRows& reported, bool complete) {
    if (!(filter == current)) return;
    // Partial reports get this far too, so this is when the first rows came, not when the load was
    // complete.
    if (!firstResultsAt) firstResultsAt = metadata::secondsNow();
    if (!complete) return;
    rows = reported;
    loadedOnce = true;
    if (auto first = std::exchange(firstWaiter_, nullptr)) resume(first, true);
    if (waiter_ && waiterFilter_ && *waiterFilter_ == filter) {
        auto waiting = std::exchange(waiter_, nullptr);
        waiterFilter_.reset();
        resume(waiting, true);
    }
}

ScriptBridge::Wait ScriptBridge::apply(const catalog::BookFilter& filter) {
    if (filter == current) return {};
    // The filter is not shown here but in `await_suspend`, so a `Wait` nobody awaits changes
    // nothing.
    return {std::make_shared<Wait::State>(), this, filter};
}

ScriptBridge::Wait ScriptBridge::firstRows() {
    if (loadedOnce) return {};
    return {std::make_shared<Wait::State>(), this, std::nullopt};
}

void ScriptBridge::Wait::await_suspend(std::coroutine_handle<> handle) {
    state->handle = handle;
    state->context = stepContext();
    if (filter) {
        // Slot and `current` are set before `setFilter` runs: a report made from within that call
        // would otherwise be dropped as one for another filter.
        bridge->waiterFilter_ = filter;
        bridge->waiter_ = state;
        bridge->firstResultsAt.reset();
        bridge->current = *filter;
        bridge->setFilter(*filter);
    } else {
        bridge->firstWaiter_ = state;
    }
    // Unbounded waits end the run instead of hanging it.
    QTimer::singleShot(bridge->waitLimit, stepContext(), [bridge = bridge, weak = std::weak_ptr(state)] {
        // An answered wait may still be alive, hence the check of `resumed`. The slots are cleared
        // only if they hold this very state, so the timer of an old wait leaves a newer one in
        // place.
        auto waiting = weak.lock();
        if (!waiting || waiting->resumed) return;
        if (bridge->waiter_ == waiting) bridge->waiter_ = nullptr, bridge->waiterFilter_.reset();
        if (bridge->firstWaiter_ == waiting) bridge->firstWaiter_ = nullptr;
        resume(waiting, false);
    });
}

QAbstractScrollArea* widestScrollView(QWidget* window) {
    if (!window) return nullptr;
    QAbstractScrollArea* best = nullptr;
    // A std::function, because the lambda calls itself. Child windows are skipped with all they
    // contain; of two equally wide areas the one reached first stays.
    const std::function<void(QWidget*)> walk = [&](QWidget* view) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(view); area && maxScrollOffset(area) > 0)
            if (!best || area->width() > best->width()) best = area;
        for (auto* child : view->children())
            if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) walk(widget);
    };
    walk(window);
    return best;
}

double maxScrollOffset(const QAbstractScrollArea* view) {
    if (!view || !view->verticalScrollBar()) return 0;
    const double offset = view->verticalScrollBar()->maximum() - view->verticalScrollBar()->minimum();
    return std::isfinite(offset) && offset > 0 ? offset : 0;
}

QWidget* findBookList(QWidget* view) {
    if (!view) return nullptr;
    if (qobject_cast<BookCollectionView*>(view) || qobject_cast<BookTableView*>(view)) return view;
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
            if (auto* found = findBookList(widget)) return found;
    return nullptr;
}

QWidget* bookListView(QWidget* window) {
    return window ? findBookList(window) : nullptr;
}

std::int64_t longestMainStallMilliseconds(const HangWatchdog* watchdog) {
    if (!watchdog) return 0;
    // Seconds to milliseconds, cut and not rounded: 0.0129 gives 12.
    return static_cast<std::int64_t>(watchdog->longest() * 1000);
}

std::string frameTimingLine(const FrameTiming& t) {
    return "hz=" + std::to_string(t.hz) + " count=" + std::to_string(t.count) + " fps=" + twoDecimals(t.fps) +
           " p50_ms=" + twoDecimals(t.p50) + " p99_ms=" + twoDecimals(t.p99) + " worst_ms=" + twoDecimals(t.worst) +
           " dropped_pct=" + twoDecimals(t.droppedPct) + (t.clock == "frames" ? std::string() : " clock=" + t.clock);
}

Task<void> nextFrame(QWidget* window) {
    if (!window) co_return;
    FrameDriver driver;
    // `driver` and `run` live in the coroutine frame, so they last through the suspension.
    auto run = driver.run(window, [](int index) { return index < 30; });
    (void)co_await run;
}

Task<void> twoFrames(QWidget* window) {
    if (!window) co_return;
    FrameDriver driver;
    auto run = driver.run(window, [](int index) { return index < 1; });
    (void)co_await run;
}

}  // namespace tomery::app
