/*
 * Runs a real socket host on a temporary folder and talks to it as clients would, over mcp.sock,
 * one JSON message per line. The host answers through a stub server whose tools are slow, big or
 * stoppable, so the tests can catch it in the middle of work. They cover who may own or replace
 * the socket file, how bytes become lines, how replies of several workers share a connection, and
 * what is held or stopped when clients stall, cancel or leave. Replies may come in another order
 * than their requests, so several tests collect them in sets.
 */
#include "Assistant/SocketHost.hpp"

#include "AssistantTestSupport.hpp"
#include "Metadata/CoreLog.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <set>

using assistanttest::LineClient;
using tomery::assistant::SocketHost;
using namespace std::chrono_literals;

namespace {

// The replies are compared byte for byte, so their keys stand in the order the encoder writes
// them, alphabetically, and not in the order of the request.
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The id is pasted in as raw JSON: pass 7 for a number, but "\"after\"" with its quotes for a
// string.
std::string pingWith(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pongWith(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }
std::string slowCall(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"slow"}})";
}
std::string call(const std::string& tool, const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
}
// The stub's result is itself JSON, here the string "slept", carried as text. That is why its
// quotes are escaped once more inside the reply.
std::string slowReply(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","result":{"content":[{"text":"\"slept\"","type":"text"}],"isError":false}})";
}

struct HostFixture : ::testing::Test {
    testsupport::TempDir dir;
    // Declared after the folder, so it is destroyed first: the host is gone before the folder that
    // holds its socket.
    std::unique_ptr<SocketHost> host;

    // Makes the host, starts it and keeps it in the fixture, so a test can stop it early. A failed
    // start is recorded as a failure but doesn't end the test, since a function that returns a
    // value can't use ASSERT.
    SocketHost& started(std::chrono::milliseconds slowFor = 300ms, SocketHost::Options options = {}) {
        host = std::make_unique<SocketHost>(dir.path(), assistanttest::stubServer(slowFor), options);
        const auto result = host->start();
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().description());
        return *host;
    }
};

// Gives what the command prints on standard output, or an empty string when it can't be started.
// Its exit status is dropped.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        while (const auto count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
        ::pclose(pipe);
    }
    return output;
}

// Lines that are sent after `lines` and answered prove that nothing came for those before them.
void expectOnlyPingAnswered(LineClient& client, const std::string& lines) {
    // With the lines in front and the ping behind in one write, a reply to any of the former that
    // came first would be read in place of the ping's. Pass an empty string to check that nothing
    // is left over from before.
    ASSERT_TRUE(client.send(lines + pingWith("\"after\"") + "\n"));
    EXPECT_EQ(client.readLine(), pongWith("\"after\""));
}

}  // namespace

TEST_F(HostFixture, ServesAPrivateSocketAndRemovesItAtStop) {
    std::mutex mutex;
    std::vector<std::string> logged;
    const auto previous = tomery::metadata::setLogSink(
        [&](tomery::metadata::LogLevel level, std::string_view category, std::string_view message) {
            // The lock lets messages from different threads share the vector. Levels other than
            // info are dropped, so the comparison below is about the one line that announces the
            // socket.
            std::lock_guard lock(mutex);
            if (level == tomery::metadata::LogLevel::info) logged.push_back(std::string(category) + " " + std::string(message));
        });
    started();
    // The sink holds references to locals of this test, so it has to be taken out before they go.
    // Here it is gone as soon as the start is over, which also keeps later messages out of the
    // list.
    tomery::metadata::setLogSink(previous);
    const auto path = dir / "mcp.sock";
    EXPECT_EQ(logged, (std::vector<std::string>{"org.quennet.tomery.mcp MCP listening at " + path.string()}));

    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link to a socket wouldn't pass for one.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode has to be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(commandOutput("stat -c %a '" + path.string() + "'"), "600\n");
    // Nothing else is left in the data directory (the private folder it was made in is gone).
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"mcp.sock"}));

    LineClient client(path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(ping + "\n"));
    EXPECT_EQ(client.readLine(), pong);

    host->stop();
    // The client is still connected when the host stops, so this shows that stopping ends open
    // connections and doesn't wait for clients to leave.
    EXPECT_TRUE(client.closedWithin(5s));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(LineClient(path).connected());
}

