#pragma once
// Tomery/Harness/: the scripted runs and measurements inside the app (--script, --measure): the runs and their
// steps, the bridge to the library window, the scripts and rounds, the frame driver and the measure run; the UI
// walk is in Walk/. The harness depends on the app, never the other way: it installs itself through
// App/LaunchHarness.hpp.
//
// A scripted run: a launch with "--script NAME" on a data directory runs one script inside the app, on the GUI
// thread, against the first library window, and prints its findings as result lines. The run waits for the list's
// first complete load; "open" then reports the launch's timings; every other script first puts the window on the
// test display (the floating level, centred on the first secondary screen that shows it), prints the "display"
// line, waits two frames and runs. The run ends with a flush and the app's ordinary quit (exit status 0); results
// travel only in the lines. A launch run (`LaunchRun`) owns the run or the measure run and everything they wait on.
// Scripts refuse to start without "--data-dir": they change the library they open. GUI thread only.
#include "Tomery/App/LaunchHarness.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "ScriptBridge.hpp"
#include "ScriptedRunSteps.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QMenu>
#include <QObject>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::app {

class DeviceMonitor;
class HangWatchdog;
class LibraryWindow;
class SystemEntry;
struct MeasureRun;
class WalkRun;

struct ScriptedRun {
    // What a script is run with: the library, the options and the app's parts the scripts use.
    const libraryfs::Engine* engine = nullptr;
    LaunchOptions options;
    std::shared_ptr<ScriptBridge> bridge = ScriptBridge::shared();
    std::shared_ptr<catalog::Executor> workers;
    HangWatchdog* watchdog = nullptr;
    const ScreenSource* screens = &ScreenSource::system();
    std::FILE* out = stdout;
    // The start of the process in seconds since 1970; none when it can't be read.
    std::optional<double> processStart;
    // The app's device monitor (none without a volumes folder) and the book context menu of the book commands.
    std::function<DeviceMonitor*()> devices;
    std::function<std::unique_ptr<QMenu>(const std::vector<std::int64_t>& ids)> bookMenu;
    // The desktop's way in (hand-offs, the search and add entries); none outside the app.
    SystemEntry* entry = nullptr;
    // Flushes and quits the app the way Quit does.
    std::function<void()> endRun = [] {};
    // The UI preferences the reader and settings scripts write.
    platform::PreferenceStore* preferences = nullptr;

    using Script = std::function<Task<void>(ScriptedRun&, QWidget* window)>;
    // The scripts by name (compared exactly); a name without an entry is an unknown script.
    static const std::map<std::string, Script, std::less<>>& scripts();

    Task<void> start();
    // The window of the run on the test display; none without a visible window wider than 300.
    Task<QWidget*> placeWindow();
    void open();
    Task<void> work(QWidget* window);

    // The browsing scripts and their rounds (the window's content view is found from the window).
    Task<void> rounds(QWidget* window);
    Task<void> layoutRound(QWidget* window);
    Task<void> middleAndSortRound(QWidget* window);
    Task<void> searchRound(QWidget* window);
    Task<void> whaleRound(QWidget* window);
    Task<void> groupRounds(QWidget* window, LibraryLayout layout);
    Task<void> formatRound(QWidget* window);
    Task<void> storm(QWidget* window);
    Task<void> boarding(QWidget* window);
    Task<void> voyage(QWidget* window);
    Task<void> panels(QWidget* window);
    Task<void> ui(QWidget* window);
    Task<void> deviceCopyCase(const std::string& argument);

    // The reader script (open, turn, style, close, reopen, progress, detach, placement) and the settings script
    // (every pane and page, then the cover grid check).
    Task<void> reader(QWidget* window);
    Task<void> settings(QWidget* window);

    // The frame measurements: scrolling to the end (or while keepGoing answers true), narrowing and widening the
    // window, toggling a panel in eight runs.
    Task<void> measureScrollFrames(QWidget* window, std::string name, std::function<bool()> keepGoing,
                                   double pointsPerFrame);
    Task<void> measureResizeFrames(QWidget* window, std::string name);
    Task<void> measurePanelFrames(QWidget* window, std::string name, std::function<void()> action);

    // Shows the filter and waits for its complete rows; false when the wait ran out, after which the run has
    // printed its failure and ended.
    Task<bool> show(catalog::BookFilter filter);
    // With the hang watchdog's figures cleared first: how long show took in milliseconds, the window's next frame
    // drawn after it; none when show failed.
    Task<std::optional<double>> timedShow(catalog::BookFilter filter, QWidget* window);
    // Clears the hang watchdog's figures.
    void resetStalls() const;
    std::int64_t stallMilliseconds() const;
    // Set once the run has ended; the steps still running return.
    bool ended = false;

    void print(std::string_view event, const std::string& fields) const { printHarnessLine(event, fields, out); }
    void end();

    // Set when no screen showed the window after placement.
    static inline bool placementFailed = false;
};

// The first visible top-level window wider than 300; none without one.
QWidget* firstUsableWindow();
// The "display" fields of a window on these screens.
std::string displayFields(const QRect& windowFrame, bool showing, const ScreenSource& screens);

// What a harness launch without "--data-dir" prints before it exits with status 2; none when it may go on.
std::optional<std::string> harnessRefusal(const LaunchOptions& options);
// What a harness launch whose catalog didn't open prints before it exits with status 2 (its runs start from the
// library window, which then never comes); none for a launch that shows the catalog's problem to a person.
std::optional<std::string> harnessOpenFailure(const LaunchOptions& options, const std::string& error);

// The resident size of the process (peak: its high-water mark) in whole mebibytes; -1 when unreadable.
std::int64_t footprintMegabytes(bool peak);
// The same from the text of /proc/self/status.
std::int64_t footprintMegabytes(std::string_view status, bool peak);

// Starts what the launch asks of the first library window (a script, or a measure run) and owns it.
class LaunchRun : public QObject, public LaunchHarness {
    Q_OBJECT
public:
    using Setup = LaunchHarness::Setup;

    explicit LaunchRun(Setup setup);
    ~LaunchRun() override;

    bool start(LibraryWindow& window) override;

private:
    Setup setup_;
    std::unique_ptr<ScriptedRun> run_;
    std::unique_ptr<MeasureRun> measure_;
    std::unique_ptr<WalkRun> walk_;
    ScriptTasks tasks_;
    bool started_ = false;
};

// Installs the launch runs and the scripts' probe in the app (main does; loading the harness does it too).
void installHarness();

}  // namespace tomery::app
