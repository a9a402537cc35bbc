// The browsing scripts: "rounds" (layout, middle and sort, search, whale, group and format rounds), "storm",
// "boarding", "voyage", "panels" and "ui", with the frame measurements they share.
#include "BrowsingRounds.hpp"
#include "Tomery/App/HangWatchdog.hpp"
#include "ScriptedRun.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookGrid/UniformGridLayout.hpp"

#include "Catalog/Queries/BookGroups.hpp"
#include "Devices/KindleDriver.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"
#include "Metadata/WallClock.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTableView>
#include <QMainWindow>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tomery::app {

namespace {

using catalog::BookFilter;

// Typing while an e-reader boards stops after this; the connection itself is given up after the second.
constexpr double typingSeconds = 120;
constexpr double connectionSeconds = 600;
// The device-copy case gives up on the look and the copy after this.
constexpr auto deviceCaseLimit = std::chrono::seconds(120);
// The search narrows the list; the prefix then picks the first title in it, with upper and lower
// case told apart.
constexpr std::string_view whaleSearch = "title:vorn";
constexpr std::string_view whalePrefix = "Vorn-Dick";
// Counted in characters these are 9 and 29, so typing and deleting both takes 76 texts, and typing
// alone takes 38.
const std::vector<std::string> typedQueries = {"vorn dick", "author:quellin unread tag:sea"};
const std::vector<std::string> queryTexts = {"m", "vorn", "author:quellin", "the", "author:quellin unread tag:sea"};
constexpr std::string_view burstText = "author:quellin";
const std::vector<std::string> formatQueries = {"format:pdf", "format:epub vorn"};
const std::vector<std::string> formatTexts = {"format:p", "format:pdf", "format:e", "format:epub",
                                              "format:epub vorn"};

// The result is null for a main window without a central widget, so callers that drive frames on
// it test it first where that matters.
QWidget* contentOf(QWidget* window) {
    if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
    return window;
}

// This and the next two builders start from a default BookFilter, so nothing carries over from the
// filter shown before.
BookFilter searchFilter(const std::string& text) {
    BookFilter filter;
    filter.search = text;
    return filter;
}

BookFilter sorted(BookFilter::Sort sort) {
    BookFilter filter;
    filter.sort = sort;
    return filter;
}

BookFilter grouped(BookFilter::Grouping grouping) {
    BookFilter filter;
    filter.group = grouping;
    return filter;
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

// Cuts toward zero, so a drift of 0.9 pixels prints as 0.
std::int64_t whole(double value) {
    return static_cast<std::int64_t>(value);
}

std::string layoutName(LibraryLayout layout) {
    return layout == LibraryLayout::list ? "list" : "grid";
}

// Scrolls the window's widest scroll view to the middle of its height and waits for the next frame; the offset it
// went to, none without a scroll view.
Task<std::optional<double>> scrollToMiddle(QWidget* window) {
    auto* view = widestScrollView(window);
    if (!view) co_return std::optional<double>{};
    const double middle = maxScrollOffset(view) / 2;
    scrollTo(view, middle);
    auto settling = nextFrame(window);
    co_await settling;
    // The offset returned is the one asked for, not one read back from the scroll bar; the drift
    // figures are measured against it.
    co_return middle;
}

}  // namespace

// A false answer means the run is over, either because it had ended already or because the wait
// failed, in which case the failure is printed and the run ended here. Callers therefore just
// return on false, without a message of their own.
Task<bool> ScriptedRun::show(BookFilter filter) {
    if (ended) co_return false;
    auto waiting = bridge->apply(filter);
    const bool arrived = co_await waiting;
    if (arrived || ended) co_return arrived && !ended;
    print("script_failed", "reason=timeout");
    end();
    co_return false;
}

// The time covers the span from the request to the arrival of the rows, and the following frame is
// awaited but not counted. Stalls are cleared first, so a stall read afterwards spans both the
// loading and that frame. A window destroyed meanwhile still gives a time, so callers must test
// their own guard before touching it.
Task<std::optional<double>> ScriptedRun::timedShow(BookFilter filter, QWidget* window) {
    QPointer<QWidget> guarded(window);
    resetStalls();
    const auto start = std::chrono::steady_clock::now();
    auto showing = show(std::move(filter));
    if (!co_await showing) co_return std::nullopt;
    const double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!guarded) co_return loadMs;
    auto drawn = nextFrame(guarded);
    co_await drawn;
    co_return loadMs;
}

// Called at the start of a measurement so that the stall read at its end belongs to that stretch
// alone. Without a watchdog it does nothing.
void ScriptedRun::resetStalls() const {
    if (watchdog) watchdog->clear();
}

std::int64_t ScriptedRun::stallMilliseconds() const {
    return longestMainStallMilliseconds(watchdog);
}