TEST_F(HostFixture, PathsOf103BytesServeAndLongerOnesFail) {
    // The length is that of the whole path with the file name; the host is given the folder and
    // adds the name itself. This local host hides the fixture's, which stays empty in this test.
    const auto fits = assistanttest::socketPathOfLength(dir.path(), 103);
    ASSERT_EQ(fits.string().size(), 103u);
    SocketHost host(fits.parent_path(), assistanttest::stubServer());
    ASSERT_TRUE(host.start().has_value());
    LineClient client(fits);
    ASSERT_TRUE(client.send(ping + "\n"));
    EXPECT_EQ(client.readLine(), pong);

    const auto tooLong = assistanttest::socketPathOfLength(dir / "other", 104);
    SocketHost refused(tooLong.parent_path(), assistanttest::stubServer());
    const auto result = refused.start();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "The socket path is too long for a Unix socket: " + tooLong.string());
    // The refusal comes before anything is made at the path.
    EXPECT_FALSE(std::filesystem::exists(tooLong));
}

TEST_F(HostFixture, ReplacesAStaleSocketAndLeavesAnyOtherFileAlone) {
    const auto path = dir / "mcp.sock";
    {
        // A socket left by a process that is gone: bound, then closed without removing the file.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const auto address = tomery::assistant::unixsocket::address(path.string());
        // Binding creates the file. Closing the descriptor afterwards leaves the file in place
        // with nobody listening, which is the state a start has to recognize and replace.
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    started();
    LineClient client(path);
    ASSERT_TRUE(client.send(ping + "\n"));
    EXPECT_EQ(client.readLine(), pong);
    // Stopping takes the socket file away, which frees the path for the files made below.
    host->stop();

    const struct {
        const char* what;
        // Kept as a function because the rows share one path: each file can be made only when its
        // turn comes and the one before is removed.
        std::function<void()> make;
    } others[] = {
        {"a regular file", [&] { testsupport::writeFile(path, "keep me"); }},
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a symbolic link", [&] { std::filesystem::create_symlink(dir / "elsewhere", path); }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        other.make();
        // The type is read without following links. The link's target doesn't exist, so following
        // it would report that nothing is there.
        const auto before = std::filesystem::symlink_status(path).type();
        {
            // The inner scope destroys the refused host before the file is looked at again, so its
            // destructor is held to the same rule as its failed start.
            SocketHost refused(dir.path(), assistanttest::stubServer());
            const auto result = refused.start();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().description(), "bind failed: Address already in use");
        }
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        std::filesystem::remove_all(path);
    }
}

// A second host on the same folder while the first one listens (a second app whose first doesn't answer) leaves
// the socket to the first: its clients go on reaching it.
TEST_F(HostFixture, NeverTakesTheSocketOfAHostThatStillListens) {
    started();
    SocketHost second(dir.path(), assistanttest::stubServer());
    const auto result = second.start();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "bind failed: Address already in use");
    // Stopping a host whose start failed must not remove the file either, since it belongs to the
    // first host. The client below would find no socket if it did.
    second.stop();
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.send(ping + "\n"));
    EXPECT_EQ(client.readLine(), pong) << "the first host still has its socket";
}

TEST_F(HostFixture, ClosesConnectionsOfAnotherUserUnread) {
    // The host is told to expect a user id one above our own, so the test's own connection counts
    // as a stranger's without a second account.
    started(300ms, {.peerUser = ::geteuid() + 1});
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.connected());
    // The result is ignored, as the host may have closed the connection before the bytes are sent.
    // What counts is that it ends without a reply.
    client.send(ping + "\n");
    EXPECT_TRUE(client.closedWithin(5s));
}

TEST_F(HostFixture, CutsTheStreamIntoLines) {
    started();
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.connected());

    // Two lines in one write.
    ASSERT_TRUE(client.send(pingWith("1") + "\n" + pingWith("2") + "\n"));
    // Two workers may finish these in either order, so the replies are compared as a set.
    std::set<std::string> replies{*client.readLine(), *client.readLine()};
    EXPECT_EQ(replies, (std::set<std::string>{pongWith("1"), pongWith("2")}));

    // One line over many writes.
    for (const char c : pingWith("3")) {
        ASSERT_TRUE(client.send(std::string(1, c)));
        std::this_thread::sleep_for(1ms);
    }
    // The whole message has arrived, but without its line feed it isn't a line yet. The short wait
    // shows that the host doesn't answer as soon as the JSON is complete.
    EXPECT_EQ(client.readLine(200ms), std::nullopt);
    ASSERT_TRUE(client.send("\n"));
    EXPECT_EQ(client.readLine(), pongWith("3"));

    // A carriage return before the line feed is harmless.
    ASSERT_TRUE(client.send(pingWith("4") + "\r\n"));
    EXPECT_EQ(client.readLine(), pongWith("4"));

    // Blank lines get nothing; tabs are no blank.
    expectOnlyPingAnswered(client, "\n   \n\r\n \r \r\n");
    ASSERT_TRUE(client.send("\t\t\n"));
    // The line of tabs was passed on to the parser, which refuses it; a line of spaces would have
    // been dropped before that.
    EXPECT_EQ(client.readLine(), parseError);
}

