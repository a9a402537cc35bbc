#include "Bridge.hpp"
#include "BridgeOptions.hpp"

#include "Assistant/SocketHost.hpp"
#include "AssistantTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

using assistanttest::Child;
using tomery::assistant::SocketHost;
using tomery::mcp::BridgeOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Replies are compared as text, so the members must stand in the order in which the app writes
// them, which is alphabetical here and not the order of the request.
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// The id is put in as raw JSON, so a text id must bring its own quotes: "\"s\"" and not "s".
std::string pingWith(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pongWith(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }

// Turns each outcome of parsing into one line of text so that the table can compare plain strings;
// "-" stands for an option that wasn't given.
std::string describe(const BridgeOptions::Parsed& parsed) {
    if (std::holds_alternative<BridgeOptions::Help>(parsed)) return "help";
    if (const auto* failure = std::get_if<BridgeOptions::Failure>(&parsed)) return "fail: " + failure->message;
    const auto& options = std::get<BridgeOptions>(parsed);
    return "data " + (options.dataDirectory ? options.dataDirectory->string() : "-") + " socket " +
           options.socket.value_or("-");
}

// The processor time process `pid` has used so far (user and system), read from /proc.
std::chrono::milliseconds processorTime(pid_t pid) {
    std::istringstream stat(testsupport::readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // After "pid (name)": the user and system times are the 12th and 13th fields.
    std::getline(stat, field, ')');
    long long user = 0, system = 0;
    // Steps over the 11 fields between the name and the two times, leaving the stream at the user
    // time.
    for (int i = 0; i < 11 && stat >> field; ++i) {}
    stat >> user >> system;
    // Ticks become milliseconds, with the multiplication first so that the whole-number division
    // keeps parts of a second: at 100 ticks a second, 7 ticks give 70 ms.
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A socket that sends back every byte it gets, for one client; it closes its side when the client's ends.
class ByteEcho {
public:
    explicit ByteEcho(const fs::path& path) {
        // Binding and listening happen here and not in the thread, so a client can connect as soon
        // as the constructor returns, even before accept runs.
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = tomery::assistant::unixsocket::address(path.string());
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        thread_ = std::jthread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<char> buffer(1 << 16);
            while (true) {
                const auto count = ::read(fd, buffer.data(), buffer.size());
                // 0 means that the client has ended its side and a negative count is an error;
                // both lead to the close below, which is how the client sees the end of the echo.
                if (count <= 0) break;
                // One send may take only part of the buffer, so it repeats from `done` until the
                // whole read has gone back.
                for (ssize_t done = 0; done < count;) {
                    // MSG_NOSIGNAL turns a vanished client into an error result; without it
                    // SIGPIPE could end the whole test program.
                    const auto sent = ::send(fd, buffer.data() + done, static_cast<std::size_t>(count - done), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    done += sent;
                }
            }
            ::close(fd);
        });
    }
    // Shutting the listener down wakes a thread that still waits in accept. The thread is joined
    // after this body, when the members are destroyed, so a thread left waiting would hang the
    // test.
    ~ByteEcho() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::jthread thread_;
};

struct BridgeFixture : ::testing::Test {
    testsupport::TempDir dir;

    // Starts the stub server in this process on mcp.sock inside `dir`. `slowFor` is how long its
    // "slow" tool takes to answer. The caller keeps the returned host for as long as the bridge
    // needs it.
    std::unique_ptr<SocketHost> serve(std::chrono::milliseconds slowFor = 500ms) {
        auto host = std::make_unique<SocketHost>(dir.path(), assistanttest::stubServer(slowFor));
        EXPECT_TRUE(host->start().has_value());
        return host;
    }

    // Runs the built bridge where it lies. Tests in which the bridge may start an app use
    // bridgeCopy instead, since they decide what stands beside it.
    std::unique_ptr<Child> bridge(std::vector<std::string> arguments,
                                  const std::map<std::string, std::string>& environment = {}) {
        return std::make_unique<Child>(assistanttest::bridgeProgram(), std::move(arguments), environment);
    }

    // A copy of the bridge in a folder of its own, with the stand-in app beside it as "tomery" when asked.
    fs::path bridgeCopy(bool withApp) {
        const auto bin = dir / "install" / "bin";
        fs::create_directories(bin);
        fs::copy_file(assistanttest::bridgeProgram(), bin / "tomery-mcp", fs::copy_options::overwrite_existing);
        // The copy finds the app side's libraries where an install puts them, as the built one does.
        const auto libraries = dir / "install" / "lib" / "tomery";
        // A second copy in the same test finds the link already there, and creating it again would
        // fail.
        if (!fs::exists(libraries)) {
            fs::create_directories(libraries.parent_path());
            // The target is made absolute because a relative one would be looked up from the
            // folder of the link, not from the program's.
            fs::create_directory_symlink(
                fs::canonical(assistanttest::bridgeProgram().parent_path() / ".." / "lib" / "tomery"), libraries);
        }
        if (withApp) fs::copy_file(testsupport::builtProgram("mcp_stub_app"), bin / "tomery",
                                   fs::copy_options::overwrite_existing);
        return bin / "tomery-mcp";
    }

    std::map<std::string, std::string> stubEnvironment(std::optional<int> serveAfterMs) {
        std::map<std::string, std::string> environment{{"XDG_DATA_HOME", (dir / "data").string()},
                                                       {"TOMERY_STUB_RECORD", (dir / "record.txt").string()},
                                                       {"TOMERY_STUB_LIFE", "25000"}};
        if (serveAfterMs) environment["TOMERY_STUB_SERVE_AFTER"] = std::to_string(*serveAfterMs);
        else environment["TOMERY_STUB_SERVE_AFTER"] = "";
        return environment;
    }

    // Ends the stand-in apps the bridge started (they lead sessions of their own, so nothing else ends them).
    void endStartedApps() {
        // The record is lines of a key and a value, such as "pid 4711" or "session own". Reading
        // them in pairs works because neither part holds a space.
        std::istringstream record(testsupport::readFile(dir / "record.txt"));
        std::string key, value;
        while (record >> key >> value)
            if (key == "pid") ::kill(std::stoi(value), SIGKILL);
    }
};

}  // namespace

TEST(BridgeOptions, ReadsTheCommandLineByItsRules) {
    // Both folders are passed in, so the expected paths don't depend on who runs the test or
    // where.
    const fs::path cwd = "/cwd";
    const fs::path home = "/home/reader";
    // Arguments are read from left to right and the first help or failure decides: "--help
    // --bogus" gives help, "--bogus --help" fails. An option takes the next argument whatever it
    // looks like, so "--socket --help" names a socket, and a repeated option keeps its last value.
    // Only the data folder has ~ and relative paths resolved; the socket stays as typed.
    const struct {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{}, "data - socket -"},
        {{"--data-dir", "/d"}, "data /d socket -"},
        {{"--data-dir", "rel/d"}, "data /cwd/rel/d socket -"},
        {{"--data-dir", "~/Lib"}, "data /home/reader/Lib socket -"},
        {{"--data-dir", "~"}, "data /home/reader socket -"},
        {{"--socket", "~/s.sock"}, "data - socket ~/s.sock"},
        {{"--socket", "rel.sock"}, "data - socket rel.sock"},
        {{"--socket", "--help"}, "data - socket --help"},
        {{"--data-dir"}, "fail: --data-dir needs a folder"},
        {{"--data-dir", "/a", "--data-dir"}, "fail: --data-dir needs a folder"},
        {{"--socket"}, "fail: --socket needs a path"},
        {{"--socket", "/a", "--socket", "/b"}, "data - socket /b"},
        {{"--data-dir", "/a", "--socket", "/s"}, "data /a socket /s"},
        {{"--help"}, "help"},
        {{"-h"}, "help"},
        {{"--help", "--bogus"}, "help"},
        {{"--bogus", "--help"}, "fail: unknown argument --bogus"},
        {{"--data-dir", "/a", "extra"}, "fail: unknown argument extra"},
        {{"-H"}, "fail: unknown argument -H"},
        {{"--data-dir=/a"}, "fail: unknown argument --data-dir=/a"},
        {{"--socket=/s"}, "fail: unknown argument --socket=/s"},
        {{"-hx"}, "fail: unknown argument -hx"},
        {{"--help=1"}, "fail: unknown argument --help=1"},
        {{"--bogus", "--data-dir"}, "fail: unknown argument --bogus"},
        {{"--help", "--data-dir"}, "help"},
        {{"--socket", "-x"}, "data - socket -x"},
        {{"--socket", "--data-dir"}, "data - socket --data-dir"},
        {{"--", "--help"}, "fail: unknown argument --"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(BridgeOptions::parse(c.arguments, cwd, home)), c.expected)
            << testing::PrintToString(c.arguments);

    // The socket option wins over the data folder, which wins over the default folder; the last
    // two get mcp.sock appended.
    BridgeOptions both{fs::path("/data"), std::string("/s.sock")};
    EXPECT_EQ(both.socketPath("/default"), "/s.sock");
    const BridgeOptions dataOnly{fs::path("/data"), std::nullopt};
    EXPECT_EQ(dataOnly.socketPath("/default"), "/data/mcp.sock");
    EXPECT_EQ(BridgeOptions{}.socketPath("/default"), "/default/mcp.sock");
}

TEST_F(BridgeFixture, CommandLineTextsAndStatuses) {
    // The two sides of the length limit: a path of 103 bytes is tried and found unserved, while
    // one of 104 is refused before any connection.
    const auto tooLong = assistanttest::socketPathOfLength(dir / "long", 104);
    const auto fits = assistanttest::socketPathOfLength(dir / "fits", 103);
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;
        std::string error;
    } cases[] = {
        {{"--help"}, 0, "usage: tomery-mcp [--data-dir <dir>] [--socket <path>]\n", ""},
        {{"-h"}, 0, "usage: tomery-mcp [--data-dir <dir>] [--socket <path>]\n", ""},
        {{"--help", "--bogus"}, 0, "usage: tomery-mcp [--data-dir <dir>] [--socket <path>]\n", ""},
        {{"--bogus", "--help"}, 1, "", "tomery-mcp: unknown argument --bogus\n"},
        {{"--socket", "/tmp/nothing.sock"}, 1, "", "tomery-mcp: no Tomery is serving /tmp/nothing.sock\n"},
        {{"--data-dir", (dir / "empty").string()}, 1, "",
         "tomery-mcp: no Tomery is serving " + (dir / "empty" / "mcp.sock").string() + "\n"},
        {{"--socket", fits.string()}, 1, "", "tomery-mcp: no Tomery is serving " + fits.string() + "\n"},
        {{"--socket", tooLong.string()}, 1, "", "tomery-mcp: socket path too long: " + tooLong.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // Each case names its socket or folder, or fails earlier, so none may go through the wait
        // for a started app; 2 seconds is far below the 20 of that wait.
        const auto started = std::chrono::steady_clock::now();
        auto child = bridge(c.arguments);
        EXPECT_EQ(child->wait(5s), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(child->readOutput(1 << 20, 1s), c.output);
        EXPECT_EQ(child->errorOutput(), c.error);
    }
}

TEST_F(BridgeFixture, RelaysEveryProtocolCaseByteForByte) {
    const auto host = serve();
    auto child = bridge({"--socket", (dir / "mcp.sock").string()});
    // Gives each following ping an id of its own, so a late reply to an earlier one can't be taken
    // for it.
    int after = 0;
    for (const auto& c : assistanttest::protocolCases()) {
        SCOPED_TRACE(c.line.substr(0, 120));
        ASSERT_TRUE(child->write(c.line + "\n"));
        // Replies are matched in step with the requests, one line read for each line sent, so a
        // missing or extra reply shows at the case that caused it.
        if (c.reply) {
            EXPECT_EQ(child->readLine(), c.reply);
            continue;
        }
        // Unanswered: the next reply is that of a ping sent after it.
        const auto id = "\"after-" + std::to_string(++after) + "\"";
        ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" + "\n"));
        EXPECT_EQ(child->readLine(), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
    }
    child->closeInput();
    EXPECT_EQ(child->wait(10s), 0);
    // After the exit nothing may be left in the output, which would mean a reply too many.
    EXPECT_EQ(child->readOutput(1 << 20, 1s), "");
}

TEST_F(BridgeFixture, EndOfInputHalfClosesAndTheReplyStillArrives) {
    // The slow tool answers a second after the request, well after the input has closed. A bridge
    // that closed both directions at the end of input would lose the reply.
    const auto host = serve(1000ms);
    auto child = bridge({"--data-dir", dir.path().string()});
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})" "\n"));
    child->closeInput();
    EXPECT_EQ(child->readLine(),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"\"slept\"","type":"text"}],"isError":false}})");
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_EQ(child->errorOutput(), "");
}