// Scrolls from the top by a fixed number of pixels per frame and prints the frame timing. Without
// keepGoing it runs to the bottom: 400 pixels a frame over a 40000 pixel range takes 100 steps.
// With keepGoing, that function alone decides, apart from the view being destroyed.
Task<void> ScriptedRun::measureScrollFrames(QWidget* window, std::string name, std::function<bool()> keepGoing,
                                            double pointsPerFrame) {
    QPointer<QAbstractScrollArea> view(widestScrollView(window));
    QWidget* content = contentOf(window);
    if (!view || !content) {
        print(name, "error=no_scroll_view");
        co_return;
    }
    scrollTo(view, 0);
    auto settling = nextFrame(window);
    co_await settling;
    resetStalls();
    // Held through a shared pointer because the callback's own captures are const, yet the offset
    // must grow from frame to frame.
    auto offset = std::make_shared<double>(0);
    FrameDriver driver;
    auto running = driver.run(content, [view, offset, keepGoing, pointsPerFrame](int index) {
        *offset += pointsPerFrame;
        if (!view) return false;
        scrollTo(view, *offset);
        // Reaching the bottom doesn't stop this branch: the offset goes on growing while the
        // scroll bar stays clamped at its end.
        if (keepGoing) return keepGoing();
        // The range is read anew at each step, since it can change while rows arrive. The index
        // limit ends the run even if the bottom keeps moving away.
        return *offset < maxScrollOffset(view) && index < 30000;
    });
    const FrameTiming timing = co_await running;
    // The height field is the farthest scroll offset, without the viewport's height that
    // documentHeight adds.
    print("frames", "name=" + name + " " + frameTimingLine(timing) + " height=" +
                        number(whole(maxScrollOffset(view))) + " stall_ms=" + number(stallMilliseconds()));
}

Task<void> ScriptedRun::measureResizeFrames(QWidget* window, std::string name) {
    QWidget* content = contentOf(window);
    if (!content) co_return;
    QPointer<QWidget> guarded(window);
    const QRect start = window->geometry();
    // A static switch, so it applies to every grid layout in the process until it is set back on
    // at the end. An early return added between the two would leave it off.
    UniformGridLayout::settlesWidth = false;
    resetStalls();
    FrameDriver driver;
    auto running = driver.run(content, [guarded, start](int index) {
        if (!guarded) return false;
        // One full cosine wave over 240 frames, narrowing and widening smoothly: a 1400 pixel
        // window is 1230 wide at index 60, 1060 at 120 and 1400 again at 240.
        const double width = start.width() - 170 * (1 - std::cos(2 * std::numbers::pi * index / 240));
        guarded->setGeometry(start.x(), start.y(), static_cast<int>(std::lround(width)), start.height());
        // Paints at once instead of on a later event, so the cost of the new width falls into the
        // frame being timed.
        guarded->repaint();
        return index < 240;
    });
    const FrameTiming timing = co_await running;
    if (guarded) {
        // Puts the exact starting geometry back even when the driver stopped partway through the
        // wave.
        guarded->setGeometry(start);
        guarded->repaint();
    }
    print("frames", "name=" + name + " " + frameTimingLine(timing) + " stall_ms=" + number(stallMilliseconds()));
    UniformGridLayout::settlesWidth = true;
}

// Runs the action eight times and watches the frames after each, keeping the worst frame, the mean
// share of dropped frames, the largest width change and the quickest first move of the covers.
// With a toggle as the action, the even number of rounds leaves the panel as it was found.
Task<void> ScriptedRun::measurePanelFrames(QWidget* window, std::string name, std::function<void()> action) {
    QPointer<QWidget> content(contentOf(window));
    if (!content) co_return;
    QPointer<QWidget> guarded(window);
    // A fixed width gives the panels the same room in each measurement, whatever size an earlier
    // step left behind.
    window->setGeometry(window->x(), window->y(), 1440, window->height());
    window->repaint();
    auto settling = nextFrame(window);
    co_await settling;
    if (!guarded || !content) co_return;
    const auto widestWidth = [guarded] {
        auto* view = widestScrollView(guarded);
        return view ? static_cast<std::int64_t>(view->width()) : std::int64_t(0);
    };
    const std::int64_t startWidth = widestWidth();
    resetStalls();
    double worst = 0;
    double dropped = 0;
    std::int64_t moved = 0;
    std::vector<double> firstMoves;
    // Carries values between the frame callback and the loop over the rounds; start and baseline
    // are set anew at the first frame of a round.
    struct Shared {
        double start = 0;
        std::vector<double> baseline;
        std::optional<double> firstMove;
    };
    auto shared = std::make_shared<Shared>();
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    for (int round = 0; round < 8; ++round) {
        FrameDriver driver;
        auto running = driver.run(content, [guarded, shared, action, now](int index) {
            if (!guarded) return false;
            if (index == 0) {
                // The action runs before the clock and the baseline are taken. Covers that jump
                // within the call itself are thus part of the baseline, and only a later change
                // counts as the first move.
                action();
                shared->start = now();
                shared->baseline = leadingCoverFrames(guarded);
            }
            // Only the first difference is kept; once firstMove is set, later frames of the round
            // leave it alone.
            if (!shared->firstMove && leadingCoverFrames(guarded) != shared->baseline)
                shared->firstMove = (now() - shared->start) * 1000;
            return index < 45;
        });
        const FrameTiming timing = co_await running;
        if (!guarded) co_return;
        if (shared->firstMove) firstMoves.push_back(*shared->firstMove);
        // Without this reset the first round's value would stay set, and the following rounds
        // would report it again instead of measuring.
        shared->firstMove.reset();
        worst = std::max(worst, timing.worst);
        // An eighth of each round's share adds up to the mean of the eight: two rounds at 4
        // percent and six at 0 give 1 percent.
        dropped += timing.droppedPct * 0.125;
        // Taking the maximum keeps the change from the rounds that open the panel: a view going
        // from 1200 to 900 and back gives 300, then 0, and 300 is printed.
        moved = std::max(moved, std::abs(widestWidth() - startWidth));
    }
    // Stays at -1 when the covers never moved, which is the case in the list layout, where
    // leadingCoverFrames is empty both before and after.
    const double firstMove = firstMoves.empty() ? -1 : *std::min_element(firstMoves.begin(), firstMoves.end());
    print("panel", "name=" + name + " worst_ms=" + twoDecimals(worst) + " dropped_pct=" + twoDecimals(dropped) +
                       " moved_pt=" + number(moved) + " covers_first_move_ms=" + twoDecimals(firstMove) +
                       " stall_ms=" + number(stallMilliseconds()));
}

