/*
 * Carries out what the launch options ask of a library window: a named script, the walk or a
 * measure run. `LaunchRun::start` ties the bridge's operations to the window, fills in a
 * `ScriptedRun` and starts its coroutine, which waits for rows, places the window, looks up the
 * script and finishes through `end`. Launches that can't run are answered with text by
 * `harnessRefusal` and `harnessOpenFailure`. The hooks through which the app reaches all this are
 * set during static initialisation.
 */
#include "ScriptedRun.hpp"

#include "AmazonRound.hpp"
#include "IntegrationRound.hpp"
#include "EditCheck.hpp"
#include "EditRounds.hpp"
#include "Tomery/App/HangWatchdog.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "MeasureRun.hpp"
#include "ReadStateScript.hpp"
#include "Tomery/Harness/Walk/WalkRun.hpp"

#include "Metadata/WallClock.hpp"

#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QWindow>

#include <fstream>
#include <sstream>

namespace tomery::app {

namespace {

std::int64_t wholeMilliseconds(double seconds) {
    return static_cast<std::int64_t>(seconds * 1000);
}

// A main window's central widget; any other window is its own content.
QWidget* contentView(QWidget* window) {
    // Null for a main window without a central widget, which `ScriptedRun::start` reports as
    // no_window.
    if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
    return window;
}

bool exposed(QWidget* window) {
    // Visible only means that Qt was asked to show the widget; the native window, which doesn't
    // exist until it is created, knows whether it is really on a screen.
    return window && window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
}

}  // namespace

QWidget* firstUsableWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->frameGeometry().width() > 300) return widget;
    return nullptr;
}

std::string displayFields(const QRect& windowFrame, bool showing, const ScreenSource& screens) {
    const auto list = screens.screens();
    const auto most = screenShowingMost(screens, windowFrame);
    // The first screen of the list counts as the primary one and is recognised by its geometry.
    // Without a screen under the window the answer is 1 only for an empty list, so no screens at
    // all reads "hz=0 primary=1 screens=0".
    const bool primary = most ? (!list.empty() && most->geometry == list.front().geometry) : list.empty();
    return "showing=" + std::to_string(showing ? 1 : 0) + " hz=" + std::to_string(most ? most->refreshRate : 0) +
           " primary=" + std::to_string(primary ? 1 : 0) + " screens=" + std::to_string(list.size());
}

std::optional<std::string> harnessRefusal(const LaunchOptions& options) {
    if (options.dataDirectory) return std::nullopt;
    if (options.script) {
        // The walk answers in tab-separated lines of its own, closed by walk_done, and not in the
        // "vorn" form.
        if (*options.script == "walk") return "walk_error\tno_data_dir\nwalk_done\n";
        return harnessLine("script_failed", "reason=no_data_dir");
    }
    if (options.measure) return "measure_failed no data directory\n";
    return std::nullopt;
}

std::optional<std::string> harnessOpenFailure(const LaunchOptions& options, const std::string& error) {
    if (options.script) {
        if (*options.script == "walk") return "walk_error\tcatalog: " + error + "\nwalk_done\n";
        // Only this form needs `lineText`, since its fields are split at spaces; the walk and
        // measure lines carry the error as it is.
        return harnessLine("script_failed", "reason=catalog error=" + lineText(error));
    }
    if (options.measure) return "measure_failed catalog: " + error + "\n";
    return std::nullopt;
}

std::int64_t footprintMegabytes(std::string_view status, bool peak) {
    const std::string key = peak ? "VmHWM:" : "VmRSS:";
    std::istringstream lines{std::string(status)};
    std::string line;
    while (std::getline(lines, line)) {
        // `rfind` from position 0 tests just the start of the line, so the key isn't searched for
        // further along.
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream value(line.substr(key.size()));
        long long kibibytes = -1;
        std::string unit;
        // "VmRSS:   204800 kB" gives 204800 / 1024 = 200. A matching line that can't be read ends
        // the search with -1; later lines aren't tried.
        if (!(value >> kibibytes >> unit) || unit != "kB" || kibibytes < 0) return -1;
        return kibibytes / 1024;
    }
    return -1;
}

std::int64_t footprintMegabytes(bool peak) {
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    // If the file can't be opened, nothing is copied and the empty text leads to -1.
    text << in.rdbuf();
    return footprintMegabytes(text.str(), peak);
}

