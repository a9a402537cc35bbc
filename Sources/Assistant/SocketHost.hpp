#pragma once
// Serves the MCP server on the Unix-domain stream socket "mcp.sock" in the data directory, to the user alone.
//
// The socket file is made in a private folder (mode 0700) beside it, given mode 0600 there and only then moved
// into place, so no other user can reach it at any moment; a connection from another user (its peer credentials)
// is closed before a byte is read. Start replaces a socket left at the path by an earlier run that no process
// listens on any more; a live one, or any other file there, is left alone and start fails "bind failed: Address
// already in use". Stop removes the socket file only
// while it is still the one this host made.
//
// Framing: one JSON-RPC message per line ended by a line feed; a carriage return before it is harmless; lines of
// only spaces and carriage returns are dropped; a line may hold 8 MiB (`maxLineBytes`, the line feed not counted):
// one byte more is answered with an error and the connection closes once the answers still due are written. Every
// line runs on its own on the host's line workers, so a tool that blocks holds up no other line, and its reply is
// written as one line when it is ready (replies leave in the order they finish). When a client half-closes, the
// lines it sent are finished and answered, then the connection closes.
//
// Bounds per connection: while its unwritten replies pass `maxQueuedBytes`, or its lines still running pass
// `maxRunningLines` or `maxRunningBytes`, the host stops reading from it until they drain, so a client that
// doesn't read holds only that much. A client that goes away (its socket hung up), a `notifications/cancelled`
// naming a running request, and stop all stop the requests concerned (their tools see `Arguments::stop`); a request
// cancelled by the client gets no reply.
//
// The socket work runs through epoll (the loop): accepts, reads, and writes queued while a client doesn't take
// them (flushed when it can). Its events are handled by one worker at a time, while up to two workers wait for
// them side by side; a connection's event goes to one of them (one-shot, armed again once handled). The worker
// that reads a line runs it itself while the other one keeps watching, and watches again afterwards, so a line
// costs no thread wake-up beyond the one its bytes bring; when lines come together, or `lineWorkers` lines run
// already, the rest go to other workers (and wait for one when all are busy). A worker writes its reply itself
// when nothing is queued before it, and wakes the loop (through an eventfd) only when the loop waits on that line:
// to queue the rest of a reply, to read again after a cap, or to close a connection whose input ended. The workers
// are owned by the host and joined by stop.
#include "Assistant/MCPServer.hpp"
#include "Assistant/UnixSocket.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tomery::assistant {

class SocketHost {
public:
    static constexpr std::size_t maxLineBytes = 8'388'608;
    static constexpr std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    static constexpr std::size_t maxRunningLines = 16;
    static constexpr std::size_t maxRunningBytes = 16 * 1024 * 1024;
    static constexpr const char* logCategory = "org.quennet.tomery.mcp";

    struct Failure {
        enum class Kind { pathTooLong, system };
        Kind kind = Kind::system;
        std::string path;  // pathTooLong
        std::string step;  // system: "socket", "bind" or "listen"
        int error = 0;     // system: the error number

        // "The socket path is too long for a Unix socket: <path>", or "<step> failed: <the system's text>".
        std::string description() const;
    };

    struct Options {
        // The only user whose connections are served (this process's own by default).
        std::optional<uid_t> peerUser;
        // Lines that may run at once; more wait for a free worker.
        std::size_t lineWorkers = 32;
    };

    SocketHost(const std::filesystem::path& dataDirectory, MCPServer server);
    SocketHost(const std::filesystem::path& dataDirectory, MCPServer server, Options options);
    ~SocketHost();
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    // Once. Logs "MCP listening at <path>" when it listens.
    std::expected<void, Failure> start();
    // Closes the listener and every connection, removes the socket file, waits for the lines still running.
    void stop();

    const std::filesystem::path& path() const { return path_; }
    // The bytes of every connection's unwritten replies and running lines, as the loop last counted them.
    std::size_t heldBytes() const { return held_.load(); }

private:
    struct Connection;
    struct Link;

    // A line cut from a connection, to run on a worker.
    struct Line {
        std::shared_ptr<Link> link;
        std::uint64_t connection = 0;
        std::stop_token gone;
        std::string text;
    };

    void lead();
    void run(Line line);
    void acceptAll();
    void readable(Connection& connection);
    void received(Connection& connection, std::string_view bytes);
    void dispatch(Connection& connection, std::string_view line);
    std::optional<std::string> answer(std::uint64_t connection, const std::string& line, std::stop_token gone);
    void tooLong(Connection& connection, std::string_view start);
    bool mayRead(const Connection& connection) const;
    bool underCaps(const Connection& connection) const;
    void cutLines(Connection& connection);
    void count(std::ptrdiff_t bytes);
    void finished(Link& link, std::uint64_t connection, std::optional<std::string> reply, std::size_t lineBytes);
    void deliverReplies();
    void queueWrite(Connection& connection, std::string bytes);
    void send(Link& link, std::string bytes);
    void flush(Connection& connection);
    void updateInterest(Connection& connection);
    void finishIfDrained(Connection& connection);
    void close(Connection& connection);
    void wake();
    void removeOwnSocket();

    const std::filesystem::path path_;
    const MCPServer server_;
    const uid_t peerUser_;
    const std::size_t lineWorkers_;
    catalog::WorkerPool lines_;  // the lines, and the loop on one of them

    int listener_ = -1;
    int epoll_ = -1;
    int wakeup_ = -1;
    std::optional<std::pair<dev_t, ino_t>> socketFile_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // loop thread only
    std::uint64_t nextConnection_ = 2;                                              // 0 and 1: listener, wakeup

    std::mutex finishedMutex_;
    std::vector<std::uint64_t> finished_;  // connections whose lines the loop waits on, with one of them finished

    // The requests running, by connection and encoded id, so that a notifications/cancelled can stop one.
    struct Running {
        std::stop_source source;
        bool cancelled = false;
    };
    std::mutex requestsMutex_;
    std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<Running>> requests_;

    std::atomic<std::size_t> held_{0};

    std::mutex leaderMutex_;          // held by the worker that handles the loop's events
    std::atomic<int> watchers_{0};    // workers in the loop that run no line
    std::atomic<bool> stopping_{false};
    std::vector<Line> cut_;           // the loop's: lines cut in this turn
    std::atomic<std::size_t> running_{0};  // lines handed to workers and not yet answered
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tomery::assistant
