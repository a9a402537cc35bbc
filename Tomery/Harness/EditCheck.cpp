/*
 * Drives a library window through scripted edits with synthetic key events, then reads the books
 * back from the store and prints a result line for each step. run edits, undoes, redoes and
 * cancels on one book, then hands over to multiBookSteps, which sets a series on up to three books
 * and undoes it. The order matters, because each undo or redo acts on what the previous step left
 * on the window's undo stack. Both coroutines hold the window in a QPointer and test it again
 * after waits, since it can be destroyed while they are suspended.
 */
#include "EditCheck.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "ScriptedRun.hpp"

#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTextBoundaryFinder>
#include <QUndoStack>
#include <QUrl>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <map>
#include <set>

namespace tomery::app {

namespace {

using catalog::Book;

// Other modifier bits, such as the keypad flag, are masked off with this before a shortcut is
// compared.
constexpr Qt::KeyboardModifiers menuModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Composing first makes an "e" followed by a combining acute equal to the single character "é".
QString normalized(std::string_view text) {
    return qText(text).normalized(QString::NormalizationForm_C);
}

// Delivery is synchronous, so the window has handled the event when this returns. A window without
// a native handle yet gets nothing, and the key is dropped.
void deliver(QWidget* window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QWindow* handle = window ? window->windowHandle() : nullptr;
    if (!handle) return;
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(handle, type, key, modifiers,
                                                                                        text);
}

// The window's menu bar, without making one.
const QWidget* menuBarOf(QWidget* window) {
    // QMainWindow::menuBar() would create an empty bar where there is none; menuWidget() gives
    // null instead.
    if (auto* main = qobject_cast<QMainWindow*>(window)) return main->menuWidget();
    return window ? window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// Null for any window that is not a LibraryWindow, which makes run stop before its first step.
QUndoStack* undoStackOf(QWidget* window) {
    auto* library = qobject_cast<LibraryWindow*>(window);
    return library ? library->undoStack() : nullptr;
}

std::string flag(bool value) {
    return value ? "1" : "0";
}

// A book that could not be read prints as "-", so the output line keeps all its fields.
std::string titleField(const std::optional<Book>& book) {
    return book ? EditCheck::spacesToUnderscores(book->title) : "-";
}

std::string folderField(const std::optional<Book>& book) {
    return book ? EditCheck::spacesToUnderscores(EditCheck::folderName(book->path)) : "-";
}

void focusList(QWidget* window) {
    if (auto* list = bookListView(window)) list->setFocus(Qt::OtherFocusReason);
}

// A missing book and a book without a series both give an empty result; callers cannot tell them
// apart.
std::optional<std::string> seriesOf(const std::optional<Book>& book) {
    return book ? book->seriesName : std::nullopt;
}

// Two absent series are equal, and an absent one never equals a present one, not even an empty
// string.
bool sameSeries(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return EditCheck::sameText(*a, *b);
}

// Each book's series now, in order; none for a book without one or whose read fails.
Task<std::vector<std::optional<std::string>>> seriesOfBooks(std::shared_ptr<catalog::BookStore> books,
                                                            std::shared_ptr<catalog::Executor> workers,
                                                            std::vector<std::int64_t> ids) {
    // Each id adds one entry, even when its read fails, so entry i belongs to ids[i]. The undo
    // check in multiBookSteps indexes by that.
    std::vector<std::optional<std::string>> series;
    for (const auto id : ids) {
        auto reading = EditCheck::readBook(books, workers, id);
        const auto book = co_await reading;
        series.push_back(seriesOf(book));
    }
    co_return series;
}

}  // namespace

// For letters and digits Qt's key code is the uppercase character's code: "z" becomes "Z", 0x5A,
// which is Qt::Key_Z. Empty text or more than one UTF-16 unit gives 0, which findMenuItem takes as
// matching no shortcut.
int EditCheck::keyOf(const QString& characters) {
    if (characters == "\t") return Qt::Key_Tab;
    if (characters == "\r") return Qt::Key_Return;
    if (characters == "\x1b") return Qt::Key_Escape;
    if (characters.size() != 1) return 0;
    return characters.at(0).toUpper().unicode();
}

// Searches depth first and returns the first match, looking inside an item's submenu before at its
// own shortcuts. Disabled items are returned too, so the caller has to test isEnabled(). The
// widget may also be a plain window, whose own actions are then searched.
QAction* EditCheck::findMenuItem(const QString& characters, Qt::KeyboardModifiers modifiers, const QWidget* menu) {
    if (!menu) return nullptr;
    const int key = keyOf(characters);
    const Qt::KeyboardModifiers wanted = modifiers & menuModifiers;
    for (QAction* item : menu->actions()) {
        if (auto* submenu = item->menu<QMenu*>())
            if (auto* found = findMenuItem(characters, modifiers, submenu)) return found;
        if (key == 0) continue;
        for (const QKeySequence& shortcut : item->shortcuts()) {
            // A sequence of several chords cannot be completed by one key press, so it is passed
            // over.
            if (shortcut.count() != 1) continue;
            const QKeyCombination combination = shortcut[0];
            // The modifiers must match as a whole set: Ctrl+Z does not find an item on
            // Ctrl+Shift+Z, which keeps undo and redo apart.
            if (combination.key() == key && (combination.keyboardModifiers() & menuModifiers) == wanted) return item;
        }
    }
    return nullptr;
}

// The press is either carried out by a menu item or delivered as an event, never both; the release
// is delivered in both cases. Keys without Control go straight to the window even when it is
// inactive.
void EditCheck::pressKey(QWidget* window, int key, const QString& characters, Qt::KeyboardModifiers modifiers) {
    if (!window) return;
    bool taken = false;
    if ((modifiers & Qt::ControlModifier) && !window->isActiveWindow()) {
        // An inactive window's shortcuts don't fire: its own action, else its menu bar's item, does the key's work.
        for (const QWidget* menu : {static_cast<const QWidget*>(window), menuBarOf(window)}) {
            QAction* item = findMenuItem(characters, modifiers, menu);
            // A disabled match on the window does not end the search; the menu bar is still tried.
            if (!item || !item->isEnabled()) continue;
            item->trigger();
            taken = true;
            break;
        }
    }
    if (!taken) deliver(window, QEvent::KeyPress, key, modifiers, characters);
    deliver(window, QEvent::KeyRelease, key, modifiers, characters);
}

// Sends one press and release per grapheme, so a letter and its combining marks arrive together:
// "e", combining acute, "x" has boundaries at 2 and 3 and goes out as two keys. The key code is 0
// because only the text matters to the field.
void EditCheck::typeText(QWidget* window, const QString& text) {
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
        const QString character = text.mid(start, end - start);
        start = end;
        if (character.isEmpty()) continue;
        deliver(window, QEvent::KeyPress, 0, Qt::NoModifier, character);
        deliver(window, QEvent::KeyRelease, 0, Qt::NoModifier, character);
    }
}

// Uses the window's own record of its focus widget, which holds even while the window is inactive.
// "-" means the focus is not on a line edit, "(empty)" that it is on one without text.
std::string EditCheck::focusedFieldText(QWidget* window) {
    auto* field = qobject_cast<QLineEdit*>(window ? window->focusWidget() : nullptr);
    if (!field) return "-";
    if (field->text().isEmpty()) return "(empty)";
    return spacesToUnderscores(field->text().toStdString());
}

bool EditCheck::listHasFocus(QWidget* window) {
    QWidget* focus = window ? window->focusWidget() : nullptr;
    return focus == bookListView(window);
}

// A fixed pause for changes inside the window, such as a focus move, that leave nothing in the
// store to poll for.
Task<void> EditCheck::settle() {
    co_await Sleep{settlePause};
}

// The list takes the focus first, so the shortcut does not start from a field still focused after
// an earlier step.
Task<void> EditCheck::openEditing(QWidget* window) {
    focusList(window);
    pressKey(window, Qt::Key_I, "i", Qt::ControlModifier);
    auto settling = settle();
    co_await settling;
}

// The store is queried on the worker executor, and the lambda's own shared pointer keeps the store
// alive until then. A missing store, a missing executor and a failed read all end as nullopt.
Task<std::optional<Book>> EditCheck::readBook(std::shared_ptr<catalog::BookStore> books,
                                              std::shared_ptr<catalog::Executor> workers, std::int64_t id) {
    if (!books || !workers) co_return std::nullopt;
    auto reading = onWorker(workers, [books, id]() -> std::optional<Book> {
        auto read = books->book(id);
        if (!read) return std::nullopt;
        return *read;
    });
    co_return co_await reading;
}

// Polls until the condition holds. When the tries run out it returns one last read whether or not
// the condition holds, so a returned book is no proof of success and callers must test it again.
// The condition runs after suspensions, so whatever it captures must still be alive then; run's
// lambdas capture by copy.
Task<std::optional<Book>> EditCheck::waitForBook(std::shared_ptr<catalog::BookStore> books,
                                                 std::shared_ptr<catalog::Executor> workers, std::int64_t id,
                                                 std::function<bool(const Book&)> condition) {
    for (int tries = 0, limit = pacedChecks(bookTries); tries < limit; ++tries) {
        auto reading = readBook(books, workers, id);
        auto book = co_await reading;
        if (book && condition(*book)) co_return book;
        co_await Sleep{bookPause};
    }
    auto last = readBook(books, workers, id);
    co_return co_await last;
}

std::string EditCheck::spacesToUnderscores(std::string_view text) {
    return lineText(text);
}

// Gives the name of the folder that holds the path, ignoring trailing slashes: "/a/b/c.epub" gives
// "b", "c.epub" gives "." and "/c.epub" gives "/". The size tests in the loops keep a lone "/"
// from being stripped to nothing.
std::string EditCheck::folderName(std::string_view path) {
    std::string file(path);
    while (file.size() > 1 && file.back() == '/') file.pop_back();
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    std::string parent = file.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty() || parent == "/") return "/";
    const auto before = parent.rfind('/');
    return before == std::string::npos ? parent : parent.substr(before + 1);
}