// The app going away while requests wait: each gets an error with its id, one line says why, and the status is 1.
TEST_F(BridgeFixture, TheServerClosingAnswersWhatWaitsAndEndsTheBridge) {
    // The reply the bridge itself must write for an unanswered request, with the id as raw JSON,
    // just as the client sent it.
    auto failed = [](const std::string& id) {
        return R"({"error":{"code":-32000,"message":"Tomery closed the connection"},"id":)" + id +
               R"(,"jsonrpc":"2.0"})";
    };
    {
        auto host = serve();
        auto child = bridge({"--socket", (dir / "mcp.sock").string()});
        ASSERT_TRUE(child->write(ping + "\n"));
        ASSERT_EQ(child->readLine(), pong);
        // The SDK's order: the id last.
        ASSERT_TRUE(child->write(R"({"method":"tools/call","params":{"name":"stoppable"},"jsonrpc":"2.0","id":5})" "\n"));
        ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"stoppable"}})" "\n"));
        // This id is above 2^53, so a reader that kept numbers as doubles would give it back as
        // 12345678901234568.
        ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":12345678901234567,"method":"tools/call","params":{"name":"stoppable"}})" "\n"));
        ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"stoppable"}})" "\n"));
        // Request 7 is cancelled before the app goes away, so the client no longer waits for it
        // and it must be missing from the errors below.
        ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})" "\n"));
        // Acts as a marker: the requests and the cancellation went ahead of it on the same stream,
        // so its reply shows that the bridge has passed them on before the host stops.
        ASSERT_TRUE(child->write(pingWith("8") + "\n"));
        ASSERT_EQ(child->readLine(), pongWith("8"));
        const auto stopping = std::chrono::steady_clock::now();
        host->stop();
        // A set, because the order of the three errors isn't part of what is checked.
        std::set<std::string> replies;
        for (int i = 0; i < 3; ++i)
            if (auto line = child->readLine(5s)) replies.insert(*line);
        EXPECT_EQ(replies, (std::set<std::string>{failed("5"), failed("\"s\""), failed("12345678901234567")}));
        EXPECT_EQ(child->wait(10s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
        EXPECT_EQ(child->errorOutput(), "tomery-mcp: Tomery closed the connection\n");
    }
    // Nothing waiting: still the line and status 1, since the client didn't end first.
    auto host = serve();
    auto child = bridge({"--socket", (dir / "mcp.sock").string()});
    ASSERT_TRUE(child->write(ping + "\n"));
    ASSERT_EQ(child->readLine(), pong);
    host->stop();
    EXPECT_EQ(child->wait(10s), 1);
    EXPECT_EQ(child->readOutput(1 << 20, 1s), "");
    EXPECT_EQ(child->errorOutput(), "tomery-mcp: Tomery closed the connection\n");
}