TEST_F(HostFixture, AQuickLineIsNotHeldUpByASlowOne) {
    started(2000ms);
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.send(slowCall(1) + "\n" + pingWith("2") + "\n"));
    // The limit lies below the 2000 ms of the slow call, so the ping can't pass by merely waiting
    // for it to end.
    EXPECT_EQ(client.readLine(1500ms), pongWith("2"));
    EXPECT_EQ(client.readLine(), slowReply(1));

    // Slow lines that each come alone run on the worker that read them: the others keep answering, again and
    // again, on new connections and on those of the slow lines.
    std::vector<std::unique_ptr<LineClient>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<LineClient>(dir / "mcp.sock"));
        ASSERT_TRUE(slow.back()->send(slowCall(10 + i) + "\n"));
        // The pause keeps the three lines apart, so that they are read one by one and not as a
        // batch.
        std::this_thread::sleep_for(50ms);
    }
    LineClient quick(dir / "mcp.sock");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(quick.send(pingWith(std::to_string(100 + i)) + "\n"));
        EXPECT_EQ(quick.readLine(1000ms), pongWith(std::to_string(100 + i)));
    }
    ASSERT_TRUE(slow[0]->send(pingWith("3") + "\n"));
    // The next line on this connection has to be the pong. Had the slow call ended first, its
    // reply would be read here instead, so this also shows that the call is still running.
    EXPECT_EQ(slow[0]->readLine(1000ms), pongWith("3"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slow[i]->readLine(), slowReply(10 + i));
}

TEST_F(HostFixture, AnUnterminatedLineMayGrowTo8MiB) {
    started();
    {
        LineClient client(dir / "mcp.sock");
        // Exactly 8388608 bytes without a line feed are still accepted. The line feed sent next
        // ends the line without counting towards its length, and the answer is the parser's, not
        // the one about the limit.
        ASSERT_TRUE(client.send(std::string(SocketHost::maxLineBytes, 'x')));
        ASSERT_TRUE(client.send("\n"));
        EXPECT_EQ(client.readLine(30s), parseError);
        // A line that can't be parsed costs the client nothing more: the same connection goes on
        // serving.
        ASSERT_TRUE(client.send(ping + "\n"));
        EXPECT_EQ(client.readLine(), pong);
    }
    // One byte more is answered, with the id when it can be read, and the connection closes.
    const std::string tooLong =
        R"({"error":{"code":-32600,"message":"The message is longer than 8388608 bytes, the most one line may hold; )"
        R"(Tomery closes the connection."},"id":)";
    // The id stands in front of the padding, so it can be found in the beginning of a message that
    // is too long to be parsed as a whole. The rows of bare x have no id and are answered with
    // null.
    const std::string start = R"({"jsonrpc":"2.0","id":77,"method":"ping","params":{"pad":")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(SocketHost::maxLineBytes + 1, 'x'), "null"},
        {std::string(SocketHost::maxLineBytes + 1, 'x') + "\n", "null"},
        {start + std::string(SocketHost::maxLineBytes, 'x') + "\"}}\n", "77"},
    };
    for (const auto& [bytes, id] : cases) {
        LineClient client(dir / "mcp.sock");
        // The result is left unchecked: the host may answer and close before it has taken all the
        // bytes, and the send would then fail.
        client.send(bytes);
        EXPECT_EQ(client.readLine(30s), tooLong + id + R"(,"jsonrpc":"2.0"})");
        EXPECT_TRUE(client.closedWithin(30s));
    }
}

