/*
 * Serves a tool's requests to show, step, open and reveal by working the app's windows from the
 * GUI thread. Each public call that needs a window goes through waitForGui, and its work answers
 * by calling `done`, at once or from a later timer. A show request runs in a fixed order: the
 * reader's step, then the library window's state, then a further window, and an error at one stage
 * skips the rest. No window is remembered between calls; the setup is read-only and the quit flag
 * is the only state that changes.
 */
#include "AssistantScreen.hpp"

#include "BookOpener.hpp"
#include "BrowseState.hpp"
#include "FileViewer.hpp"
#include "LibraryWindow.hpp"
#include "LibraryWindows.hpp"
#include "OpenRecorder.hpp"
#include "Reader/ReaderWindow.hpp"
#include "ReaderPage/ReaderPage.hpp"
#include "ReaderSession/ReaderSession.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <atomic>

namespace tomery::app {

namespace {

using namespace std::chrono_literals;
using ShownScreen = assistant::ShownScreen;
using ShowRequest = assistant::ShowRequest;
using assistant::ToolFailure;
using Clock = std::chrono::steady_clock;

// Written by abandonGuiWaits and read by pollUntil and guiWaitsAbandoned, possibly on different
// threads, hence atomic. Nothing here sets it back to false, so waits begun after it is set end
// after one check.
std::atomic<bool> abandoned = false;

// How long a tool's thread waits for the GUI thread: longer than every wait there.
constexpr auto callLimit = 30s;

ToolFailure failure(std::string text) { return ToolFailure{std::move(text)}; }

// On the GUI thread: calls `then` once `check` holds or the deadline passes, checking every 20 ms.
void pollUntil(std::function<bool()> check, Clock::time_point deadline, std::function<void()> then) {
    // `check` is evaluated before the deadline and the flag, so it runs at least once even when
    // the time is already up. `then` runs exactly once for all three endings and has to find out
    // for itself which one it was.
    if (check() || Clock::now() >= deadline || abandoned) return then();
    // Each round schedules the next and returns, which leaves the GUI thread free to do the very
    // work being waited for. The qApp context ties the callback to the GUI thread.
    QTimer::singleShot(20ms, qApp, [check = std::move(check), deadline, then = std::move(then)]() mutable {
        pollUntil(std::move(check), deadline, std::move(then));
    });
}

// The reader on screen: the front library window's, else one in a reader window of its own.
struct OnScreen {
    // An owning pointer, so waits can go on comparing this session after its window has closed.
    // The window pointers don't own and become null with their window.
    std::shared_ptr<ReaderSession> session;
    QPointer<LibraryWindow> hosting;  // none: the reader has a window of its own
    QPointer<QWidget> window;
};

std::optional<OnScreen> readerOnScreen() {
    auto& windows = LibraryWindows::shared();
    // A copy of the list, walked from its end: the last library window with a reader wins, and
    // reader windows are tried only if no library window has one.
    auto all = windows.all();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (const auto& session = (*it)->state().reader()) return OnScreen{session, *it, *it};
    // Qt's list includes hidden windows, so a reader window must be visible as well as have a
    // session.
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* reader = qobject_cast<ReaderWindow*>(widget); reader && reader->isVisible() && reader->session())
            return OnScreen{reader->session(), nullptr, reader};
    return std::nullopt;
}

void present(QWidget* window, bool harness) {
    if (!window) return;
    // Comes before the harness branch because raising a minimized window doesn't restore it.
    if (window->isMinimized()) window->showNormal();
    // A harness launch stops after the raise, so the window comes to the top of the stack without
    // asking for the focus.
    if (harness) {
        window->raise();
        return;
    }
    window->showNormal();
    window->raise();
    window->activateWindow();
}

// Gives the view as the scope's policy allows it. If the policy always shows covers, for example,
// a stored list layout is still reported as covers, and a sort is passed through allowedSort
// before it is reported.
assistant::ShownWindow shownWindow(LibraryWindow& window) {
    const auto& state = window.state();
    const catalog::ScopePolicy policy(state.scope());
    assistant::ShownWindow shown;
    shown.scope = state.scope();
    shown.search = state.search();
    shown.sort = policy.allowedSort(state.sort());
    shown.group = policy.allowedGrouping(state.group());
    shown.layout = policy.alwaysShowsCovers || state.layout() == LibraryLayout::grid ? ShowRequest::Layout::covers
                                                                                     : ShowRequest::Layout::ledger;
    shown.selection.assign(state.selection().begin(), state.selection().end());
    shown.inspector = state.showsInspector();
    shown.canGoBack = state.history().canGoBack();
    shown.canGoForward = state.history().canGoForward();
    return shown;
}

// Runs from the broadest change to the narrowest: history, scope, search and view options, then
// the selection. Given both a step back and a scope, it goes back first and then to the scope, so
// the scope is where it ends up.
void applyTo(BrowseState& state, const ShowRequest& request) {
    if (request.go) request.go == ShowRequest::Go::forward ? state.goForward() : state.goBack();
    if (request.scope) state.goToScope(*request.scope);
    // A search equal to the current one isn't set again; the inspector is treated the same way
    // below.
    if (request.search && *request.search != state.search()) state.setSearch(*request.search);
    if (request.sort) state.setSort(*request.sort);
    if (request.group) state.setGrouping(*request.group);
    if (request.layout)
        state.setLayout(*request.layout == ShowRequest::Layout::covers ? LibraryLayout::grid : LibraryLayout::list);
    if (request.inspector && *request.inspector != state.showsInspector()) state.setShowsInspector(*request.inspector);
    if (request.select) {
        state.setSelection({request.select->begin(), request.select->end()});
        // A counter rather than a flag: selecting the same books again still changes it, say from
        // 7 to 8, so the repeat can be told from no request.
        state.setRevealRequests(state.revealRequests() + 1);
    }
}

const char* sceneName(ShowRequest::Window window) {
    switch (window) {
    case ShowRequest::Window::aiFixes: return "ai-fixes";
    case ShowRequest::Window::importHistory: return "import-history";
    case ShowRequest::Window::settings: return "settings";
    }
    return "settings";
}

using Ready = std::expected<QPointer<LibraryWindow>, ToolFailure>;

// The front library window, brought forward; one is opened and waited for when none is open.
void readyLibraryWindow(const AppAssistantScreen::Setup& setup, std::function<void(Ready)> done) {
    // With a window already open, `done` runs before this function returns. Its opener isn't
    // tested on this path, so a caller that needs one must test it.
    if (auto* window = LibraryWindows::shared().frontmost()) {
        present(window, setup.harness);
        return done(QPointer<LibraryWindow>(window));
    }
    if (!setup.openWindow) return done(std::unexpected(failure("Tomery has no library window to show this in.")));
    setup.openWindow("library");
    const auto ready = [] {
        auto* window = LibraryWindows::shared().frontmost();
        return window && window->opener();
    };
    // 100 times 20 ms gives a deadline 2 s away. Only the harness flag is captured from the setup,
    // by value, since the reference parameter may be gone when the timer fires.
    pollUntil(ready, Clock::now() + 100 * 20ms, [harness = setup.harness, done, ready] {
        // pollUntil also calls on at the deadline and at quit, so the condition is tested again. A
        // window that is there but has no opener yet counts as not opened.
        if (!ready()) return done(std::unexpected(failure("Tomery couldn't open a library window.")));
        auto* window = LibraryWindows::shared().frontmost();
        present(window, harness);
        done(QPointer<LibraryWindow>(window));
    });
}

using Step = std::expected<void, ToolFailure>;

void applyReaderStep(ShowRequest::ReaderStep step, OnScreen reader, std::function<void(Step)> done) {
    const auto session = reader.session;
    switch (step) {
    case ShowRequest::ReaderStep::next:
    case ShowRequest::ReaderStep::previous: {
        // Must be taken before the call to the page, or the wait could compare the new position
        // with itself.
        const double before = session->fraction();
        if (const auto& page = session->page())
            page->call(step == ShowRequest::ReaderStep::next ? QStringLiteral("next") : QStringLiteral("prev"));
        // The change of fraction is the only sign of a turn. If it doesn't come within 1 s, for
        // instance because there is no page to call, the step still succeeds.
        return pollUntil([session, before] { return session->fraction() != before; }, Clock::now() + 1s,
                         [done] { done({}); });
    }
    case ShowRequest::ReaderStep::close: {
        // A hosted reader is closed inside its library window, which stays open; otherwise the
        // reader's own window is closed.
        if (reader.hosting)
            reader.hosting->closeReader();
        else if (reader.window)
            reader.window->close();
        return pollUntil(
            [session] {
                // Ends as soon as a different session is on screen, not only when none is, because
                // closing one reader can leave another book's showing.
                auto now = readerOnScreen();
                return !now || now->session != session;
            },
            Clock::now() + 2s, [done] { done({}); });
    }
    case ShowRequest::ReaderStep::detach: {
        // A null `hosting` means the reader wasn't found in a library window, so there is nothing
        // to move it out of.
        if (!reader.hosting) return done(std::unexpected(failure("This book is already in a window of its own.")));
        auto hosting = reader.hosting;
        hosting->moveReaderToOwnWindow();
        // The id is what the wait looks for, as the reader in the new window may not have the same
        // session object.
        const auto id = session->bookID();
        return pollUntil(
            [hosting, id] {
                // Two things must hold: the library window has given up its reader or is itself
                // gone, and the reader found on screen has a window of its own and this book.
                if (hosting && hosting->state().reader()) return false;
                auto now = readerOnScreen();
                return now && !now->hosting && now->session->bookID() == id;
            },
            Clock::now() + 3s, [done] { done({}); });
    }
    }
    // Not reached by the named steps, which return in their cases. Any other value is answered
    // here so that the waiting thread isn't left to time out.
    done({});
}

using Shown = std::expected<ShownScreen, ToolFailure>;

void applyToWindow(const AppAssistantScreen::Setup& setup, const ShowRequest& request, std::function<void(Shown)> done) {
    readyLibraryWindow(setup, [setup, request, done](Ready ready) {
        if (!ready) return done(std::unexpected(ready.error()));
        // `Ready` carries a QPointer, which can be null even when there is no error, so both are
        // tested before the window is used.
        if (!*ready) return done(std::unexpected(failure("Tomery couldn't open a library window.")));
        applyTo((*ready)->state(), request);
        if (request.window) {
            // The names come from a member function, so a temporary object with an empty setup is
            // asked once and the list is kept.
            static const std::vector<std::string> panes = AppAssistantScreen({}).paneNames();
            // The pane is stored before the window is opened, so a window that reads the
            // preference as it opens finds the new value. An unknown name is ignored.
            if (request.pane && setup.preferences &&
                std::ranges::find(panes, *request.pane) != panes.end())
                setup.preferences->set("settingsPane", *request.pane);
            if (setup.openWindow) setup.openWindow(sceneName(*request.window));
        }
        // Doesn't wait for the further window: the answer describes only the library window and
        // the reader.
        done(AppAssistantScreen::shownScreen(*ready));
    });
}

// The files of the books that have one, in order; read on the calling thread.
std::expected<std::vector<std::filesystem::path>, ToolFailure> bookFiles(const libraryfs::Engine* engine,
                                                                         const std::vector<std::int64_t>& ids) {
    // A failed lookup and a book without a file are both passed over, and the rest keep their
    // order: four ids of which one has no file give three paths. The call fails only if no path is
    // left, as with a null engine.
    std::vector<std::filesystem::path> files;
    if (engine)
        for (auto id : ids)
            if (auto file = engine->books()->fileURL(id); file && *file) files.push_back(**file);
    if (files.empty()) return std::unexpected(failure("None of these books has a file on disk."));
    return files;
}

}  // namespace