// The order matters: the layout round ends in the grid with the full list, which the middle round
// starts from, and the search and whale rounds return to the full list. The group rounds end in
// the list layout, so the format round is measured there and the grid is set again only at the
// end.
Task<void> ScriptedRun::rounds(QWidget* window) {
    // A co_await lets the event loop run, and the window can be destroyed meanwhile. The raw
    // pointer may be used again only after this guard has been tested.
    QPointer<QWidget> guarded(window);
    auto layout = layoutRound(window);
    co_await layout;
    if (ended || !guarded) co_return;
    auto middle = middleAndSortRound(window);
    co_await middle;
    if (ended || !guarded) co_return;
    auto search = searchRound(window);
    co_await search;
    if (ended || !guarded) co_return;
    auto whale = whaleRound(window);
    co_await whale;
    static constexpr LibraryLayout layouts[] = {LibraryLayout::grid, LibraryLayout::list};
    for (const auto layout : layouts) {
        if (ended || !guarded) co_return;
        auto groups = groupRounds(window, layout);
        co_await groups;
    }
    if (ended || !guarded) co_return;
    auto format = formatRound(window);
    co_await format;
    if (ended || !guarded) co_return;
    bridge->setLayout(LibraryLayout::grid);
    auto settling = nextFrame(window);
    co_await settling;
}

// Scrolls both layouts to their end over the unfiltered list. The list comes last, so the resize
// after the loop is measured in the list layout, from where its scrolling stopped; then the grid
// is set for the next round.
Task<void> ScriptedRun::layoutRound(QWidget* window) {
    QPointer<QWidget> guarded(window);
    auto showing = show(BookFilter{});
    if (!co_await showing) co_return;
    static constexpr std::pair<LibraryLayout, std::string_view> ends[] = {{LibraryLayout::grid, "grid_end"},
                                                                           {LibraryLayout::list, "list_end"}};
    for (const auto& end : ends) {
        if (!guarded || ended) co_return;
        bridge->setLayout(end.first);
        auto settling = nextFrame(window);
        co_await settling;
        auto scrolling = measureScrollFrames(window, std::string(end.second), {}, 400);
        co_await scrolling;
    }
    if (!guarded || ended) co_return;
    auto resizing = measureResizeFrames(window, "end_resize");
    co_await resizing;
    bridge->setLayout(LibraryLayout::grid);
    auto settling = nextFrame(window);
    co_await settling;
}

// Scrolls to the middle once and then changes only the sort order. Each drift is measured against
// that first offset, not against the previous sort, so it shows how far the list has moved in
// total.
Task<void> ScriptedRun::middleAndSortRound(QWidget* window) {
    QPointer<QWidget> guarded(window);
    auto scrolling = scrollToMiddle(window);
    const auto middle = co_await scrolling;
    if (!middle) {
        print("middle", "error=no_scroll_view");
        co_return;
    }
    static constexpr BookFilter::Sort sorts[] = {BookFilter::Sort::author, BookFilter::Sort::series,
                                                 BookFilter::Sort::title};
    for (const auto sort : sorts) {
        if (!guarded || ended) co_return;
        auto showing = timedShow(sorted(sort), window);
        const auto loadMs = co_await showing;
        if (!loadMs || !guarded) co_return;
        const double position = scrollPosition(widestScrollView(window));
        print("sort", "name=" + std::string(BookFilter::rawValue(sort)) + " load_ms=" + twoDecimals(*loadMs) +
                          " drift_pt=" + number(whole(std::abs(position - *middle))) +
                          " stall_ms=" + number(stallMilliseconds()));
    }
    auto resizing = measureResizeFrames(window, "middle_resize");
    co_await resizing;
}

