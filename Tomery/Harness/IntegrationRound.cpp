/*
 * Drives the app's desktop hooks against a live window and prints figures for each: Quick Look
 * over a selection, the panel following the list, the desktop search's hand-off, the search and
 * add entries, and the search index filling and emptying. `integrationRound` takes them in that
 * order, sets the selection a step relies on and polls for results with `waitUntil`, while catalog
 * and index reads go through `onWorker`. `printRoundLine` clears the stall figures after printing,
 * so the next line's `stall_ms` starts afresh. The "index-only" case goes straight to the index
 * check.
 */
#include "IntegrationRound.hpp"

#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/QuickLook/QuickLookWindow.hpp"
#include "ReaderChecks.hpp"
#include "ScriptedRun.hpp"
#include "Tomery/App/SystemEntry.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Catalog/Database/Connection.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/SpotlightItem.hpp"
#include "Metadata/WallClock.hpp"

#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace tomery::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = libraryfs::SpotlightIndexer::Status;

namespace integration {

// Compares as sets, so order and repeats don't matter: b, a, a matches a, b. An empty expectation
// is no match, so a failed file lookup can't agree with an empty panel.
bool sameFiles(const std::vector<fs::path>& items, const std::vector<fs::path>& expected) {
    if (expected.empty()) return false;
    return std::set<fs::path>(items.begin(), items.end()) == std::set<fs::path>(expected.begin(), expected.end());
}

// Sorts first because a selection comes in no fixed order: rows 2 and 0 over books 7, 8, 9 give
// "7,9". Row numbers outside the list are skipped, as the table's selection and the rows passed in
// are separate sources.
std::string selectedRowIDs(std::vector<int> selectedRows, const BookRows& rows) {
    std::ranges::sort(selectedRows);
    std::string text;
    for (const int row : selectedRows) {
        if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) continue;
        text += (text.empty() ? "" : ",") + std::to_string(rows[row].id);
    }
    return text;
}

// Gives an ID no book has: 999999 when that is free, otherwise one past the largest, so 1000004
// gives 1000005.
std::int64_t missingBookID(bool taken, std::int64_t largest) {
    return taken ? largest + 1 : 999999;
}

// An empty `jobRunning` does not equal false, so a question that failed counts as not ready.
bool indexReady(const Status& status, std::optional<bool> jobRunning) {
    return status.state.token.has_value() && status.queued == 0 && jobRunning == false;
}

// Takes the paths from the "add:" cases and passes over the others. With the current directory
// /work, "add:books/a.epub" gives /work/books/a.epub; an absolute path is kept as it is.
std::vector<fs::path> addedFiles(const std::vector<std::string>& cases, const fs::path& currentDirectory) {
    std::vector<fs::path> files;
    for (const auto& text : cases) {
        if (text.rfind("add:", 0) != 0) continue;
        const fs::path path(text.substr(4));
        files.push_back(path.is_absolute() ? path : currentDirectory / path);
    }
    return files;
}

// The condition is tested before the deadline, so one that already holds returns without a sleep.
// The caller isn't told whether the time ran out and must look at the state again.
Task<void> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return;
        co_await Sleep{20ms};
    }
}

}  // namespace integration