// The flag lives in the unnamed namespace, so code in other units reads it through this.
bool guiWaitsAbandoned() { return abandoned; }
void abandonGuiWaits() { abandoned = true; }

// Held by shared pointer so that callbacks on the GUI thread can keep the setup alive, even after
// a call has timed out or this object is gone.
AppAssistantScreen::AppAssistantScreen(Setup setup) : setup_(std::make_shared<const Setup>(std::move(setup))) {}

// applyToWindow checks a requested pane against this list, so a name must be here before it can be
// stored.
std::vector<std::string> AppAssistantScreen::paneNames() {
    return {"files", "import", "metadata", "browsing", "people", "devices", "backups", "notifications", "text",
            "page", "themes", "reader"};
}

assistant::ShownScreen AppAssistantScreen::shownScreen(LibraryWindow* window) {
    assistant::ShownScreen screen;
    // Looks beyond `window`: the reader reported is whichever is on screen, and a null `hosting`
    // marks it as having a window of its own. A null `window` leaves only the reader part.
    if (auto reader = readerOnScreen()) {
        const auto& session = *reader->session;
        screen.reader = assistant::ShownReader{session.bookID(), session.title(), session.chapter(),
                                               session.fraction(), reader->hosting.isNull()};
    }
    if (window) screen.window = shownWindow(*window);
    return screen;
}

