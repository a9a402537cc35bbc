// The "reader" script: opens the library's first book with Space, turns pages, restyles the page through the
// reader preferences and reads back what the page applied, turns pages by edge clicks, closes with Escape, reopens,
// checks the progress line and its settings pop-up, detaches the reader and opens the book by the placement
// preference in a window of its own. It prints what it read; it judges nothing.
#include "Tomery/App/HangWatchdog.hpp"
#include "ReaderChecks.hpp"
#include "ScriptedRun.hpp"

#include "Tomery/ReaderSession/ReaderSession.hpp"

#include <QApplication>

namespace tomery::app {

namespace {

using namespace std::chrono_literals;

// The steady clock ignores changes of the wall clock; its values mean something only as
// differences.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t millisecondsSince(double start) {
    // Drops the fraction of a millisecond: 1.2349 s gives 1234.
    return static_cast<std::int64_t>((secondsNow() - start) * 1000);
}

std::string chapterText(const std::optional<std::string>& chapter) {
    return chapter ? *chapter : std::string("-");
}

std::string placeFields(const ReaderSession& session) {
    return "fraction=" + threeDecimals(session.fraction()) + " chapter=" + chapterText(session.chapter());
}

}  // namespace

// One long coroutine in which each stage relies on the state the one before left: selection, open
// reader, preferences. The window can close or the run can end during a wait, so `library` and
// `ended` are tested again after waits before the window is used.
Task<void> ScriptedRun::reader(QWidget* window) {
    QPointer<QWidget> library(window);
    // Kept in the coroutine's frame, so it outlives the tasks of its own that are awaited below.
    const ReaderChecks checks{bridge, preferences, screens, out};
    const auto write = [this](std::string_view key, platform::PreferenceValue value) {
        if (preferences) preferences->set(key, std::move(value));
    };

    bridge->setLayout(LibraryLayout::grid);
    auto showing = show(catalog::BookFilter{});
    if (!co_await showing) co_return;
    // The limit is worked out once. There is no early exit: when rows have arrived, the remaining
    // rounds pass without sleeping.
    for (int round = 0, rounds = pacedChecks(200); round < rounds; ++round)
        if (bridge->rows.empty()) co_await Sleep{100ms};
    if (bridge->rows.empty()) {
        print("reader_failed", "reason=no_books");
        co_return;
    }
    // The emptiness test above is what makes row 0 valid here.
    const std::int64_t bookID = bridge->rows[0].id;
    bridge->setSelection({bookID});
    auto settling = nextFrame(library);
    co_await settling;
    if (!library || ended) co_return;
    // Space is typed to the window and goes to its focused widget, so the list must have the focus
    // before the key.
    if (auto* list = bookListView(library)) list->setFocus(Qt::OtherFocusReason);
    co_await Sleep{3000ms};
    if (!library || ended) co_return;

    // Opening, timed from just before the key.
    print("reader_before", "stall=" + std::to_string(stallMilliseconds()));
    // Cleared after the earlier value was printed, so the stall on "reader_open" covers the
    // opening and not the start-up.
    resetStalls();
    const double t0 = secondsNow();
    pressKey(library, ScriptKey::space);
    auto waiting = checks.waitForReader();
    const auto session = co_await waiting;
    if (!library || ended) co_return;
    // A reader that failed has already printed its own "reader_failed" line in `waitForReader`, so
    // this one can be the second; after a timeout it is the only one.
    if (!session) {
        print("reader_failed", "reason=no_session phase=" + phaseText(bridge->reader().get()));
        co_return;
    }
    // The session is looked at every 25 ms, so `ms=` can exceed the real opening time by about
    // that much.
    print("reader_open", "book=" + std::to_string(bookID) + " ms=" + std::to_string(millisecondsSince(t0)) +
                             " toc=" + std::to_string(session->toc().size()) + " " + placeFields(*session) +
                             " stall=" + std::to_string(stallMilliseconds()) +
                             " window=" + std::to_string(windowNumber(library)));
    co_await Sleep{4000ms};

    for (int turn = 0; turn < 6; ++turn) {
        if (!library || ended) co_return;
        pressKey(library, ScriptKey::right);
        co_await Sleep{400ms};
    }
    print("reader_turn", placeFields(*session));

    // The three writes share one pause, after which the page is read; reading sooner could catch
    // the old style.
    write("readerMatchSystem", false);
    write("readerLightTheme", std::string("paper"));
    write("readerTextSize", std::int64_t(150));
    co_await Sleep{600ms};
    // Asked of the document itself, so the line shows what the page applied and not what was
    // stored; without a string answer it prints "-".
    auto theming = pageText(session, QStringLiteral("document.documentElement.dataset.theme"));
    const auto theme = co_await theming;
    auto titling = pageText(session, QStringLiteral("document.title"));
    const auto title = co_await titling;
    print("reader_style", "theme=" + theme.value_or("-") + " page_title=" + (title ? lineText(*title) : "-"));
    auto themeCss = checks.reportReaderCss("theme", session);
    co_await themeCss;

    // The writes of one round are made together and followed by one report, with the label as its
    // `case=`. Nothing is reset between rounds, so settings add up: "one" still has the indented
    // paragraphs of "text" and the text size 100 of "scroll".
    struct Round {
        std::vector<std::pair<std::string, platform::PreferenceValue>> writes;
        std::string label;
    };
    const std::vector<Round> rounds = {
        {{{"readerParagraphs", std::string("indented")},
          {"readerAlign", std::string("justified")},
          {"readerLineHeight", 1.8}},
         "text"},
        {{{"readerTextSize", std::int64_t(100)}, {"readerFlow", std::string("scrolled")}}, "scroll"},
        {{{"readerFlow", std::string("paginated")}}, "automatic"},
        {{{"readerColumns", std::string("one")}}, "one"},
    };
    for (const auto& round : rounds) {
        if (!library || ended) co_return;
        for (const auto& [key, value] : round.writes) write(key, value);
        co_await Sleep{600ms};
        auto css = checks.reportReaderCss(round.label, session);
        co_await css;
    }

    // Edge clicks: their answers don't matter, the fractions tell whether the page moved.
    const double before = session->fraction();
    // The click is awaited before the pause starts, so the 900 ms count from the page's answer, or
    // from the script's time limit.
    auto right = pageText(session, QStringLiteral("window.tomery.clickAt(0.95)"));
    co_await right;
    co_await Sleep{900ms};
    // Kept now because the left click may change the session's fraction again; the later value is
    // read at printing.
    const double afterRight = session->fraction();
    auto left = pageText(session, QStringLiteral("window.tomery.clickAt(0.05)"));
    co_await left;
    co_await Sleep{900ms};
    print("reader_edge", "before=" + threeDecimals(before) + " right=" + threeDecimals(afterRight) +
                             " left=" + threeDecimals(session->fraction()));

    write("readerLightTheme", std::string("night"));
    co_await Sleep{600ms};
    if (!library || ended) co_return;
    // Sampled while the book is open under the night theme and printed after closing, so
    // "reader_chrome" can set the two appearances side by side.
    const std::string readingChrome = appearanceName(library);
    co_await Sleep{1000ms};
    co_await Sleep{3000ms};
    if (!library || ended) co_return;

    // Closing with Escape, and what the catalog saved.
    pressKey(library, ScriptKey::escape);
    // Gives the reader up to 2 s to go away; if it stays, the script carries on and the line says
    // `closed=0`.
    for (int round = 0; round < 40; ++round)
        if (bridge->reader()) co_await Sleep{50ms};
    co_await Sleep{300ms};
    if (!library || ended) co_return;
    // The store is read on a worker, and the lambda holds its own copies of the store and the id,
    // so it does not reach into this object from there. No store, a failed read and no saved
    // position all come back as no value.
    auto reading = onWorker(workers, [store = engine ? engine->reading() : nullptr, bookID] {
        std::optional<catalog::ReadingPosition> position;
        if (store)
            if (auto read = store->position(bookID)) position = *read;
        return position;
    });
    const auto saved = co_await reading;
    if (!library || ended) co_return;
    auto* list = bookListView(library);
    // `focusWidget()` gives the window's own focus child, so the test does not depend on the
    // window being the active one.
    const bool focused = library->focusWidget() == list;
    // With no saved position the fraction prints as -1.000, so it cannot be taken for a book at
    // its start, 0.000.
    print("reader_close", std::string("closed=") + (bridge->reader() ? "0" : "1") +
                              " list_focused=" + (focused ? "1" : "0") +
                              " saved_fraction=" + threeDecimals(saved ? saved->fraction : -1) +
                              " saved_chapter=" + (saved ? chapterText(saved->chapter) : std::string("-")));
    print("reader_chrome", "reading=" + readingChrome + " after=" + appearanceName(library) +
                               " system=" + systemAppearanceName());

    // Reopening at the saved place.
    resetStalls();
    // Timing starts just before the key again, but "reader_reopen" is printed after a further 800
    // ms pause, so its `ms=` includes that pause, unlike the one on "reader_open".
    const double t1 = secondsNow();
    pressKey(library, ScriptKey::space);
    auto reopening = checks.waitForReader();
    const auto second = co_await reopening;
    if (!library || ended) co_return;
    if (!second) {
        print("reader_failed", "reason=no_reopen");
        co_return;
    }
    co_await Sleep{800ms};
    print("reader_reopen", "ms=" + std::to_string(millisecondsSince(t1)) + " " + placeFields(*second) +
                               " stall=" + std::to_string(stallMilliseconds()));

    static constexpr ReaderProgress choices[] = {ReaderProgress::timeLeft, ReaderProgress::percent,
                                                 ReaderProgress::page};
    // The preference is written for the window to follow, while the label is asked of the session
    // with the same choice passed directly.
    for (const auto choice : choices) {
        if (!library || ended) co_return;
        write("readerProgress", std::string(rawValue(choice)));
        co_await Sleep{300ms};
        auto progress = checks.reportReaderProgress(choice, second, "");
        co_await progress;
    }
    // Asked once while paginated and once after the switch to scrolled, so the line can show
    // whether the item's state depends on the flow. Each call opens and closes the settings
    // window.
    auto pagedItem = checks.progressMenuItem(library, QStringLiteral("Page in chapter"));
    const std::string paged = co_await pagedItem;
    write("readerFlow", std::string("scrolled"));
    co_await Sleep{600ms};
    auto scrolledItem = checks.progressMenuItem(library, QStringLiteral("Page in chapter"));
    const std::string scrolled = co_await scrolledItem;
    // Runs while the flow is still scrolled, so this line has `flow=scrolled` together with both
    // item states.
    auto pageProgress =
        checks.reportReaderProgress(ReaderProgress::page, second, "page_item=" + scrolled + " paged_item=" + paged);
    co_await pageProgress;
    if (!library || ended) co_return;

    // Puts flow and progress back and brings the library forward again after the settings window,
    // before the detaching starts.
    write("readerFlow", std::string("paginated"));
    write("readerProgress", std::string("timeLeft"));
    library->raise();
    library->activateWindow();
    co_await Sleep{600ms};
    if (!library || ended) co_return;

    // Detaching into a window of its own.
    const QString bookTitle = QString::fromStdString(second->title());
    // Taken before detaching, so the new window is not part of the count.
    const std::int64_t windowsBefore = visibleWindowCount();
    bridge->detachReader();
    QPointer<QWidget> detached;
    for (int round = 0; round < 100 && !detached; ++round) {
        co_await Sleep{50ms};
        // The library is left out because its own title may be the book's; the detached window is
        // known by its title alone. The search lasts up to 5 s.
        for (auto* candidate : QApplication::topLevelWidgets())
            if (candidate != library && candidate->isVisible() && shownTitle(candidate) == bookTitle) {
                detached = candidate;
                break;
            }
    }
    if (detached) {
        placeOnScreenOf(detached, library, *screens);
        detached->repaint();
    }
    co_await Sleep{2000ms};
    if (!library || ended) co_return;
    print("reader_detach", std::string("library_reading=") + (bridge->reader() ? "1" : "0") +
                               " windows_before=" + std::to_string(windowsBefore) + " new_window=" +
                               (detached ? std::to_string(windowNumber(detached)) : std::string("none")));
    co_await Sleep{3000ms};
    if (!library || ended) co_return;
    // `detached` may be null if no window was found; the check then skips closing it and goes on.
    auto placing = checks.checkReaderPlacement(library, bookTitle, detached);
    co_await placing;
}

}  // namespace tomery::app
