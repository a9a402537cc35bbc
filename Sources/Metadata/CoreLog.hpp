#pragma once
// The log of the plain C++ libraries: one line per message with its level and category (for example
// "org.quennet.tomery.mcp"). By default a line goes to standard error, which the desktop session's journal keeps;
// the app or a test may install a sink of its own. Safe to call from any thread.
#include <functional>
#include <string_view>

namespace tomery::metadata {

enum class LogLevel { debug, info, error };

using LogSink = std::function<void(LogLevel level, std::string_view category, std::string_view message)>;

void logMessage(LogLevel level, std::string_view category, std::string_view message);

// Replaces the sink; an empty one brings back standard error. Returns the sink it replaced.
LogSink setLogSink(LogSink sink);

}  // namespace tomery::metadata