// Encoding keeps a path with spaces as one field on the output line: "/a b%.epub" becomes
// "/a%20b%25.epub".
std::string EditCheck::pathField(std::string_view path) {
    // The URL path set: the unreserved characters, the sub-delimiters, ":", "@" and "/".
    return QUrl::toPercentEncoding(qText(path), "!$&'()*+,;=:@/").toStdString();
}

// Equal bytes settle it without the cost of normalizing. The comparison stays case-sensitive.
bool EditCheck::sameText(std::string_view a, std::string_view b) {
    return a == b || normalized(a) == normalized(b);
}

// Picks the first author, in key order, with at least three books and takes that author's first
// three in row order. With two books by A, four by B and three by C, the result is B. Spellings
// that differ only in composition share a group, and the first row's spelling is the one reported.
EditCheck::Group EditCheck::editCheckGroup(const std::vector<catalog::BookRow>& rows) {
    // Keyed by the composed text in UTF-8, whose byte order is the scalar order.
    std::map<std::string, std::vector<const catalog::BookRow*>> groups;
    // Books without an author are not of one author.
    for (const auto& row : rows)
        if (!row.author.empty()) groups[normalized(row.author).toStdString()].push_back(&row);
    Group group;
    for (const auto& [key, members] : groups) {
        if (members.size() < 3) continue;
        for (std::size_t i = 0; i < 3; ++i) group.ids.push_back(members[i]->id);
        group.author = members.front()->author;
        return group;
    }
    // No author has three books, so the first rows are used, fewer than three if there are fewer,
    // and author stays unset.
    for (std::size_t i = 0; i < rows.size() && i < 3; ++i) group.ids.push_back(rows[i].id);
    return group;
}