// Works in three parts: typing and deleting whole queries key by key, timing a set of texts in the
// engine without the window, and sending a burst of filters to see that the last one wins.
Task<void> ScriptedRun::searchRound(QWidget* window) {
    QPointer<QWidget> guarded(window);
    QWidget* content = contentOf(window);
    resetStalls();
    std::vector<double> first;
    std::vector<double> full;
    for (const auto& query : typedQueries)
        for (const auto& text : keySequence(query)) {
            if (!guarded || ended) co_return;
            // Read from secondsNow because firstResultsAt is subtracted from it below; a start
            // taken from the steady clock would make the difference meaningless.
            const double start = metadata::secondsNow();
            auto showing = show(searchFilter(text));
            if (!co_await showing) co_return;
            const double now = metadata::secondsNow();
            full.push_back((now - start) * 1000);
            // When no earlier arrival was noted, the time of the full answer stands in, so this
            // list keeps one entry per key.
            first.push_back((bridge->firstResultsAt.value_or(now) - start) * 1000);
            // Lets the window draw between keys. The time has already been taken, so drawing isn't
            // counted in it.
            auto waiting = twoFrames(content);
            co_await waiting;
        }
    const auto firsts = summarize(first);
    const auto fulls = summarize(full);
    print("search", "keys=" + number(static_cast<std::int64_t>(first.size())) + " p50_ms=" + twoDecimals(firsts.p50) +
                        " p95_ms=" + twoDecimals(firsts.p95) + " max_ms=" + twoDecimals(firsts.max) +
                        " full_p50_ms=" + twoDecimals(fulls.p50) + " full_max_ms=" + twoDecimals(fulls.max) +
                        " stall_ms=" + number(stallMilliseconds()));
    // The benchmarks pointer is captured on the calling thread, so the worker doesn't reach
    // through the engine. Without an engine an empty default result comes back.
    const auto timings = [this](std::vector<std::string> texts) {
        return onWorker(workers, [benchmarks = engine ? engine->benchmarks() : nullptr, texts] {
            return benchmarks ? benchmarks->run(texts)
                              : catalog::DbResult<std::vector<catalog::CatalogBenchmarks::QueryTiming>>{};
        });
    };
    auto timing = timings(queryTexts);
    const auto timed = co_await timing;
    if (!guarded || ended) co_return;
    if (timed)
        for (const auto& t : *timed)
            print("query", "ms=" + twoDecimals(t.milliseconds) + " rows=" + number(t.rows) + " text=" + lineText(t.text));
    std::string text;
    const auto prefixes = typedPrefixes(burstText);
    // Sends the first 13 of the 14 prefixes without waiting for an answer. It goes past show, so
    // the arrival mark and the current filter are set by hand.
    for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
        bridge->firstResultsAt.reset();
        bridge->current = searchFilter(prefixes[i]);
        bridge->setFilter(bridge->current);
    }
    auto showing = show(searchFilter(std::string(burstText)));
    if (!co_await showing) co_return;
    auto counting = timings({std::string(burstText)});
    const auto counted = co_await counting;
    if (!guarded || ended) co_return;
    // The engine's own row count for the same text. A late answer to a shorter prefix would leave
    // the shown count different from it; -1 says the count couldn't be read.
    const std::int64_t expected = counted && !counted->empty() ? counted->front().rows : -1;
    print("stale", "shown=" + number(static_cast<std::int64_t>(bridge->rows.size())) + " expected=" + number(expected));
    auto back = show(BookFilter{});
    co_await back;
}

// Selects one particular book and times what the selection costs, first up to the drawing that
// follows and then over a stretch of frames without further input.
Task<void> ScriptedRun::whaleRound(QWidget* window) {
    QPointer<QWidget> guarded(window);
    QWidget* content = contentOf(window);
    auto searching = show(searchFilter(std::string(whaleSearch)));
    if (!co_await searching) co_return;
    std::optional<std::int64_t> whale;
    for (const auto& row : bridge->rows)
        if (row.title.starts_with(whalePrefix)) {
            whale = row.id;
            break;
        }
    if (!whale) {
        // The full list is brought back on this path as well, since the next round expects it.
        auto back = show(BookFilter{});
        if (!co_await back) co_return;
        print("whale", "error=not_found");
        co_return;
    }
    resetStalls();
    const auto start = std::chrono::steady_clock::now();
    bridge->setSelection({*whale});
    auto drawn = twoFrames(content);
    co_await drawn;
    if (!guarded || ended) co_return;
    // Spans the selection and both awaited frames, so it is an upper bound for the first one.
    const double firstFrame = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    FrameDriver driver;
    // The callback changes nothing; it only keeps frames coming, so slow work still caused by the
    // selection shows up in the worst frame.
    auto running = driver.run(content, [](int index) { return index < 120; });
    const FrameTiming timing = co_await running;
    if (!guarded || ended) co_return;
    print("whale", "first_frame_ms=" + twoDecimals(firstFrame) + " worst_frame_ms=" + twoDecimals(timing.worst) +
                       " stall_ms=" + number(stallMilliseconds()));
    // The selection is cleared before the list changes back, so no later round is measured with
    // the book still selected.
    bridge->setSelection({});
    auto back = show(BookFilter{});
    co_await back;
}

