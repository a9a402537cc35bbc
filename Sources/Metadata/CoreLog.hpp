#pragma once
// The log of the plain C++ libraries: one line per message with its level and category (for example
// "org.quennet.tomery.mcp"). By default a line goes to standard error, which the desktop session's journal keeps;
// the app or a test may install a sink of its own. Safe to call from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tomery::metadata {

enum class LogLevel { debug, info, error };

using LogSink = std::function<void(LogLevel level, std::string_view category, std::string_view message)>;

void logMessage(LogLevel level, std::string_view category, std::string_view message);

// Replaces the sink; an empty one brings back standard error. Returns the sink it replaced.
LogSink setLogSink(LogSink sink);

// A span of work in the log, a trace interval: a debug line "<name> begins (interval <id>)" when it is made and
// "<name> ends (interval <id>, <seconds> s)" when it is ended or goes. Every interval of the process has an id of
// its own, so that the two lines of one interval pair up also when intervals of one name overlap.
class TraceInterval {
public:
    TraceInterval(std::string_view category, std::string_view name);
    ~TraceInterval() { end(); }
    TraceInterval(const TraceInterval&) = delete;
    TraceInterval& operator=(const TraceInterval&) = delete;

    // Ends the interval now; later calls do nothing.
    void end();
    std::uint64_t id() const { return id_; }

private:
    std::string category_;
    std::string name_;
    std::uint64_t id_;
    std::chrono::steady_clock::time_point begun_;
    bool ended_ = false;
};

}  // namespace tomery::metadata
