#pragma once
// Tomery/Assistant/: the assistant's app side: the host that serves its tools, what it shows on screen in the
// app's windows, and the app's preferences as its setting rows. The assistant itself is in Sources/Assistant.
//
// Brings the assistant to life in the app: once per process it builds the tools over the open library and serves
// them on "mcp.sock" in the data directory. The socket starts on a worker; a failure is logged as "MCP server
// didn't start: <description>" and the app goes on without an assistant. The host stops when the application is
// about to quit, and from then on SIGTERM and SIGINT take the ordinary quit path (windows close, the event loop
// ends), so the socket file goes with the process. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"

#include "Assistant/SettingDescriptor.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tomery::assistant {
class AssistantScreen;
class SocketHost;
}  // namespace tomery::assistant

namespace tomery::app {

class DeviceMonitor;

class AssistantHost {
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        std::filesystem::path dataDirectory;
        LaunchOptions options;
        std::string version;  // "0" when empty
        std::vector<assistant::SettingDescriptor> preferences;
        std::shared_ptr<assistant::AssistantScreen> screen;
        // The e-readers mounted now; none: no monitor in this launch.
        DeviceMonitor* monitor = nullptr;
        // Where the socket starts.
        std::shared_ptr<catalog::Executor> worker;
        // Quits the app the ordinary way; called on the GUI thread.
        std::function<void()> quit;
    };

    // Launches that serve the assistant: any with a data directory, else those without a script, a measurement, a
    // layout or a cover size.
    static bool serves(const LaunchOptions& options);
    // Starts the process's one host; answers whether this call made it (false: one exists, or the launch serves
    // none, or there is no engine).
    static bool startAssistant(Setup setup);
    // The process's host, or none.
    static assistant::SocketHost* running();
    // Stops the host (also done when the application is about to quit). Later calls do nothing.
    static void stop();
};

}  // namespace tomery::app
