/*
 * Runs the script's steps one after another on the GUI thread and prints the window's state after
 * each. start() waits for a window and its list, prepares them, sends each case through perform(),
 * settle() and report(), and ends in finish(). Imports, folder reads and the device query run
 * through onWorker and are awaited, which keeps the GUI thread free while the step still ends
 * before the next begins. The window and the library are held as QPointers, because either can be
 * destroyed during a wait; they are checked before being dereferenced.
 */
#include "WalkRun.hpp"

#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/Harness/ScriptBridge.hpp"
#include "Tomery/Common/TestDisplay.hpp"
#include "WalkBooks.hpp"
#include "WalkControls.hpp"
#include "WalkKeys.hpp"
#include "WalkMenus.hpp"
#include "WalkWaits.hpp"
#include "WalkWindows.hpp"
#include "WalkSearch.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"

#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/CalibreLibrary.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"

#include <QApplication>
#include <QWindow>

namespace tomery::app {

using nlohmann::json;

namespace {

// Two missing summaries are equal, and a missing one differs from any present one.
bool sameSummary(const std::optional<libraryfs::CalibreLibrary::Summary>& a,
                 const std::optional<libraryfs::CalibreLibrary::Summary>& b) {
    if (!a || !b) return !a && !b;
    return a->root == b->root && a->books == b->books && a->files == b->files && a->covers == b->covers;
}

// Resolves a relative argument against the current directory. This overload of absolute reports
// failure through the error code and an empty path instead of throwing; the argument is then used
// as given.
std::filesystem::path pathOf(const std::string& argument) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(argument, ignored);
    return absolute.empty() ? std::filesystem::path(argument) : absolute;
}

}  // namespace

// Members are initialised in the order the class declares them, so output_ exists before input_ is
// built from it. The file comes from setup_, not from the parameter, which has been moved from by
// then.
WalkRun::WalkRun(Setup setup)
    : setup_(std::move(setup)), output_{setup_.out}, input_(std::make_unique<walk::Input>(output_)) {}

WalkRun::~WalkRun() = default;

// Built on the first call and shared by later ones. The words are views of string literals, which
// live as long as the program; a word built at run time would need storage of its own.
const std::vector<WalkRun::Entry>& WalkRun::steps() {
    static const std::vector<Entry> table = {
        {"import", &WalkRun::importLibrary},
        {"add-books", &WalkRun::addBooks},
        {"calibre-sheet", &WalkRun::showCalibreSheet},
        {"book", &WalkRun::clickBook},
        {"add-book", &WalkRun::addBook},
        {"double", &WalkRun::doubleClickBook},
        {"empty", &WalkRun::clickEmpty},
        {"rclick", &walk::recordBookMenu},
        {"header-menu", &walk::recordHeaderMenu},
        {"menu-item", &walk::chooseMenuItem},
        {"mainmenu", &walk::chooseMainMenuItem},
        {"toolbar-menu", &walk::chooseToolbarMenuItem},
        {"button", &walk::pressButton},
        {"sidebar", &walk::pressSidebar},
        {"toggle", &walk::clickToggle},
        {"segment", &walk::chooseSegment},
        {"picker", &walk::choosePopUpItem},
        {"slider", &walk::setSlider},
        {"stepper", &walk::setStepper},
        {"key", &walk::pressKey},
        {"type", &walk::typeText},
        {"field", &walk::fillField},
        {"column", &walk::clickColumn},
        {"scroll-end", &walk::scrollToEnd},
        {"wait-text", &walk::waitForText},
        {"wait-idle", &walk::waitForIdle},
        {"wait-book", &walk::waitForBook},
        {"close-window", &walk::closeWindow},
        {"device-refresh", &WalkRun::refreshDevices},
        {"wait-device", &walk::waitForDevice},
    };
    return table;
}

// "rclick:Dune: Two" gives "rclick" and "Dune: Two"; "::key:cmd+a" gives "key" and "cmd+a";
// "empty" gives "empty" and an empty argument; ":::" gives two empty strings.
std::pair<std::string, std::string> WalkRun::split(std::string_view text) {
    const auto start = text.find_first_not_of(':');
    if (start == std::string_view::npos) return {};
    const auto rest = text.substr(start);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return {std::string(rest), {}};
    return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// "Size=3" gives "Size" and "3". "Size=" gives an empty value, while "Size" gives none, so a
// caller can tell the two apart.
std::pair<std::string, std::optional<std::string>> WalkRun::splitValue(std::string_view argument) {
    const auto start = argument.find_first_not_of('=');
    if (start == std::string_view::npos) return {std::string(), std::nullopt};
    const auto rest = argument.substr(start);
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return {std::string(rest), std::nullopt};
    return {std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1))};
}

// The pointers are borrowed from the library window, so settle() asks for them anew for every dump
// instead of keeping them across waits. Once the library is gone, the fields taken from it keep
// their defaults.
walk::DumpSources WalkRun::sources() const {
    walk::DumpSources sources;
    sources.opened = opened_.get();
    sources.notices = setup_.notices;
    if (auto* library = setup_.library.data()) {
        sources.state = &library->state();
        sources.devices = library->context().devices;
        sources.preferences = library->context().preferences;
    }
    return sources;
}