// Measures grouping by series and then no grouping in one layout, so it leaves the list ungrouped.
// Both drifts refer to the middle offset found before the first grouping.
Task<void> ScriptedRun::groupRounds(QWidget* window, LibraryLayout layout) {
    QPointer<QWidget> guarded(window);
    bridge->setLayout(layout);
    auto settling = nextFrame(window);
    co_await settling;
    if (!guarded || ended) co_return;
    auto scrolling = scrollToMiddle(window);
    const auto middle = co_await scrolling;
    if (!middle) {
        print("group", "error=no_scroll_view");
        co_return;
    }
    static constexpr BookFilter::Grouping groupings[] = {BookFilter::Grouping::series, BookFilter::Grouping::none};
    for (const auto grouping : groupings) {
        if (!guarded || ended) co_return;
        auto showing = timedShow(grouped(grouping), window);
        const auto loadMs = co_await showing;
        if (!loadMs || !guarded || ended) co_return;
        QPointer<QAbstractScrollArea> found(widestScrollView(window));
        const double drift = std::abs(scrollPosition(found) - *middle);
        // The groups are worked out here from the rows shown, apart from the view, so the printed
        // line sets the expected groups beside the headers found on screen.
        const catalog::BookGroups groups(bridge->rows.vector(), grouping, {});
        // Read before the scrolling below, which serves only to count headers and must not add to
        // the figure.
        const std::int64_t stall = stallMilliseconds();
        std::int64_t headers = 0;
        if (found) {
            // Headers are counted at the top, so the count doesn't depend on how long the group in
            // the middle happens to be.
            scrollTo(found, 0);
            auto top = nextFrame(window);
            co_await top;
            headers = visibleGroupHeaderCount(found);
            // Back to the middle, as the next grouping's drift is measured from there.
            scrollTo(found, *middle);
            auto again = nextFrame(window);
            co_await again;
        }
        print("group", "name=" + std::string(BookFilter::rawValue(grouping)) + " layout=" + layoutName(layout) +
                           " load_ms=" + twoDecimals(*loadMs) + " drift_pt=" + number(whole(drift)) +
                           " groups=" + number(static_cast<std::int64_t>(groups.groups.size())) +
                           " headers_shown=" + number(headers) + " stall_ms=" + number(stall));
    }
}

// Repeats the typing measurement for format queries, 20 and 32 texts long, and then times the
// format texts in the engine. Only the time to the first results is kept here.
Task<void> ScriptedRun::formatRound(QWidget* window) {
    QPointer<QWidget> guarded(window);
    QWidget* content = contentOf(window);
    auto showing = show(BookFilter{});
    if (!co_await showing) co_return;
    resetStalls();
    std::vector<double> first;
    for (const auto& query : formatQueries)
        for (const auto& text : keySequence(query)) {
            if (!guarded || ended) co_return;
            const double start = metadata::secondsNow();
            auto typed = show(searchFilter(text));
            if (!co_await typed) co_return;
            const double now = metadata::secondsNow();
            first.push_back((bridge->firstResultsAt.value_or(now) - start) * 1000);
            auto waiting = twoFrames(content);
            co_await waiting;
        }
    const auto firsts = summarize(first);
    print("format_search", "keys=" + number(static_cast<std::int64_t>(first.size())) +
                               " p50_ms=" + twoDecimals(firsts.p50) + " p95_ms=" + twoDecimals(firsts.p95) +
                               " max_ms=" + twoDecimals(firsts.max) + " stall_ms=" + number(stallMilliseconds()));
    auto timing = onWorker(workers, [benchmarks = engine ? engine->benchmarks() : nullptr] {
        return benchmarks ? benchmarks->run(formatTexts)
                          : catalog::DbResult<std::vector<catalog::CatalogBenchmarks::QueryTiming>>{};
    });
    const auto timed = co_await timing;
    if (!guarded || ended) co_return;
    if (timed)
        for (const auto& t : *timed)
            print("format_query",
                  "ms=" + twoDecimals(t.milliseconds) + " rows=" + number(t.rows) + " text=" + lineText(t.text));
    // The answer isn't tested because nothing follows; if it fails, show has already ended the
    // run.
    auto back = show(BookFilter{});
    co_await back;
}

// Scrolls the full list while an import changes the catalog underneath it, then reports how many
// books changed and how high the list has become.
Task<void> ScriptedRun::storm(QWidget* window) {
    if (!options.library) {
        print("storm", "error=no_library");
        co_return;
    }
    QPointer<QWidget> guarded(window);
    auto showing = show(BookFilter{});
    if (!co_await showing) co_return;
    auto settling = nextFrame(window);
    co_await settling;
    if (!guarded || ended) co_return;
    resetStalls();
    // The import runs on a worker; its end is noted on the GUI thread, which alone reads the flag.
    struct Outcome {
        // Starts as true before the work is posted, so the scroll can't take an import that hasn't
        // begun for one that has finished.
        bool running = true;
        std::int64_t changed = -1;
    };
    auto outcome = std::make_shared<Outcome>();
    QPointer<QObject> context(stepContext());
    // Everything the worker needs is captured by value, the library path included, so it doesn't
    // read this object while the GUI thread uses it.
    workers->post([importer = engine->importer(), root = *options.library, outcome, context] {
        auto report = importer->run(root);
        const std::int64_t changed = report ? static_cast<std::int64_t>(report->changed) : -1;
        if (context)
            QMetaObject::invokeMethod(
                context.data(),
                [outcome, changed] {
                    outcome->changed = changed;
                    outcome->running = false;
                },
                Qt::QueuedConnection);
    });
    // The scroll lasts as long as the import and waits at the bottom if it gets there first. It
    // can also return early, without a scroll view for instance, which is why the flag is polled
    // again afterwards.
    auto scrolling = measureScrollFrames(window, "storm_scroll", [outcome] { return outcome->running; }, 40);
    co_await scrolling;
    while (outcome->running) co_await Sleep{std::chrono::milliseconds(20)};
    // Gives the list a second to take in the last changes before its height is read.
    co_await Sleep{std::chrono::milliseconds(1000)};
    if (!guarded || ended) co_return;
    print("storm", "changed=" + number(outcome->changed) +
                       " height_after=" + number(whole(documentHeight(widestScrollView(window)))));
}

