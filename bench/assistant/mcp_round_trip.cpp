// The assistant's wire, each figure against a baseline of the same run:
//   1. p95 of a tools/call round trip (an echo tool) through tomery-mcp and the socket host, against a bare
//      Unix-socket line echo (goal: ratio at most 10);
//   2. p95 of a ping on the socket while 16 slow tool calls (1 s each) run, against the same ping on an idle host
//      (goal: 2);
// Both take the median of seven alternating rounds, so that a busy moment of the machine weighs on both sides.
//   3. peak memory growth while a client sends one unterminated line of 8 MiB, against those 8 MiB (goal: 3);
//   4. p50 of a query-tool round trip (20 rows of a 5,000-book catalog) through tomery-mcp and the socket host,
//      against the same line through a bare Unix-socket line echo (goal: 5), in alternating rounds;
//   5. resident memory after 1,000 large query answers (about 256 KB each), against the resident memory after the
//      first ten, once the runner's connections, caches and threads exist (goal: 1.2).
#include "Assistant/AssistantServices.hpp"
#include "Assistant/MCPServer.hpp"
#include "Assistant/QueryTool.hpp"
#include "Assistant/SocketHost.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"

#include "BenchSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace tomery::assistant;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 7;
constexpr int tripsPerRound = 400;
constexpr int slowCalls = 16;

MCPServer benchServer() {
    Tool echo;
    echo.name = "echo";
    echo.run = [](const Arguments& arguments) -> std::expected<JSON, ToolFailure> { return JSON(arguments.values); };
    Tool slow;
    slow.name = "slow";
    slow.run = [](const Arguments&) -> std::expected<JSON, ToolFailure> {
        std::this_thread::sleep_for(1s);
        return JSON("slept");
    };
    return MCPServer("tomery", "bench", "", {echo, slow});
}

// Resident memory now, in bytes.
long long residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Reads one line (without its line feed) from `fd` into `line`, keeping what follows in `pending`.
bool readLine(int fd, std::string& pending, std::string& line) {
    char chunk[65536];
    while (true) {
        if (const auto lineFeed = pending.find('\n'); lineFeed != std::string::npos) {
            line.assign(pending, 0, lineFeed);
            pending.erase(0, lineFeed + 1);
            return true;
        }
        const auto count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(count));
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = unixsocket::address(path.string());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Round trips of `line` from `out` to `in`, each waiting for its reply line; the durations in microseconds.
std::vector<double> timeRoundTrips(int out, int in, const std::string& line, int count) {
    std::vector<double> micros;
    std::string pending, reply;
    for (int i = 0; i < count; ++i) {
        bench::Stopwatch watch;
        if (!writeAll(out, line) || !readLine(in, pending, reply)) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
        micros.push_back(watch.seconds() * 1e6);
    }
    return micros;
}

// A bare line echo on a Unix socket: every line comes back as it went.
class LineEcho {
public:
    explicit LineEcho(const std::filesystem::path& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = unixsocket::address(path.string());
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        thread_ = std::jthread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string pending, line;
            while (readLine(fd, pending, line))
                if (!writeAll(fd, line + "\n")) break;
            ::close(fd);
        });
    }
    ~LineEcho() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::jthread thread_;
};

// The bridge with pipes on its standard input and output.
struct Bridge {
    pid_t pid = -1;
    int input = -1;
    int output = -1;