TEST_F(HostFixture, AHalfCloseIsAnsweredThenEnded) {
    started(500ms);
    LineClient client(dir / "mcp.sock");
    // The last piece has no line feed, so it never becomes a line. It must neither get a reply nor
    // keep the connection open after the three real requests are answered.
    ASSERT_TRUE(client.send(slowCall(1) + "\n" + pingWith("2") + "\n" + pingWith("3") + "\n" + "{\"unended"));
    // Ends the sending side alone. The slow call takes 500 ms, so its reply still has to be
    // written after the host has seen the end of the input.
    client.halfClose();
    std::set<std::string> replies;
    for (int i = 0; i < 3; ++i) {
        const auto line = client.readLine();
        ASSERT_TRUE(line.has_value());
        replies.insert(*line);
    }
    EXPECT_EQ(replies, (std::set<std::string>{slowReply(1), pongWith("2"), pongWith("3")}));
    EXPECT_TRUE(client.closedWithin(5s));
}

TEST_F(HostFixture, ServesManyClientsAtOnce) {
    started(300ms);
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<LineClient>(dir / "mcp.sock"));
        // The client's number is also the request's id, so a reply sent down the wrong connection
        // would show below as a wrong id.
        ASSERT_TRUE(clients.back()->send(slowCall(i) + "\n"));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(clients[i]->readLine(), slowReply(i));
}

TEST_F(HostFixture, StopClosesConnectionsWhileLinesRun) {
    started(1000ms);
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.send(slowCall(1) + "\n"));
    // Gives the host time to read the line and begin the call, so that the stop meets running
    // work.
    std::this_thread::sleep_for(100ms);
    const auto threadsBefore = testsupport::threadCount();
    host->stop();
    EXPECT_TRUE(client.closedWithin(1s));
    // The count before was taken while the host was running, so a lower one shows that stopping
    // ended threads and didn't just close sockets.
    EXPECT_LT(testsupport::threadCount(), threadsBefore);
}

TEST_F(HostFixture, StopWithoutStartRemovesNothing) {
    testsupport::writeFile(dir / "mcp.sock", "not ours");
    {
        // The host is never started, and the inner scope makes its destructor run too before the
        // file is checked.
        SocketHost never(dir.path(), assistanttest::stubServer());
        never.stop();
    }
    EXPECT_EQ(testsupport::readFile(dir / "mcp.sock"), "not ours");
}