// The coroutine keeps references to run and its bridge across every wait, so both must outlive it.
// An early return before the first key press prints edit_failed with a reason, except when the
// window has gone, which ends the run silently.
Task<void> EditCheck::run(ScriptedRun& run, QWidget* given) {
    QPointer<QWidget> window(given);
    const auto& bridge = *run.bridge;
    // The rows may still be loading, so this waits for the three that the multi-book part wants,
    // for a limited number of passes.
    for (int pass = 0, passes = pacedChecks(100); pass < passes && bridge.rows.size() < 3; ++pass) co_await Sleep{std::chrono::milliseconds(100)};
    QPointer<QUndoStack> stack = undoStackOf(window);
    if (bridge.rows.size() < 3 || !stack) {
        // A missing undo stack also lands here, so the count can be three or more.
        run.print("edit_failed", "reason=rows count=" + std::to_string(bridge.rows.size()));
        co_return;
    }
    const auto books = run.engine ? run.engine->books() : nullptr;
    const auto workers = run.workers;
    // The stack is looked up at each call, so the text is the one current after the latest wait,
    // or empty once the stack is gone.
    const auto undoName = [&] { return spacesToUnderscores(stack ? stack->undoText().toStdString() : ""); };
    const auto redoName = [&] { return spacesToUnderscores(stack ? stack->redoText().toStdString() : ""); };

    bridge.setLayout(LibraryLayout::list);
    auto laidOut = nextFrame(window);
    co_await laidOut;
    // The rows can have changed during the wait, so they are tested for emptiness again before the
    // first is used.
    const std::int64_t id = bridge.rows.empty() ? 0 : bridge.rows[0].id;
    auto first = readBook(books, workers, id);
    const auto before = co_await first;
    if (!before) {
        run.print("edit_failed", "reason=no_book");
        co_return;
    }
    // The undo steps compare against these values as they were before any edit.
    const std::string pathBefore = before->path;
    const std::string titleBefore = before->title;
    bridge.setSelection({id});
    auto selected = nextFrame(window);
    co_await selected;
    if (!window) co_return;

    auto opening = openEditing(window);
    co_await opening;
    if (!window) co_return;
    run.print("edit_open", "book=" + std::to_string(id) + " field=" + focusedFieldText(window) +
                               " managed=" + flag(before->isManaged) +
                               " folder=" + spacesToUnderscores(folderName(pathBefore)));

    // Selecting everything first makes the typed title replace the old one instead of being
    // inserted into it.
    pressKey(window, Qt::Key_A, "a", Qt::ControlModifier);
    typeText(window, qText(editedTitle));
    pressKey(window, Qt::Key_Tab, "\t", Qt::NoModifier);
    auto tabbed = settle();
    co_await tabbed;
    if (!window) co_return;
    run.print("edit_tab", "field=" + focusedFieldText(window));

    pressKey(window, Qt::Key_Return, "\r", Qt::NoModifier);
    // The store shows when the save is done, but not when the window has moved its focus, hence
    // the extra settle before the line is printed.
    auto saving = waitForBook(books, workers, id, [](const Book& b) { return sameText(b.title, editedTitle); });
    const auto saved = co_await saving;
    auto savedSettle = settle();
    co_await savedSettle;
    if (!window) co_return;
    run.print("edit_saved", "title=" + titleField(saved) + " undo=" + undoName() +
                                " list_focused=" + flag(listHasFocus(window)) + " field=" + focusedFieldText(window));

    // The title is saved before the file work is known to be done, so this waits separately until
    // the path differs and the out-of-date mark is gone.
    auto moving = waitForBook(books, workers, id, [pathBefore](const Book& b) {
        return !b.fileOutOfDate && !sameText(b.path, pathBefore);
    });
    const auto moved = co_await moving;
    // If the wait ran out, this is the last state read, so the line can show the old path or
    // out_of_date=1.
    run.print("edit_files", "folder=" + folderField(moved) + " out_of_date=" + flag(moved && moved->fileOutOfDate) +
                                " path=" + (moved ? pathField(moved->path) : "-") + " old=" + pathField(pathBefore));

    if (!window) co_return;
    pressKey(window, Qt::Key_Z, "z", Qt::ControlModifier);
    auto undoing =
        waitForBook(books, workers, id, [titleBefore](const Book& b) { return sameText(b.title, titleBefore); });
    const auto undone = co_await undoing;
    run.print("edit_undo", "title_restored=" + flag(undone && sameText(undone->title, titleBefore)) +
                               " redo=" + redoName());
    // As with the save, the restored title comes first and the file's return to its old path is
    // waited for on its own.
    auto movingBack = waitForBook(books, workers, id, [pathBefore](const Book& b) {
        return !b.fileOutOfDate && sameText(b.path, pathBefore);
    });
    const auto back = co_await movingBack;
    run.print("edit_undo_files", "folder=" + folderField(back) +
                                     " same_path=" + flag(back && sameText(back->path, pathBefore)) +
                                     " out_of_date=" + flag(back && back->fileOutOfDate));

    if (!window) co_return;
    pressKey(window, Qt::Key_Z, "z", Qt::ControlModifier | Qt::ShiftModifier);
    // Only the title is awaited here, not the file work that may follow a redo.
    auto redoing = waitForBook(books, workers, id, [](const Book& b) { return sameText(b.title, editedTitle); });
    const auto redone = co_await redoing;
    run.print("edit_redo", "title=" + titleField(redone));

    if (!window) co_return;
    auto reopening = openEditing(window);
    co_await reopening;
    if (!window) co_return;
    pressKey(window, Qt::Key_A, "a", Qt::ControlModifier);
    // A title different from the edited one shows in the output whether the cancelled text reached
    // the store.
    typeText(window, qText(cancelledTitle));
    pressKey(window, Qt::Key_Escape, "\x1b", Qt::NoModifier);
    auto cancelling = settle();
    co_await cancelling;
    // A cancel has no stored change to wait for, so one read after the pause is enough.
    auto reading = readBook(books, workers, id);
    const auto afterCancel = co_await reading;
    if (!window) co_return;
    run.print("edit_cancel", "title=" + titleField(afterCancel) + " field=" + focusedFieldText(window) +
                                 " list_focused=" + flag(listHasFocus(window)));

    auto multi = multiBookSteps(run, window);
    co_await multi;
}

