#include "CoreLog.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tomery::metadata {

namespace {

std::mutex sinkMutex;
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
    std::lock_guard lock(sinkMutex);
    if (const auto& sink = currentSink()) {
        sink(level, category, message);
        return;
    }
    std::string line;
    line.reserve(category.size() + message.size() + 16);
    line.append(category).append(" [").append(levelName(level)).append("] ").append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    auto previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace tomery::metadata