// The bridge reads a request's id as the app does and sees every answer, however long: when the app goes away,
// only what it left unanswered gets the error, each with its own id.
TEST_F(BridgeFixture, WhatWaitsIsWhatTheAppLeftUnanswered) {
    auto host = serve();
    auto child = bridge({"--socket", (dir / "mcp.sock").string()});
    // Puts the id members in as raw text, so that a request can carry two ids or an escaped key.
    const auto stoppable = [](const std::string& idMembers) {
        return R"({"jsonrpc":"2.0",)" + idMembers + R"(,"method":"tools/call","params":{"name":"stoppable"}})" "\n";
    };
    // With two ids in one object the last one counts, so the error must name 2.
    ASSERT_TRUE(child->write(stoppable(R"("id":1,"id":2)")));
    ASSERT_TRUE(child->write(stoppable(R"("\u0069d":3)")));
    // 2^64 - 1, the largest unsigned 64-bit number, must come back digit for digit. The ping after
    // it uses 2^63, one past the signed range, and is answered, so it may not appear among the
    // errors.
    ASSERT_TRUE(child->write(stoppable(R"("id":18446744073709551615)")));
    ASSERT_TRUE(child->write(pingWith("9223372036854775808") + "\n"));
    ASSERT_EQ(child->readLine(), pongWith("9223372036854775808"));
    // A reply over 8 MiB: each backslash of the argument is four bytes in the answer.
    const std::string backslashes(2'500'000, '\\');
    // Each backslash is doubled for the request's JSON, which makes 5,000,000 bytes on the way in
    // and 10,000,000 in the answer, past the 8,388,608 of 8 MiB.
    std::string escaped;
    for (char c : backslashes) escaped += "\\\\";
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"b":")" +
                             escaped + "\"}}}\n"));
    const auto big = child->readLine(30s);
    ASSERT_TRUE(big.has_value());
    EXPECT_GT(big->size(), SocketHost::maxLineBytes);
    EXPECT_TRUE(big->starts_with(R"({"id":4,)"));
    // A further answer after the huge one shows that the bridge still finds the line ends and
    // hasn't lost its place.
    ASSERT_TRUE(child->write(pingWith("8") + "\n"));
    ASSERT_EQ(child->readLine(), pongWith("8"));
    host->stop();
    std::set<std::string> replies;
    // Three errors are due. The fourth read, with a shorter wait, is there to catch an error for a
    // request that was already answered, such as 4 or 8.
    for (int i = 0; i < 4; ++i)
        if (auto line = child->readLine(i < 3 ? 5s : 1s)) replies.insert(*line);
    const auto failed = [](const std::string& id) {
        return R"({"error":{"code":-32000,"message":"Tomery closed the connection"},"id":)" + id +
               R"(,"jsonrpc":"2.0"})";
    };
    EXPECT_EQ(replies, (std::set<std::string>{failed("2"), failed("3"), failed("18446744073709551615")}));
    EXPECT_EQ(child->wait(10s), 1);
}

