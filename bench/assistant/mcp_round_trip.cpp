// The assistant's wire, each figure against a baseline of the same run:
//   1. p95 of a tools/call round trip (an echo tool) through tomery-mcp and the socket host, against a bare
//      Unix-socket line echo in a process of its own (goal: ratio at most 10);
//   2. p95 of a ping on the socket while 16 slow tool calls (1 s each) run, against the same ping on an idle host
//      (goal: 2);
// Both take the median of seven alternating rounds, so that a busy moment of the machine weighs on both sides.
//   3. peak memory growth while a client sends one unterminated line of 8 MiB, against those 8 MiB (goal: 3);
//   4. p50 of a query-tool round trip (20 rows of a 5,000-book catalog) through tomery-mcp and the app itself
//      (started in the background, offscreen), against the same line through a bare Unix-socket line echo, each
//      bridge call paired with an echo call; the median of five rounds (goal: 5);
//   5. the app's resident memory after 1,000 large query answers (about 256 KB each), against its resident memory
//      after start-up and one small call (goal: 1.2).
#include "Assistant/MCPServer.hpp"
#include "Assistant/SocketHost.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"

#include "BenchSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
constexpr int queryRounds = 5;
constexpr int warmUpTrips = 100;
constexpr int pairedTrips = 600;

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

// The resident memory of process `pid` now, in bytes.
long long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// The resident memory of process `pid` once it has stayed within 1% for two seconds (at most 30 s of waiting):
// a starting app keeps mapping and touching its libraries for a while after it serves.
long long settledResidentBytes(pid_t pid) {
    long long settled = residentBytes(pid);
    int steady = 0;
    for (int tries = 0; tries < 120 && steady < 8; ++tries) {
        std::this_thread::sleep_for(250ms);
        const long long now = residentBytes(pid);
        steady = std::abs(now - settled) * 100 <= settled ? steady + 1 : 0;
        if (steady == 0) settled = now;
    }
    return settled;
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

// Serves a bare line echo at `path` (this program run with "--echo <path>"): every line comes back as it went,
// on each connection in turn. Says "ready" on standard output once it listens.
int serveEcho(const char* path) {
    // Ends with the bench, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = unixsocket::address(path);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
        return 1;
    if (!writeAll(1, "ready\n")) return 1;
    while (true) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return 0;
        std::string pending, line;
        while (readLine(fd, pending, line))
            if (!writeAll(fd, line + "\n")) break;
        ::close(fd);
    }
}

// A bare line echo on a Unix socket, in a process of its own like the app, so that the baseline's wake-ups cross
// processes as the bridge's and the app's do.
class LineEcho {
public:
    explicit LineEcho(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        std::string program = "/proc/self/exe", option = "--echo", where = path.string();
        char* argv[] = {program.data(), option.data(), where.data(), nullptr};
        const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        std::string pending, line;
        if (failed != 0 || !readLine(ready[0], pending, line) || line != "ready") {
            std::fprintf(stderr, "the echo didn't start at %s\n", where.c_str());
            std::exit(1);
        }
        ::close(ready[0]);
    }
    ~LineEcho() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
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
        std::string program = testsupport::builtProgram("tomery-mcp"), option = "--socket", path = socket.string();
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "couldn't start %s\n", program.c_str());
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

#ifdef TOMERY_WITH_APP
// The app serving `dataDirectory` in the background, offscreen, its settings and caches kept in `folder`; ended by
// SIGTERM.
struct App {
    pid_t pid = -1;

    App(const std::filesystem::path& folder, const std::filesystem::path& dataDirectory) {
        std::vector<std::string> variables;
        for (char** v = environ; *v; ++v) {
            const std::string_view variable(*v);
            if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
                variable.starts_with("QT_QPA_PLATFORM=") || variable.starts_with("XDG_"))
                continue;
            variables.emplace_back(variable);
        }
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const auto place = folder / name;
            std::filesystem::create_directories(place);
            std::filesystem::permissions(place, std::filesystem::perms::owner_all);
            variables.push_back(std::string(name) + "=" + place.string());
        }
        std::vector<char*> env;
        for (auto& variable : variables) env.push_back(variable.data());
        env.push_back(nullptr);
        std::string program = testsupport::builtProgram("tomery"), background = "--background", option = "--data-dir",
                    path = dataDirectory.string();
        char* argv[] = {program.data(), background.data(), option.data(), path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto log = (folder / "app.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            std::fprintf(stderr, "couldn't start %s\n", program.c_str());
            std::exit(1);
        }
        const auto socket = tomery::assistant::unixsocket::socketPath(dataDirectory);
        for (int tries = 0; tries < 600; ++tries) {
            if (const int fd = connectTo(socket); fd >= 0) {
                ::close(fd);
                return;
            }
            if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "the app didn't serve %s (its output: %s)\n", socket.c_str(), log.c_str());
        std::exit(1);
    }
    ~App() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};
