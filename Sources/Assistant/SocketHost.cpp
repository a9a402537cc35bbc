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

// What a connection's line workers share with the loop: the socket to write replies to and the counts of the caps.
struct SocketHost::Link {
    std::mutex mutex;
    int fd = -1;                       // -1 once the connection is closed
    std::deque<std::string> outbound;  // replies not yet written, the first one from `written`
    std::size_t written = 0;
    std::size_t outboundBytes = 0;
    std::size_t runningLines = 0;
    std::size_t runningBytes = 0;
    bool loopWaits = false;  // the loop reads nothing from the connection until a line finishes

    bool underCaps() const {
        return outboundBytes <= maxQueuedBytes && runningLines < maxRunningLines && runningBytes <= maxRunningBytes;
    }
    bool drained() const { return runningLines == 0 && outbound.empty(); }
};

struct SocketHost::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::string buffer;     // bytes of the line not yet ended
    std::stop_source gone;  // stopped when the client goes away or the host stops
    bool backlog = false;   // `buffer` holds whole lines waiting until the connection is under its caps again
    bool tooLong = false;   // a line passed the limit: nothing more is cut
    bool readDone = false;  // nothing more is read: the client's input ended, or a line was too long
    bool closed = false;
    std::uint32_t interest = 0;
    bool registered = false;
    bool armed = false;  // its one-shot event is armed again since the last one came
};

std::string SocketHost::Failure::description() const {
    if (kind == Kind::pathTooLong) return "The socket path is too long for a Unix socket: " + path;
    return step + " failed: " + std::strerror(error);
}

SocketHost::SocketHost(const std::filesystem::path& dataDirectory, MCPServer server, Options options)
    : path_(unixsocket::socketPath(dataDirectory)),
      server_(std::move(server)),
      peerUser_(options.peerUser.value_or(::geteuid())),
      lineWorkers_(options.lineWorkers == 0 ? 1 : options.lineWorkers),
      lines_(lineWorkers_ + 1) {}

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
    lines_.post([this] { lead(); });
    metadata::logMessage(metadata::LogLevel::info, logCategory, "MCP listening at " + path);
    return {};
}

void SocketHost::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    if (started_) wake();
    {
        // Once the loop is held here, no worker leads it again. Closed before their requests are stopped, so that
        // no stopped request answers.
        std::lock_guard held(leaderMutex_);
        for (auto& [id, connection] : connections_) {
            close(*connection);
            connection->gone.request_stop();
        }
        connections_.clear();
    }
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

void SocketHost::lead() {
    watchers_.fetch_add(1);
    std::array<epoll_event, 64> events{};
    while (!stopping_) {
        // Waited on without the lock, so that a second worker can wait beside one that handles events or runs a
        // line: a connection's events come one at a time (one-shot), so no two workers take the same one.
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::unique_lock leading(leaderMutex_);
        if (stopping_) break;
        for (int i = 0; i < count && !stopping_; ++i) {
            const auto key = events[i].data.u64;
            if (key == listenerKey) {
                acceptAll();
                continue;
            }
            if (key == wakeupKey) {
                std::uint64_t ignored = 0;
                (void)!::read(wakeup_, &ignored, sizeof ignored);
                // Stop's wake-up stays for every worker that waits.
                if (stopping_) wake();
                deliverReplies();
                continue;
            }
            const auto found = connections_.find(key);
            if (found == connections_.end()) continue;
            auto& connection = *found->second;
            connection.armed = false;
            const auto flags = events[i].events;
            if (flags & EPOLLOUT) flush(connection);
            if (!connection.closed && (flags & EPOLLIN) && mayRead(connection)) readable(connection);
            // Hung up both ways: nobody is left to read the answers, so the lines still running are stopped.
            if (!connection.closed && (flags & (EPOLLHUP | EPOLLERR))) {
                connection.gone.request_stop();
                close(connection);
            }
            if (connection.closed)
                connections_.erase(key);
            else
                updateInterest(connection);
        }
        if (cut_.empty() || stopping_) continue;
        // While fewer than `lineWorkers_` lines run, the first line runs here and the others go to the workers.
        auto lines = std::exchange(cut_, {});
        const bool runHere = running_.load() < lineWorkers_;
        running_ += lines.size();
        leading.unlock();
        // Another worker watches the socket meanwhile; one is started (before the other lines, which can't hold it
        // up) only when none waits beside this one, so a line usually costs no thread wake-up of its own.
        if (runHere && watchers_.fetch_sub(1) == 1) lines_.post([this] { lead(); });
        for (std::size_t i = runHere ? 1 : 0; i < lines.size(); ++i)
            lines_.post([this, line = std::move(lines[i])]() mutable { run(std::move(line)); });
        if (!runHere) continue;
        run(std::move(lines.front()));
        // Back to watching while fewer than two workers do; otherwise idle.
        auto watching = watchers_.load();
        do {
            if (watching >= 2 || stopping_) return;
        } while (!watchers_.compare_exchange_weak(watching, watching + 1));
    }
    watchers_.fetch_sub(1);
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
        connection->link->fd = fd;
        updateInterest(*connection);
        connections_.emplace(connection->id, std::move(connection));
    }
}

