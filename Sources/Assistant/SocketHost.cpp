#include "SocketHost.hpp"

#include "Metadata/CoreLog.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tomery::assistant {

namespace {

constexpr std::uint64_t listenerKey = 0;
constexpr std::uint64_t wakeupKey = 1;
constexpr std::size_t chunkBytes = 65'536;
// Chunks read from one connection before the others get their turn.
constexpr int chunksPerTurn = 16;
// A line buffer grown past this is given back once its line is cut off.
constexpr std::size_t keptBufferBytes = 1 << 20;

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \r") == std::string_view::npos;
}

// Whether a live process listens on the socket at `path`: a connection is taken (or its queue is full). Only a
// refused connection marks a socket left by a process that is gone.
bool isListenedOn(const std::string& path) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const auto address = unixsocket::address(path);
    const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0 &&
                         (errno == ECONNREFUSED || errno == ENOENT);
    ::close(probe);
    return !refused;
}

}  // namespace

struct SocketHost::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::string buffer;                // bytes of the line not yet ended
    std::deque<std::string> outbound;  // replies not yet written, the first one from `written`
    std::size_t written = 0;
    std::size_t pending = 0;  // lines running plus replies not yet written
    bool readDone = false;
    bool closed = false;
    std::uint32_t interest = 0;
    bool registered = false;
};

std::string SocketHost::Failure::description() const {
    if (kind == Kind::pathTooLong) return "The socket path is too long for a Unix socket: " + path;
    return step + " failed: " + std::strerror(error);
}

SocketHost::SocketHost(const std::filesystem::path& dataDirectory, MCPServer server, Options options)
    : path_(unixsocket::socketPath(dataDirectory)),
      server_(std::move(server)),
      peerUser_(options.peerUser.value_or(::geteuid())),
      lines_(options.lineWorkers == 0 ? 1 : options.lineWorkers) {}

SocketHost::SocketHost(const std::filesystem::path& dataDirectory, MCPServer server)
    : SocketHost(dataDirectory, std::move(server), Options{}) {}

SocketHost::~SocketHost() { stop(); }

std::expected<void, SocketHost::Failure> SocketHost::start() {
    const std::string path = path_.string();
    if (path.size() > unixsocket::maxPathBytes) return std::unexpected(Failure{Failure::Kind::pathTooLong, path, {}, 0});
    auto systemFailure = [](const char* step, int error) {
        return std::unexpected(Failure{Failure::Kind::system, {}, step, error});
    };

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return systemFailure("socket", errno);

    // Only a socket nobody listens on may be replaced; anything else at the path stays and the start fails.
    struct stat existing {};
    const bool occupied = ::lstat(path.c_str(), &existing) == 0;
    if (occupied && (!S_ISSOCK(existing.st_mode) || isListenedOn(path))) {
        ::close(fd);
        return systemFailure("bind", EADDRINUSE);
    }

    // A private folder beside the socket, named so the path bound in it is exactly as long as the final one.
    const auto folder = path_.parent_path().string();
    std::string privateFolder = folder + "/XXXXXX";
    if (!::mkdtemp(privateFolder.data())) {
        const int error = errno;
        ::close(fd);
        return systemFailure("bind", error);
    }
    const std::string privatePath = privateFolder + "/s";
    auto failBind = [&](int error) {
        ::unlink(privatePath.c_str());
        ::rmdir(privateFolder.c_str());
        ::close(fd);
        return systemFailure("bind", error);
    };
    const auto address = unixsocket::address(privatePath);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0) return failBind(errno);
    if (::chmod(privatePath.c_str(), 0600) != 0) return failBind(errno);
    // Listening before the file moves into place: a client that finds the file can connect at once.
    if (::listen(fd, 16) != 0) {
        auto failed = failBind(errno);
        failed.error().step = "listen";
        return failed;
    }
    if (occupied && ::unlink(path.c_str()) != 0 && errno != ENOENT) return failBind(errno);
    if (::renameat2(AT_FDCWD, privatePath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        return failBind(errno == EEXIST ? EADDRINUSE : errno);
    ::rmdir(privateFolder.c_str());

    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0) socketFile_ = std::pair(bound.st_dev, bound.st_ino);
    listener_ = fd;

    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeup_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event listenEvent{EPOLLIN, {.u64 = listenerKey}};
    epoll_event wakeEvent{EPOLLIN, {.u64 = wakeupKey}};
    if (epoll_ < 0 || wakeup_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listenEvent) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &wakeEvent) != 0) {
        const int error = errno;
        stop();
        return systemFailure("listen", error);
    }
    started_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    metadata::logMessage(metadata::LogLevel::info, logCategory, "MCP listening at " + path);
    return {};
}

void SocketHost::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
        thread_.request_stop();
        wake();
        thread_.join();
    }
    for (auto& [id, connection] : connections_)
        if (!connection->closed) ::close(connection->fd);
    connections_.clear();
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    removeOwnSocket();
    // Lines still running hand their replies to the wake-up descriptor, so it closes after them.
    lines_.stop();
    for (int* fd : {&epoll_, &wakeup_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void SocketHost::removeOwnSocket() {
    if (!socketFile_) return;
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
        std::pair(current.st_dev, current.st_ino) == *socketFile_)
        ::unlink(path_.c_str());
    socketFile_.reset();
}

void SocketHost::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeup_, &one, sizeof one);
}