const std::map<std::string, ScriptedRun::Script, std::less<>>& ScriptedRun::scripts() {
    // An entry only creates its task, which stays suspended until `start` awaits it. "walk" and
    // "open" have no entry because they are handled before the lookup.
    static const std::map<std::string, Script, std::less<>> table = {
        {"amazon", [](ScriptedRun& run, QWidget* window) { return amazonRound(run, window); }},
        {"integration", [](ScriptedRun& run, QWidget* window) { return integrationRound(run, window); }},
        {"work", [](ScriptedRun& run, QWidget* window) { return run.work(window); }},
        {"rounds", [](ScriptedRun& run, QWidget* window) { return run.rounds(window); }},
        {"storm", [](ScriptedRun& run, QWidget* window) { return run.storm(window); }},
        {"boarding", [](ScriptedRun& run, QWidget* window) { return run.boarding(window); }},
        {"voyage", [](ScriptedRun& run, QWidget* window) { return run.voyage(window); }},
        {"panels", [](ScriptedRun& run, QWidget* window) { return run.panels(window); }},
        {"ui", [](ScriptedRun& run, QWidget* window) { return run.ui(window); }},
        {"edits", [](ScriptedRun& run, QWidget* window) { return EditRounds::edits(run, window); }},
        {"edit", [](ScriptedRun& run, QWidget* window) { return EditCheck::run(run, window); }},
        {"readstate", [](ScriptedRun& run, QWidget* window) { return ReadStateScript::run(run, window); }},
        {"reader", [](ScriptedRun& run, QWidget* window) { return run.reader(window); }},
        {"settings", [](ScriptedRun& run, QWidget* window) { return run.settings(window); }},
    };
    return table;
}

void ScriptedRun::end() {
    // May be reached twice: a failed `show` ends the run, the script then returns, and `start`
    // calls this again. The flag is set before `endRun`, so a call from within quitting does
    // nothing either.
    if (ended) return;
    ended = true;
    std::fflush(out);
    endRun();
}

Task<void> ScriptedRun::start() {
    // Awaited from named values: g++ 12 destroys some awaited temporaries twice.
    auto loaded = bridge->firstRows();
    if (!co_await loaded) {
        print("script_failed", "reason=timeout");
        co_return end();
    }
    const std::string name = options.script.value_or("");
    // Answered before the placement, whose 600 ms pause per screen would otherwise count in the
    // reported times.
    if (name == "open") co_return open();
    auto placing = placeWindow();
    QWidget* window = co_await placing;
    if (!window || !contentView(window)) {
        print("script_failed", "reason=no_window");
        co_return end();
    }
    print("display", displayFields(window->frameGeometry(), !placementFailed, *screens));
    auto settling = twoFrames(window);
    co_await settling;
    const auto script = scripts().find(name);
    if (script == scripts().end()) {
        print("script_failed", "reason=unknown_script");
        co_return end();
    }
    auto running = script->second(*this, window);
    co_await running;
    end();
}

Task<QWidget*> ScriptedRun::placeWindow() {
    // The window can be destroyed during the pauses below, so it is held by a QPointer and checked
    // again after each one.
    QPointer<QWidget> window(firstUsableWindow());
    if (!window) co_return nullptr;
    // Changing a window flag hides the widget, so it has to be shown again.
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->activateWindow();
    for (const auto& screen : secondaryScreens(*screens)) {
        window->setGeometry(testDisplayFrame(screen.available));
        window->show();
        window->raise();
        // The window system needs time to map the window; only then does `exposed` tell whether
        // this screen shows it. If not, the next screen is tried.
        co_await Sleep{std::chrono::milliseconds(600)};
        if (!window) co_return nullptr;
        if (exposed(window)) co_return window.data();
    }
    // Also reached when there is no secondary screen. The window is still returned, so the script
    // runs, with showing=0 in the display line and the frame driver told that the window is
    // hidden.
    placementFailed = true;
    FrameDriver::harnessWindowHidden = true;
    co_return window.data();
}

void ScriptedRun::open() {
    auto* window = firstUsableWindow();
    // Pending layout work is done before the clock is read, so it counts in all_rows_ms.
    if (window && window->layout()) window->layout()->activate();
    const bool showing = exposed(window);
    const double now = metadata::secondsNow();
    const double first = bridge->firstResultsAt.value_or(now);
    // With a process start of 100.0, first results at 100.25 and now at 101.5, the line has
    // usable_ms=250 and all_rows_ms=1500. An unknown start gives -1 for both.
    const auto since = [this](double moment) {
        return processStart ? std::to_string(wholeMilliseconds(moment - *processStart)) : std::string("-1");
    };
    print("open", "usable_ms=" + since(first) + " all_rows_ms=" + since(now) + " rows=" +
                      std::to_string(bridge->rows.size()) + " showing=" + std::to_string(showing ? 1 : 0));
    end();
}

Task<void> ScriptedRun::work(QWidget*) {
    // The `jobs` pointer is fetched on the GUI thread when the lambda is made; only the query runs
    // on the worker. No answer from it counts as not running.
    auto reading = onWorker(workers, [jobs = engine ? engine->jobs() : nullptr] {
        if (!jobs) return false;
        const auto result = jobs->isRunning();
        return result && *result;
    });
    const bool running = co_await reading;
    print("work_done", std::string("jobs_running=") + (running ? "1" : "0"));
}