namespace {

// Tries the condition at once and then about every 10 ms. It is tried before the deadline is
// looked at, so even a timeout of zero gives it one chance.
bool waitFor(std::function<bool()> condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The memory this process has in RAM, in bytes. The kernel gives it in units of 1024 bytes: from
// "VmRSS:   2048 kB" the number after the sixth character is 2048, and the result 2097152. Where
// the file or the line is missing the result is 0.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

// A request is stopped when the client cancels it (and then gets no answer), when the client goes away, and when
// the host stops.
TEST_F(HostFixture, GivenUpRequestsAreStopped) {
    started();
    // The count is compared with this starting value, so calls stopped earlier in the same process
    // don't matter.
    const int before = assistanttest::stoppedCalls();
    {
        LineClient client(dir / "mcp.sock");
        ASSERT_TRUE(client.send(call("stoppable", "\"c1\"") + "\n"));
        // The call has to be running by then, since a cancellation that finds no such request does
        // nothing.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(client.send(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})" "\n"));
        EXPECT_TRUE(waitFor([&] { return assistanttest::stoppedCalls() == before + 1; }, 1s));
        // Nothing came for the cancelled request.
        expectOnlyPingAnswered(client, "");
        // Cancelling a request that isn't running does nothing.
        expectOnlyPingAnswered(client,
                               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nope"}})" "\n");
    }
    {
        LineClient client(dir / "mcp.sock");
        ASSERT_TRUE(client.send(call("stoppable", "2") + "\n"));
        std::this_thread::sleep_for(200ms);
    }
    // The client went out of scope without cancelling, so the second stop comes from the lost
    // connection alone.
    EXPECT_TRUE(waitFor([&] { return assistanttest::stoppedCalls() == before + 2; }, 1s));
    LineClient client(dir / "mcp.sock");
    ASSERT_TRUE(client.send(call("stoppable", "3") + "\n"));
    std::this_thread::sleep_for(200ms);
    const auto stopping = std::chrono::steady_clock::now();
    host->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    // Checked without waiting, unlike the two above: by the time stop returns, the running call
    // must have ended.
    EXPECT_EQ(assistanttest::stoppedCalls(), before + 3);
}

// A client that sends and never reads holds no more than the host's caps: the host stops reading from it until
// it reads, and then every request is answered.
// Replies finish on many workers at once while the client reads slowly, so some leave at once and others wait
// behind a partly written one: each still arrives whole, once, as its own line.
TEST_F(HostFixture, RepliesFinishingTogetherArriveWholeOnePerLine) {
    started();
    LineClient client(dir / "mcp.sock");
    std::string requests;
    // Every third id, from 0 to 45, asks for a big reply: 16 big ones among 32 pings. The big ones
    // fill the socket, so that small replies get caught behind them.
    for (int i = 0; i < 48; ++i)
        requests += (i % 3 == 0 ? call("big", std::to_string(i)) : pingWith(std::to_string(i))) + "\n";
    ASSERT_TRUE(client.send(requests));
    std::this_thread::sleep_for(200ms);  // the socket fills; the rest of the replies queue
    std::set<int> seen;
    for (int i = 0; i < 48; ++i) {
        const auto line = client.readLine(10s);
        ASSERT_TRUE(line) << i;
        // Two replies mixed into each other, or one cut short, would fail to decode here or come
        // out with the wrong size or text below.
        const auto reply = tomery::assistant::JSON::decode(*line);
        ASSERT_TRUE(reply) << line->substr(0, 200);
        const auto* id = reply->member("id");
        ASSERT_TRUE(id && id->exactInteger());
        const int number = static_cast<int>(*id->exactInteger());
        // The insertion fails for an id that was seen before, which catches a reply sent twice.
        // With 48 lines read and no repeats, none can be missing.
        EXPECT_TRUE(seen.insert(number).second) << number;
        if (number % 3 == 0)
            EXPECT_GT(line->size(), assistanttest::bigReplyBytes) << number;
        else
            EXPECT_EQ(*line, pongWith(std::to_string(number)));
    }
    EXPECT_EQ(seen.size(), 48u);
}

TEST_F(HostFixture, AClientThatNeverReadsHoldsOnlyTheCap) {
    started();
    LineClient client(dir / "mcp.sock");
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    const auto before = residentBytes();
    const std::string request = call("big", "1") + "\n";
    int sent = 0;
    // How much of the current request the socket has taken. A send that doesn't block may take
    // part of it, and the next one must go on from there, or the host would get a broken line.
    std::size_t partial = 0;
    // Until the socket has taken nothing for a second.
    for (auto idle = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - idle < 1s && sent < 4000;) {
        // Without MSG_NOSIGNAL a connection closed by the host would end the whole test process
        // with a signal rather than fail the send.
        const auto count = ::send(client.fd(), request.data() + partial, request.size() - partial, MSG_NOSIGNAL);
        // Nothing was taken, so the idle clock is not renewed. One second of this in a row ends
        // the loop.
        if (count <= 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        idle = std::chrono::steady_clock::now();
        partial += static_cast<std::size_t>(count);
        if (partial == request.size()) {
            partial = 0;
            ++sent;
        }
    }
    // Reaching 4000 would mean that the host kept on reading. A smaller number shows that the loop
    // ended because the socket stayed full.
    EXPECT_LT(sent, 4000);
    // The most the host may hold: replies waiting to be written, requests being worked on, and one
    // big reply for each line that may run at once, plus one. The 256 bytes are room for the JSON
    // around a reply's text.
    const std::size_t cap = SocketHost::maxQueuedBytes + SocketHost::maxRunningBytes +
                            (SocketHost::maxRunningLines + 1) * (assistanttest::bigReplyBytes + 256);
    EXPECT_LE(host->heldBytes(), cap);
    // A sanitizer's shadow memory and quarantine leave the process's size meaningless; the host's count still holds.
    if (!testsupport::underSanitizer) {
        // The process also grows for reasons outside the host's count, so 32 MiB are allowed on
        // top of the cap.
        EXPECT_LT(residentBytes(), before + cap + 32 * 1024 * 1024);
    }
    // Reading now gets every answer, the partly sent request completed first.
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK);
    if (partial > 0) {
        // Sends the rest of the request that was cut off, now on a blocking socket. Without it the
        // host would wait for the end of the line, and there would be one answer fewer.
        ASSERT_TRUE(client.send(std::string_view(request).substr(partial)));
        ++sent;
    }
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(client.readLine(10s)) << i << " of " << sent;
    // The count has to go back to zero once the replies are read. It is waited for, as the host
    // may still be settling its books when the client has the last line.
    EXPECT_TRUE(waitFor([&] { return host->heldBytes() == 0; }, 5s));
}