void SocketHost::loop(std::stop_token stop) {
    std::array<epoll_event, 64> events{};
    while (!stop.stop_requested()) {
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < count && !stop.stop_requested(); ++i) {
            const auto key = events[i].data.u64;
            if (key == listenerKey) {
                acceptAll();
                continue;
            }
            if (key == wakeupKey) {
                std::uint64_t ignored = 0;
                (void)!::read(wakeup_, &ignored, sizeof ignored);
                deliverReplies();
                continue;
            }
            const auto found = connections_.find(key);
            if (found == connections_.end()) continue;
            auto& connection = *found->second;
            const auto flags = events[i].events;
            if ((flags & EPOLLOUT) && !connection.outbound.empty()) flush(connection);
            if (!connection.closed && (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !connection.readDone)
                readable(connection);
            if (connection.closed) connections_.erase(key);
        }
    }
}

void SocketHost::acceptAll() {
    while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (unixsocket::peerUser(fd) != peerUser_) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = nextConnection_++;
        connection->fd = fd;
        updateInterest(*connection);
        connections_.emplace(connection->id, std::move(connection));
    }
}

void SocketHost::readable(Connection& connection) {
    std::array<char, chunkBytes> chunk;
    for (int turn = 0; turn < chunksPerTurn && !connection.closed && !connection.readDone; ++turn) {
        const auto count = ::read(connection.fd, chunk.data(), chunk.size());
        if (count > 0) {
            received(connection, std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            continue;
        }
        if (count == 0) {
            connection.readDone = true;
            std::string().swap(connection.buffer);
            updateInterest(connection);
            finishIfDrained(connection);
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) close(connection);
        return;
    }
}

void SocketHost::received(Connection& connection, std::string_view bytes) {
    auto lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos) {
        if (connection.buffer.size() + bytes.size() > maxLineBytes) return close(connection);
        connection.buffer.append(bytes);
        return;
    }
    connection.buffer.append(bytes.substr(0, lineFeed));
    dispatch(connection, connection.buffer);
    connection.buffer.clear();
    if (connection.buffer.capacity() > keptBufferBytes) std::string().swap(connection.buffer);
    bytes.remove_prefix(lineFeed + 1);
    while ((lineFeed = bytes.find('\n')) != std::string_view::npos) {
        dispatch(connection, bytes.substr(0, lineFeed));
        bytes.remove_prefix(lineFeed + 1);
    }
    if (bytes.size() > maxLineBytes) return close(connection);
    connection.buffer.assign(bytes);
}

void SocketHost::dispatch(Connection& connection, std::string_view line) {
    if (isBlank(line)) return;
    ++connection.pending;
    lines_.post([this, id = connection.id, line = std::string(line)] {
        std::optional<std::string> reply;
        try {
            reply = server_.handle(line);
        } catch (...) {
            reply = MCPServer::replyError(nullptr, -32603, "Internal error").encoded();
        }
        {
            std::lock_guard lock(repliesMutex_);
            replies_.push_back({id, std::move(reply)});
        }
        wake();
    });
}

void SocketHost::deliverReplies() {
    std::deque<Reply> ready;
    {
        std::lock_guard lock(repliesMutex_);
        ready.swap(replies_);
    }
    for (auto& reply : ready) {
        const auto found = connections_.find(reply.connection);
        if (found == connections_.end()) continue;
        auto& connection = *found->second;
        --connection.pending;
        if (reply.bytes && !connection.closed) {
            reply.bytes->push_back('\n');
            queueWrite(connection, std::move(*reply.bytes));
        }
        finishIfDrained(connection);
        if (connection.closed) connections_.erase(found);
    }
}

void SocketHost::queueWrite(Connection& connection, std::string bytes) {
    ++connection.pending;
    connection.outbound.push_back(std::move(bytes));
    if (connection.outbound.size() == 1) flush(connection);
}

void SocketHost::flush(Connection& connection) {
    while (!connection.outbound.empty()) {
        const auto& front = connection.outbound.front();
        const auto sent = ::send(connection.fd, front.data() + connection.written, front.size() - connection.written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // A failed write only counts as finished.
            connection.pending -= connection.outbound.size();
            connection.outbound.clear();
            connection.written = 0;
            break;
        }
        connection.written += static_cast<std::size_t>(sent);
        if (connection.written == front.size()) {
            connection.outbound.pop_front();
            connection.written = 0;
            --connection.pending;
        }
    }
    updateInterest(connection);
    finishIfDrained(connection);
}

void SocketHost::updateInterest(Connection& connection) {
    if (connection.closed) return;
    const std::uint32_t wanted = (connection.readDone ? 0u : std::uint32_t(EPOLLIN)) |
                                 (connection.outbound.empty() ? 0u : std::uint32_t(EPOLLOUT));
    if (connection.registered && wanted == connection.interest) return;
    epoll_event event{wanted, {.u64 = connection.id}};
    if (wanted == 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
        connection.registered = false;
    } else {
        ::epoll_ctl(epoll_, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
        connection.registered = true;
    }
    connection.interest = wanted;
}

void SocketHost::finishIfDrained(Connection& connection) {
    if (connection.readDone && connection.pending == 0) close(connection);
}

void SocketHost::close(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    if (connection.registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    ::close(connection.fd);
    connection.fd = -1;
    connection.outbound.clear();
    std::string().swap(connection.buffer);
}

}  // namespace tomery::assistant
