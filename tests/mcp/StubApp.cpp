// A stand-in for the app that the bridge starts in its tests. It writes what it was started with into the file
// $TOMERY_STUB_RECORD (its id, arguments, whether it leads its own session, what its standard input is and
// whether SIGPIPE has its default action), then, when $TOMERY_STUB_SERVE_AFTER gives milliseconds, waits that
// long and serves stub tools on the default data directory's socket; it ends after $TOMERY_STUB_LIFE ms (30 s).
// It first writes $TOMERY_STUB_SAY, when given, and a line feed to standard error; with $TOMERY_STUB_EXIT it then
// exits at once with that status, as an app that can't start does.
#include "Assistant/SocketHost.hpp"
#include "AssistantTestSupport.hpp"
#include "Catalog/Settings/UserFolders.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

std::optional<long> milliseconds(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::strtol(value, nullptr, 10);
}

bool inputIsDevNull() {
    struct stat input {}, null {};
    return ::fstat(0, &input) == 0 && ::stat("/dev/null", &null) == 0 && input.st_rdev == null.st_rdev &&
           S_ISCHR(input.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("TOMERY_STUB_RECORD"); record && *record) {
        std::ofstream out(record, std::ios::app);
        out << "pid " << ::getpid() << "\n";
        for (int i = 1; i < argc; ++i) out << "argument " << argv[i] << "\n";
        out << "session " << (::getsid(0) == ::getpid() ? "own" : "shared") << "\n";
        out << "input " << (inputIsDevNull() ? "/dev/null" : "other") << "\n";
        struct sigaction pipeAction {};
        ::sigaction(SIGPIPE, nullptr, &pipeAction);
        out << "sigpipe " << (pipeAction.sa_handler == SIG_DFL ? "default" : "changed") << "\n";
    }
    // As the app does: its standard error may be a pipe nobody reads any more.
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* say = std::getenv("TOMERY_STUB_SAY"); say && *say) std::fprintf(stderr, "%s\n", say);
    if (const auto status = milliseconds("TOMERY_STUB_EXIT")) return static_cast<int>(*status);
    const auto life = std::chrono::milliseconds(milliseconds("TOMERY_STUB_LIFE").value_or(30'000));
    const auto started = std::chrono::steady_clock::now();
    std::optional<tomery::assistant::SocketHost> host;
    if (const auto after = milliseconds("TOMERY_STUB_SERVE_AFTER")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*after));
        const auto folder = tomery::catalog::UserFolders::dataDirectory();
        std::filesystem::create_directories(folder);
        host.emplace(folder, assistanttest::stubServer());
        if (!host->start()) return 1;
    }
    std::this_thread::sleep_until(started + life);
    return 0;
}