// Types queries while an e-reader is being connected on a worker, to show how far the connection
// slows the search. The typing goes in whole passes over the queries, and each pass ends with the
// full list.
Task<void> ScriptedRun::boarding(QWidget* window) {
    const auto sender = engine ? engine->sender() : nullptr;
    std::vector<libraryfs::MountedDevice> found;
    // Both the folder of volumes and the sender are needed; without either, nothing is found and
    // the case reports no device.
    if (options.boardingVolumes && sender) {
        const libraryfs::DeviceFinder finder{{std::make_shared<devices::KindleDriver>("kindle")},
                                             sender->parts().finder.identify};
        found = finder.find(*options.boardingVolumes);
    }
    if (found.empty()) {
        print("boarding", "error=no_device");
        co_return;
    }
    QPointer<QWidget> guarded(window);
    QWidget* content = contentOf(window);
    resetStalls();
    const auto start = std::chrono::steady_clock::now();
    // Both fields are written by a call queued to the GUI thread, where the loops below read them,
    // so no lock is needed.
    struct BoardingFlag {
        bool done = false;
        std::int64_t books = -1;
    };
    auto flag = std::make_shared<BoardingFlag>();
    QPointer<QObject> context(stepContext());
    workers->post([sender, device = found.front(), flag, context] {
        const auto connection = sender->deviceConnected(device, [](std::int64_t) {});
        const std::int64_t books = connection ? connection->books : -1;
        if (context)
            QMetaObject::invokeMethod(
                context.data(),
                [flag, books] {
                    flag->books = books;
                    flag->done = true;
                },
                Qt::QueuedConnection);
    });
    std::vector<double> first;
    std::int64_t during = 0;
    const auto elapsed = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Tested after the pass, so all 38 prefixes are typed at least once even if the connection is
    // done at once. The typing limit is likewise checked only between passes.
    do {
        for (const auto& query : typedQueries)
            for (const auto& text : typedPrefixes(query)) {
                if (!guarded || ended) co_return;
                const double keyStart = metadata::secondsNow();
                auto typed = show(searchFilter(text));
                if (!co_await typed) co_return;
                const double now = metadata::secondsNow();
                first.push_back((bridge->firstResultsAt.value_or(now) - keyStart) * 1000);
                // Counts keys whose answer came while the connection was still open work, which
                // tells them from those typed after it.
                if (!flag->done) ++during;
                auto waiting = twoFrames(content);
                co_await waiting;
            }
        auto back = show(BookFilter{});
        if (!co_await back) co_return;
    } while (!flag->done && elapsed() < typingSeconds);
    // The connection gets a time limit of its own; past it the books read -1 and the run goes on.
    while (!flag->done && elapsed() < connectionSeconds) co_await Sleep{std::chrono::milliseconds(20)};
    if (!guarded || ended) co_return;
    // Taken after both loops, so it runs to the end of the typing pass in which the connection
    // finished, not to the moment it did.
    const double connect = elapsed();
    const auto times = summarize(first);
    print("boarding", "books=" + number(flag->done ? flag->books : -1) + " connect_s=" + twoDecimals(connect) +
                          " keys=" + number(static_cast<std::int64_t>(first.size())) + " keys_during=" +
                          number(during) + " p50_ms=" + twoDecimals(times.p50) + " p95_ms=" + twoDecimals(times.p95) +
                          " max_ms=" + twoDecimals(times.max) + " stall_ms=" + number(stallMilliseconds()));
}

// Repeats four of the rounds until the time is up and prints the memory in use after each lap, so
// growth from lap to lap can be seen.
Task<void> ScriptedRun::voyage(QWidget* window) {
    QPointer<QWidget> guarded(window);
    // A negative duration counts as zero and gives no laps. The end is tested only before a lap:
    // with 60 seconds and laps of 25, the third starts at 50 and finishes at 75.
    const auto endAt = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, options.voyageSeconds)));
    const auto memory = [this](int lap) {
        print("memory", "lap=" + std::to_string(lap) + " footprint_mb=" + number(footprintMegabytes(false)) +
                            " peak_mb=" + number(footprintMegabytes(true)));
    };
    // Lap 0 is the starting figure that later laps are compared with.
    memory(0);
    for (int lap = 1; std::chrono::steady_clock::now() < endAt; ++lap) {
        auto layout = layoutRound(window);
        co_await layout;
        if (!guarded || ended) co_return;
        auto middle = middleAndSortRound(window);
        co_await middle;
        if (!guarded || ended) co_return;
        auto search = searchRound(window);
        co_await search;
        if (!guarded || ended) co_return;
        auto whale = whaleRound(window);
        co_await whale;
        if (!guarded || ended) co_return;
        memory(lap);
    }
}

