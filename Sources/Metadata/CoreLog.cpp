/*
 * Sends log messages to an installed sink or, without one, to standard error, and logs the begin
 * and end of trace intervals through the same path. One mutex guards both the sink and the
 * writing, so messages from several threads come out one after another.
 */
#include "CoreLog.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tomery::metadata {

namespace {

std::mutex sinkMutex;
// A static inside a function is built on first use, so logging works even while other globals are
// still being initialised.
LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
    }
    return "info";
}

}  // namespace

void logMessage(LogLevel level, std::string_view category, std::string_view message) {
    // Held while the sink runs, so a sink must not log or replace the sink itself: the mutex isn't
    // recursive.
    std::lock_guard lock(sinkMutex);
    if (const auto& sink = currentSink()) {
        sink(level, category, message);
        return;
    }
    std::string line;
    line.reserve(category.size() + message.size() + 16);
    line.append(category).append(" [").append(levelName(level)).append("] ").append(message).push_back('\n');
    // The line is written in one piece, newline included, instead of in several writes.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    // The old sink is moved out under the lock, so no message can be using it during the swap.
    auto previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

TraceInterval::TraceInterval(std::string_view category, std::string_view name)
    : category_(category), name_(name), begun_(std::chrono::steady_clock::now()) {
    static std::atomic<std::uint64_t> last{0};
    // The atomic increment gives each interval its own id across threads; the first is 1.
    id_ = ++last;
    logMessage(LogLevel::debug, category_, name_ + " begins (interval " + std::to_string(id_) + ")");
}

void TraceInterval::end() {
    // The destructor calls this as well, so an interval ended by hand must not log a second end.
    if (ended_) return;
    ended_ = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
    logMessage(LogLevel::debug, category_,
               name_ + " ends (interval " + std::to_string(id_) + ", " + elapsed + " s)");
}

}  // namespace tomery::metadata