// There is no error to return here: if the GUI thread doesn't answer, the result is a default
// screen with neither reader nor window.
assistant::ShownScreen AppAssistantScreen::currentScreen() {
    return waitForGui<assistant::ShownScreen>(
        [](std::function<void(assistant::ShownScreen)> done) { done(shownScreen(LibraryWindows::shared().frontmost())); }, {},
        callLimit);
}

std::expected<assistant::ShownScreen, ToolFailure> AppAssistantScreen::show(const assistant::ShowRequest& request) {
    const auto setup = setup_;
    // The waits within a call add up to far less than the 30 s limit: a 3 s detach and 2 s for a
    // new library window make 5 s.
    const Shown timedOut = std::unexpected(failure("Tomery's windows didn't answer in time."));
    return waitForGui<Shown>(
        [setup, request](std::function<void(Shown)> done) {
            if (!request.reader) {
                if (!request.asksBeyondReader()) return done(shownScreen(LibraryWindows::shared().frontmost()));
                return applyToWindow(*setup, request, done);
            }
            auto reader = readerOnScreen();
            // Fails before anything is changed, so a request that also names a scope has no effect
            // when no book is open.
            if (!reader) return done(std::unexpected(failure("No book is open in Tomery's reader.")));
            const bool readerOnly = !request.asksBeyondReader();
            // Only for a request that ends with the reader; otherwise the library window is the
            // one brought forward, after the step.
            if (readerOnly) present(reader->window, setup->harness);
            applyReaderStep(*request.reader, *reader, [setup, request, readerOnly, done](Step step) {
                if (!step) return done(std::unexpected(step.error()));
                if (readerOnly) return done(shownScreen(LibraryWindows::shared().frontmost()));
                applyToWindow(*setup, request, done);
            });
        },
        timedOut, callLimit);
}