Task<void> WalkRun::start() {
    // Files the app would hand to other applications are recorded with the input that caused them.
    OpenRecorder::handler() = [opened = opened_, input = QPointer<walk::Input>(input_.get())](
                                  const std::string& verb, const std::vector<std::filesystem::path>& files) {
        opened->record(verb, files, input ? input->currentCause() : std::string("none"));
    };
    OpenRecorder::walk() = OpenRecorder::handler();
    input_->installGuard();

    auto finding = firstWindow();
    QWidget* found = co_await finding;
    if (!found) co_return finish("no_windows");
    window_ = found;

    // The steps start on the list's first load (at most as long as the window search).
    auto bridge = ScriptBridge::shared();
    // Either sign of a finished load ends the wait. After 100 looks of 100 ms, about 10 s, the run
    // goes on even without one.
    for (int look = 0; look < windowLooks; ++look) {
        if (bridge->loadedOnce || (setup_.library && setup_.library->state().listHasLoaded())) break;
        co_await Sleep{lookPause};
    }
    if (!window_) co_return finish("no_windows");

    const auto screens = secondaryScreens(ScreenSource::system());
    // Without a second screen the window keeps its present place and size.
    if (!screens.empty()) window_->setGeometry(testDisplayFrame(screens.front().available));
    // The floating level, without hiding the window.
    if (auto* handle = window_->windowHandle()) handle->setFlag(Qt::WindowStaysOnTopHint, true);
    window_->show();
    window_->raise();
    auto making = input_->makeKey(window_);
    co_await making;
    // A grid that took the new width glides its items to their places first.
    for (int look = 0; look < windowLooks && window_; ++look) {
        // The pause comes before the check, so a glide that starts a little after the resize is
        // still noticed. With no grid in the window the loop ends after one pause.
        co_await Sleep{lookPause};
        auto* grid = walk::collectionView(walk::contentView(window_));
        if (!grid || (!grid->isSettling() && !grid->isGliding())) break;
    }

    for (const auto& text : setup_.options.cases) {
        if (finished_) co_return;
        // A step that fails or isn't known has printed its own error line by now; its state is
        // still dumped and reported like the others.
        auto performing = perform(text);
        co_await performing;
        auto settling = settle();
        json state = co_await settling;
        report(text, std::move(state));
    }
    finish(std::nullopt);
}

// There is no pause after the last look, so an unsuccessful search takes 99 pauses, about 9.9 s.
Task<QWidget*> WalkRun::firstWindow() {
    for (int look = 0; look < windowLooks; ++look) {
        if (auto* window = walk::usableWindow()) co_return window;
        if (look + 1 < windowLooks) co_await Sleep{lookPause};
    }
    co_return nullptr;
}

// The text is taken by value so that the coroutine's frame owns a copy that lasts through its
// waits.
Task<void> WalkRun::perform(std::string text) {
    const auto [word, argument] = split(text);
    for (const auto& entry : steps())
        if (!word.empty() && entry.word == word) {
            auto running = entry.step(*this, argument);
            co_await running;
            co_return;
        }
    output_.line("walk_error", "unknown step " + text);
}

// Dumps until two in a row render alike. The renderings A, B, B end it at the third dump, after
// about 0.45 s. If the window keeps changing, the 40th dump, after about 6 s, is used as it
// stands.
Task<json> WalkRun::settle() {
    std::string previous;
    json state;
    for (int counter = 0;; ++counter) {
        co_await Sleep{settlePause};
        state = walk::stateDump(window_, sources());
        const auto rendering = walk::renderJSON(state);
        if (rendering == previous || counter == mostDumps - 1) break;
        previous = rendering;
    }
    // -1 means that the count couldn't be read: no engine, queries or workers, or a failed query.
    // A 0 means that the query succeeded and nothing is waiting.
    std::int64_t waiting = -1;
    if (setup_.engine && setup_.engine->queries() && setup_.workers) {
        // The query runs on a worker with a plain pointer to the queries, so the engine has to
        // outlive the wait. With devices that have 2 and 3 waiting the result is 5.
        auto reading = onWorker(setup_.workers, [queries = setup_.engine->queries()]() -> std::int64_t {
            const auto summaries = queries->deviceSummaries();
            if (!summaries) return -1;
            std::int64_t sum = 0;
            for (const auto& summary : *summaries) sum += summary.waiting;
            return sum;
        });
        waiting = co_await reading;
    }
    // Added after the loop, so the count plays no part in deciding whether the window has settled.
    state["waiting_db"] = waiting;
    co_return state;
}

// Takes the state by value because it adds the step's full text to it. Flushing here lets a reader
// of the output follow the run step by step.
void WalkRun::report(const std::string& text, json state) const {
    state["step"] = text;
    output_.line("walk", walk::renderJSON(state));
    output_.flush();
}

