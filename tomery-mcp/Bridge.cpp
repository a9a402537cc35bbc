#include "Bridge.hpp"

#include "Assistant/JSON.hpp"
#include "Assistant/MCPServer.hpp"
#include "Assistant/SocketHost.hpp"
#include "Assistant/UnixSocket.hpp"
#include "Catalog/Settings/UserFolders.hpp"
#include "Metadata/ChildSpawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

extern char** environ;

namespace tomery::mcp {

namespace {

constexpr std::size_t relayBufferBytes = 65'536;
// How much of each reply line is kept to find its id.
constexpr std::size_t replyHeadBytes = 65'536;
// How long the relay polls without sleeping for bytes that are due soon, before it sleeps in poll().
constexpr std::chrono::microseconds spinFor{100};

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

// Cuts a stream into lines for a look at each. With a `limit`, a longer line is not looked at (the app refuses a
// request that long); with `headOnly`, only a line's first `limit` bytes are kept and looked at, however long it is.
class LineCutter {
public:
    LineCutter(std::size_t limit, bool headOnly) : limit_(limit), headOnly_(headOnly) {}

    template <class OnLine>
    void feed(std::string_view bytes, OnLine onLine) {
        while (!bytes.empty()) {
            const auto lineFeed = bytes.find('\n');
            const auto part = bytes.substr(0, lineFeed);
            if (!tooLong_) {
                if (line_.size() + part.size() <= limit_) {
                    line_.append(part);
                } else if (headOnly_) {
                    line_.append(part.substr(0, limit_ - line_.size()));
                    tooLong_ = true;
                } else {
                    tooLong_ = true;
                    std::string().swap(line_);
                }
            }
            started_ = true;
            if (lineFeed == std::string_view::npos) return;
            if (!tooLong_ || headOnly_) onLine(std::string_view(line_));
            line_.clear();
            tooLong_ = false;
            started_ = false;
            bytes.remove_prefix(lineFeed + 1);
        }
    }
    bool midLine() const { return started_; }

private:
    std::size_t limit_;
    bool headOnly_;
    std::string line_;
    bool tooLong_ = false;
    bool started_ = false;
};

// The ids of the requests the client sent that the app hasn't answered, so that they can be answered when the
// app goes away.
class PendingRequests {
public:
    // A request is read as the app reads it: a JSON text decoded whole (a repeated "id" counts by its last value,
    // an escaped key by what it stands for), or, for a line that isn't JSON, the id the app's parse error gives.
    void sent(std::string_view line) {
        const auto message = assistant::JSON::decode(line);
        if (!message) {
            if (const auto id = assistant::MCPServer::readableID(line)) ids_.insert(id->encoded());
            return;
        }
        // Only a request (a method with an id) waits for an answer; the client's own replies don't.
        const auto* method = message->member("method");
        if (!method || !method->stringValue()) return;
        const auto* id = message->member("id");
        if (id && (id->stringValue() || id->numberValue())) {
            ids_.insert(id->encoded());
            return;
        }
        // A request the client cancelled gets no answer.
        if (*method->stringValue() == "notifications/cancelled") {
            const auto* params = message->member("params");
            if (const auto* target = params ? params->member("requestId") : nullptr) ids_.erase(target->encoded());
        }
    }
    // `head` is the start of one of the app's lines: it writes its keys in byte order, so a reply's "id" comes
    // before its "result", and an "error" before it is short.
    void answered(std::string_view head) {
        const auto id = assistant::MCPServer::readableID(head);
        if (!id) return;
        ids_.erase(id->encoded());
    }
    bool waiting() const { return !ids_.empty(); }
    std::set<std::string> take() {
        return std::exchange(ids_, {});
    }

private:
    std::set<std::string> ids_;
};

// Passes what the started app writes on to standard error for up to `wait`; once the app's side of the pipe is
// closed, the pipe is too (`output` becomes -1) and the rest of the time is slept.
void passOutput(int& output, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + wait;
    const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()); };
    char bytes[4096];
    while (output >= 0) {
        const auto count = ::read(output, bytes, sizeof bytes);
        if (count > 0) {
            writeAll(2, bytes, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || errno != EAGAIN) {
            ::close(std::exchange(output, -1));
            break;
        }
        if (left().count() <= 0) return;
        pollfd ready{output, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left().count()));
    }
    if (left().count() > 0) std::this_thread::sleep_for(left());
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

std::expected<StartedApp, std::string> launchApp(const std::filesystem::path& program) {
    if (program.empty()) return std::unexpected(std::strerror(ENOENT));
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    metadata::ChildSpawn spawn;
    spawn.ownSession();
    spawn.sendOutputTo(output[1]);
    pid_t child = 0;
    const int error = spawn.spawn(program.string(), {"--background"}, environ, child);
    ::close(output[1]);
    if (error != 0) {
        ::close(output[0]);
        return std::unexpected(std::strerror(error));
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    return StartedApp{child, output[0]};
}

std::optional<std::string> exitOf(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) return std::nullopt;
    if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it ended";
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
    const auto started = launchApp(appBesideBridge());
    if (!started) return std::unexpected(fail("couldn't start Tomery: " + started.error()));
    // The app's output reaches standard error while the bridge waits for it; once it serves (or ends) the pipe is
    // closed: the app holds none of the client's streams, so a client that closes the bridge waits for nothing.
    int output = started->output;
    const auto stopPassing = [&] {
        passOutput(output, std::chrono::milliseconds(0));
        if (output >= 0) ::close(std::exchange(output, -1));
    };
    const auto deadline = std::chrono::steady_clock::now() + timing.waitForStart;
    while (std::chrono::steady_clock::now() < deadline) {
        passOutput(output, timing.pause);
        if (const auto fd = connectSocket(path, user)) {
            stopPassing();
            return *fd;
        }
        // The app's own complaint, if it made one, goes first.
        if (const auto ended = exitOf(started->pid)) {
            stopPassing();
            return std::unexpected(fail("Tomery stopped before serving " + path + ": " + *ended));
        }
    }
    stopPassing();
    return std::unexpected(fail("Tomery didn't start serving " + path));
}

// One thread moves the bytes both ways, waiting in poll() on whichever side may move next: a request and its
// reply pass through the same thread, and a blocking read would be woken by every reply the app takes in.
// Bytes for the app wait in `toApp` while its socket is full (it stops reading while the client leaves its
// replies unread), so that replies are still taken meanwhile; the client's input is read again once they left.
void relay(int socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    PendingRequests pending;
    std::vector<char> buffer(relayBufferBytes);
    LineCutter requests(assistant::SocketHost::maxLineBytes, false);
    LineCutter replies(replyHeadBytes, true);
    std::string toApp;
    bool inputEnded = false;  // the client's input ended (or the app can't be written to any more)
    bool halfClosed = false;
    bool written = true;
    bool clientQuick = false;  // the client's last bytes came within `spinFor` of the wait for them
    while (true) {
        if (inputEnded && toApp.empty() && !halfClosed) {
            ::shutdown(socket, SHUT_WR);
            halfClosed = true;
        }
        pollfd waits[2] = {{socket, short(POLLIN | (toApp.empty() ? 0 : POLLOUT)), 0},
                           {inputEnded || !toApp.empty() ? -1 : 0, POLLIN, 0}};
        // While an answer is due, or while the client comes back quickly, the next bytes are looked for without
        // sleeping for up to `spinFor`: a sleeping thread's wake-up costs the sender and the sleeper each more
        // than that on a busy or virtual machine. Yielding meanwhile lets a thread woken onto this processor run.
        const bool answerDue = pending.waiting();
        int ready = 0;
        if (answerDue || clientQuick) {
            const auto until = std::chrono::steady_clock::now() + spinFor;
            while ((ready = ::poll(waits, 2, 0)) == 0 && std::chrono::steady_clock::now() < until) ::sched_yield();
        }
        if (ready == 0) {
            const auto asleep = std::chrono::steady_clock::now();
            ready = ::poll(waits, 2, -1);
            if (!answerDue) clientQuick = std::chrono::steady_clock::now() - asleep < spinFor;
        } else if (!answerDue) {
            clientQuick = true;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[0].revents & POLLOUT) {
            const auto sent = ::send(socket, toApp.data(), toApp.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                toApp.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The app went away: what it still sends is read below, until its end.
                toApp.clear();
                inputEnded = true;
            }
        }
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto count = ::read(socket, buffer.data(), buffer.size());
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (count <= 0) break;
            if (!writeAll(1, buffer.data(), static_cast<std::size_t>(count))) {
                written = false;
                break;
            }
            replies.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)),
                         [&](std::string_view line) { pending.answered(line); });
        }
        if (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto count = ::read(0, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                inputEnded = true;
                continue;
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
            // Looked at before it leaves, so that an id is known as waiting before its answer can come.
            requests.feed(bytes, [&](std::string_view line) { pending.sent(line); });
            const auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                inputEnded = true;
                continue;
            }
            toApp.assign(bytes.substr(static_cast<std::size_t>(std::max<ssize_t>(sent, 0))));
        }
    }
    // The client went away, or ended its input and had every request answered: a quiet end.
    auto unanswered = pending.take();
    if (!written || (inputEnded && unanswered.empty())) std::_Exit(0);
    // The app went away first: every request still waiting gets an error, so the client isn't left hanging.
    std::string errorReplies = replies.midLine() ? "\n" : "";
    for (const auto& id : unanswered) {
        auto decoded = assistant::JSON::decode(id);
        errorReplies += assistant::MCPServer::replyError(decoded ? *decoded : assistant::JSON(), -32000,
                                                         "Tomery closed the connection")
                            .encoded() +
                        "\n";
    }
    writeAll(1, errorReplies.data(), errorReplies.size());
    fail("Tomery closed the connection");
    std::_Exit(1);
}

}  // namespace tomery::mcp