namespace {

using integration::waitUntil;

std::string number(std::int64_t value) { return std::to_string(value); }

// Qt marks a menu mnemonic with an ampersand, so "Quick &Look" has to lose it before titles are
// compared.
QString plainTitle(QString title) { return title.remove('&'); }

// Searches depth first, each child's subtree before the next sibling, and answers the first table
// met.
BookTableView* findBookTable(QWidget* view) {
    if (!view) return nullptr;
    if (auto* table = qobject_cast<BookTableView*>(view)) return table;
    for (auto* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (auto* found = findBookTable(child)) return found;
    return nullptr;
}

// Holds one entry per row whose columns are all selected, in the selection model's order; empty
// without a table or a selection model.
std::vector<int> selectedRows(const QTableView* table) {
    std::vector<int> rows;
    if (!table || !table->selectionModel()) return rows;
    for (const auto& index : table->selectionModel()->selectedRows()) rows.push_back(index.row());
    return rows;
}

// May be null, so callers test it before sending keys or reading from it.
QuickLookWindow* panel() { return QuickLookPanel::shared().panel(); }

// The table takes the keyboard focus in its window, made the active one as a click would.
Task<void> focusTable(QWidget* window, QPointer<BookTableView> table) {
    if (!table) co_return;
    window->activateWindow();
    table->setFocus(Qt::OtherFocusReason);
    // Also ends when the table is destroyed during the wait. After a second without focus the
    // round goes on anyway.
    auto focusing = integration::waitUntil([table] { return !table || table->hasFocus(); }, 1s);
    co_await focusing;
}
bool panelOpen() { return QuickLookPanel::shared().isPanelVisible(); }

// False for a missing action, so a menu item that wasn't found prints as 0 like one with another
// shortcut.
bool isQuickLookKey(const QAction* action) {
    return action && action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Y);
}

QAction* titled(const QList<QAction*>& actions, const QString& title) {
    for (auto* action : actions)
        if (plainTitle(action->text()) == title) return action;
    return nullptr;
}

// The Book menu's "Quick Look" item of the window's menu bar; none when a link is missing.
QAction* bookMenuQuickLook(QWidget* window) {
    auto* main = qobject_cast<QMainWindow*>(window);
    if (!main || !main->menuBar()) return nullptr;
    auto* book = titled(main->menuBar()->actions(), "Book");
    if (!book || !book->menu()) return nullptr;
    return titled(book->menu()->actions(), "Quick Look");
}

// Opens Quick Look by the key or the action and answers the files the panel then holds; nothing when the panel
// code never said it showed items.
Task<std::vector<fs::path>> quickLookItems(QWidget* window, bool typeCtrlY, std::function<void()> action) {
    // The observer shares ownership of the flag, so it doesn't depend on this coroutine's frame
    // staying alive.
    auto shown = std::make_shared<bool>(false);
    // Set before the key or the action, so a panel that shows its items at once is still noticed.
    QuickLookPanel::setObserver([shown](const std::vector<fs::path>&) { *shown = true; });
    if (typeCtrlY) pressKey(window, ScriptKey::controlY);
    if (action) action();
    auto waiting = waitUntil([shown] { return *shown && panelOpen(); }, 5s);
    co_await waiting;
    // The items are read half a second after the panel opens, so changes in that time are
    // included.
    co_await Sleep{500ms};
    std::vector<fs::path> items;
    if (panel()) items = QuickLookPanel::shared().items();
    // Files the panel still holds from an earlier opening must not pass for the result of this
    // one.
    if (!*shown) items.clear();
    QuickLookPanel::setObserver({});
    co_return items;
}

// Looks the files up on a worker with its own copy of the IDs. A failed lookup gives an empty
// list, which both `sameFiles` and the followed check count as no match.
Task<std::vector<fs::path>> expectedFiles(ScriptedRun& run, std::vector<std::int64_t> ids) {
    auto reading = onWorker(run.workers, [books = run.engine->books(), ids] {
        std::vector<fs::path> files;
        if (auto found = books->fileURLs(ids))
            for (const auto& [id, file] : *found) files.push_back(file);
        return files;
    });
    co_return co_await reading;
}

// Takes the first screen in the list as the primary one and compares by geometry. Without a
// window, or without a screen showing it, the answer is true only when there are no screens at
// all.
bool onPrimaryScreen(const QWidget* window, const ScreenSource& screens) {
    const auto list = screens.screens();
    if (!window) return list.empty();
    const auto most = screenShowingMost(window, screens);
    if (!most || list.empty()) return !most && list.empty();
    return most->geometry == list.front().geometry;
}

// Prints a step line with the stall since the last one, then clears the watchdog's figures.
void printRoundLine(ScriptedRun& run, std::string_view event, const std::string& fields) {
    run.print(event, fields + " stall_ms=" + number(run.stallMilliseconds()));
    run.resetStalls();
}

// Without an indexer the answer is a default status. `counting` is passed on to the indexer; the
// check below reads `counted` only from calls that set it.
Task<Status> indexStatus(ScriptedRun& run, bool counting) {
    auto reading = onWorker(run.workers, [spotlight = run.engine->spotlight(), counting] {
        return spotlight ? spotlight->status(counting) : Status{};
    });
    co_return co_await reading;
}

// Whether a job runs; none when the question failed.
Task<std::optional<bool>> jobRunning(ScriptedRun& run) {
    auto reading = onWorker(run.workers, [jobs = run.engine->jobs()]() -> std::optional<bool> {
        const auto running = jobs->isRunning();
        if (!running) return std::nullopt;
        return *running;
    });
    co_return co_await reading;
}

// The "spotlight" setting; on when the settings can't be read.
Task<bool> spotlightSetting(ScriptedRun& run) {
    auto reading = onWorker(run.workers, [settings = run.engine->settings()] {
        const auto snapshot = settings->settings();
        return !snapshot || snapshot->value(catalog::SettingKeys::spotlight());
    });
    co_return co_await reading;
}

// Counts as taken only when the read succeeded, gave a value and that value is above 0; a failed
// read therefore leaves 999999. The `coalesce` is needed because max over an empty table is null.
Task<std::int64_t> missingBook(ScriptedRun& run) {
    auto reading = onWorker(run.workers, [database = run.engine->database()] {
        const auto taken = database->read([](catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"id\" = 999999");
        });
        const auto largest = database->read([](catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT coalesce(max(\"id\"), 0) FROM \"books\"");
        });
        const bool isTaken = taken && *taken && **taken > 0;
        return integration::missingBookID(isTaken, largest && *largest ? **largest : 0);
    });
    co_return co_await reading;
}

}  // namespace