// The bridge looks for bytes without sleeping only for a moment: waiting for a slow answer, and then for a client
// that was quick until then, it sleeps.
TEST_F(BridgeFixture, AWaitingBridgeSleeps) {
    const auto host = serve(1500ms);
    auto child = bridge({"--socket", (dir / "mcp.sock").string()});
    // Fifty quick exchanges bring the bridge to the state in which it looks for bytes without
    // sleeping, so the measurement covers its return to sleep.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(child->write(ping + "\n"));
        ASSERT_EQ(child->readLine(), pong);
    }
    const auto before = processorTime(child->pid());
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})" "\n"));
    ASSERT_TRUE(child->readLine(5s).has_value());
    std::this_thread::sleep_for(1s);
    // About 2.5 seconds pass between the two readings, 1.5 for the slow answer and 1 idle. A
    // bridge that never slept would use nearly all of that as processor time.
    EXPECT_LT(processorTime(child->pid()) - before, 300ms);
    // The sleeping bridge must still wake for new input.
    ASSERT_TRUE(child->write(ping + "\n"));
    EXPECT_EQ(child->readLine(), pong);
    child->closeInput();
    EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(BridgeFixture, TenMegabytesPassUnchanged) {
    ByteEcho echo(dir / "echo.sock");
    auto child = bridge({"--socket", (dir / "echo.sock").string()});
    std::string bytes(10'000'000, '\0');
    // A fixed seed gives the same bytes in each run. They aren't JSON or text, so a bridge that
    // changed or held back anything but whole lines would fail here.
    std::mt19937 random(53);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    // Writing needs a thread of its own: the echo comes back while bytes still go out, and with
    // nobody reading, the pipes and socket buffers would fill up and block both sides.
    std::jthread writer([&] {
        child->write(bytes);
        child->closeInput();
    });
    // Asks for one byte more than was sent, so a surplus byte would show in the size.
    const auto received = child->readOutput(bytes.size() + 1, 60s);
    writer.join();
    EXPECT_EQ(received.size(), bytes.size());
    // Compared outside the macro, so a failure doesn't print ten million bytes.
    EXPECT_TRUE(received == bytes);
    EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(BridgeFixture, AServerOfAnotherUserCountsAsNoConnection) {
    const auto host = serve();
    const auto path = (dir / "mcp.sock").string();
    // The second argument is the user that must own the server. The same socket is accepted for
    // the current user and refused for the next user number, so the refusal comes from the owner
    // check and not from a bad path. The caller owns the returned descriptor and closes it.
    const auto own = tomery::mcp::connectSocket(path, ::geteuid());
    ASSERT_TRUE(own.has_value());
    ::close(*own);
    EXPECT_FALSE(tomery::mcp::connectSocket(path, ::geteuid() + 1).has_value());
    EXPECT_FALSE(tomery::mcp::connectSocket((dir / "none.sock").string(), ::geteuid()).has_value());
}

// The started app's output reaches the bridge's standard error while the bridge waits for it, but the app never
// holds the client's streams: once the bridge is gone its standard error ends, though the app goes on (a client
// that reads the bridge's standard error through a pipe waits for that end before it finishes).
TEST_F(BridgeFixture, StartsTheAppBesideItAndReachesItOnceItServes) {
    const auto program = bridgeCopy(true);
    const auto started = std::chrono::steady_clock::now();
    auto environment = stubEnvironment(1000);
    environment["TOMERY_STUB_SAY"] = "starting up";
    Child child(program, {}, environment);
    // Sent a second before the app serves, so the bridge has to keep the line until it is
    // connected.
    ASSERT_TRUE(child.write(ping + "\n"));
    EXPECT_EQ(child.readLine(15s), pong);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    child.closeInput();
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_TRUE(child.errorEndsWithin(5s)) << "the started app holds the client's standard error";
    EXPECT_TRUE(child.errorOutput().starts_with("starting up\n")) << child.errorOutput();
    EXPECT_EQ(child.errorOutput().find("tomery-mcp:"), std::string::npos) << "the bridge adds nothing";

    // Read before the app is killed below and checked afterwards: the app must have been started
    // with --background, in a session of its own, with /dev/null as input and the default handling
    // of SIGPIPE.
    const auto record = testsupport::readFile(dir / "record.txt");
    std::istringstream lines(record);
    std::string key, value;
    pid_t app = -1;
    while (lines >> key >> value)
        if (key == "pid") app = std::stoi(value);
    // Signal 0 sends nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(app, 0), 0) << "the app goes on";
    endStartedApps();
    EXPECT_NE(record.find("argument --background\n"), std::string::npos) << record;
    EXPECT_NE(record.find("session own\n"), std::string::npos) << record;
    EXPECT_NE(record.find("input /dev/null\n"), std::string::npos) << record;
    EXPECT_NE(record.find("sigpipe default\n"), std::string::npos) << record;
}

TEST_F(BridgeFixture, AnAppServingAlreadyIsNotStarted) {
    const auto program = bridgeCopy(true);
    // The folder the bridge derives from XDG_DATA_HOME in stubEnvironment, so host and bridge meet
    // at data/Tomery/mcp.sock without any option.
    const auto data = dir / "data" / "Tomery";
    fs::create_directories(data);
    SocketHost host(data, assistanttest::stubServer());
    ASSERT_TRUE(host.start().has_value());
    Child child(program, {}, stubEnvironment(0));
    ASSERT_TRUE(child.write(ping + "\n"));
    EXPECT_EQ(child.readLine(), pong);
    child.closeInput();
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_FALSE(fs::exists(dir / "record.txt"));
}

TEST_F(BridgeFixture, WithoutAnAppBesideItNothingElseIsRun) {
    // A "tomery" on PATH and in the working directory must not be taken for the app.
    const auto decoys = dir / "decoys";
    fs::create_directories(decoys);
    fs::copy_file(testsupport::builtProgram("mcp_stub_app"), decoys / "tomery");
    const auto program = bridgeCopy(false);
    auto environment = stubEnvironment(0);
    environment["PATH"] = decoys.string() + ":/usr/bin:/bin";
    // The last argument is the working directory, so the decoy can be found both there and through
    // PATH.
    Child child(program, {}, environment, decoys);
    EXPECT_EQ(child.wait(5s), 1);
    EXPECT_EQ(child.errorOutput(), "tomery-mcp: couldn't start Tomery: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "record.txt"));
}

// An app that can't start (no display in a stripped environment, say) is noticed at once, and its own complaint
// comes before the bridge's line.
TEST_F(BridgeFixture, AStartedAppThatEndsIsNoticedAtOnce) {
    const auto program = bridgeCopy(true);
    // The app is never to serve, so the bridge can learn of the failure only from the app's exit.
    auto environment = stubEnvironment(std::nullopt);
    environment["TOMERY_STUB_EXIT"] = "1";
    environment["TOMERY_STUB_SAY"] = "Tomery needs a graphical display";
    const auto started = std::chrono::steady_clock::now();
    Child child(program, {}, environment);
    EXPECT_EQ(child.wait(10s), 1);
    // Well under the 20 seconds allowed to an app that is still running, so the bridge must watch
    // the process and not just the socket.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(child.errorOutput(), "Tomery needs a graphical display\ntomery-mcp: Tomery stopped before serving " +
                                       (dir / "data" / "Tomery" / "mcp.sock").string() +
                                       ": it exited with status 1\n");
}

TEST_F(BridgeFixture, GivesUpAfter20SecondsWhenTheStartedAppNeverServes) {
    const auto program = bridgeCopy(true);
    const auto started = std::chrono::steady_clock::now();
    Child child(program, {}, stubEnvironment(std::nullopt));
    // Waits longer than the bridge should take, so a late exit is still measured and fails the
    // bounds below instead of being cut off at 20 seconds.
    const auto status = child.wait(40s);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The app outlives the bridge, so it is ended here, after the time was taken, and the clean-up
    // doesn't count towards it.
    endStartedApps();
    EXPECT_EQ(status, 1);
    EXPECT_GE(waited, 20s);
    EXPECT_LT(waited, 25s);
    EXPECT_EQ(child.errorOutput(),
              "tomery-mcp: Tomery didn't start serving " + (dir / "data" / "Tomery" / "mcp.sock").string() + "\n");
}