bool SocketHost::underCaps(const Connection& connection) const {
    if (connection.closed || connection.tooLong) return false;
    std::lock_guard lock(connection.link->mutex);
    return connection.link->underCaps();
}

bool SocketHost::mayRead(const Connection& connection) const {
    return !connection.readDone && !connection.backlog && underCaps(connection);
}

void SocketHost::count(std::ptrdiff_t bytes) { held_.fetch_add(static_cast<std::size_t>(bytes)); }

void SocketHost::readable(Connection& connection) {
    std::array<char, chunkBytes> chunk;
    for (int turn = 0; turn < chunksPerTurn && mayRead(connection); ++turn) {
        const auto count = ::read(connection.fd, chunk.data(), chunk.size());
        if (count > 0) {
            received(connection, std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            // A short read took all there was: the next bytes come with the next readiness.
            if (static_cast<std::size_t>(count) < chunk.size()) break;
            continue;
        }
        if (count == 0) {
            connection.readDone = true;
            if (!connection.backlog) std::string().swap(connection.buffer);
            updateInterest(connection);
            finishIfDrained(connection);
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            connection.gone.request_stop();
            close(connection);
        }
        return;
    }
    updateInterest(connection);
}

void SocketHost::received(Connection& connection, std::string_view bytes) {
    // An unended line that passes the limit is answered without holding more of it than the limit.
    if (!connection.backlog && bytes.find('\n') == std::string_view::npos &&
        connection.buffer.size() + bytes.size() > maxLineBytes) {
        connection.buffer.append(bytes.substr(0, maxLineBytes - std::min(maxLineBytes, connection.buffer.size())));
        return tooLong(connection, connection.buffer);
    }
    connection.buffer.append(bytes);
    cutLines(connection);
}

// Hands the whole lines of `buffer` to the line workers while the connection is under its caps; the rest waits.
void SocketHost::cutLines(Connection& connection) {
    std::string_view rest(connection.buffer);
    connection.backlog = false;
    while (!connection.closed && !connection.tooLong) {
        const auto lineFeed = rest.find('\n');
        if (lineFeed == std::string_view::npos) break;
        if (lineFeed > maxLineBytes) return tooLong(connection, rest.substr(0, maxLineBytes));
        if (!underCaps(connection)) {
            connection.backlog = true;
            break;
        }
        dispatch(connection, rest.substr(0, lineFeed));
        rest.remove_prefix(lineFeed + 1);
    }
    if (connection.closed || connection.tooLong) return;
    if (!connection.backlog && rest.size() > maxLineBytes) return tooLong(connection, rest.substr(0, maxLineBytes));
    connection.buffer.erase(0, connection.buffer.size() - rest.size());
    if (connection.buffer.capacity() > keptBufferBytes && connection.buffer.size() < keptBufferBytes / 4)
        connection.buffer.shrink_to_fit();
}

// Answers the line that passed the limit, reads nothing more, and closes once the answers still due are written.
void SocketHost::tooLong(Connection& connection, std::string_view start) {
    connection.tooLong = true;
    connection.backlog = false;
    metadata::logMessage(metadata::LogLevel::info, logCategory,
                         "MCP closes a connection: a line passed " + std::to_string(maxLineBytes) + " bytes");
    auto reply = MCPServer::replyError(MCPServer::readableID(start).value_or(JSON()), -32600,
                                       "The message is longer than " + std::to_string(maxLineBytes) +
                                           " bytes, the most one line may hold; Tomery closes the connection.")
                     .encoded();
    std::string().swap(connection.buffer);  // `start` may point into it: not used past here
    connection.readDone = true;
    reply.push_back('\n');
    queueWrite(connection, std::move(reply));
    updateInterest(connection);
    finishIfDrained(connection);
}

void SocketHost::dispatch(Connection& connection, std::string_view line) {
    if (isBlank(line)) return;
    {
        std::lock_guard lock(connection.link->mutex);
        ++connection.link->runningLines;
        connection.link->runningBytes += line.size();
    }
    count(static_cast<std::ptrdiff_t>(line.size()));
    cut_.push_back({connection.link, connection.id, connection.gone.get_token(), std::string(line)});
}

void SocketHost::run(Line line) {
    std::optional<std::string> reply;
    try {
        reply = answer(line.connection, line.text, line.gone);
    } catch (...) {
        reply = MCPServer::replyError(MCPServer::readableID(line.text).value_or(JSON()), -32603, "Internal error")
                    .encoded();
    }
    finished(*line.link, line.connection, std::move(reply), line.text.size());
    --running_;
}

// On the line's worker: the reply leaves from here when nothing is queued before it; the loop hears of the line
// only when it waits on it or has the rest of the reply to write.
void SocketHost::finished(Link& link, std::uint64_t connection, std::optional<std::string> reply,
                          std::size_t lineBytes) {
    bool tell = false;
    {
        std::lock_guard lock(link.mutex);
        --link.runningLines;
        link.runningBytes -= lineBytes;
        if (reply && link.fd >= 0) {
            reply->push_back('\n');
            send(link, std::move(*reply));
        }
        tell = link.loopWaits || !link.outbound.empty();
    }
    count(-static_cast<std::ptrdiff_t>(lineBytes));
    if (!tell) return;
    {
        std::lock_guard lock(finishedMutex_);
        finished_.push_back(connection);
    }
    wake();
}

std::optional<std::string> SocketHost::answer(std::uint64_t connection, const std::string& line,
                                              std::stop_token gone) {
    const auto message = JSON::decode(line);
    if (!message) return MCPServer::undecodable(line).encoded();
    const auto* method = message->member("method");
    const auto* id = message->member("id");
    if (method && method->stringValue() && *method->stringValue() == "notifications/cancelled" &&
        (!id || id->isNull())) {
        const auto* params = message->member("params");
        const auto* target = params ? params->member("requestId") : nullptr;
        if (target) {
            std::lock_guard lock(requestsMutex_);
            if (const auto found = requests_.find({connection, target->encoded()}); found != requests_.end()) {
                found->second->cancelled = true;
                found->second->source.request_stop();
            }
        }
        return std::nullopt;
    }
    if (!id || id->isNull() || !method) {
        const auto reply = server_.respond(*message);
        return reply ? std::optional(reply->encoded()) : std::nullopt;
    }
    auto running = std::make_shared<Running>();
    std::stop_callback link(gone, [&running] { running->source.request_stop(); });
    const std::pair key{connection, id->encoded()};
    {
        std::lock_guard lock(requestsMutex_);
        requests_.insert_or_assign(key, running);
    }
    const auto reply = server_.respond(*message, running->source.get_token());
    bool cancelled = false;
    {
        std::lock_guard lock(requestsMutex_);
        if (const auto found = requests_.find(key); found != requests_.end() && found->second == running)
            requests_.erase(found);
        cancelled = running->cancelled;
    }
    if (cancelled || !reply) return std::nullopt;
    return reply->encoded();
}

void SocketHost::deliverReplies() {
    std::vector<std::uint64_t> ready;
    {
        std::lock_guard lock(finishedMutex_);
        ready.swap(finished_);
    }
    for (const auto id : ready) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        auto& connection = *found->second;
        if (connection.backlog) cutLines(connection);
        finishIfDrained(connection);
        updateInterest(connection);
        if (connection.closed) connections_.erase(found);
    }
}