// Works in two halves: it waits for the index to be complete and its count to match, then for the
// setting to go off and the index to empty. It only reads the setting, so something else has to
// turn it off meanwhile. Each loop is bounded and also stops when the run has ended.
Task<void> checkSpotlightIndex(ScriptedRun& run) {
    if (!run.options.spotlightIndex) {
        run.print("spotlight_index", "skipped=1 stall_ms=" + number(run.stallMilliseconds()));
        co_return;
    }
    const double started = metadata::secondsNow();
    auto first = indexStatus(run, false);
    Status status = co_await first;
    auto asking = jobRunning(run);
    std::optional<bool> running = co_await asking;
    bool ready = integration::indexReady(status, running);
    // Allows 1200 sleeps of 250 ms, about five minutes plus the time the questions take.
    for (int sleeps = 0; !ready && sleeps < 1200 && !run.ended;) {
        co_await Sleep{250ms};
        ++sleeps;
        auto again = indexStatus(run, false);
        status = co_await again;
        // At the limit the fresh status is kept for the printed line, but `ready` stays false, so
        // the queue length is printed as last read.
        if (sleeps == 1200) break;
        auto askingAgain = jobRunning(run);
        running = co_await askingAgain;
        ready = integration::indexReady(status, running);
    }
    const std::int64_t books = status.state.books;
    const std::int64_t queued = ready ? 0 : status.queued;
    const bool built = status.state.token.has_value();
    auto counting = indexStatus(run, true);
    std::int64_t count = (co_await counting).counted.value_or(-1);
    // Asks for the count up to 30 more times, two seconds apart, until it equals the number of
    // books in the state. A missing count is -1, and a lasting mismatch shows in the line. This
    // wait is part of `waited_s` too.
    for (int tries = 0; tries < 30 && count != books && !run.ended; ++tries) {
        co_await Sleep{2s};
        auto recount = indexStatus(run, true);
        count = (co_await recount).counted.value_or(-1);
    }
    run.print("spotlight_index", "built=" + number(built ? 1 : 0) + " books=" + number(books) + " queued=" +
                                     number(queued) + " counted=" + number(count) + " waited_s=" +
                                     number(static_cast<std::int64_t>(metadata::secondsNow() - started)) +
                                     " stall_ms=" + number(run.stallMilliseconds()));

    // Waits up to about two minutes for the setting to go off. Unreadable settings read as on, so
    // a failed read doesn't end the wait early.
    for (int reads = 0; reads < 1200 && !run.ended; ++reads) {
        auto reading = spotlightSetting(run);
        if (!co_await reading) break;
        co_await Sleep{100ms};
    }
    auto emptied = indexStatus(run, true);
    status = co_await emptied;
    // A missing count does not equal 0, so polling goes on until the index really reports itself
    // empty and its token is gone; the limit is 100 polls, about 20 seconds.
    const auto cleared = [](const Status& s) { return s.counted == 0 && !s.state.token; };
    for (int polls = 0; polls < 100 && !cleared(status) && !run.ended; ++polls) {
        co_await Sleep{200ms};
        auto again = indexStatus(run, true);
        status = co_await again;
    }
    run.print("spotlight_off", "on=" + number(status.on ? 1 : 0) + " counted=" + number(status.counted.value_or(-1)) +
                                   " token=" + number(status.state.token ? 1 : 0) + " books=" +
                                   number(status.state.books));
}

