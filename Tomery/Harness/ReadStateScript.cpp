/*
 * Marks three books through the window's undo stack and reports what the catalog then holds. run
 * picks the books, then walks a table of steps: each acts on the stack from the GUI thread, after
 * which waitForReadStates polls the store through the workers until the expected text appears or
 * the pauses run out. A mismatch doesn't stop the script; the text last read is printed as it is.
 * Too few books or no undo stack ends it with a "readstate_failed" line.
 */
#include "ReadStateScript.hpp"

#include "Tomery/Books/BookCommandTitles.hpp"
#include "Tomery/Books/BookReadState.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "ScriptedRun.hpp"

#include "Catalog/Stores/ReadStateStore.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QUndoStack>

#include <algorithm>
#include <functional>

namespace tomery::app {

namespace {

using Command = BookCommands::Command;

std::string stateName(catalog::ReadState state) {
    switch (state) {
    case catalog::ReadState::unread: return "unread";
    case catalog::ReadState::reading: return "reading";
    case catalog::ReadState::read: return "read";
    }
    // Reached only by a value outside the three enumerators, which then counts as unread.
    return "unread";
}

}  // namespace

// Sorting by id makes the text independent of the order the snapshots come in: book 9 read by hand
// and book 4 unread give "unread,read*".
std::string ReadStateScript::statesText(std::vector<catalog::ReadStateSnapshot> snapshots) {
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const auto& a, const auto& b) { return a.bookID < b.bookID; });
    std::string text;
    for (const auto& snapshot : snapshots) {
        if (!text.empty()) text += ',';
        text += stateName(snapshot.state);
        if (snapshot.byHand) text += '*';
    }
    return text;
}

Task<std::string> ReadStateScript::readStateList(std::shared_ptr<catalog::ReadStateStore> store,
                                                 std::shared_ptr<catalog::Executor> workers,
                                                 std::vector<std::int64_t> ids) {
    if (!store || !workers) co_return std::string();
    // The lambda holds its own copies of the store pointer and the ids, so the read doesn't lean
    // on the caller's. A failed read becomes empty text, which matches none of the script's
    // expected texts and so leads to another try.
    auto reading = onWorker(workers, [store, ids] {
        auto read = store->snapshots(ids);
        return read ? statesText(std::move(*read)) : std::string();
    });
    co_return co_await reading;
}

Task<std::string> ReadStateScript::waitForReadStates(std::string expected,
                                                     std::shared_ptr<catalog::ReadStateStore> store,
                                                     std::shared_ptr<catalog::Executor> workers,
                                                     std::vector<std::int64_t> ids) {
    auto first = readStateList(store, workers, ids);
    std::string text = co_await first;
    // Counting from 1 to waitSleeps allows 40 pauses of 50 ms, about 2 s plus the time of the
    // reads; a first read that matches returns without a pause.
    for (int sleeps = 1; text != expected && sleeps <= waitSleeps; ++sleeps) {
        co_await Sleep{waitPause};
        auto again = readStateList(store, workers, ids);
        text = co_await again;
    }
    co_return text;
}

Task<void> ReadStateScript::run(ScriptedRun& run, QWidget* window) {
    const auto& bridge = *run.bridge;
    // The window may still be filling its table, so the row count is looked at again after each
    // 100 ms sleep, until there are three rows or the checks are used up.
    for (int check = 0, checks = pacedChecks(100); check < checks && bridge.rows.size() < 3; ++check) co_await Sleep{std::chrono::milliseconds(100)};
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < bridge.rows.size() && i < 3; ++i) ids.push_back(bridge.rows[i].id);
    if (ids.size() != 3) {
        run.print("readstate_failed", "reason=rows count=" + std::to_string(bridge.rows.size()));
        co_return;
    }
    auto* library = qobject_cast<LibraryWindow*>(window);
    // The QPointer turns null if the stack is destroyed while the script is suspended, which is
    // why the lambdas below test it again before each use.
    QPointer<QUndoStack> stack = library ? library->undoStack() : nullptr;
    if (!stack || !run.engine) {
        run.print("readstate_failed", "reason=no_undo_manager");
        co_return;
    }
    const auto store = run.engine->readStates();
    const auto workers = run.workers;
    BookReadState readState(store, run.engine->settings(), workers, std::make_shared<platform::GuiExecutor>(),
                            [stack] { return stack.data(); });
    // One step per command: a macro named by the title around the command's own step.
    const auto mark = [&](Command command) {
        if (!stack) return;
        // All that is pushed before endMacro becomes a single undo step that carries the title, so
        // one undo takes back the mark on all three books and undoText gives the command's name.
        stack->beginMacro(commandTitle(command));
        readState.applyUndoably(command, ids);
        stack->endMacro();
    };
    const auto undoName = [&] { return stack ? stack->undoText().toStdString() : std::string(); };
    const auto redoName = [&] { return stack ? stack->redoText().toStdString() : std::string(); };
    const auto canRedo = [&] { return std::string(stack && stack->canRedo() ? "1" : "0"); };
    const std::string read = "read*,read*,read*";
    const std::string reading = "reading*,reading*,reading*";
    // No "*" here: undo2 expects books that began unread and not set by hand. If they come back in
    // another state, that step waits its full time and prints what it found.
    const std::string unread = "unread,unread,unread";

    auto starting = readStateList(store, workers, ids);
    const std::string start = co_await starting;
    run.print("readstate", "step=start states=" + start);

    // Each step acts, waits for the states it should give, and prints them with what the undo stack then offers.
    const auto undo = [&] { if (stack) stack->undo(); };
    const auto redo = [&] { if (stack) stack->redo(); };
    const auto nothing = [] { return std::string(); };
    // The order matters, as each step starts from the stack the one before left: two marks, undo
    // to read, undo to unread, redo to read, redo to reading. `expected` refers to the strings
    // above, which live in the coroutine's frame until the loop is done.
    const struct {
        std::string name;
        std::function<void()> act;
        const std::string& expected;
        std::string shows;
        std::function<std::string()> shown;
    } steps[] = {
        {"read", [&] { mark(Command::markRead); }, read, " undo=", undoName},
        {"reading", [&] { mark(Command::markReading); }, reading, " undo=", undoName},
        {"undo1", undo, read, " redo=", redoName},
        {"undo2", undo, unread, " can_redo=", canRedo},
        {"redo1", redo, read, " can_redo=", canRedo},
        {"redo2", redo, reading, "", nothing},
    };
    for (const auto& step : steps) {
        step.act();
        auto waiting = waitForReadStates(step.expected, store, workers, ids);
        const std::string text = co_await waiting;
        // shown() is called only after the wait, so the name or flag describes the stack at the
        // time of printing. After undo1 that is the redo name of the "reading" mark, and after
        // redo1 can_redo is "1" because that mark can still be redone.
        run.print("readstate", "step=" + step.name + " states=" + text + step.shows + step.shown());
    }
}

}  // namespace tomery::app