// Continues on the window and undo stack that run leaves behind, with the same need for run to
// outlive it.
Task<void> EditCheck::multiBookSteps(ScriptedRun& run, QWidget* given) {
    QPointer<QWidget> window(given);
    QPointer<QUndoStack> stack = undoStackOf(window);
    const auto books = run.engine ? run.engine->books() : nullptr;
    const auto jobs = run.engine ? run.engine->jobs() : nullptr;
    const auto workers = run.workers;
    const auto& bridge = *run.bridge;

    const Group group = editCheckGroup(bridge.rows.vector());
    // Holds only books that had a series. An id missing here means that the undo must leave that
    // book without one.
    std::map<std::int64_t, std::string> seriesBefore;
    for (const auto id : group.ids) {
        auto reading = readBook(books, workers, id);
        const auto book = co_await reading;
        if (book && book->seriesName) seriesBefore[id] = *book->seriesName;
    }
    // The inspector is hidden, and given time to go, before the selection changes, so that
    // openEditing starts from a closed one.
    if (auto* front = LibraryWindows::shared().frontmost()) front->state().setShowsInspector(false);
    co_await Sleep{std::chrono::seconds(1)};
    auto hidden = nextFrame(window);
    co_await hidden;
    bridge.setSelection({group.ids.begin(), group.ids.end()});
    auto selected = nextFrame(window);
    co_await selected;
    if (!window) co_return;
    auto opening = openEditing(window);
    co_await opening;
    if (!window) co_return;
    // Kept because the edit_multi line prints it again after the focus has moved on.
    const std::string firstField = focusedFieldText(window);
    run.print("edit_multi_open", "authors_field=" + firstField +
                                     " author=" + (group.author ? spacesToUnderscores(*group.author) : "-"));

    // One Tab leads from the first field to the one where the series is typed, so this step
    // depends on the order of the fields.
    pressKey(window, Qt::Key_Tab, "\t", Qt::NoModifier);
    typeText(window, qText(editedSeries));
    pressKey(window, Qt::Key_Return, "\r", Qt::NoModifier);
    bool allSet = false;
    // At most 100 passes with 50 ms pauses, about five seconds plus the reads. One book without
    // the new series is enough for another pass.
    for (int pass = 0; pass < 100 && !allSet; ++pass) {
        co_await Sleep{std::chrono::milliseconds(50)};
        auto reading = seriesOfBooks(books, workers, group.ids);
        const auto series = co_await reading;
        allSet = std::all_of(series.begin(), series.end(),
                             [](const auto& s) { return s && sameText(*s, editedSeries); });
    }
    run.print("edit_multi", "first_field=" + firstField + " all_set=" + flag(allSet) + " undo=" +
                                spacesToUnderscores(stack ? stack->undoText().toStdString() : ""));

    if (!window) co_return;
    // Undo is pressed once for the whole group, so restored=1 means that a single undo step
    // brought back every book's series.
    pressKey(window, Qt::Key_Z, "z", Qt::ControlModifier);
    bool restored = false;
    for (int pass = 0; pass < 100 && !restored; ++pass) {
        co_await Sleep{std::chrono::milliseconds(50)};
        auto reading = seriesOfBooks(books, workers, group.ids);
        const auto series = co_await reading;
        restored = true;
        for (std::size_t i = 0; i < group.ids.size(); ++i) {
            const auto earlier = seriesBefore.find(group.ids[i]);
            const auto wanted = earlier == seriesBefore.end() ? std::nullopt : std::optional(earlier->second);
            if (!sameSeries(series[i], wanted)) restored = false;
        }
    }
    run.print("edit_multi_undo", "restored=" + flag(restored));

    // Ends with the number of out-of-date books last seen, or -1 if the read in the final pass
    // failed. A failed read in an earlier pass leaves the count alone and is tried again.
    std::int64_t outOfDate = 0;
    // Waits up to 300 passes of 50 ms, about 15 seconds, for no book to be out of date and no job
    // to be running. Jobs are asked about only once the list of books is empty.
    for (int pass = 1; pass <= 300; ++pass) {
        co_await Sleep{std::chrono::milliseconds(50)};
        auto reading = onWorker(workers, [books]() -> std::optional<std::vector<std::int64_t>> {
            if (!books) return std::nullopt;
            auto ids = books->outOfDateBookIDs();
            if (!ids) return std::nullopt;
            return *ids;
        });
        const auto ids = co_await reading;
        if (!ids) {
            if (pass == 300) outOfDate = -1;
            continue;
        }
        if (!ids->empty()) {
            outOfDate = static_cast<std::int64_t>(ids->size());
            continue;
        }
        outOfDate = 0;
        auto asking = onWorker(workers, [jobs] {
            // Without a job store there is no answer, and that counts as running, as does a failed
            // query, so the loop does not end on an unknown state.
            if (!jobs) return true;
            auto running = jobs->isRunning();
            return !running || *running;
        });
        const bool running = co_await asking;
        if (!running) break;
    }
    run.print("edit_settled", "out_of_date=" + std::to_string(outOfDate));
}

}  // namespace tomery::app
