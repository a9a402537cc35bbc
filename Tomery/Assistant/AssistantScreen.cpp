/*
 * Carries out a tool's request on the app's windows and reports what is on screen afterwards.
 * Calls come in on a tool's thread; waitForGui hands the work to the GUI thread, which answers
 * through a `done` callback. Waiting there is a chain of 20 ms timers that ends in a continuation,
 * so a request runs as steps: the reader first, then the library window, then a further window.
 * Windows and readers are looked up afresh after a wait, since they can come and go between
 * timers. The calls share only the read-only setup and one flag that ends the waits at quit.
 */
#include "AssistantScreen.hpp"

#include "Tomery/Books/BookOpener.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FileViewer.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/Reader/ReaderWindow.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"
#include "Tomery/Common/TestDisplay.hpp"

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

// Set by abandonGuiWaits and cleared nowhere here, so once it is true the polls below end at their
// next check. Atomic because the thread that sets it need not be the one that reads it.
std::atomic<bool> abandoned = false;

// How long a tool's thread waits for the GUI thread: longer than every wait there.
constexpr auto callLimit = 30s;

ToolFailure failure(std::string text) { return ToolFailure{std::move(text)}; }

// On the GUI thread: calls `then` once `check` holds or the deadline passes, checking every 20 ms.
void pollUntil(std::function<bool()> check, Clock::time_point deadline, std::function<void()> then) {
    // The check comes first, so a condition that already holds calls `then` at once, within this
    // same call. `then` isn't told why the wait ended: a caller that cares must test its condition
    // again.
    if (check() || Clock::now() >= deadline || abandoned) return then();
    // With qApp as its context, the timer's callback runs on the GUI thread and is dropped if the
    // application object goes first. The lambda is mutable so that both callables can be moved on
    // to the next round.
    QTimer::singleShot(20ms, qApp, [check = std::move(check), deadline, then = std::move(then)]() mutable {
        pollUntil(std::move(check), deadline, std::move(then));
    });
}

// On the GUI thread: calls `then` once `check` holds or after `checks` checks, 20 ms apart.
void pollChecks(std::function<bool()> check, int checks, std::function<void()> then) {
    // The count includes this check: 100 checks have 99 sleeps between them, so the wait is about
    // 2 s, or longer if the GUI thread is busy. A count of 1 or less still checks once.
    if (check() || checks <= 1 || abandoned) return then();
    QTimer::singleShot(20ms, qApp, [check = std::move(check), checks, then = std::move(then)]() mutable {
        pollChecks(std::move(check), checks - 1, std::move(then));
    });
}

// The reader on screen: the front library window's, else one in a reader window of its own.
struct OnScreen {
    // Shared ownership keeps the session alive while a step waits and compares against it, even if
    // its window goes. The two window pointers below turn null when their window is destroyed.
    std::shared_ptr<ReaderSession> session;
    QPointer<LibraryWindow> hosting;  // none: the reader has a window of its own
    QPointer<QWidget> window;
};

// The reader a window shows: a library window's own, else a reader window's.
std::optional<OnScreen> readerIn(QWidget* window) {
    // A window that LibraryWindows has a state for is judged by that state alone: without a reader
    // there the answer is none, and the ReaderWindow test isn't tried.
    if (auto* state = LibraryWindows::shared().state(window)) {
        if (const auto& session = state->reader())
            return OnScreen{session, qobject_cast<LibraryWindow*>(LibraryWindows::shared().window(*state)), window};
        return std::nullopt;
    }
    // A reader window counts only while it is visible and has a session, so a hidden one that
    // still exists isn't taken for the reader on screen.
    if (auto* reader = qobject_cast<ReaderWindow*>(window); reader && reader->isVisible() && reader->session())
        return OnScreen{reader->session(), nullptr, reader};
    return std::nullopt;
}

// The first window front to back that shows a reader; else the first of all windows that does.
std::optional<OnScreen> readerOnScreen() {
    for (auto* window : LibraryWindows::shared().orderedWindows())
        if (auto hit = readerIn(window)) return hit;
    // Catches a reader in a window that orderedWindows doesn't list. Qt gives its top-level
    // widgets in no stacking order and includes hidden ones, so this pass can't say which is in
    // front.
    for (auto* window : QApplication::topLevelWidgets())
        if (auto hit = readerIn(window)) return hit;
    return std::nullopt;
}

