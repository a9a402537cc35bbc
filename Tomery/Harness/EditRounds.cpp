/*
 * Measures how a running library window copes with edits and prints each result as one line of
 * named figures. The retitle round changes two titles through the store, the editor and the undo
 * stack, and times when the new title reaches the list. The undo round times select-all, then adds
 * a tag to the listed books, undoes and redoes it while the list scrolls, and repeats it as plain
 * store writes. Store and editor calls run on the workers and are awaited. Widgets are held in
 * QPointers and tested again after waits, because the window can close or the run end meanwhile.
 * State that frame callbacks share with a round sits behind shared pointers.
 */
#include "EditRounds.hpp"

#include "BrowsingRounds.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "Tomery/BookList/BookListDriver.hpp"
#include "Tomery/Inspector/BookEditing.hpp"

#include "Catalog/Queries/CatalogBenchmarks.hpp"
#include "LibraryFS/Files/BookEditor.hpp"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QScrollBar>
#include <QTableView>
#include <QTextBoundaryFinder>
#include <QUndoStack>

#include <algorithm>
#include <cmath>
#include <map>

namespace tomery::app {

namespace {

using catalog::BookFilter;
using catalog::BookRow;
using namespace std::chrono_literals;

// The retitle round gives up when the longest listed series has fewer books than this.
constexpr std::size_t shortestSeries = 100;
// Counted in graphemes, not bytes or UTF-16 units; see retitledTitle.
constexpr std::size_t titleCharacters = 60;
// Limits the frames spent waiting for the new title to reach the rows; the receipt of the edit is
// awaited separately, without this limit.
constexpr double appliedTimeoutSeconds = 3.0;
// With 50 ms of sleep before each attempt the sleeps alone come to 3 s, and the reads add to that.
constexpr int restoreAttempts = 60;
// Ends the scrolling of a tag round whose count does not arrive; at 60 frames a second it is two
// minutes.
constexpr int tagRoundFrames = 7200;

std::string number(std::int64_t value) {
    return std::to_string(value);
}

// Null for a main window without a central widget, so callers test the result before they drive
// frames on it.
QWidget* contentOf(QWidget* window) {
    if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
    return window;
}

// Null both for a null window and for one of another class, which the two helpers below rely on.
LibraryWindow* libraryWindowOf(QWidget* window) {
    return qobject_cast<LibraryWindow*>(window);
}

QUndoStack* undoStackOf(QWidget* window) {
    auto* library = libraryWindowOf(window);
    return library ? library->undoStack() : nullptr;
}

// Gives a context only when the engine, the workers and the GUI executor are all there, so a
// caller that has one need not test the parts.
std::optional<BookEditing::Context> editingOf(QWidget* window) {
    auto* library = libraryWindowOf(window);
    if (!library || !library->engine() || !library->context().workers || !library->context().gui) return std::nullopt;
    return BookEditing::Context{library->engine()->editor(), library->context().workers, library->context().gui};
}

// Sorting by series instead of title means the retitled text is not itself the main sort key, so a
// retitled row is not sent elsewhere in the list by its new title.
BookFilter seriesFilter() {
    BookFilter filter;
    filter.sort = BookFilter::Sort::series;
    return filter;
}

// Title order, every book: the filter the rounds end on.
BookFilter allBooksFilter() {
    return BookFilter{};
}

std::string actionText(const QString& text) {
    return lineText(text.toStdString());
}

// A value handed over later on the GUI thread, awaited once.
template <class T>
struct Arrival {
    // Held apart from Arrival so that the copy captured in a callback and the one being awaited
    // see the same value and waiter.
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiting;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    // Works in either order: with a coroutine waiting, the value is stored first and the waiter
    // scheduled after it; with none, the value stays and a later await does not suspend. Const
    // because only the shared state changes, which lets a non-mutable lambda call it on its
    // captured copy.
    void arrive(T value) const {
        state->value = std::move(value);
        // The exchange clears the handle, so a second arrival cannot resume the same coroutine
        // again.
        if (auto handle = std::exchange(state->waiting, {})) resumeLater(handle);
    }
    bool await_ready() const noexcept { return state->value.has_value(); }
    // Keeps one handle; a second awaiter would replace the first, which would then not be resumed.
    void await_suspend(std::coroutine_handle<> handle) const { state->waiting = handle; }
    // Copies the value out, so the shared state still holds it afterwards.
    T await_resume() const { return *state->value; }
};

// The 31-frame wait on the window's content view (read anew); nothing without one.
Task<void> settle(QPointer<QWidget> window) {
    if (!window || !contentOf(window)) co_return;
    FrameDriver driver;
    // Indexes 0 to 29 ask for another frame and index 30 ends the run, which makes 31 frames.
    auto running = driver.run(contentOf(window), [](int index) { return index < 30; });
    (void)co_await running;
}

// The books of the ids as stored now (none for one that can't be read).
Task<std::vector<std::optional<catalog::Book>>> readBooks(ScriptedRun& run, std::vector<std::int64_t> ids) {
    auto reading = onWorker(run.workers, [books = run.engine->books(), ids] {
        std::vector<std::optional<catalog::Book>> found;
        // One entry is pushed per id, found or not, so results line up with the ids and a read of
        // a single id has a front element.
        for (const auto id : ids) {
            auto book = books->book(id);
            found.push_back(book && *book ? std::optional<catalog::Book>(**book) : std::nullopt);
        }
        return found;
    });
    co_return co_await reading;
}

// Polls every 50 ms, 60 times at most, until every touched book is found without a "(retitled)" title.
Task<bool> titlesRestored(ScriptedRun& run, std::vector<std::int64_t> touched) {
    // Sleeps before the first read too, which gives an undo just issued some time to be written.
    // With no touched books the first pass already counts as restored.
    for (int attempt = 0; attempt < restoreAttempts; ++attempt) {
        co_await Sleep{50ms};
        auto reading = readBooks(run, touched);
        const auto books = co_await reading;
        // An unreadable book counts as not restored, so a failed read leads to another attempt
        // instead of a false success.
        const bool back = std::all_of(books.begin(), books.end(), [](const auto& book) {
            return book && !book->title.ends_with("(retitled)");
        });
        if (back) co_return true;
    }
    co_return false;
}

// A failed count becomes -1, which matches no expected count (0 or the number of books), so the
// poll below goes on after a failure.
std::int64_t countTagged(const catalog::CatalogBenchmarks& benchmarks) {
    const auto count = benchmarks.countBooksTagged(std::string(roundTag));
    return count ? *count : -1;
}

Task<std::int64_t> taggedCount(ScriptedRun& run) {
    auto counting = onWorker(run.workers, [benchmarks = run.engine->benchmarks()] { return countTagged(*benchmarks); });
    co_return co_await counting;
}

// Polls the tagged count every 20 ms until it is `expected` or the round cancels, then marks the round settled.
Task<void> waitForTagCount(ScriptedRun& run, std::int64_t expected, std::shared_ptr<bool> cancelled,
                           std::shared_ptr<bool> settled) {
    while (!*cancelled) {
        auto counting = taggedCount(run);
        if (co_await counting == expected) break;
        // The round may have cancelled while the count was being read; testing again here spares
        // it one more 20 ms sleep. Settled is set on this exit as well, so it means that polling
        // has ended, not that the count was reached.
        if (*cancelled) break;
        co_await Sleep{20ms};
    }
    *settled = true;
}

// One step on the undo stack together with the number of tagged books it should leave; the two
// names label its "frames" and "tag" lines.
struct TagRound {
    enum class Action { add, undo, redo };
    Action action;
    std::int64_t expected;
    std::string_view framesName;
    std::string_view step;
};

// Lives in undoRound's frame and is passed by reference to the rounds it awaits. The ids are
// filled once, so the tag rounds and the batch round work on the same books even if the list
// changes.
struct UndoRoundState {
    QPointer<QWidget> window;
    QPointer<QWidget> content;
    QPointer<QAbstractScrollArea> list;
    QPointer<QUndoStack> stack;
    std::vector<std::int64_t> ids;
    catalog::DetailsEdit tagEdit;
};

// Performs one add, undo or redo, then scrolls the list frame by frame while a second coroutine
// polls the store for the expected count. Scrolling stops when the poll ends or the frame limit is
// reached, and the count printed is read afresh afterwards.
Task<void> tagScrollRound(ScriptedRun& run, UndoRoundState& round, const TagRound& tag) {
    run.resetStalls();
    auto scrollOffset = std::make_shared<double>(0);
    auto settled = std::make_shared<bool>(false);
    auto cancelled = std::make_shared<bool>(false);
    // Filled by the first frame after the action, so ack_ms shows how long the action kept the
    // window from its next frame. With no frame at all it falls back to t0 and prints 0.00.
    auto firstStepAt = std::make_shared<std::optional<double>>();
    auto waiter = waitForTagCount(run, tag.expected, cancelled, settled);
    // Runs alongside this coroutine instead of being awaited here. The task is a local and polls
    // through references and flags of this round, so it has to be done before the function
    // returns.
    waiter.startDetachedFromAwaiter();
    const double t0 = mediaTime();
    switch (tag.action) {
    case TagRound::Action::add:
        if (round.stack) {
            if (const auto editing = editingOf(round.window)) {
                // Whatever is pushed between beginMacro and endMacro becomes one stack entry, so
                // the later rounds take the whole tagging back, or bring it again, with a single
                // undo or redo.
                round.stack->beginMacro(BookEditing::actionName(round.ids.size()));
                BookEditing::applyUndoably(round.tagEdit, round.ids, *editing, round.stack);
                round.stack->endMacro();
            }
        }
        break;
    case TagRound::Action::undo:
        if (round.stack) round.stack->undo();
        break;
    case TagRound::Action::redo:
        if (round.stack) round.stack->redo();
        break;
    }
    FrameTiming timing;
    if (round.content) {
        FrameDriver driver;
        // The list is captured as a QPointer and tested per frame, since it can be destroyed while
        // the frames run.
        auto running = driver.run(round.content, [list = round.list, scrollOffset, settled, firstStepAt](int index) {
            if (!*firstStepAt) *firstStepAt = mediaTime();
            *scrollOffset = nextTagScrollOffset(*scrollOffset, maxScrollOffset(list));
            if (list) scrollTo(list, *scrollOffset);
            return !*settled && index < tagRoundFrames;
        });
        timing = co_await running;
    }
    // Taken before the waiter is told to stop and waited for, so its last poll does not lengthen
    // done_s.
    const double t1 = mediaTime();
    *cancelled = true;
    while (!waiter.done()) co_await Sleep{1ms};
    // Counted again because the waiter hands back no number and may have stopped on the frame
    // limit; a tagged figure that differs from expected shows that case.
    auto counting = taggedCount(run);
    const std::int64_t tagged = co_await counting;
    run.print("frames", "name=" + std::string(tag.framesName) + " " + frameTimingLine(timing) +
                            " stall_ms=" + number(run.stallMilliseconds()));
    const QString undoName = round.stack ? round.stack->undoText() : QString();
    const QString redoName = round.stack ? round.stack->redoText() : QString();
    run.print("tag", "step=" + std::string(tag.step) + " books=" + number(static_cast<std::int64_t>(round.ids.size())) +
                         " tagged=" + number(tagged) + " expected=" + number(tag.expected) +
                         " ack_ms=" + twoDecimals((firstStepAt->value_or(t0) - t0) * 1000) +
                         " done_s=" + twoDecimals(t1 - t0) + " undo=" + actionText(undoName) +
                         " redo=" + actionText(redoName));
}

// Adds the same tag and takes it back directly through the store, past the editor and the undo
// stack, and reports the duration of the single write chunks and the gaps between them.
Task<void> tagBatchRound(ScriptedRun& run, UndoRoundState& round) {
    auto times = std::make_shared<Times>();
    const auto books = run.engine->books();
    const double t0 = mediaTime();
    auto editing = onWorker(run.workers, [books, ids = round.ids, edit = round.tagEdit, times] {
        // The callback records chunks while the edit is still running, so a write that fails
        // part-way still leaves its finished chunks in the figures.
        auto receipt = books->edit(ids, edit, recordWriteDuration(times));
        return receipt ? std::optional<catalog::EditReceipt>(std::move(*receipt)) : std::nullopt;
    });
    const auto receipt = co_await editing;
    const double t1 = mediaTime();
    const double t2 = mediaTime();
    // Moves the reference point for gaps to now: the first chunk of the undo is measured from here
    // and not from the last chunk of the edit.
    times->setLast();
    // Without a receipt there is nothing to undo: restore_s comes out near zero and the removal
    // further down takes the tag off.
    if (receipt) {
        auto undoing = onWorker(run.workers, [books, receipt = *receipt, times] {
            return books->undoEdit(receipt, recordWriteDuration(times)).has_value();
        });
        (void)co_await undoing;
    }
    const double t3 = mediaTime();
    // Covers the chunks of the edit and of its undo together.
    const auto figures = times->figures();
    auto counting = taggedCount(run);
    const std::int64_t left = co_await counting;
    run.print("tag_batches", "batches=" + number(static_cast<std::int64_t>(figures.all.size())) + " " +
                                 batchStatistics(figures.all) + " gap_p50_ms=" + twoDecimals(upperMiddle(figures.between)) +
                                 " write_s=" + twoDecimals(t1 - t0) + " restore_s=" + twoDecimals(t3 - t2) +
                                 " left_tagged=" + number(left));
    // A write that failed part-way kept its chunks without a receipt: the tag comes off those books here.
    if (left != 0) {
        // A count that failed, given as -1, also leads here; removing the tag by id needs no
        // receipt.
        catalog::DetailsEdit untag;
        untag.removeTags = {std::string(roundTag)};
        auto cleaning = onWorker(run.workers, [books, ids = round.ids, untag] { return books->edit(ids, untag).has_value(); });
        (void)co_await cleaning;
    }
    run.bridge->setSelection({});
}

// One select-all pass: the action on frame 10 of a 12-frame run, with the inspector shown or hidden.
Task<void> measureSelectAll(ScriptedRun& run, bool inspectorShown, QPointer<QWidget> window, BrowseState& state,
                            QPointer<QAbstractScrollArea> list, QPointer<QWidget> content) {
    // Emptied first so that the select-all starts with nothing selected, whatever the pass before
    // left.
    run.bridge->setSelection({});
    if (state.showsInspector() != inspectorShown) state.setShowsInspector(inspectorShown);
    auto settling = settle(window);
    co_await settling;
    if (!list || !content) co_return;
    list->setFocus(Qt::OtherFocusReason);
    run.resetStalls();
    // Shared with the frame callback: one time per frame, twelve in a full run, and the moments
    // just before and after the select-all.
    struct Cells {
        std::vector<double> stepTimes;
        double sentAt = 0;
        double doneAt = 0;
    };
    auto cells = std::make_shared<Cells>();
    FrameDriver driver;
    auto running = driver.run(content, [cells, list](int index) {
        cells->stepTimes.push_back(mediaTime());
        // Ten frames pass first, so the interval from frame 9 to frame 10 can serve as the
        // undisturbed figure to compare with.
        if (index == 10) {
            cells->sentAt = mediaTime();
            if (auto* view = qobject_cast<QAbstractItemView*>(list.data())) view->selectAll();
            cells->doneAt = mediaTime();
        }
        return index < 11;
    });
    (void)co_await running;
    const auto& steps = cells->stepTimes;
    // A run cut short before frame 10 has no such interval and prints -1000.00; next_frame_ms does
    // the same without frame 11.
    const double frameBefore = steps.size() >= 11 ? (steps[10] - steps[9]) * 1000 : -1000;
    // Measured from the call, not from the start of frame 10, so it includes the handling: a call
    // at 5.000 s and a next frame at 5.025 s give 25 ms.
    const double nextFrameMs = steps.size() >= 12 ? (steps[11] - cells->sentAt) * 1000 : -1000;
    const double handled = (cells->doneAt - cells->sentAt) * 1000;
    // Stays -1 when the list is not a table or has no selection model, which sets it apart from a
    // selection of 0 rows.
    std::int64_t selected = -1;
    if (auto* table = qobject_cast<QTableView*>(list.data()); table && table->selectionModel())
        selected = table->selectionModel()->selectedRows().size();
    run.print("select_all", std::string("inspector=") + (inspectorShown ? "1" : "0") + " selected=" + number(selected) +
                                " handled_ms=" + twoDecimals(handled) + " next_frame_ms=" + twoDecimals(nextFrameMs) +
                                " frame_before_ms=" + twoDecimals(frameBefore) +
                                " stall_ms=" + number(run.stallMilliseconds()));
}

// A store edit of the title with " (probe)" and its undo, then the same through the editor; "tx_ms" the shortest
// chunk of the store's write.
struct StoreProbe {
    // Stays -1 when no chunk was recorded.
    double txMs = -1;
    double storeMs = 0;
    double editorMs = 0;
};

// Times one title edit by its round trip to the worker and back, and takes it back before
// returning. The editor is measured only on request, after a settle that lets the window deal with
// the store edit and its undo first.
Task<StoreProbe> storeProbe(ScriptedRun& run, QPointer<QWidget> window, const BookRow& row, bool withEditor) {
    StoreProbe probe;
    catalog::DetailsEdit edit;
    edit.title = row.title + " (probe)";
    auto times = std::make_shared<Times>();
    const auto books = run.engine->books();
    const double t0 = mediaTime();
    auto editing = onWorker(run.workers, [books, id = row.id, edit, times] {
        auto receipt = books->edit({id}, edit, recordWriteDuration(times));
        return receipt ? std::optional<catalog::EditReceipt>(std::move(*receipt)) : std::nullopt;
    });
    const auto receipt = co_await editing;
    const double t1 = mediaTime();
    if (receipt) {
        // No duration callback is passed here, so the undo adds nothing to the chunks from which
        // tx_ms is taken.
        auto undoing = onWorker(run.workers, [books, receipt = *receipt] { return books->undoEdit(receipt).has_value(); });
        (void)co_await undoing;
    }
    // Uses the time read before the undo, so the figure covers the edit alone.
    probe.storeMs = (t1 - t0) * 1000;
    if (withEditor) {
        auto settling = settle(window);
        co_await settling;
        const auto editor = run.engine->editor();
        const double t2 = mediaTime();
        auto viaEditor = onWorker(run.workers, [editor, id = row.id, edit] { return editor->edit({id}, edit); });
        const auto editorReceipt = co_await viaEditor;
        const double t3 = mediaTime();
        auto reverting = onWorker(run.workers, [editor, editorReceipt] {
            return editor->undoOrRedo(editorReceipt, true).changes.size();
        });
        (void)co_await reverting;
        probe.editorMs = (t3 - t2) * 1000;
        auto settlingAgain = settle(window);
        co_await settlingAgain;
    }
    const auto figures = times->figures();
    if (!figures.all.empty()) probe.txMs = *std::min_element(figures.all.begin(), figures.all.end());
    co_return probe;
}

// Undoes the retitles made so far and waits for the old titles (the exits that end the round early).
Task<bool> undoRetitles(ScriptedRun& run, QUndoStack* stack, int retitles, std::vector<std::int64_t> touched) {
    // One undo per retitle is enough because each retitle was pushed as one macro.
    for (int i = 0; i < retitles && stack; ++i) stack->undo();
    auto restoring = titlesRestored(run, std::move(touched));
    co_return co_await restoring;
}

}  // namespace

// Seconds on a steady clock, which does not jump when the system time is set. Its zero point is
// arbitrary, so only differences between two readings mean anything.
double mediaTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Stores the chunk's own duration and the time since the last record or setLast, both in
// milliseconds. With the last time at 10.00 s and now at 10.03 s the gap is 30 ms. The lock is
// needed because a store edit reports its chunks from a worker while the rounds read on their own
// thread.
void Times::record(std::chrono::steady_clock::duration duration, double now) {
    const double milliseconds = std::chrono::duration<double, std::milli>(duration).count();
    std::lock_guard lock(mutex_);
    all_.push_back(milliseconds);
    between_.push_back((now - last_) * 1000);
    last_ = now;
}

void Times::setLast(double now) {
    std::lock_guard lock(mutex_);
    last_ = now;
}

// Copies under the lock, so chunks recorded later do not change figures already handed out.
Times::Figures Times::figures() const {
    std::lock_guard lock(mutex_);
    return Figures{all_, between_, last_};
}

// Both id and title must match: the same book under its old title, or another book with the new
// one, does not count. The first match fixes the time and later row updates leave it alone.
void seenRowCheck(Seen& seen, std::int64_t bookID, const std::string& title, const std::vector<BookRow>& rows,
                  double now) {
    if (seen.applied) return;
    for (const auto& row : rows)
        if (row.id == bookID && row.title == title) {
            seen.applied = now;
            return;
        }
}

// Called once per frame; returns whether to go on. The first frame that finds the rows applied
// notes its time and ends the run. Otherwise the run ends 3 s after the start: with a start of
// 10.0, 12.9 goes on and 13.0 stops, and shownAt stays empty.
bool appliedOrTimeoutStep(const Seen& seen, std::optional<double>& shownAt, double start, double now) {
    if (seen.applied && !shownAt) shownAt = now;
    if (shownAt) return false;
    return now - start < appliedTimeoutSeconds;
}

// The returned callback shares ownership of the times, so they last as long as the write that
// reports to it. The first argument is not used.
catalog::BookStore::EditProgress recordWriteDuration(std::shared_ptr<Times> times) {
    return [times = std::move(times)](std::int64_t, std::chrono::steady_clock::duration duration) {
        times->record(duration);
    };
}

// Groups the rows by series name and gives the largest group in series order. Rows without a
// series are left out, so the result is empty when no row has one.
std::vector<BookRow> longestSeries(const std::vector<BookRow>& rows) {
    std::map<std::string, std::vector<BookRow>> groups;
    for (const auto& row : rows)
        if (row.seriesName) groups[*row.seriesName].push_back(row);
    std::vector<BookRow> longest;
    // The map runs through the names in ascending order and a later group must be strictly larger,
    // so on equal sizes the first name wins. Moving the books out is fine because the map is local
    // and its groups are not read again.
    for (auto& [name, books] : groups)
        if (books.size() > longest.size()) longest = std::move(books);
    // A missing index sorts as 0, and the stable sort keeps books with equal indexes in list
    // order.
    std::stable_sort(longest.begin(), longest.end(), [](const BookRow& a, const BookRow& b) {
        return a.seriesIndex.value_or(0) < b.seriesIndex.value_or(0);
    });
    return longest;
}

// Cuts the title to 60 graphemes and adds the suffix that titlesRestored looks for: 75 plain
// letters become the first 60 plus " (retitled)", while a shorter title is kept whole. Cutting at
// grapheme boundaries keeps a letter together with its combining accents.
std::string retitledTitle(std::string_view title) {
    const QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = text.size();
    std::size_t counted = 0;
    // Each boundary found closes one grapheme, so the position at the 60th is the cut; when the
    // boundaries run out first, the end stays at the full length.
    while (graphemes.toNextBoundary() != -1)
        if (++counted == titleCharacters) {
            end = graphemes.position();
            break;
        }
    return text.left(end).toStdString() + " (retitled)";
}

// The median, taking the upper of the two middle values for an even count: 1, 2, 3, 4 gives 3. An
// empty list gives -1.
double upperMiddle(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Works on sorted durations: for 1 to 7 the p50 is 4.00, the longest 7.00 and the top list
// 3.00,4.00,5.00,6.00,7.00, in ascending order. Without durations the same fields are printed with
// -1.00 and an empty list.
std::string batchStatistics(std::vector<double> durations) {
    std::sort(durations.begin(), durations.end());
    if (durations.empty()) return "p50_ms=-1.00 longest_ms=-1.00 top_ms=";
    std::string top;
    // The min keeps the unsigned subtraction from wrapping when there are fewer than five
    // durations; three of them start at index 0.
    for (auto i = durations.size() - std::min<std::size_t>(durations.size(), 5); i < durations.size(); ++i)
        top += (top.empty() ? "" : ",") + twoDecimals(durations[i]);
    return "p50_ms=" + twoDecimals(durations[durations.size() / 2]) + " longest_ms=" + twoDecimals(durations.back()) +
           " top_ms=" + top;
}

// Moves down 40 a frame and jumps back to the top on reaching the end: with a maximum of 100 the
// offsets are 40, 80, 0, 40. A list that cannot scroll stays at 0.
double nextTagScrollOffset(double offset, double maxOffset) {
    offset += 40;
    return offset >= std::max(maxOffset, 0.0) ? 0 : offset;
}

// Retitling comes first; the undo round is skipped when the window closed or the run ended during
// it.
Task<void> EditRounds::edits(ScriptedRun& run, QWidget* window) {
    QPointer<QWidget> guarded(window);
    auto retitling = retitleRound(window, contentOf(window), run);
    co_await retitling;
    if (!guarded || run.ended) co_return;
    auto undoing = undoRound(window, contentOf(window), run);
    co_await undoing;
}

// Probes the raw cost of a title edit for a book in the middle of the longest series and for the
// novel. It then retitles both through the undo stack with the list watching, and finally undoes
// both and waits for the old titles to be back in the store.
Task<void> EditRounds::retitleRound(QWidget* window, QWidget* content, ScriptedRun& run) {
    QPointer<QWidget> guarded(window);
    QPointer<QWidget> frames(content);
    QPointer<QUndoStack> stack(undoStackOf(window));
    if (!stack || !run.engine) {
        run.print("retitle", "error=no_undo_manager");
        co_return;
    }
    const auto bridge = run.bridge;
    bridge->setLayout(LibraryLayout::list);
    auto showing = run.show(seriesFilter());
    if (!co_await showing) co_return;
    auto settling = settle(guarded);
    co_await settling;
    if (!guarded || run.ended) co_return;

    const auto series = longestSeries(bridge->rows);
    const auto n = series.size();
    const auto whale = std::find_if(bridge->rows.begin(), bridge->rows.end(),
                                    [](const BookRow& row) { return row.title.starts_with(fixtureNovel); });
    if (n < shortestSeries || whale == bridge->rows.end()) {
        run.print("retitle", "error=no_series_or_whale longest=" + number(static_cast<std::int64_t>(n)));
        co_return;
    }
    // Copies of the rows, because showing another filter later replaces the rows they came from.
    // The middle index is n / 2, so a series of 100 gives the book at index 50.
    const std::vector<std::pair<std::string, BookRow>> targets = {{"series_middle", series[n / 2]},
                                                                  {"whale", *whale}};

    for (const auto& target : targets) {
        const auto& name = target.first;
        auto probing = storeProbe(run, guarded, target.second, true);
        const auto probe = co_await probing;
        if (!guarded || run.ended) co_return;
        run.print("store_probe", "name=" + name + " list=" + number(static_cast<std::int64_t>(bridge->rows.size())) +
                                     " tx_ms=" + twoDecimals(probe.txMs) + " store_ms=" + twoDecimals(probe.storeMs) +
                                     " editor_ms=" + twoDecimals(probe.editorMs));
    }

    // The series-middle book shown alone.
    BookFilter alone = seriesFilter();
    alone.search = "\"" + targets[0].second.title + "\"";
    auto showingAlone = run.show(alone);
    if (!co_await showingAlone) co_return;
    auto settlingAlone = settle(guarded);
    co_await settlingAlone;
    if (!guarded || run.ended) co_return;
    // The same store edit with the list narrowed down, to compare with the series_middle figures
    // taken under the full list; the editor is left out.
    auto probingAlone = storeProbe(run, guarded, targets[0].second, false);
    const auto aloneProbe = co_await probingAlone;
    if (!guarded || run.ended) co_return;
    run.print("store_probe", "name=series_middle_alone list=" +
                                 number(static_cast<std::int64_t>(bridge->rows.size())) + " tx_ms=" +
                                 twoDecimals(aloneProbe.txMs) + " store_ms=" + twoDecimals(aloneProbe.storeMs));
    auto showingSeries = run.show(seriesFilter());
    if (!co_await showingSeries) co_return;
    auto settlingSeries = settle(guarded);
    co_await settlingSeries;
    if (!guarded || run.ended || !stack) co_return;

    // On screen, through the undo stack (Qt's stack has no grouping by event to turn off).
    const auto editing = editingOf(guarded);
    // Ids taken from the receipts, so the wait for old titles covers the books that were really
    // changed.
    std::vector<std::int64_t> touched;
    // Counts the macros pushed so far, which is how many undos an early exit has to make.
    int retitles = 0;
    for (const auto& target : targets) {
        const auto& name = target.first;
        const auto& row = target.second;
        auto* list = qobject_cast<QTableView*>(widestScrollView(guarded));
        const auto& rows = bridge->rows;
        // Looked up by id again, since the rows were reloaded after the targets were chosen.
        const auto at = std::find_if(rows.begin(), rows.end(), [id = row.id](const BookRow& r) { return r.id == id; });
        if (!list || at == rows.end() || !editing) {
            run.print("retitle", "name=" + name + " error=no_table");
            // Leaving here skips the undo after the loop, so a retitle already made is taken back
            // first.
            if (retitles > 0) {
                auto restoring = undoRetitles(run, stack, retitles, touched);
                (void)co_await restoring;
            }
            co_return;
        }
        const int position = static_cast<int>(at - rows.begin());
        QPointer<QTableView> table(list);
        // The viewport position is relative to what is visible, so the scroll position is added to
        // get the place in the whole list. A row top at -200 with the list scrolled to 1000 and a
        // row height of 20 gives a middle of 810; a viewport 400 high then scrolls to 610, which
        // centres the row.
        const double rowMiddle =
            table->rowViewportPosition(position) + scrollPosition(table) + table->rowHeight(position) / 2.0;
        scrollTo(table, std::max(0.0, rowMiddle - table->viewport()->height() / 2.0));
        bridge->setSelection({row.id});
        auto settlingRow = settle(guarded);
        co_await settlingRow;
        if (!guarded || run.ended || !table || !stack) {
            // The list went away under the round: the retitles made so far are undone all the same.
            if (retitles > 0 && stack && !run.ended) {
                auto restoring = undoRetitles(run, stack, retitles, touched);
                (void)co_await restoring;
            }
            co_return;
        }
        // Read after the settle, so the drift printed later holds movement since the edit and not
        // the scroll to the row.
        const double before = scrollPosition(table);

        const std::string title = retitledTitle(row.title);
        auto seen = std::make_shared<Seen>();
        // Installed before the edit, so the first rows that carry the new title are not missed. It
        // is removed once the edit has settled.
        BookListDriver::setRowsObserver([seen, id = row.id, title](const std::vector<BookRow>& shown) {
            seenRowCheck(*seen, id, title, shown);
        });
        catalog::DetailsEdit edit;
        edit.title = title;
        run.resetStalls();
        const double start = mediaTime();
        // Created before the edit so that a receipt that comes while the frames below are running
        // is kept until it is awaited.
        Arrival<catalog::EditReceipt> written;
        stack->beginMacro(BookEditing::actionName(1));
        BookEditing::applyUndoably(edit, {row.id}, *editing, stack, {},
                                   [written](const catalog::EditReceipt& receipt) { written.arrive(receipt); });
        stack->endMacro();
        ++retitles;
        auto shownAt = std::make_shared<std::optional<double>>();
        if (frames) {
            FrameDriver driver;
            auto running = driver.run(frames, [seen, shownAt, start](int) {
                return appliedOrTimeoutStep(*seen, *shownAt, start);
            });
            (void)co_await running;
        }
        // Awaited after the frame run, so edit_ms ends at whichever is later, the end of the
        // frames or the arrival of the receipt.
        const auto receipt = co_await written;
        const double resultAt = mediaTime();
        auto settlingEdit = settle(guarded);
        co_await settlingEdit;
        BookListDriver::setRowsObserver({});
        for (const auto& change : receipt.changes) touched.push_back(change.id);
        if (!guarded || run.ended) co_return;
        auto reading = readBooks(run, {row.id});
        const auto readBack = co_await reading;
        const auto& book = readBack.front();
        // A moment that did not come, such as a title not shown within the time limit, prints as
        // -1.
        const auto rowsMs = [start](const std::optional<double>& at) {
            return at ? twoDecimals((*at - start) * 1000) : std::string("-1");
        };
        const double drift = table ? std::abs(scrollPosition(table) - before) : 0;
        run.print("retitle", "name=" + name + " rows_ms=" + rowsMs(seen->applied) + " frame_ms=" + rowsMs(*shownAt) +
                                 " drift_px=" + number(static_cast<std::int64_t>(drift)) +
                                 " edit_ms=" + twoDecimals((resultAt - start) * 1000) +
                                 " changed=" + number(static_cast<std::int64_t>(receipt.changes.size())) +
                                 " managed=" + (book && book->isManaged ? "1" : "0") +
                                 " title_ok=" + (book && book->title == title ? "1" : "0") +
                                 " undo=" + actionText(stack ? stack->undoText() : QString()) +
                                 " stall_ms=" + number(run.stallMilliseconds()));
    }

    if (stack) {
        // Two undos for the two macros pushed by the loop, the novel's first and then the series
        // book's.
        stack->undo();
        stack->undo();
    }
    auto restoring = titlesRestored(run, touched);
    const bool restored = co_await restoring;
    run.print("retitle_undo", std::string("restored=") + (restored ? "1" : "0") +
                                  " books=" + number(static_cast<std::int64_t>(touched.size())));
    if (!guarded || run.ended) co_return;
    bridge->setSelection({});
    auto closing = run.show(allBooksFilter());
    (void)co_await closing;
}

// Times select-all with the inspector hidden and shown, then runs the tag through the undo stack
// and through the store. It needs the list layout and all books listed, since the rows shown at
// that point decide which books get the tag.
Task<void> EditRounds::undoRound(QWidget* window, QWidget* content, ScriptedRun& run) {
    UndoRoundState round;
    round.window = window;
    round.content = content;
    round.stack = undoStackOf(window);
    if (!round.stack || !run.engine) {
        run.print("select_all", "error=no_undo_manager");
        co_return;
    }
    const auto bridge = run.bridge;
    bridge->setLayout(LibraryLayout::list);
    auto showing = run.show(allBooksFilter());
    if (!co_await showing) co_return;
    auto settling = settle(round.window);
    co_await settling;
    if (!round.window || run.ended) co_return;

    round.list = widestScrollView(round.window);
    if (!round.list) {
        run.print("select_all", "error=no_scroll_view");
        co_return;
    }
    round.list->setFocus(Qt::OtherFocusReason);
    scrollTo(round.list, 0);
    auto settlingTop = settle(round.window);
    co_await settlingTop;
    if (!round.window || run.ended) co_return;

    QPointer<LibraryWindow> front(LibraryWindows::shared().frontmost());
    if (!front) {
        run.print("select_all", "error=no_window_state");
        co_return;
    }
    // Remembered because the passes below switch the inspector both ways; it is put back before
    // the tag rounds.
    const bool showedInspector = front->state().showsInspector();
    bridge->setSelection({});
    if (front->state().showsInspector()) front->state().setShowsInspector(false);
    auto settlingHidden = settle(round.window);
    co_await settlingHidden;
    if (!round.window || !front || !round.list || !round.content || run.ended) co_return;

    // Warm-up: one select-all, not reported.
    round.list->setFocus(Qt::OtherFocusReason);
    run.resetStalls();
    {
        FrameDriver driver;
        auto running = driver.run(round.content, [list = round.list](int index) {
            if (index == 10)
                if (auto* view = qobject_cast<QAbstractItemView*>(list.data())) view->selectAll();
            return index < 11;
        });
        (void)co_await running;
    }
    for (const bool shown : {false, true}) {
        if (!front || run.ended) co_return;
        auto measuring = measureSelectAll(run, shown, round.window, front->state(), round.list, round.content);
        co_await measuring;
    }
    if (!front || run.ended) co_return;
    if (front->state().showsInspector() != showedInspector) front->state().setShowsInspector(showedInspector);
    co_await Sleep{1s};
    auto settlingAfter = settle(round.window);
    co_await settlingAfter;
    if (!round.window || run.ended) co_return;

    // Taken while all books are listed, so the number of ids is also the tagged count expected
    // after an add.
    for (const auto& row : bridge->rows) round.ids.push_back(row.id);
    round.tagEdit.addTags = {std::string(roundTag)};
    const auto n = static_cast<std::int64_t>(round.ids.size());
    // The order matters, since the undo and redo steps act on the one macro the add pushed: with
    // 5000 books the expected counts are 5000, 0, 5000 and 0. The closing undo takes the tag off
    // again before the batch round adds it through the store.
    const TagRound tagRounds[] = {
        {TagRound::Action::add, n, "add_scroll", "add"},
        {TagRound::Action::undo, 0, "undo_scroll", "undo"},
        {TagRound::Action::redo, n, "redo_scroll", "redo"},
        {TagRound::Action::undo, 0, "cleanup_scroll", "cleanup"},
    };
    for (const auto& tag : tagRounds) {
        if (!round.window || run.ended) co_return;
        auto tagging = tagScrollRound(run, round, tag);
        co_await tagging;
    }
    if (run.ended) co_return;
    auto batches = tagBatchRound(run, round);
    co_await batches;
}

}  // namespace tomery::app
