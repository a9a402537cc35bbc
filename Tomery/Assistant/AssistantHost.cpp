/*
 * Builds the assistant's tool server over the engine and keeps it in one process-wide socket host.
 * startAssistant() puts the services together on the calling thread, stores the host under the
 * mutex and then starts it on the worker, or at once without one. Requests that need the app go to
 * the GUI thread: device lookups wait for it, quitting is queued on it. stop() runs at
 * aboutToQuit, and after it the host isn't started again.
 */
#include "AssistantHost.hpp"

#include "AssistantScreen.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"

#include "Assistant/AssistantServices.hpp"
#include "Assistant/SocketHost.hpp"
#include "Assistant/TomeryTools.hpp"
#include "Metadata/CoreLog.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace tomery::app {

namespace {

using namespace std::chrono_literals;

// The process's host. The start on the worker and the stop on the GUI thread take turns through the mutex.
struct Running {
    std::mutex mutex;
    std::unique_ptr<assistant::SocketHost> host;
    // Set by stop() and never cleared, so a start still queued on the worker finds it and does
    // nothing.
    bool stopped = false;
};

Running& processState() {
    static Running* state = new Running;  // lives as long as the process, past static destruction
    return *state;
}

bool isGuiThread() { return QCoreApplication::instance() && QThread::currentThread() == qApp->thread(); }

// SIGTERM and SIGINT write a byte here; the GUI thread reads it and quits the ordinary way.
int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, and write() is one. The pipe doesn't
// block: when it is full the byte is lost, but those already waiting still wake the reader.
void onSignal(int) {
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
}

void quitOnTerminationSignals(std::function<void()> quit) {
    // A pipe that is already open means an earlier call did the work. The handlers are installed
    // last, so onSignal() always has a pipe to write to.
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [quit = std::move(quit)] {
        char bytes[16];
        // Empties the pipe, or the notifier would fire again at once; several signals in a row end
        // in one quit.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

bool AssistantHost::serves(const LaunchOptions& options) {
    // A data directory outweighs the rest: a scripted launch that names one still serves the
    // assistant.
    if (options.dataDirectory) return true;
    return !options.measure && !options.script && !options.layout && !options.coverSize;
}

bool AssistantHost::startAssistant(Setup setup) {
    auto& state = processState();
    {
        std::lock_guard lock(state.mutex);
        if (state.host || !setup.engine || !serves(setup.options)) return false;
    }
    auto quit = setup.quit ? setup.quit : [] { QCoreApplication::quit(); };
    // The lambda below can outlive the monitor, so it holds a pointer that turns null when the
    // monitor goes.
    const QPointer<DeviceMonitor> monitor(setup.monitor);
    assistant::AssistantServices::ConnectedDevices connected = [monitor]() -> std::vector<libraryfs::MountedDevice> {
        // On the GUI thread the answer is taken directly, since waiting there for the GUI thread
        // would block it on itself.
        if (isGuiThread()) return monitor ? monitor->connected() : std::vector<libraryfs::MountedDevice>{};
        using List = std::vector<libraryfs::MountedDevice>;
        return waitForGui<List>(
            [monitor](std::function<void(List)> done) {
                if (!monitor) return done({});
                monitor->findDevices(done);
            },
            {}, 10s);
    };
    assistant::AssistantServices::Quit quitLater = [quit] {
        // Queued, so the caller returns first and the quit runs on the GUI thread whichever thread
        // asked.
        if (QCoreApplication::instance()) QMetaObject::invokeMethod(qApp, quit, Qt::QueuedConnection);
    };
    auto services = assistant::AssistantServices::fromEngine(*setup.engine, std::move(setup.preferences),
                                                             std::move(setup.screen), std::move(connected),
                                                             std::move(quitLater));
    auto server = assistant::TomeryTools::server(services, setup.version.empty() ? "0" : setup.version);
    {
        std::lock_guard lock(state.mutex);
        state.host = std::make_unique<assistant::SocketHost>(setup.dataDirectory, std::move(server));
    }
    // The mutex is held for the whole start, so a stop() that comes meanwhile waits and then stops
    // a host that has finished starting.
    auto start = [] {
        auto& state = processState();
        std::lock_guard lock(state.mutex);
        if (state.stopped) return;
        if (auto started = state.host->start(); !started)
            metadata::logMessage(metadata::LogLevel::error, assistant::SocketHost::logCategory,
                                 "MCP server didn't start: " + started.error().description());
    };
    if (setup.worker)
        setup.worker->post(start);
    else
        start();
    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { stop(); });
        quitOnTerminationSignals(quit);
    }
    return true;
}

assistant::SocketHost* AssistantHost::running() {
    auto& state = processState();
    std::lock_guard lock(state.mutex);
    // The process state keeps ownership; stop() doesn't release the host, so this still answers it
    // afterwards.
    return state.host.get();
}

void AssistantHost::stop() {
    auto& state = processState();
    std::lock_guard lock(state.mutex);
    // Stopping before a host exists leaves the flag unset, so a later startAssistant() can still
    // start one.
    if (state.stopped || !state.host) return;
    state.stopped = true;
    // The lines still running stop waiting for the GUI thread, which is busy stopping them.
    abandonGuiWaits();
    state.host->stop();
}

}  // namespace tomery::app
