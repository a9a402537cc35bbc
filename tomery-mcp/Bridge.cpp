#include "Bridge.hpp"

#include "Assistant/UnixSocket.hpp"
#include "Catalog/Settings/UserFolders.hpp"
#include "Metadata/ChildSpawn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

extern char** environ;

namespace tomery::mcp {

namespace {

constexpr std::size_t relayBufferBytes = 65'536;

int fail(const std::string& message) {
    const std::string line = "tomery-mcp: " + message + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Copies until end of input or any failure; bytes leave as soon as they arrive.
void copy(int from, int to) {
    std::vector<char> buffer(relayBufferBytes);
    while (true) {
        const auto count = ::read(from, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(count))) return;
    }
}

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

std::optional<int> connectSocket(const std::string& path, uid_t user) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto address = assistant::unixsocket::address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0 ||
        assistant::unixsocket::peerUser(fd) != user) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

std::filesystem::path appBesideBridge() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self.parent_path() / "tomery";
}

std::expected<void, std::string> launchApp(const std::filesystem::path& program) {
    if (program.empty()) return std::unexpected(std::strerror(ENOENT));
    metadata::ChildSpawn spawn;
    spawn.ownSession();
    spawn.sendOutputTo(2);
    pid_t child = 0;
    const int error = spawn.spawn(program.string(), {"--background"}, environ, child);
    if (error != 0) return std::unexpected(std::strerror(error));
    return {};
}

std::expected<int, int> connectFromCommandLine(const std::vector<std::string>& arguments,
                                               const BridgeTiming& timing) {
    std::error_code ignored;
    const auto parsed = BridgeOptions::parse(arguments, std::filesystem::current_path(ignored), homeFolder());
    if (std::holds_alternative<BridgeOptions::Help>(parsed)) {
        const std::string line = std::string(usageLine) + "\n";
        (void)!::write(1, line.data(), line.size());
        return std::unexpected(0);
    }
    if (const auto* failure = std::get_if<BridgeOptions::Failure>(&parsed))
        return std::unexpected(fail(failure->message));
    const auto& options = std::get<BridgeOptions>(parsed);
    const auto path = options.socketPath(catalog::UserFolders::dataDirectory());
    if (path.size() > assistant::unixsocket::maxPathBytes) return std::unexpected(fail("socket path too long: " + path));

    const uid_t user = ::geteuid();
    if (const auto fd = connectSocket(path, user)) return *fd;
    if (options.namesLocation()) return std::unexpected(fail("no Tomery is serving " + path));
    if (const auto started = launchApp(appBesideBridge()); !started)
        return std::unexpected(fail("couldn't start Tomery: " + started.error()));
    const auto deadline = std::chrono::steady_clock::now() + timing.waitForStart;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(timing.pause);
        if (const auto fd = connectSocket(path, user)) return *fd;
    }
    return std::unexpected(fail("Tomery didn't start serving " + path));
}

void relay(int socket) {
    std::thread upstream([socket] {
        copy(0, socket);
        ::shutdown(socket, SHUT_WR);
    });
    std::thread downstream([socket] { copy(socket, 1); });
    downstream.join();
    // The upstream copy may still wait on standard input: the process ends under it, never returning here.
    std::_Exit(0);
}

}  // namespace tomery::mcp