std::expected<std::string, ToolFailure> AppAssistantScreen::open(const std::vector<std::int64_t>& ids,
                                                                assistant::OpenHow how) {
    using Opened = std::expected<std::string, ToolFailure>;
    const auto setup = setup_;
    // Guards ids.front() further down, which needs at least one id.
    if (ids.empty()) return std::unexpected(failure("None of these books has a file on disk."));
    if (how == assistant::OpenHow::defaultApp) {
        // The paths are looked up on the tool's thread, before anything is posted, so the GUI
        // thread doesn't wait for the book store.
        auto files = bookFiles(setup->engine, ids);
        if (!files) return std::unexpected(files.error());
        // Counts the files that were found: two ids of which one has no file still read as a
        // single book.
        const std::string where = files->size() == 1 ? "in its default app" : "each in its default app";
        return waitForGui<Opened>(
            [setup, files = *files, where](std::function<void(Opened)> done) {
                // A recorder, when set, receives the whole list once and nothing is opened.
                if (auto& recorder = OpenRecorder::handler())
                    recorder("Open with Default App", files);
                else
                    for (const auto& file : files) {
                        if (setup->openFile)
                            setup->openFile(file);
                        else
                            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
                    }
                done(where);
            },
            std::unexpected(failure("Tomery's windows didn't answer in time.")), callLimit);
    }
    const auto kind = how == assistant::OpenHow::quickOpen   ? BookOpener::Kind::quick
                      : how == assistant::OpenHow::newWindow ? BookOpener::Kind::newWindow
                                                             : BookOpener::Kind::open;
    const auto first = ids.front();
    return waitForGui<Opened>(
        [setup, ids, kind, first](std::function<void(Opened)> done) {
            readyLibraryWindow(*setup, [ids, kind, first, done](Ready ready) {
                if (!ready) return done(std::unexpected(ready.error()));
                // Null if the window has gone, has no opener or has one of another type; all of
                // these get the same answer, to try again.
                auto opener = *ready ? std::dynamic_pointer_cast<LibraryBookOpener>((*ready)->opener()) : nullptr;
                if (!opener) return done(std::unexpected(failure("The library window isn't ready yet. Try again.")));
                opener->open(ids, kind, [first, done](const LibraryBookOpener::Outcome& outcome) {
                    using Kind = LibraryBookOpener::Outcome::Kind;
                    if (outcome.kind == Kind::nothing)
                        return done(std::unexpected(failure("Tomery found no file it could open for book " +
                                                            std::to_string(first) + ".")));
                    // Without a reader in the outcome there is no loading to follow, so its
                    // description is the answer at once.
                    if (outcome.kind != Kind::reader && outcome.kind != Kind::readerWindow)
                        return done(outcome.description());
                    // True for a failed load as well as a finished one, so a failure ends the wait
                    // early. The id check keeps another book's reader from being taken for this
                    // one.
                    const auto loaded = [first] {
                        auto reader = readerOnScreen();
                        return reader && reader->session->bookID() == first &&
                               reader->session->phase().kind != ReaderSession::Phase::Kind::loading;
                    };
                    pollUntil(loaded, Clock::now() + 5s, [first, done, outcome, loaded] {
                        auto reader = readerOnScreen();
                        // loaded() comes first because the wait may have ended without a reader,
                        // and `reader` is dereferenced right after. If the 5 s pass while the book
                        // is still loading, the outcome's description is returned.
                        if (loaded() && reader->session->phase().kind == ReaderSession::Phase::Kind::failed)
                            return done(std::unexpected(failure("Tomery's reader couldn't show book " +
                                                                std::to_string(first) + ": " +
                                                                reader->session->phase().reason)));
                        done(outcome.description());
                    });
                });
            });
        },
        std::unexpected(failure("Tomery's windows didn't answer in time.")), callLimit);
}

std::expected<void, ToolFailure> AppAssistantScreen::reveal(const std::vector<std::int64_t>& ids) {
    using Revealed = std::expected<void, ToolFailure>;
    // Books without a file are left out, and the call fails here, before the GUI thread is
    // involved, if none has one.
    auto files = bookFiles(setup_->engine, ids);
    if (!files) return std::unexpected(files.error());
    const auto setup = setup_;
    return waitForGui<Revealed>(
        [setup, files = *files](std::function<void(Revealed)> done) {
            // The recorder comes first, then the setup's function, then the file manager, and
            // exactly one of them gets the files.
            if (auto& recorder = OpenRecorder::handler())
                recorder("Show in Finder", files);
            else if (setup->reveal)
                setup->reveal(files);
            else
                FileViewer().reveal(files);
            done({});
        },
        std::unexpected(failure("Tomery's windows didn't answer in time.")), callLimit);
}

}  // namespace tomery::app