LaunchRun::LaunchRun(Setup setup) : setup_(std::move(setup)) {
    // Must precede the first task, because each wait binds its timer or queued call to the context
    // of that moment.
    setStepContext(this);
}

LaunchRun::~LaunchRun() {
    // Cleared only if it is still this object, so a run created later keeps its own context.
    if (stepContext() == this) setStepContext(nullptr);
}

bool LaunchRun::start(LibraryWindow& window) {
    // One run for each object, whichever window comes first; the engine is dereferenced further
    // down without another check.
    if (started_ || !setup_.engine) return false;
    const auto& options = setup_.options;
    // Copies of `quit` and `out`, so the function doesn't depend on this object. It flushes itself
    // because the walk and the measure run are given it too.
    const auto endRun = [quit = setup_.quit, out = setup_.out] {
        std::fflush(out);
        quit();
    };
    if (options.script) {
        started_ = true;
        // The walk of the whole window is a run of its own.
        if (*options.script == "walk") {
            WalkRun::Setup walk;
            walk.engine = setup_.engine;
            walk.options = options;
            walk.library = &window;
            walk.workers = setup_.workers;
            walk.notices = setup_.notices;
            walk.quit = endRun;
            walk.out = setup_.out;
            walk_ = std::make_unique<WalkRun>(std::move(walk));
            tasks_.start(walk_->start());
            return true;
        }
        auto bridge = ScriptBridge::shared();
        // The bridge lives as long as the process and can outlast the window; with the window gone
        // these operations do nothing.
        QPointer<LibraryWindow> guarded(&window);
        bridge->setFilter = [guarded](const catalog::BookFilter& filter) {
            if (guarded) guarded->state().apply(filter);
        };
        bridge->setLayout = [guarded](LibraryLayout layout) {
            if (guarded) guarded->state().setLayout(layout);
        };
        bridge->setSelection = [guarded](const std::set<std::int64_t>& selection) {
            if (guarded && guarded->state().selection() != selection) guarded->state().setSelection(selection);
        };
        bridge->toggleInspector = [guarded] {
            if (guarded) guarded->state().setShowsInspector(!guarded->state().showsInspector());
        };
        bridge->toggleSidebar = [guarded] {
            if (guarded) guarded->toggleSidebar();
        };
        bridge->reader = [guarded] { return guarded ? guarded->state().reader() : std::shared_ptr<ReaderSession>(); };
        bridge->detachReader = [guarded] {
            if (!guarded || !guarded->state().reader()) return;
            // Queued, so the step that asks for the move returns before the windows change.
            QMetaObject::invokeMethod(
                guarded.data(),
                [guarded] {
                    if (guarded) guarded->moveReaderToOwnWindow();
                },
                Qt::QueuedConnection);
        };
        // All fields are set before `tasks_.start`, which runs the coroutine at once up to its
        // first real wait.
        run_ = std::make_unique<ScriptedRun>();
        run_->engine = setup_.engine;
        run_->options = options;
        run_->bridge = bridge;
        run_->workers = setup_.workers;
        run_->watchdog = setup_.watchdog;
        run_->out = setup_.out;
        run_->processStart = processStartedAt();
        run_->endRun = endRun;
        run_->devices = setup_.devices;
        run_->bookMenu = setup_.bookMenu;
        run_->entry = setup_.entry;
        run_->preferences = setup_.preferences;
        tasks_.start(run_->start());
        return true;
    }
    if (options.measure && options.library) {
        started_ = true;
        measure_ = std::make_unique<MeasureRun>();
        measure_->forEngine(*setup_.engine, *options.library);
        measure_->workers = setup_.workers;
        measure_->watchdog = setup_.watchdog;
        measure_->out = setup_.out;
        measure_->endRun = endRun;
        tasks_.start(measure_->start());
        return true;
    }
    // `started_` stays false here, so a later window is looked at again.
    return false;
}

// A second call only assigns equivalent hooks, so static initialisation and a call from main get
// along. The probe handed out is the same bridge the scripts wait on.
void installHarness() {
    auto& hooks = LaunchHarness::hooks();
    hooks.makeRun = [](LaunchHarness::Setup setup) -> std::unique_ptr<LaunchHarness> {
        return std::make_unique<LaunchRun>(std::move(setup));
    };
    hooks.listProbe = []() -> std::shared_ptr<ListProbe> { return ScriptBridge::shared(); };
}

namespace {

// Every program the harness is part of (the app and its tests) has it installed from the start.
[[maybe_unused]] const bool harnessInstalled = (installHarness(), true);

}  // namespace

}  // namespace tomery::app