// Gives the window the test display's frame on the screen.
void placeOn(QWidget* window, const ScreenInfo& screen) { window->setGeometry(testDisplayFrame(screen.available)); }

const ScreenSource& screensOf(const AppAssistantScreen::Setup& setup) {
    return setup.screens ? *setup.screens : ScreenSource::system();
}

void bringForward(QWidget* window, const AppAssistantScreen::Setup& setup) {
    AppAssistantScreen::present(window, setup.harness, screensOf(setup));
}

// Reports what the scope lets the window show, not the raw stored choices: the sort and grouping
// go through the scope's policy, and a scope that always shows covers reports covers even if the
// stored layout is the list.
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

// The order matters: the history step comes first and the scope next, so a request with both ends
// at its scope, and the search, sort, grouping and selection are set on the place reached. Fields
// the request leaves out are left alone.
void applyTo(BrowseState& state, const ShowRequest& request) {
    if (request.go) request.go == ShowRequest::Go::forward ? state.goForward() : state.goBack();
    if (request.scope) state.goToScope(*request.scope);
    if (request.search && *request.search != state.search()) state.setSearch(*request.search);
    if (request.sort) state.setSort(*request.sort);
    if (request.group) state.setGrouping(*request.group);
    if (request.layout)
        state.setLayout(*request.layout == ShowRequest::Layout::covers ? LibraryLayout::grid : LibraryLayout::list);
    if (request.inspector && *request.inspector != state.showsInspector()) state.setShowsInspector(*request.inspector);
    // The reveal count goes up by one with each selection, say from 4 to 5, so asking for the same
    // books twice still changes the state. A list that is given but empty sets an empty selection.
    if (request.select) {
        state.setSelection({request.select->begin(), request.select->end()});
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

// A live library window, used at once.
using Ready = std::expected<LibraryWindow*, ToolFailure>;

// The front library window, brought forward; one is opened and waited for when none is open.
void readyLibraryWindow(const AppAssistantScreen::Setup& setup, std::function<void(Ready)> done) {
    auto& windows = LibraryWindows::shared();
    // An open window is handed on within this call without a look at its opener, so open() tests
    // that for itself.
    if (auto* window = windows.frontmost()) {
        bringForward(window, setup);
        return done(window);
    }
    if (!windows.openWindow()) return done(std::unexpected(failure("Tomery has no library window to show this in.")));
    windows.openWindow()("library");
    const auto ready = [] {
        auto* window = LibraryWindows::shared().frontmost();
        return window && window->opener();
    };
    // `setup` and `done` are captured by value: this function may have returned before the last
    // check, and references to its parameters could dangle by then.
    pollChecks(ready, 100, [setup, done] {
        // Looked up again, because the wait also ends when its checks run out. Only a missing
        // window is an error here; one that has no opener yet is still passed on.
        auto* window = LibraryWindows::shared().frontmost();
        if (!window) return done(std::unexpected(failure("Tomery couldn't open a library window.")));
        bringForward(window, setup);
        done(window);
    });
}

// Opens a window of another kind, first storing the settings pane to show; a harness launch puts the new window
// on the test display once it is on screen.
void openOtherWindow(const AppAssistantScreen::Setup& setup, ShowRequest::Window kind,
                     const std::optional<std::string>& pane, std::function<void()> then) {
    const std::string identifier = sceneName(kind);
    // paneNames is a member function, so a throwaway object with an empty setup is made to ask it;
    // the static keeps the list after the first call.
    static const std::vector<std::string> panes = AppAssistantScreen({}).paneNames();
    // A pane name that isn't in the list is dropped without an error, and the window still opens.
    if (pane && setup.preferences && std::ranges::find(panes, *pane) != panes.end())
        setup.preferences->set("settingsPane", *pane);
    // With nothing to open windows with, the request still goes on to `then`; the caller reports
    // the screen as it stands.
    const auto& open = LibraryWindows::shared().openWindow();
    if (!open) return then();
    open(identifier);
    if (!setup.harness) return then();
    const auto shown = [identifier]() -> QWidget* {
        // Matching by prefix lets a window whose object name is the identifier plus a suffix count
        // too.
        for (auto* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->objectName().startsWith(QString::fromStdString(identifier)))
                return window;
        return nullptr;
    };
    const auto screens = secondaryScreens(screensOf(setup));
    // The first check comes after the first sleep.
    QTimer::singleShot(20ms, qApp, [shown, screens, then] {
        // With the 20 ms sleep before it, 49 checks run from 20 ms to about 980 ms, so the new
        // window has roughly a second to appear.
        pollChecks([shown] { return shown() != nullptr; }, 49, [shown, screens, then] {
            // The window is looked for again because the wait may have run out. Without a window
            // or a second screen nothing is moved, and `then` runs all the same, so the request is
            // still answered.
            if (auto* window = shown(); window && !screens.empty()) placeOn(window, screens.front());
            then();
        });
    });
}

using Step = std::expected<void, ToolFailure>;

void applyReaderStep(ShowRequest::ReaderStep step, OnScreen reader, std::function<void(Step)> done) {
    const auto session = reader.session;
    switch (step) {
    case ShowRequest::ReaderStep::next:
    case ShowRequest::ReaderStep::previous: {
        // Read before the page is told to turn; read afterwards, it could already be the new
        // position and the wait would miss the change.
        const double before = session->fraction();
        if (const auto& page = session->page())
            page->call(step == ShowRequest::ReaderStep::next ? QStringLiteral("next") : QStringLiteral("prev"));
        // A turn that leaves the fraction as it was, or a session with no page, waits out the full
        // second and still counts as done.
        return pollUntil([session, before] { return session->fraction() != before; }, Clock::now() + 1s,
                         [done] { done({}); });
    }
    case ShowRequest::ReaderStep::close: {
        // In a library window only the reader is closed and the window stays; a reader with a
        // window of its own goes with that window.
        if (reader.hosting)
            reader.hosting->closeReader();
        else if (reader.window)
            reader.window->close();
        return pollUntil(
            [session] {
                // Compares sessions rather than waiting for no reader at all: another book's
                // reader may come to the front once this one closes, and that must end the wait
                // too.
                auto now = readerOnScreen();
                return !now || now->session != session;
            },
            Clock::now() + 2s, [done] { done({}); });
    }
    case ShowRequest::ReaderStep::detach: {
        if (!reader.hosting) return done(std::unexpected(failure("This book is already in a window of its own.")));
        auto hosting = reader.hosting;
        hosting->moveReaderToOwnWindow();
        // The wait matches the book's id, not the session, so it ends whether the new window takes
        // over this session or has another for the same book.
        const auto id = session->bookID();
        return pollUntil(
            [hosting, id] {
                // The library window must have let go of its reader first. If that window has been
                // destroyed, its pointer is null and it counts as having let go.
                if (hosting && hosting->state().reader()) return false;
                auto now = readerOnScreen();
                return now && !now->hosting && now->session->bookID() == id;
            },
            Clock::now() + 3s, [done] { done({}); });
    }
    }
    // The cases above return by themselves; this answers for a value outside them, since a `done`
    // that is not called would leave the tool's thread waiting until its limit.
    done({});
}

using Shown = std::expected<ShownScreen, ToolFailure>;

void applyToWindow(const AppAssistantScreen::Setup& setup, const ShowRequest& request, std::function<void(Shown)> done) {
    readyLibraryWindow(setup, [setup, request, done](Ready ready) {
        if (!ready) return done(std::unexpected(ready.error()));
        if (!*ready) return done(std::unexpected(failure("Tomery couldn't open a library window.")));
        // Applied before any further window opens, so the library window already shows the
        // requested place when `done` reports it.
        applyTo((*ready)->state(), request);
        if (!request.window) return done(AppAssistantScreen::shownScreen(*ready));
        // Kept as a QPointer because the library window may be closed during the wait for the
        // other one; shownScreen takes null and then reports no window.
        openOtherWindow(setup, *request.window, request.pane, [window = QPointer<LibraryWindow>(*ready), done] {
            done(AppAssistantScreen::shownScreen(window));
        });
    });
}

// The files of the books that have one, in order; read on the calling thread.
std::expected<std::vector<std::filesystem::path>, ToolFailure> bookFiles(const libraryfs::Engine* engine,
                                                                         const std::vector<std::int64_t>& ids) {
    // Keeps the order of the ids and skips those whose lookup fails or finds no file: ids 3, 7 and
    // 9 with no file for 7 give two paths. Only an empty result, which a null engine also gives,
    // is an error.
    std::vector<std::filesystem::path> files;
    if (engine)
        for (auto id : ids)
            if (auto file = engine->books()->fileURL(id); file && *file) files.push_back(**file);
    if (files.empty()) return std::unexpected(failure("None of these books has a file on disk."));
    return files;
}

}  // namespace

// Lets code outside this unit read the flag, which the unnamed namespace hides from it.
bool guiWaitsAbandoned() { return abandoned; }
void abandonGuiWaits() { abandoned = true; }

// The setup is shared and const, so work posted to the GUI thread can hold its own reference and
// read it without a lock.
AppAssistantScreen::AppAssistantScreen(Setup setup) : setup_(std::make_shared<const Setup>(std::move(setup))) {}

// These names are also the ones openOtherWindow accepts: a pane missing from this list can't be
// stored as the one to show.
std::vector<std::string> AppAssistantScreen::paneNames() {
    return {"files", "import", "metadata", "browsing", "people", "devices", "backups", "notifications", "text",
            "page", "themes", "reader"};
}

void AppAssistantScreen::present(QWidget* window, bool harness, const ScreenSource& screens) {
    if (!window) return;
    if (window->isMinimized()) {
        // Out of the dock the way it went in: a maximized or full-screen window stays so.
        if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        else
            window->showNormal();
    }
    // Told to LibraryWindows directly and ahead of the harness branch, which returns without
    // activating the window.
    LibraryWindows::shared().activated(window);
    if (harness) {
        const auto secondary = secondaryScreens(screens);
        // Moves the window only if another screen shows most of it, so one already in place keeps
        // its size and position. With no secondary screen it is just raised where it is.
        if (!secondary.empty() && screenShowingMost(screens, window->frameGeometry()) != secondary.front())
            placeOn(window, secondary.front());
        window->raise();
        return;
    }
    window->show();
    window->raise();
    window->activateWindow();
}

assistant::ShownScreen AppAssistantScreen::shownScreen(LibraryWindow* window) {
    assistant::ShownScreen screen;
    // The reader and the window are filled in independently: the reader may belong to a window
    // other than the one passed in, and either part stays unset when there is nothing to report.
    if (auto reader = readerOnScreen()) {
        const auto& session = *reader->session;
        screen.reader = assistant::ShownReader{session.bookID(), session.title(), session.chapter(),
                                               session.fraction(), reader->hosting.isNull()};
    }
    if (window) screen.window = shownWindow(*window);
    return screen;
}

// The fallback is an empty screen, so a call that times out reads the same as an app with no
// reader and no library window.
assistant::ShownScreen AppAssistantScreen::currentScreen() {
    return waitForGui<assistant::ShownScreen>(
        [](std::function<void(assistant::ShownScreen)> done) { done(shownScreen(LibraryWindows::shared().frontmost())); }, {},
        callLimit);
}

std::expected<assistant::ShownScreen, ToolFailure> AppAssistantScreen::show(const assistant::ShowRequest& request) {
    const auto setup = setup_;
    // The longest chain is a 3 s detach, about 2 s for a library window and about 1 s for a
    // further one: some 6 s, well inside the 30 s limit.
    const Shown timedOut = std::unexpected(failure("Tomery's windows didn't answer in time."));
    return waitForGui<Shown>(
        [setup, request](std::function<void(Shown)> done) {
            if (!request.reader) {
                if (!request.asksBeyondReader()) return done(shownScreen(LibraryWindows::shared().frontmost()));
                return applyToWindow(*setup, request, done);
            }
            auto reader = readerOnScreen();
            if (!reader) return done(std::unexpected(failure("No book is open in Tomery's reader.")));
            const bool readerOnly = !request.asksBeyondReader();
            // When more is asked for than the reader step, applyToWindow brings the library window
            // forward instead.
            if (readerOnly) bringForward(reader->window, *setup);
            applyReaderStep(*request.reader, *reader, [setup, request, readerOnly, done](Step step) {
                // A failed step ends the request: asking to detach a reader that already has its
                // own window, together with a scope, leaves the scope unapplied.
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
    // Must come before ids.front() below, which is undefined for an empty list.
    if (ids.empty()) return std::unexpected(failure("None of these books has a file on disk."));
    if (how == assistant::OpenHow::defaultApp) {
        auto files = bookFiles(setup->engine, ids);
        if (!files) return std::unexpected(files.error());
        // Goes by the files found, not the ids given: three ids of which one has a file give "in
        // its default app".
        const std::string where = files->size() == 1 ? "in its default app" : "each in its default app";
        return waitForGui<Opened>(
            [setup, files = *files, where](std::function<void(Opened)> done) {
                if (auto& recorder = OpenRecorder::handler())
                    recorder("Open with Default App", files);
                else
                    for (const auto& file : files) {
                        // The first file the desktop refuses ends the loop with an error; the
                        // files before it have already been opened. The setup's own function
                        // returns nothing, so it can't report a refusal.
                        if (setup->openFile)
                            setup->openFile(file);
                        else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string()))))
                            return done(std::unexpected(failure("The desktop couldn't open " + file.string() +
                                                                " with its default app.")));
                    }
                done(where);
            },
            std::unexpected(failure("Tomery's windows didn't answer in time.")), callLimit);
    }
    const auto kind = how == assistant::OpenHow::quickOpen   ? BookOpener::Kind::quick
                      : how == assistant::OpenHow::newWindow ? BookOpener::Kind::newWindow
                                                             : BookOpener::Kind::open;
    // Several books may be opened, but only the first is waited for and named in errors.
    const auto first = ids.front();
    return waitForGui<Opened>(
        [setup, ids, kind, first](std::function<void(Opened)> done) {
            readyLibraryWindow(*setup, [ids, kind, first, done](Ready ready) {
                if (!ready) return done(std::unexpected(ready.error()));
                // The cast also gives null when the window has no opener yet, so one test covers
                // both a missing opener and one of another type.
                auto opener = *ready ? std::dynamic_pointer_cast<LibraryBookOpener>((*ready)->opener()) : nullptr;
                if (!opener) return done(std::unexpected(failure("The library window isn't ready yet. Try again.")));
                opener->open(ids, kind, [first, done](const LibraryBookOpener::Outcome& outcome) {
                    using Kind = LibraryBookOpener::Outcome::Kind;
                    if (outcome.kind == Kind::nothing)
                        return done(std::unexpected(failure("Tomery found no file it could open for book " +
                                                            std::to_string(first) + ".")));
                    // Only an outcome with a reader has a load to wait for; the others are
                    // described at once.
                    if (outcome.kind != Kind::reader && outcome.kind != Kind::readerWindow)
                        return done(outcome.description());
                    const auto loaded = [first] {
                        auto reader = readerOnScreen();
                        return reader && reader->session->bookID() == first &&
                               reader->session->phase().kind != ReaderSession::Phase::Kind::loading;
                    };
                    pollUntil(loaded, Clock::now() + 5s, [first, done, outcome, loaded] {
                        auto reader = readerOnScreen();
                        // The wait may have run out, so loaded() is asked again; it also makes
                        // sure there is a reader before `reader` is dereferenced. A book still
                        // loading after 5 s is reported as opened.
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
    auto files = bookFiles(setup_->engine, ids);
    if (!files) return std::unexpected(files.error());
    const auto setup = setup_;
    return waitForGui<Revealed>(
        [setup, files = *files](std::function<void(Revealed)> done) {
            if (auto& recorder = OpenRecorder::handler())
                recorder("Show in Folder", files);
            else if (setup->reveal)
                setup->reveal(files);
            else
                return FileViewer().reveal(files, [done](bool shown) {
                    // Only the file manager answers later, through this callback. The return
                    // before it keeps the `done` at the end from reporting success too early.
                    if (shown) return done({});
                    done(std::unexpected(failure("The file manager couldn't be asked to show these files, and their "
                                                 "folders couldn't be opened.")));
                });
            done({});
        },
        std::unexpected(failure("Tomery's windows didn't answer in time.")), callLimit);
}

}  // namespace tomery::app
