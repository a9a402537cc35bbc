#pragma once
// Where the harness meets the app. A launch with "--script" or "--measure" hands its first library window to a
// launch run, and every book list of a script launch reports what it shows to a probe; both come from the harness
// (Tomery/Harness/), which installs them here once per process. The app never names the harness: without an
// installed harness a launch runs nothing and its lists report to no one. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QMenu>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tomery::app {

class DeviceMonitor;
class HangWatchdog;
class LibraryWindow;
class ListProbe;
class SystemEntry;

// Starts what the launch asks of the first library window (a script, or a measure run) and owns it.
class LaunchHarness {
public:
    struct Setup {
        LaunchOptions options;
        const libraryfs::Engine* engine = nullptr;
        HangWatchdog* watchdog = nullptr;
        std::shared_ptr<catalog::Executor> workers;
        std::function<void()> quit = [] {};
        std::FILE* out = stdout;
        std::function<DeviceMonitor*()> devices;
        std::function<std::unique_ptr<QMenu>(const std::vector<std::int64_t>& ids)> bookMenu;
        SystemEntry* entry = nullptr;
        platform::PreferenceStore* preferences = nullptr;
        // The notices the app posted since launch (the walk's state line).
        std::function<std::vector<std::string>()> notices;
    };

    virtual ~LaunchHarness() = default;
    // Answers whether a run took charge.
    virtual bool start(LibraryWindow& window) = 0;

    struct Hooks {
        std::function<std::unique_ptr<LaunchHarness>(Setup)> makeRun;
        std::function<std::shared_ptr<ListProbe>()> listProbe;
    };
    // What the harness installed; empty hooks until it does.
    static Hooks& hooks();
    // A launch run from the installed harness; none without one.
    static std::unique_ptr<LaunchHarness> make(Setup setup);
    // The probe the book lists of a script launch report to; none without a harness.
    static std::shared_ptr<ListProbe> listProbe();
};

}  // namespace tomery::app