Task<void> ScriptedRun::panels(QWidget* window) {
    QPointer<QWidget> guarded(window);
    auto showing = show(BookFilter{});
    if (!co_await showing) co_return;
    // Opens and closes the inspector once before measuring, so one-time work of the first opening
    // stays out of the figures and the panel ends as it began.
    bridge->toggleInspector();
    co_await Sleep{std::chrono::milliseconds(600)};
    bridge->toggleInspector();
    co_await Sleep{std::chrono::milliseconds(600)};
    static constexpr LibraryLayout layouts[] = {LibraryLayout::grid, LibraryLayout::list};
    for (const auto layout : layouts) {
        if (!guarded || ended) co_return;
        bridge->setLayout(layout);
        auto settling = nextFrame(window);
        co_await settling;
        if (!guarded || ended) co_return;
        auto inspector = measurePanelFrames(window, "inspector_" + layoutName(layout),
                                            [bridge = bridge] { bridge->toggleInspector(); });
        co_await inspector;
        if (!guarded || ended) co_return;
        // Runs after the inspector's eight toggles, so the sidebar is measured with the inspector
        // back in its starting state.
        auto sidebar = measurePanelFrames(window, "sidebar_" + layoutName(layout),
                                          [bridge = bridge] { bridge->toggleSidebar(); });
        co_await sidebar;
    }
}
// Takes the cases one by one, each working on the state the previous one left, so their order in
// the options matters. Cases that name a filter show it and print the row count with the first
// title; the others act on the window or measure it.
Task<void> ScriptedRun::ui(QWidget* window) {
    QPointer<QWidget> guarded(window);
    QWidget* content = contentOf(window);
    const auto caseLine = [this](const std::string& text) {
        const auto& rows = bridge->rows;
        // Fields are separated by tabs because titles and case texts can hold spaces. An empty
        // list leaves the title field empty.
        const std::string line = "ui_case\t" + text + "\t" + std::to_string(rows.size()) + "\t" +
                                 (rows.empty() ? std::string() : rows[0].title) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);  // flushed with the next harness line
    };
    for (const auto& text : options.cases) {
        if (!guarded || ended) co_return;
        const auto [name, argument] = splitCase(text);
        const std::string caseName = name.value_or("");
        // Stays empty for cases that aren't filters. An unknown sort name isn't an error but sorts
        // by title.
        std::optional<BookFilter> filter;
        if (caseName == "scope-all") filter = BookFilter{};
        else if (caseName == "scope-recent") filter = BookFilter{}, filter->scope = BookFilter::Scope::recentlyAdded();
        else if (caseName == "series") filter = BookFilter{}, filter->scope = BookFilter::Scope::series(argument);
        else if (caseName == "tag") filter = BookFilter{}, filter->scope = BookFilter::Scope::tag(argument);
        else if (caseName == "author") filter = BookFilter{}, filter->scope = BookFilter::Scope::author(argument);
        else if (caseName == "search") filter = searchFilter(argument);
        else if (caseName == "sort")
            filter = sorted(BookFilter::sortFromRawValue(argument).value_or(BookFilter::Sort::title));
        if (filter) {
            auto showing = show(*filter);
            if (!co_await showing) co_return;
            auto waiting = twoFrames(content);
            co_await waiting;
            caseLine(text);
        } else if (caseName == "shown") {
            auto settling = nextFrame(window);
            co_await settling;
            if (!guarded) co_return;
            auto* view = widestScrollView(window);
            // The value -1 means the widest view isn't a table. In a grouped table this number can
            // exceed the rows, because group headings are table rows too.
            const std::int64_t tableRows =
                qobject_cast<QTableView*>(view) ? static_cast<QTableView*>(view)->model()->rowCount() : -1;
            print("ui_layout", "case=shown:" + argument + " table_rows=" + number(tableRows) + " rows=" +
                                   number(static_cast<std::int64_t>(bridge->rows.size())) +
                                   " y=" + number(view ? whole(scrollPosition(view)) : -1));
        } else if (caseName == "deep") {
            // Prints nothing itself; a "shown" case after it reports the position reached.
            if (auto* view = widestScrollView(window)) scrollTo(view, maxScrollOffset(view));
            auto settling = nextFrame(window);
            co_await settling;
        } else if (caseName == "select-all") {
            auto* view = widestScrollView(window);
            // Without a scroll view the case is passed over and leaves no line.
            if (!view) continue;
            QPointer<QAbstractScrollArea> target(view);
            const auto t0 = std::chrono::steady_clock::now();
            if (auto* table = qobject_cast<QTableView*>(view)) table->selectAll();
            else {
                // The grid gets the key press a user would send. sendEvent returns only after the
                // view has handled it, so the next clock reading covers the whole handling.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, "a");
                QApplication::sendEvent(view, &press);
            }
            const auto t1 = std::chrono::steady_clock::now();
            auto waiting = twoFrames(content);
            co_await waiting;
            if (!guarded) co_return;
            const auto ms = [t0](auto t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
            // Stays -1 for a view that is neither a table nor the cover grid, or one destroyed
            // during the wait.
            std::int64_t selected = -1;
            if (auto* table = qobject_cast<QTableView*>(target.data()); table && table->selectionModel())
                selected = table->selectionModel()->selectedRows().size();
            else if (auto* grid = qobject_cast<BookCollectionView*>(target.data()))
                selected = static_cast<std::int64_t>(grid->selectionIndexes().size());
            print("ui_select_all", "selected=" + number(selected) + " handled_ms=" + twoDecimals(ms(t1)) +
                                       " next_frame_ms=" + twoDecimals(ms(std::chrono::steady_clock::now())));
        } else if (caseName == "toolbar") {
            // An argument that isn't a whole number means 900. The clamp keeps the value within
            // what Qt allows for a widget before it is narrowed to int.
            const auto width = wholeNumber(argument).value_or(900);
            window->setGeometry(window->x(), window->y(),
                                static_cast<int>(std::clamp<std::int64_t>(width, 0, QWIDGETSIZE_MAX)),
                                window->height());
            window->repaint();
            auto settling = nextFrame(window);
            co_await settling;
            if (!guarded) co_return;
            const auto fields = toolbarFields(window, argument);
            print("ui_toolbar", fields.value_or("error=no_toolbar"));
        } else if (caseName == "layout") {
            // Any argument other than "list" sets the grid.
            bridge->setLayout(argument == "list" ? LibraryLayout::list : LibraryLayout::grid);
            auto settling = nextFrame(window);
            co_await settling;
            if (!guarded) co_return;
            auto* view = widestScrollView(window);
            const std::int64_t tableRows =
                qobject_cast<QTableView*>(view) ? static_cast<QTableView*>(view)->model()->rowCount() : -1;
            print("ui_layout", "case=" + argument + " table_rows=" + number(tableRows) +
                                   " rows=" + number(static_cast<std::int64_t>(bridge->rows.size())));
        } else if (caseName == "device-copy") {
            auto copying = deviceCopyCase(argument);
            co_await copying;
        } else {
            // An empty case text ends up here too. The case line still follows, so the output
            // keeps an entry for it.
            print("ui_case", "error=unknown_case");
            auto waiting = twoFrames(content);
            co_await waiting;
            caseLine(text);
        }
    }
}

