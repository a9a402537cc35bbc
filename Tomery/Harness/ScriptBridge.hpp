#pragma once
// How scripted runs drive and observe a library window, and the result line they print. The bridge holds six
// operations on the first library window (no-ops until the launch run installs them) and is the probe every book
// list of a script launch reports to: it keeps the rows of the last complete load of the filter it asked for and
// resumes the one step that waits for that load (`apply`) and the one that waits for the first complete load
// (`firstRows`). A report for any other filter changes nothing. Waits give up after `waitLimit` and answer false.
// Also here: the measurements the scripts share (widest scrollable view, book list view, longest GUI-thread
// stall, the frame summary text, the settle wait). GUI thread only.
#include "FrameDriver.hpp"
#include "Tomery/Common/LibraryLayout.hpp"
#include "ScriptedRunSteps.hpp"
#include "Tomery/BookBrowser/ListProbe.hpp"

#include "Catalog/Queries/BookFilter.hpp"

#include <QPointer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class QAbstractScrollArea;
class QWidget;

namespace tomery::app {

class HangWatchdog;
class ReaderSession;

// "vorn " + event + " " + fields + LF, then a flush.
void printHarnessLine(std::string_view event, std::string_view fields, std::FILE* out = stdout);
// The line's text without printing it.
std::string harnessLine(std::string_view event, std::string_view fields);
// Two digits after the point ("%.2f").
std::string twoDecimals(double value);
// Free text in a line: every space becomes "_".
std::string lineText(std::string_view text);

class ScriptBridge final : public ListProbe {
public:
    static constexpr std::chrono::seconds defaultWaitLimit{120};

    // The one bridge of the process, made on first use.
    static const std::shared_ptr<ScriptBridge>& shared();

    std::function<void(const catalog::BookFilter&)> setFilter = [](const catalog::BookFilter&) {};
    std::function<void(LibraryLayout)> setLayout = [](LibraryLayout) {};
    std::function<void(const std::set<std::int64_t>&)> setSelection = [](const std::set<std::int64_t>&) {};
    std::function<void()> toggleInspector = [] {};
    std::function<void()> toggleSidebar = [] {};
    std::function<std::shared_ptr<ReaderSession>()> reader = [] { return std::shared_ptr<ReaderSession>(); };
    std::function<void()> detachReader = [] {};

    BookRows rows;
    catalog::BookFilter current;  // all books, no search, by title, ungrouped
    bool loadedOnce = false;
    std::optional<double> firstResultsAt;  // wall-clock seconds since 1970
    std::chrono::milliseconds waitLimit = defaultWaitLimit;

    void report(const catalog::BookFilter& filter, const BookRows& rows, bool complete) override;

    // A suspended step waiting for a complete report; answers false when the wait ran out.
    struct Wait {
        struct State {
            std::coroutine_handle<> handle;
            QPointer<QObject> context;  // the step context when it suspended; gone: never resumed
            bool arrived = false;
            bool resumed = false;
        };
        std::shared_ptr<State> state;  // none: answered at once
        ScriptBridge* bridge = nullptr;
        std::optional<catalog::BookFilter> filter;  // none: the first complete report

        bool await_ready() const noexcept { return !state; }
        void await_suspend(std::coroutine_handle<> handle);
        bool await_resume() const noexcept { return !state || state->arrived; }
    };

    // Shows the filter and waits until the list has reported it complete; at once when it is `current`.
    Wait apply(const catalog::BookFilter& filter);
    // Waits until the list has reported complete rows once.
    Wait firstRows();

    bool hasWaiter() const { return waiter_ != nullptr; }
    bool hasFirstWaiter() const { return firstWaiter_ != nullptr; }

private:
    static void resume(const std::shared_ptr<Wait::State>& state, bool arrived);

    std::optional<catalog::BookFilter> waiterFilter_;
    std::shared_ptr<Wait::State> waiter_;
    std::shared_ptr<Wait::State> firstWaiter_;
};

// The widest scroll area under the window whose contents are taller than its viewport; none without one.
QAbstractScrollArea* widestScrollView(QWidget* window);
// How far the scroll area can scroll down, in pixels (0 when it can't).
double maxScrollOffset(const QAbstractScrollArea* view);
// Depth-first from the view: the first cover grid or book table; none when there is none.
QWidget* findBookList(QWidget* view);
QWidget* bookListView(QWidget* window);
// The longest GUI-thread stall the watchdog saw since it started or was cleared, in whole milliseconds.
std::int64_t longestMainStallMilliseconds(const HangWatchdog* watchdog);
// "hz=… count=… fps=… p50_ms=… p99_ms=… worst_ms=… dropped_pct=…".
std::string frameTimingLine(const FrameTiming& timing);
// The settle wait: 31 frames of the window.
Task<void> nextFrame(QWidget* window);
// The two-frame wait.
Task<void> twoFrames(QWidget* window);

}  // namespace tomery::app
