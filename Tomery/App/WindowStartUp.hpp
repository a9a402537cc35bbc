#pragma once
// The start-up work that needs a library window, run by every window once it is first on screen. For each window:
// it takes over a place left waiting for a window and gives the window its book opener. Then, once per process and
// only in a window with an engine: the device monitor starts, the notifier hooks to the window, the hang
// watchdog's figures are cleared, the launch options set the window's state, jobs and Kindle e-mails an earlier
// process left unfinished are marked, old preferences are migrated (ordinary launches), the launch's library
// actions run, the assistant starts and a harness run may take charge; in launches without a script or a
// measurement the passes over out-of-date book files and the file index start, then the --library folder and
// every remembered library root are imported again (one folder once, compared as real paths). The catalog work
// runs in order on a queue of its own off the GUI thread; nothing waits for the passes and imports. GUI thread
// only.
#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Common/LaunchOptions.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>

namespace tomery::app {

class BookOpener;
class LibraryWindow;

class WindowStartUp {
public:
    // The parts of the start-up that later parts of the app fill in; each stand-in does nothing.
    struct Services {
        std::function<void()> startDeviceMonitor = [] {};
        std::function<void(LibraryWindow&)> attachNotifier = [](LibraryWindow&) {};
        std::function<void()> clearWatchdog = [] {};
        std::function<void()> startAssistant = [] {};
        // A walk, scripted or measurement run for the launch; answers whether one took charge. None: no run.
        std::function<bool(LibraryWindow&)> startLaunchRun;
        // The window's book opener; none: windows have no opener.
        std::function<std::shared_ptr<BookOpener>(LibraryWindow&)> makeOpener;
        // The reader page's warm-up, once the window's list has loaded; none: nothing to warm up.
        std::function<void(LibraryWindow&)> readerWarmUp;
    };

    struct Setup {
        LaunchOptions options;
        const libraryfs::Engine* engine = nullptr;
        platform::PreferenceStore* preferences = nullptr;
        // The person's store in an ordinary launch, where old preferences are migrated from; none otherwise.
        platform::PreferenceStore* standardDefaults = nullptr;
        BookFlows* flows = nullptr;
        std::shared_ptr<catalog::Executor> workers;
        std::shared_ptr<catalog::Executor> gui;
        std::ostream* out = nullptr;
        Services services;
    };

    explicit WindowStartUp(Setup setup);
    // Stops the imports it started and waits for the item running on its queue.
    ~WindowStartUp();

    void run(LibraryWindow& window);
    // Asks the imports it started to stop (before the engine stops).
    void requestStop() { stop_.request_stop(); }
    // Whether the once-per-process part has begun.
    bool started() const { return started_; }
    // Whether it has reached its end (after the launch run, or after starting the passes).
    bool finished() const { return finished_; }

    // Two folder paths name the same folder: compared as normalised real paths (a trailing slash, "." and ".."
    // and links make no difference).
    static bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b);
    // The folders to import again at start: the --library folder first, then each remembered root that is not it.
    static std::vector<std::filesystem::path> foldersToImport(const std::optional<std::filesystem::path>& library,
                                                              const std::vector<std::string>& roots);

private:
    void afterCatalogMarks(QPointer<LibraryWindow> window);
    void afterSettings(QPointer<LibraryWindow> window);
    void startPasses();

    Setup setup_;
    bool started_ = false;
    bool finished_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::stop_source stop_;
    std::unique_ptr<catalog::SerialExecutor> work_;
};

}  // namespace tomery::app