// Every wait lets the event loop run, and the window or the table can be destroyed in that time.
// That is why both are held in guarded pointers and tested again before the next use; a step added
// here needs the same test after its waits.
Task<void> integrationRound(ScriptedRun& run, QWidget* window) {
    const auto& cases = run.options.cases;
    if (std::ranges::find(cases, std::string("index-only")) != cases.end()) {
        // Printed before the index check starts, so it shows the stall gathered up to this point.
        run.print("launch_stall", "stall_ms=" + number(run.stallMilliseconds()));
        auto indexing = checkSpotlightIndex(run);
        co_await indexing;
        co_return;
    }
    QPointer<QWidget> guarded(window);
    auto& bridge = *run.bridge;
    auto showing = run.show(catalog::BookFilter{});
    if (!co_await showing) co_return;
    // The table is looked up only after the switch to the list and a frame, as the lookup walks
    // the widgets that exist at that moment.
    bridge.setLayout(LibraryLayout::list);
    auto settling = nextFrame(window);
    co_await settling;
    if (!guarded) co_return;
    // Leaves the stall of loading and switching the layout out of the first Quick Look line.
    run.resetStalls();

    QPointer<BookTableView> table(findBookTable(guarded));
    if (!table) {
        run.print("integration_failed", "reason=no_list");
        co_return;
    }
    auto focusing = focusTable(guarded, table);
    co_await focusing;
    if (!guarded || !table) co_return;
    // Three books are needed: all three are opened together, the second is the one the panel moves
    // on to, and the third is the one handed over by the desktop search.
    if (bridge.rows.size() < 3) {
        run.print("integration_failed", "reason=few_rows rows=" + number(static_cast<std::int64_t>(bridge.rows.size())));
        co_return;
    }
    const std::vector<std::int64_t> ids{bridge.rows[0].id, bridge.rows[1].id, bridge.rows[2].id};
    bridge.setSelection({ids.begin(), ids.end()});
    auto selected = nextFrame(window);
    co_await selected;
    if (!guarded || !table) co_return;

    // Quick Look opened, stepped and closed.
    auto opening = quickLookItems(guarded, true, {});
    const auto items = co_await opening;
    auto expecting = expectedFiles(run, ids);
    const auto expected = co_await expecting;
    if (!guarded || !table) co_return;
    // Guarded because the panel is used again after the sleeps below and may be gone by then.
    QPointer<QuickLookWindow> shownPanel(panel());
    const bool open = panelOpen();
    printRoundLine(run, "ql_open",
                   "items=" + number(static_cast<std::int64_t>(items.size())) +
                       " match=" + number(integration::sameFiles(items, expected) ? 1 : 0) +
                       " open=" + number(open ? 1 : 0) +
                       " primary=" + number(onPrimaryScreen(shownPanel, *run.screens) ? 1 : 0) +
                       " window=" + number(windowNumber(shownPanel)) +
                       " first=" + (items.empty() ? std::string() : lineText(items.front().filename().string())));
    // The panel stays open for three seconds after its line is printed, so a stall in that time
    // counts towards the `ql_step` line.
    co_await Sleep{3s};
    if (!guarded || !table) co_return;

    if (shownPanel) pressKey(shownPanel, ScriptKey::right);
    co_await Sleep{300ms};
    if (!guarded || !table) co_return;
    // -1 when the panel is gone or has no current item. Next to it the line prints how many list
    // rows are selected, which tells whether stepping inside the panel disturbed the selection of
    // three.
    const std::int64_t index =
        shownPanel && shownPanel->currentIndex() ? static_cast<std::int64_t>(*shownPanel->currentIndex()) : -1;
    printRoundLine(run, "ql_step",
                   "index=" + number(index) + " selected=" + number(static_cast<std::int64_t>(selectedRows(table).size())));
    if (shownPanel) pressKey(shownPanel, ScriptKey::space);
    auto closing = waitUntil([] { return !panelOpen(); }, 3s);
    co_await closing;
    printRoundLine(run, "ql_close", "open=" + number(panelOpen() ? 1 : 0));
    if (!guarded || !table) co_return;

    // The menus' Quick Look items and the panel following the selection.
    bridge.setSelection({ids[0]});
    auto alone = nextFrame(window);
    co_await alone;
    if (!guarded || !table) co_return;
    auto refocusing = focusTable(guarded, table);
    co_await refocusing;
    if (!guarded || !table) co_return;
    QAction* bookItem = bookMenuQuickLook(guarded);
    const bool bookKey = isQuickLookKey(bookItem);
    // Held until the end of the round, so the menu isn't released while its action is triggered
    // and awaited below.
    std::shared_ptr<QMenu> context;
    if (run.bookMenu) context = run.bookMenu({ids[0]});
    QPointer<QAction> contextItem(context ? titled(context->actions(), "Quick Look") : nullptr);
    const bool contextKey = isQuickLookKey(contextItem);
    // The action is handed over as a function because `quickLookItems` has to set its observer
    // before the trigger; no key is typed this time.
    auto following = quickLookItems(guarded, false, [contextItem] {
        if (contextItem) contextItem->trigger();
    });
    const auto followed = co_await following;
    const std::optional<fs::path> before = followed.empty() ? std::nullopt : std::optional<fs::path>(followed.front());
    const auto firstShown = []() -> std::optional<fs::path> {
        const auto& shown = QuickLookPanel::shared().items();
        return shown.empty() ? std::nullopt : std::optional<fs::path>(shown.front());
    };
    // The key goes to the panel, not the list. The first file shown must then change from the
    // first book's, and `followed` is 1 only when it is the second book's file.
    if (panel()) pressKey(panel(), ScriptKey::down);
    // Capturing by reference works here because this coroutine stays suspended, with its locals
    // alive, until the wait is over.
    auto moving = waitUntil([&] { return firstShown() != before; }, 3s);
    co_await moving;
    auto nextFiles = expectedFiles(run, {ids[1]});
    const auto second = co_await nextFiles;
    if (!guarded || !table) co_return;
    const auto now = firstShown();
    const auto& bookIDs = QuickLookPanel::shared().bookIDs();
    printRoundLine(run, "ql_follow",
                   "book_menu=" + number(bookKey ? 1 : 0) + " context=" + number(contextKey ? 1 : 0) +
                       " items=" + number(static_cast<std::int64_t>(followed.size())) +
                       " followed=" + number(now && !second.empty() && *now == second.front() ? 1 : 0) +
                       " book=" + number(bookIDs.empty() ? -1 : bookIDs.front()));
    QuickLookPanel::shared().close();
    auto shut = waitUntil([] { return !panelOpen(); }, 3s);
    co_await shut;
    if (!guarded || !table) co_return;

    // The desktop search's hand-off, then the search and add entries.
    auto reports = std::make_shared<std::map<std::string, std::string>>();
    // The hook stays set on the entry after the round, so it shares ownership of the map instead
    // of pointing at a local.
    if (run.entry)
        run.entry->setReport([reports](const std::string& key, const std::string& text) { (*reports)[key] = text; });
    // "none" stands for a report that didn't arrive before its wait ran out.
    const auto reported = [reports](const std::string& key) {
        const auto found = reports->find(key);
        return found == reports->end() ? std::string("none") : found->second;
    };
    const auto has = [reports](std::string key) { return [reports, key] { return reports->contains(key); }; };
    // Selecting the first book beforehand makes the hand-off visible: `selected_now` names the
    // third book only if the selection really moved.
    bridge.setSelection({ids[0]});
    const bool taken =
        run.entry && run.entry->continueActivity(QString::fromStdString(libraryfs::SpotlightItem::identifier(ids[2])));
    auto handing = waitUntil(has("spotlight"), 5s);
    co_await handing;
    if (!guarded || !table) co_return;
    printRoundLine(run, "spotlight_open",
                   "taken=" + number(taken ? 1 : 0) + " book=" + number(ids[2]) + " " + reported("spotlight") +
                       " selected_now=" + integration::selectedRowIDs(selectedRows(table), bridge.rows));

    auto choosing = missingBook(run);
    const std::int64_t missing = co_await choosing;
    // Without this the next wait would end at once on the previous report and print it again.
    reports->erase("spotlight");
    if (run.entry)
        (void)run.entry->continueActivity(QString::fromStdString(libraryfs::SpotlightItem::identifier(missing)));
    auto handingMissing = waitUntil(has("spotlight"), 5s);
    co_await handingMissing;
    if (!guarded || !table) co_return;
    printRoundLine(run, "spotlight_missing", reported("spotlight"));

    {
        auto text = std::make_unique<QMimeData>();
        const std::string title = bridge.rows.size() >= 2 ? bridge.rows[1].title : std::string();
        // A title such as Emma goes in as two spaces, the title and two line breaks, and is passed
        // on unchanged, so any trimming is left to the entry.
        text->setText(QString::fromStdString("  " + title + "\n\n"));
        // With no entry the message constant stands in, so the line prints `error=1` rather than
        // looking like a success.
        const QString error = run.entry ? run.entry->search(text->text()) : QString::fromUtf8(SystemEntry::noText);
        auto searching = waitUntil(has("search"), 5s);
        co_await searching;
        if (!guarded || !table) co_return;
        // The row count is read a frame after the report, which gives the table time to take in
        // the new rows.
        auto drawn = nextFrame(guarded);
        co_await drawn;
        if (!guarded || !table) co_return;
        printRoundLine(run, "service_search",
                       lineText(reported("search")) + " rows=" + number(table->model() ? table->model()->rowCount() : 0) +
                           " error=" + number(error.isEmpty() ? 0 : 1));
    }
    {
        auto files = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        // Each path makes the trip through a file URL and back to text, the form in which
        // `addFiles` gets its locations. Without "add:" cases the list is empty.
        for (const auto& file : integration::addedFiles(run.options.cases, fs::current_path()))
            urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
        files->setUrls(urls);
        QStringList locations;
        for (const auto& url : files->urls()) locations << url.toString();
        const QString error = run.entry ? run.entry->addFiles(locations) : QString::fromUtf8(SystemEntry::onlyFiles);
        auto adding = waitUntil(has("add"), 10s);
        co_await adding;
        // Only the window is tested here, as this line reads nothing from the table.
        if (!guarded) co_return;
        printRoundLine(run, "service_add", reported("add") + " error=" + number(error.isEmpty() ? 0 : 1));
    }
    {
        // Data without URLs gives an empty list of locations, and only the immediate answer is
        // looked at, with no wait for a report. The stall figures aren't cleared here, so they run
        // on into the index line.
        auto empty = std::make_unique<QMimeData>();
        QStringList locations;
        for (const auto& url : empty->urls()) locations << url.toString();
        const QString error = run.entry ? run.entry->addFiles(locations) : QString::fromUtf8(SystemEntry::onlyFiles);
        run.print("service_add_empty", "error=" + number(error.isEmpty() ? 0 : 1));
    }

    // Comes last because it can wait for minutes and goes on until the index has been emptied or
    // its limits are reached.
    auto indexing = checkSpotlightIndex(run);
    co_await indexing;
}

}  // namespace tomery::app