void SocketHost::queueWrite(Connection& connection, std::string bytes) {
    std::lock_guard lock(connection.link->mutex);
    if (connection.link->fd < 0) return;
    send(*connection.link, std::move(bytes));
}

// Under the link's lock: writes what the socket takes at once when nothing waits before `bytes`, and queues the
// rest for the loop. A failed write drops the reply: the hang-up reaches the loop.
void SocketHost::send(Link& link, std::string bytes) {
    std::size_t written = 0;
    while (link.outbound.empty() && written < bytes.size()) {
        const auto sent =
            ::send(link.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return;
    }
    if (written == bytes.size()) return;
    link.outboundBytes += bytes.size();
    count(static_cast<std::ptrdiff_t>(bytes.size()));
    if (link.outbound.empty()) link.written = written;
    link.outbound.push_back(std::move(bytes));
}

void SocketHost::flush(Connection& connection) {
    {
        auto& link = *connection.link;
        std::lock_guard lock(link.mutex);
        while (!link.outbound.empty() && link.fd >= 0) {
            const auto& front = link.outbound.front();
            const auto sent = ::send(link.fd, front.data() + link.written, front.size() - link.written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // A failed write only counts as finished.
                count(-static_cast<std::ptrdiff_t>(link.outboundBytes));
                link.outboundBytes = 0;
                link.outbound.clear();
                link.written = 0;
                break;
            }
            link.written += static_cast<std::size_t>(sent);
            if (link.written == front.size()) {
                link.outboundBytes -= front.size();
                count(-static_cast<std::ptrdiff_t>(front.size()));
                link.outbound.pop_front();
                link.written = 0;
            }
        }
    }
    if (connection.backlog) cutLines(connection);
    updateInterest(connection);
    finishIfDrained(connection);
}

void SocketHost::updateInterest(Connection& connection) {
    std::uint32_t wanted = 0;
    while (!connection.closed) {
        auto& link = *connection.link;
        std::unique_lock lock(link.mutex);
        const bool under = !connection.tooLong && link.underCaps();
        // Lines that waited for the caps go now that the connection is under them (cutting them takes the lock).
        if (connection.backlog && under) {
            lock.unlock();
            cutLines(connection);
            continue;
        }
        const bool reading = !connection.readDone && !connection.backlog && under;
        // Decided under the lock the workers finish under, so that none finishes unseen while the loop waits.
        link.loopWaits = !reading;
        wanted = (reading ? std::uint32_t(EPOLLIN) : 0u) | (link.outbound.empty() ? 0u : std::uint32_t(EPOLLOUT));
        break;
    }
    if (connection.closed) return;
    // Registered even with no interest, so that a hang-up is still seen; one-shot, so re-armed after each event.
    if (connection.registered && connection.armed && wanted == connection.interest) return;
    epoll_event event{wanted | std::uint32_t(EPOLLONESHOT), {.u64 = connection.id}};
    ::epoll_ctl(epoll_, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
    connection.registered = true;
    connection.armed = true;
    connection.interest = wanted;
}

void SocketHost::finishIfDrained(Connection& connection) {
    if (connection.closed || !connection.readDone || connection.backlog) return;
    bool drained = false;
    {
        std::lock_guard lock(connection.link->mutex);
        drained = connection.link->drained();
    }
    if (drained) close(connection);
}

void SocketHost::close(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    {
        // No worker writes to the descriptor past this.
        auto& link = *connection.link;
        std::lock_guard lock(link.mutex);
        link.fd = -1;
        count(-static_cast<std::ptrdiff_t>(link.outboundBytes));
        link.outboundBytes = 0;
        link.outbound.clear();
        link.written = 0;
    }
    if (connection.registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    ::close(connection.fd);
    connection.fd = -1;
    std::string().swap(connection.buffer);
}

}  // namespace tomery::assistant