// The first call wins: finished_ is set before quit() runs, so a second call returns without
// printing another walk_done. The flush comes before quit(), which may end the process.
void WalkRun::finish(std::optional<std::string> message) {
    if (finished_) return;
    finished_ = true;
    if (message) output_.line("walk_error", *message);
    output_.line("walk_done");
    output_.flush();
    setup_.quit();
}

Task<void> WalkRun::importLibrary(WalkRun& run, std::string) {
    const auto* engine = run.setup_.engine;
    if (!engine || !engine->importer() || !run.setup_.workers) co_return;
    // Without a folder there is nothing to import, and no made-up one becomes a library root.
    if (!run.setup_.options.library) {
        run.output_.line("walk_error", "import needs --library");
        co_return;
    }
    // The folder is copied into the job, while the importer stays a borrowed pointer. The job
    // returns no message on success and the error's text on failure.
    auto importing = onWorker(run.setup_.workers, [importer = engine->importer(), folder = *run.setup_.options.library] {
        auto imported = importer->run(folder);
        return imported ? std::optional<std::string>() : imported.error().message;
    });
    const auto failure = co_await importing;
    if (failure) run.output_.line("walk_error", "import failed: " + *failure);
}

Task<void> WalkRun::addBooks(WalkRun& run, std::string argument) {
    const auto* engine = run.setup_.engine;
    if (!engine || !engine->adder() || !run.setup_.workers) co_return;
    auto adding = onWorker(run.setup_.workers, [adder = engine->adder(), path = pathOf(argument)] {
        // What add reports is not read here; the returned true only marks that the call has ended.
        adder->add({path}, false, std::nullopt);
        return true;
    });
    (void)co_await adding;
}

Task<void> WalkRun::showCalibreSheet(WalkRun& run, std::string argument) {
    if (!run.setup_.workers) co_return;
    auto looking = onWorker(run.setup_.workers, [folder = pathOf(argument)] {
        auto summary = libraryfs::CalibreLibrary::summary(folder);
        return summary ? std::optional(*summary) : std::nullopt;
    });
    const auto summary = co_await looking;
    // The library is looked up after the wait, since its window may have closed while the folder
    // was being read.
    auto* flows = run.setup_.library ? run.setup_.library->context().flows : nullptr;
    if (!flows) co_return;
    // Observers hear only of a change.
    if (sameSummary(flows->calibreSummary(), summary)) co_return;
    flows->setCalibreSummary(summary);
    // A folder without a summary still clears the stored one above, but no sheet is presented for
    // it.
    if (summary && flows->presentCalibreImport) flows->presentCalibreImport(*summary);
}

// The point may be missing if the book isn't found; it is handed to click() as it is. A count of 2
// makes the double click.
Task<void> WalkRun::bookClick(std::string title, Qt::KeyboardModifiers modifiers, int count) {
    auto finding = walk::bookPoint(QString::fromStdString(title), window_);
    const auto point = co_await finding;
    auto clicking = input_->click(point, window_, modifiers, count);
    co_await clicking;
}

Task<void> WalkRun::clickBook(WalkRun& run, std::string argument) {
    auto clicking = run.bookClick(std::move(argument), Qt::NoModifier, 1);
    co_await clicking;
}

// Clicks a book already in the list with the command modifier held; unlike addBooks it imports
// nothing.
Task<void> WalkRun::addBook(WalkRun& run, std::string argument) {
    auto clicking = run.bookClick(std::move(argument), walk::commandModifier, 1);
    co_await clicking;
}

Task<void> WalkRun::doubleClickBook(WalkRun& run, std::string argument) {
    auto clicking = run.bookClick(std::move(argument), Qt::NoModifier, 2);
    co_await clicking;
}

Task<void> WalkRun::clickEmpty(WalkRun& run, std::string) {
    auto clicking = run.input_->click(walk::emptyPoint(run.window_), run.window_, Qt::NoModifier, 1);
    co_await clicking;
}

Task<void> WalkRun::refreshDevices(WalkRun& run, std::string) {
    QPointer<DeviceMonitor> monitor = run.setup_.library ? run.setup_.library->context().devices : nullptr;
    if (!monitor) co_return;
    // A new pass: one that finishes after the request with none running behind it.
    auto finished = std::make_shared<int>(0);
    // Connected before the request, so that a pass that ends at once is counted too.
    const auto connection =
        QObject::connect(monitor.data(), &DeviceMonitor::passFinished, monitor.data(), [finished] { ++*finished; });
    monitor->requestPass();
    for (int check = 0; check < 600 && monitor; ++check) {
        // A pass already running at the request also raises the count, so the count alone isn't
        // enough: while another pass runs behind it, isPassing() keeps the loop waiting. The limit
        // is 600 checks of 50 ms, about 30 s, after which the step ends without an error.
        if (*finished > 0 && !monitor->isPassing()) break;
        co_await Sleep{std::chrono::milliseconds(50)};
    }
    QObject::disconnect(connection);
}

}  // namespace tomery::app