    explicit Bridge(const std::filesystem::path& socket) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = TOMERY_MCP, option = "--socket", path = socket.string();
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "couldn't start %s\n", TOMERY_MCP);
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Bridge() {
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(output);
    }
};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    char folderTemplate[] = "/tmp/tomery-bench-mcp-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folderTemplate);

    SocketHost host(folder, benchServer());
    if (!host.start()) return 1;

    // 3. Memory first, before the other rounds raise the peak: one line of exactly 8 MiB, never ended, then one
    // byte more, which closes the connection once every byte before it has been taken in.
    {
        std::string line(SocketHost::maxLineBytes + 1, 'x');
        const long long before = bench::peakResidentBytes();
        const int fd = connectTo(host.path());
        writeAll(fd, line);
        char ignored;
        while (::read(fd, &ignored, 1) > 0) {}
        ::close(fd);
        const double growth = static_cast<double>(bench::peakResidentBytes() - before);
        bench::printRatio("peak memory growth, one 8 MiB unterminated line", growth / (1 << 20),
                          static_cast<double>(SocketHost::maxLineBytes) / (1 << 20), "MiB");
    }

    // 1. Round trips: a bare line echo and an echo tool through the bridge, in alternating rounds.
    {
        const auto echoPath = folder / "echo.sock";
        LineEcho echo(echoPath);
        const int fd = connectTo(echoPath);
        Bridge bridge(host.path());
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})" "\n";
        timeRoundTrips(fd, fd, line, 100);
        timeRoundTrips(bridge.input, bridge.output, line, 100);
        std::vector<double> bare, through;
        for (int round = 0; round < rounds; ++round) {
            bare.push_back(bench::percentile(timeRoundTrips(fd, fd, line, tripsPerRound), 0.95));
            through.push_back(bench::percentile(timeRoundTrips(bridge.input, bridge.output, line, tripsPerRound), 0.95));
        }
        ::close(fd);
        bench::printRatio("p95 tools/call echo through tomery-mcp vs bare echo", bench::percentile(through, 0.5),
                          bench::percentile(bare, 0.5), "us");
    }

    // 2. Pings on an idle host and while 16 slow calls run on other connections, in alternating rounds.
    {
        const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
        const std::string slow = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})" "\n";
        const int fd = connectTo(host.path());
        std::vector<int> busy;
        for (int i = 0; i < slowCalls; ++i) busy.push_back(connectTo(host.path()));
        timeRoundTrips(fd, fd, ping, 100);
        std::vector<double> idle, loaded;
        for (int round = 0; round < rounds; ++round) {
            idle.push_back(bench::percentile(timeRoundTrips(fd, fd, ping, tripsPerRound), 0.95));
            for (const int b : busy) writeAll(b, slow);
            std::this_thread::sleep_for(50ms);
            bench::Stopwatch watch;
            loaded.push_back(bench::percentile(timeRoundTrips(fd, fd, ping, tripsPerRound), 0.95));
            if (watch.seconds() > 0.9) std::fprintf(stderr, "note: the pings outlasted the slow calls\n");
            std::string pending, reply;
            for (const int b : busy) readLine(b, pending, reply);
        }
        bench::printRatio("p95 ping while 16 slow calls run vs idle", bench::percentile(loaded, 0.5),
                          bench::percentile(idle, 0.5), "us");
        ::close(fd);
        for (const int b : busy) ::close(b);
    }

    host.stop();

    // 4 and 5: the query tool on a catalog of 5,000 books.
    {
        const auto library = folder / "library";
        auto database = tomery::catalog::TomeryDatabase::open(library);
        if (!database) return 1;
        auto filled = (*database)->write([](tomery::catalog::Connection& c) {
            return c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
                "INSERT INTO books (path, fileSize, fileModified, title, sortTitle, author, authorSort, addedAt, "
                "summary) SELECT '/books/' || i || '.epub', 1000 + i, 1.5, 'Title ' || i, 'Title ' || i, "
                "'Author ' || (i % 97), 'Author', 1700000000.25 + i, printf('%.*c', 400, 'd') FROM n");
        });
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().description().c_str());
            return 1;
        }
        AssistantServices services;
        services.queries = std::make_shared<tomery::catalog::LibraryQueries>(*database);
        SocketHost queries(library, MCPServer("tomery", "bench", "", {queryTool(services)}));
        if (!queries.start()) return 1;

        const std::string line =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query","arguments":{"sql":)"
            R"("SELECT id, title, author FROM books ORDER BY id LIMIT 20"}}})" "\n";
        {
            const auto echoPath = folder / "echo2.sock";
            LineEcho echo(echoPath);
            const int fd = connectTo(echoPath);
            Bridge bridge(queries.path());
            timeRoundTrips(fd, fd, line, 100);
            timeRoundTrips(bridge.input, bridge.output, line, 100);
            std::vector<double> bare, through;
            for (int round = 0; round < rounds; ++round) {
                bare.push_back(bench::percentile(timeRoundTrips(fd, fd, line, tripsPerRound), 0.5));
                through.push_back(
                    bench::percentile(timeRoundTrips(bridge.input, bridge.output, line, tripsPerRound), 0.5));
            }
            ::close(fd);
            bench::printRatio("p50 query tool, 20 rows, through tomery-mcp vs bare echo (goal 5)",
                              bench::percentile(through, 0.5), bench::percentile(bare, 0.5), "us");
        }

        const std::string large =
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query","arguments":{"sql":)"
            R"("SELECT id, title, summary FROM books","limit":5000}}})" "\n";
        const int fd = connectTo(queries.path());
        std::size_t replyBytes = 0;
        std::string pending, reply;
        long long before = 0;
        for (int i = 0; i < 1000; ++i) {
            if (!writeAll(fd, large) || !readLine(fd, pending, reply)) return 1;
            replyBytes = reply.size();
            if (i == 9) before = residentBytes();
        }
        std::this_thread::sleep_for(200ms);
        const long long after = residentBytes();
        ::close(fd);
        std::printf("(each large answer %zu bytes)\n", replyBytes);
        bench::printRatio("resident memory after 1,000 large answers vs before (goal 1.2)",
                          static_cast<double>(after) / (1 << 20), static_cast<double>(before) / (1 << 20), "MiB");
        queries.stop();
    }

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