// Looks for a connected device, copies one book to it and prints a single line with the device,
// the outcome and the state of the menu command. Having no device is no early exit: the line is
// printed with "none" and "failed".
Task<void> ScriptedRun::deviceCopyCase(const std::string& argument) {
    DeviceMonitor* monitor = devices ? devices() : nullptr;
    // One deadline for both waits: if looking for devices takes 100 of the 120 seconds, 20 are
    // left for the copy.
    const auto started = std::chrono::steady_clock::now();
    const auto withinLimit = [started] { return std::chrono::steady_clock::now() - started < deviceCaseLimit; };
    if (monitor) {
        QPointer<DeviceMonitor> guardedMonitor(monitor);
        monitor->requestPass();
        while (guardedMonitor && guardedMonitor->isPassing() && withinLimit())
            co_await Sleep{std::chrono::milliseconds(20)};
        if (!guardedMonitor || ended) co_return;
    }
    std::optional<libraryfs::MountedDevice> device;
    std::optional<std::int64_t> deviceID;
    if (monitor && !monitor->connected().empty()) {
        device = monitor->connected().front();
        // The monitor gives the device and its number separately, so the number is found by
        // comparing root folders.
        for (const auto& [identity, id] : monitor->ids())
            if (const auto mounted = monitor->mounted(id); mounted && mounted->root == device->root) {
                deviceID = id;
                break;
            }
    }
    std::string outcome = "failed";
    // A pass still running here means the wait hit the limit; the copy is then not tried and the
    // outcome stays "failed".
    if (device && deviceID && !monitor->isPassing()) {
        const std::int64_t book = wholeNumber(argument).value_or(-1);
        struct Copy {
            bool done = false;
            std::string outcome = "failed";
        };
        // Shared with the queued answer, so one that comes after the limit still has an object to
        // write to once this coroutine has moved on.
        auto copy = std::make_shared<Copy>();
        QPointer<QObject> context(stepContext());
        workers->post([sender = engine->sender(), book, id = *deviceID, mounted = *device, copy, context] {
            const auto sent = sender->copyToDevice({book}, id, mounted, true);
            std::string text = sent ? sentDescription(*sent) : "failed";
            if (context)
                QMetaObject::invokeMethod(
                    context.data(),
                    [copy, text] {
                        copy->outcome = text;
                        copy->done = true;
                    },
                    Qt::QueuedConnection);
        });
        while (!copy->done && withinLimit()) co_await Sleep{std::chrono::milliseconds(20)};
        if (ended) co_return;
        if (copy->done) outcome = copy->outcome;
    }
    // Stays false when there is no menu or no command with exactly this text, ellipsis character
    // included. The menu is asked for book 1, whatever the case's argument was.
    bool enabled = false;
    if (bookMenu)
        if (const auto menu = bookMenu({1}))
            for (auto* action : menu->actions())
                if (action->text() == QStringLiteral("Copy to Device\u2026")) {
                    enabled = action->isEnabled();
                    break;
                }
    // Only the last part of the root is printed, so "/media/reader" reads "reader".
    print("device", std::string("menu_enabled=") + (enabled ? "true" : "false") +
                        " device=" + (device ? device->root.filename().string() : std::string("none")) +
                        " outcome=" + outcome);
}

}  // namespace tomery::app