#endif

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--echo") return serveEcho(argv[2]);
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

    // 4 and 5: the query tool of the app itself, serving a catalog of 5,000 books.
#ifdef TOMERY_WITH_APP
    {
        const auto library = folder / "library";
        {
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
        }
        App app(folder, library);
        const auto socket = tomery::assistant::unixsocket::socketPath(library);

        // 4. Each call of the bridge is paired with one of the echo, which goes first taking turns, so that a busy
        // moment of the machine weighs on both sides. Each round starts its own bridge and echo, whose threads the
        // machine places anew (a wake-up across cores costs several times one on the same core); the median of
        // the rounds' ratios of medians.
        const std::string line =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query","arguments":{"sql":)"
            R"("SELECT id, title, author FROM books ORDER BY id LIMIT 20"}}})" "\n";
        {
            std::vector<double> ratios, bareMedians, throughMedians, bridgedMedians;
            for (int round = 0; round < queryRounds; ++round) {
                const auto echoPath = folder / ("echo-" + std::to_string(round) + ".sock");
                const auto bridgedEchoPath = folder / ("bridged-" + std::to_string(round) + ".sock");
                LineEcho echo(echoPath);
                LineEcho bridgedEcho(bridgedEchoPath);
                const int fd = connectTo(echoPath);
                Bridge bridge(socket);
                // The bridge alone: tomery-mcp in front of a bare echo, so the bridge's share of the figure shows.
                Bridge echoBridge(bridgedEchoPath);
                timeRoundTrips(fd, fd, line, warmUpTrips);
                timeRoundTrips(bridge.input, bridge.output, line, warmUpTrips);
                timeRoundTrips(echoBridge.input, echoBridge.output, line, warmUpTrips);
                std::vector<double> bare, through, bridged;
                for (int i = 0; i < pairedTrips; ++i) {
                    if (i % 2 == 0) bare.push_back(timeRoundTrips(fd, fd, line, 1)[0]);
                    through.push_back(timeRoundTrips(bridge.input, bridge.output, line, 1)[0]);
                    if (i % 2 == 1) bare.push_back(timeRoundTrips(fd, fd, line, 1)[0]);
                    bridged.push_back(timeRoundTrips(echoBridge.input, echoBridge.output, line, 1)[0]);
                }
                ::close(fd);
                bareMedians.push_back(bench::percentile(bare, 0.5));
                throughMedians.push_back(bench::percentile(through, 0.5));
                bridgedMedians.push_back(bench::percentile(bridged, 0.5));
                ratios.push_back(throughMedians.back() / bareMedians.back());
            }
            std::printf("(%d rounds of %d paired calls; per round p50 through tomery-mcp / bare echo / tomery-mcp in "
                        "front of a bare echo, us:",
                        queryRounds, pairedTrips);
            for (int round = 0; round < queryRounds; ++round)
                std::printf(" %.0f/%.0f/%.0f", throughMedians[round], bareMedians[round], bridgedMedians[round]);
            std::printf(")\n");
            const double median = bench::percentile(ratios, 0.5);
            const auto at = std::ranges::find(ratios, median) - ratios.begin();
            bench::printRatio("p50 query tool, 20 rows, through tomery-mcp vs bare echo (goal 5)",
                              throughMedians[at], bareMedians[at], "us");
        }

        // 5. The app's resident memory once its start-up settled and one small call was answered, and after 1,000
        // large answers.
        const int fd = connectTo(socket);
        std::string pending, reply;
        if (fd < 0 || !writeAll(fd, line) || !readLine(fd, pending, reply)) return 1;
        const long long before = settledResidentBytes(app.pid);
        const std::string large =
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query","arguments":{"sql":)"
            R"("SELECT id, title, summary FROM books","limit":5000}}})" "\n";
        std::size_t replyBytes = 0;
        long long highest = 0;
        for (int i = 0; i < 1000; ++i) {
            if (!writeAll(fd, large) || !readLine(fd, pending, reply)) return 1;
            replyBytes = reply.size();
            if (i % 100 == 99) highest = std::max(highest, residentBytes(app.pid));
        }
        std::this_thread::sleep_for(200ms);
        const long long after = residentBytes(app.pid);
        ::close(fd);
        std::printf("(each large answer %zu bytes; the app's resident memory at most %.1f MiB along the way)\n",
                    replyBytes, static_cast<double>(highest) / (1 << 20));
        bench::printRatio("app resident memory after 1,000 large answers vs before (goal 1.2)",
                          static_cast<double>(after) / (1 << 20), static_cast<double>(before) / (1 << 20), "MiB");
    }
#else
    std::printf("(the app isn't built: no query-tool figures)\n");
#endif

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
