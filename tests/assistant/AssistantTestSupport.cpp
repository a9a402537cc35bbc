/*
 * Provides both ends for the assistant's protocol tests: a server with stub tools of fixed
 * behaviour, and clients that talk over a Unix socket or a child process's pipes. protocolCases
 * pairs request lines with the exact replies of stubServer, so a change to a stub's name, schema
 * or text has to be made in that table too. Both clients collect bytes in a buffer and cut lines
 * from it at line feeds. They turn a timeout into one steady-clock deadline, so many short reads
 * share a single limit. Child also empties the error pipe while it waits, so that a talkative
 * process can still exit.
 */
#include "AssistantTestSupport.hpp"

#include "Assistant/Schema.hpp"
#include "TestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable; the Child constructor copies the
// inherited environment from it.
extern char** environ;

namespace assistanttest {

using tomery::assistant::Arguments;
using tomery::assistant::JSON;
using tomery::assistant::MCPServer;
using tomery::assistant::Schema;
using tomery::assistant::Tool;
using tomery::assistant::ToolFailure;

namespace {

using Clock = std::chrono::steady_clock;

// Never gives a negative number, since poll takes that as waiting without limit. Fractions are cut
// off, so 0.9 ms left counts as 0.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `fd` to be readable; false when the time runs out.
bool readable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    while (true) {
        // The time left is worked out anew in each round, so a signal that interrupts poll doesn't
        // lengthen the wait.
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up or an error also counts as ready, so true means that a read won't block, not
        // that there are bytes to get.
        return ready > 0;
    }
}

// Builds a tool whose schema has no properties; a stub that takes arguments replaces the schema
// afterwards, as echo does.
Tool stubTool(std::string name, Tool::Run run) {
    Tool tool;
    tool.name = name;
    tool.title = "Stub " + name;
    tool.description = "A stub tool: " + name + ".";
    tool.input = tomery::assistant::Schema::object(JSON(JSON::Object{}));
    tool.readOnly = true;
    tool.run = std::move(run);
    return tool;
}

}  // namespace

// Builds the server that protocolCases describes. The time given is how long the "slow" tool
// sleeps, and that tool doesn't look at the stop token.
MCPServer stubServer(std::chrono::milliseconds slowFor) {
    std::vector<Tool> tools;
    // Sends the parsed values back, so a reply shows what parsing and encoding did to them: 1.0
    // for "a" returns as 1.
    auto echo = stubTool("echo", [](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        return JSON(arguments.values);
    });
    // The range of "n" is what the cases with 0, 11 and 90000000000 run into.
    echo.input = Schema::object(JSON::object({{"a", Schema::number("A number.")}, {"b", Schema::string("A text.")},
                                              {"n", Schema::integer("A count.", 1, 10)}}));
    tools.push_back(std::move(echo));
    tools.push_back(stubTool("slow", [slowFor](const Arguments&) -> std::expected<JSON, ToolFailure> {
        std::this_thread::sleep_for(slowFor);
        return JSON("slept");
    }));
    tools.push_back(stubTool("fail", [](const Arguments&) -> std::expected<JSON, ToolFailure> {
        return std::unexpected(ToolFailure{"The stub tool failed on purpose."});
    }));
    // The object can be built with a NaN in it; the trouble comes when the answer is written as
    // JSON, and the table expects an error text for that.
    tools.push_back(stubTool("nan", [](const Arguments&) -> std::expected<JSON, ToolFailure> {
        return JSON::object({{"value", std::numeric_limits<double>::quiet_NaN()}});
    }));
    // Throws instead of returning a failure. The table expects the exception's own text in a
    // normal reply with isError true.
    tools.push_back(stubTool("throws", [](const Arguments&) -> std::expected<JSON, ToolFailure> {
        throw std::runtime_error("thrown on purpose");
    }));
    tools.push_back(stubTool("stoppable", [](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        std::mutex mutex;
        // The _any variant is needed because the plain condition_variable has no wait that takes a
        // stop token. The mutex is local and guards no data; the wait just requires a lock.
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends on a stop request or after 20 seconds,
        // and a stray wake-up doesn't end it.
        stopped.wait_for(lock, arguments.stop, 20s, [] { return false; });
        if (arguments.stop.stop_requested()) {
            // Counted before the return, so a test can see that the stop reached the running tool
            // even if no reply arrives.
            ++stoppedCalls();
            return std::unexpected(ToolFailure{"stopped"});
        }
        return JSON("not stopped");
    }));
    tools.push_back(stubTool("big", [](const Arguments&) -> std::expected<JSON, ToolFailure> {
        return JSON(std::string(bigReplyBytes, 'b'));
    }));
    // The name, version and instructions appear word for word in the initialize replies of
    // protocolCases.
    return MCPServer("tomery", "1.2.3", "Stub instructions.", std::move(tools));
}

// One counter for the whole process, shared by all stub servers and not reset here, so a test
// should compare it with an earlier reading.
std::atomic<int>& stoppedCalls() {
    static std::atomic<int> count{0};
    return count;
}

// Each case is a request line and its exact reply, with nullopt where the server must stay silent.
// Replies are compared as text, so their keys stand in alphabetical order.
std::vector<ProtocolCase> protocolCases() {
    const std::string batch = R"({"error":{"code":-32600,"message":"Batches aren't supported"},"id":null,"jsonrpc":"2.0"})";
    // The id is inserted as raw JSON, so a string id brings its own quotes. A broken message still
    // gets its outermost id back: in the case with an id of 3 inside params and "outer" beside it,
    // the reply carries "outer".
    auto parseWith = [](std::string id) {
        return R"({"error":{"code":-32700,"message":"Parse error"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
    };
    const std::string parse = parseWith("null");
    // A string or number id is repeated in the reply, while true, an object or a list is answered
    // with null. A missing jsonrpc member or version "1.0" also leads here.
    auto invalid = [](std::string id) {
        return R"({"error":{"code":-32600,"message":"Invalid request"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
    };
    // The two older protocol versions in the table are echoed when asked for. An unknown date, a
    // number or no version at all gets 2025-11-25.
    auto initialized = [](std::string version) {
        return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
               R"("instructions":"Stub instructions.","protocolVersion":")" +
               version + R"(","serverInfo":{"name":"tomery","title":"Tomery","version":"1.2.3"}}})";
    };
    const std::string needsName =
        R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":4,"jsonrpc":"2.0"})";
    // The text is passed as a finished JSON literal, quotes and escapes included. A tool's failure
    // and a refused argument both arrive as a result with isError true, not as a protocol error.
    auto text = [](std::string id, std::string text, bool isError) {
        return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + text +
               R"(,"type":"text"}],"isError":)" + (isError ? "true" : "false") + "}}";
    };
    // Integer ids must come back digit for digit, from -9223372036854775808 up to
    // 18446744073709551615, and of two ids the last one counts. A valid request without an id, or
    // with a null one, gets no reply, even when it calls the failing tool. The last case nests 600
    // arrays: its brackets match, yet the expected reply is a parse error and not the one for
    // batches.
    return {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","params":{},"id":"p","jsonrpc":"2.0"})", R"({"id":"p","jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","params":{},"id":"p"})", invalid(R"("p")")},
        {R"({"method":"ping","id":"p","jsonrpc":"1.0"})", invalid(R"("p")")},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":12345678901234567,"method":"ping"})",
         R"({"id":12345678901234567,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
         R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
         R"({"id":9223372036854775808,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"b":"\ud800"}},"id":12})",
         R"({"error":{"code":-32602,"message":"Invalid params: a text holds a lone UTF-16 surrogate (\\ud800 to )"
         R"(\\udfff), which isn't a character."},"id":12,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"b":"\udc00\\ud800"}},"id":"q"})",
         R"({"error":{"code":-32602,"message":"Invalid params: a text holds a lone UTF-16 surrogate (\\ud800 to )"
         R"(\\udfff), which isn't a character."},"id":"q","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"b":"\ud83d\ude00"}},"id":13})",
         text("13", R"("{\"b\":\"😀\"}")", false)},
        {R"({"method":"tools/call","params":{"name":"echo","arguments":{"b":"x"}, "x": [1, {"y": "}"}]},"id":14,)",
         parseWith("14")},
        {R"({"params":{"id":3},"id":"outer",)", parseWith(R"("outer")")},
        {"[]", batch},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", batch},
        {"not json", parse},
        {"{\"id\":1,\"method\":\"ping\"", parseWith("1")},
        {"\t\t", parse},
        {"42", invalid("null")},
        {R"({"id":7})", invalid("7")},
        {R"({"id":null})", invalid("null")},
        {R"({"id":2,"method":5})", invalid("2")},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"fail"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":"a","method":"foo"})",
         R"({"error":{"code":-32601,"message":"Method not found: foo"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"PING"})",
         R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
         initialized("2025-03-26")},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         initialized("2024-11-05")},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         initialized("2025-11-25")},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250326}})",
         initialized("2025-11-25")},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", initialized("2025-11-25")},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"echo"})", needsName},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})", needsName},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":7}})", needsName},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", needsName},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1,2]}})",
         R"({"error":{"code":-32602,"message":"The tool's arguments must be an object."},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":"x"}})",
         R"({"error":{"code":-32602,"message":"The tool's arguments must be an object."},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":null}})",
         text("8", R"("{}")", false)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"c":1}}})",
         text("8", R"("“c” isn't an argument of echo (it takes a, b, n).")", true)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"n":0}}})",
         text("8", R"("“n” must be at least 1.")", true)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"n":11,"b":null}}})",
         text("8", R"("“n” must be at most 10.")", true)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"n":90000000000}}})",
         text("8", R"("“n” must be at most 10.")", true)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"a":9223372036854775807}}})",
         text("8", R"("{\"a\":9223372036854775807}")", false)},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"b":"x/y","a":1.0}}})",
         text("8", R"("{\"a\":1,\"b\":\"x/y\"}")", false)},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1e16,"method":"ping"})", R"({"id":1e+16,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":["x",{"k":true}],"method":"ping"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"fail"}})",
         text("9", R"("The stub tool failed on purpose.")", true)},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nan"}})",
         text("10", R"("Tomery couldn't write this answer as JSON: it holds a number that isn't finite.")", true)},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"throws"}})",
         text("11", R"("thrown on purpose")", true)},
        {std::string(600, '[') + std::string(600, ']'), parse},
    };
}

// A failed connection doesn't throw; it leaves the descriptor at -1, and send then returns false.
LineClient::LineClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = socket.string();
    // Copies at most one byte less than the field holds, so the zeroed last byte ends the path. On
    // Linux the field has 108 bytes, so a path longer than 107 is cut.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LineClient::~LineClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the bytes, so the loop goes on with the rest. False means that
// some may already have been sent.
bool LineClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
        // test program; with it the call just fails.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Does at most one receive. False means either no bytes in time or the end of the connection, and
// ended_ tells the two apart.
bool LineClient::fill(std::chrono::milliseconds timeout) {
    if (ended_) return false;
    if (!readable(fd_, Clock::now() + timeout)) return false;
    char chunk[65536];
    const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is the peer's orderly close and a negative count an error; both end the connection for
    // good.
    if (count <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

// Looks in the buffer before reading, so when "a\nb\n" arrives at once, the second call returns
// "b" without touching the socket. The line feed is dropped, and an unfinished line stays buffered
// for the next call.
std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (const auto lineFeed = buffer_.find('\n'); lineFeed != std::string::npos) {
            auto line = buffer_.substr(0, lineFeed);
            buffer_.erase(0, lineFeed + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

// True only if the peer closes in time and no received bytes are left unread. Data that arrives
// meanwhile is kept in the buffer, so it makes the result false.
bool LineClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // A failed fill that didn't set ended_ ran out of time.
        if (!fill(left) && !ended_) return false;
    }
    return buffer_.empty();
}

// Closes the sending side alone: the peer sees the end of input, while its replies can still be
// read.
void LineClient::halfClose() { ::shutdown(fd_, SHUT_WR); }

// Starts the program with pipes on its three standard streams and throws if that fails. The given
// variables are laid over the inherited environment.
Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, const std::filesystem::path& workingDirectory) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the started program; the copies made by dup2 on
    // 0, 1 and 2 don't have the flag and survive. Otherwise the child would hold the write end of
    // its own input and never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The change of folder happens before the program is started, so a relative program path would
    // be looked up in the new folder.
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into argvText, so that list must be complete first; growing it could move
    // the strings. The same goes for envText below.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view item(*entry);
        // Splits at the first equals sign, so "A=b=c" gives the key "A" and the value "b=c".
        const auto equals = item.find('=');
        if (equals != std::string_view::npos) merged[std::string(item.substr(0, equals))] = item.substr(equals + 1);
    }
    // Runs after the inherited entries, so a value given by the test wins over one with the same
    // key.
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, which is why the message is made from the
    // result and not from errno.
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above. If the parent kept them, reading its output or
    // errors would never reach an end.
    input_ = in[1];
    outputPipe_ = out[0];
    errorPipe_ = err[0];
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("couldn't start ") + program.string() + ": " + std::strerror(error));
    }
    ::fcntl(errorPipe_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
    // Once wait has collected the status, the process id may belong to another process, so it must
    // not be killed any more. Otherwise the child is killed and then collected, so that no zombie
    // remains.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {input_, outputPipe_, errorPipe_})
        if (fd >= 0) ::close(fd);
}

// The input pipe is a blocking one, so this waits while the pipe is full and the child isn't
// reading.
bool Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void Child::closeInput() {
    // Storing -1 makes a second call harmless and keeps the destructor from closing a number that
    // may have been reused.
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

// Reads until nothing is left, which relies on the error pipe being non-blocking: an empty pipe
// then gives an error and ends the loop. On a blocking pipe this would wait for the child.
void Child::drain(int fd, std::string& into) {
    char chunk[65536];
    while (true) {
        const auto count = ::read(fd, chunk, sizeof chunk);
        if (count > 0) {
            into.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        // Only a read of zero marks the end; an empty pipe that is still open leaves the flag
        // alone.
        if (count == 0 && fd == errorPipe_) errorEnded_ = true;
        return;
    }
}

// Keeps what it reads in error_, and drains before waiting, so an end that has already come is
// noticed even with no time left.
bool Child::errorEndsWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        drain(errorPipe_, error_);
        if (errorEnded_) return true;
        if (!readable(errorPipe_, deadline)) return false;
    }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (const auto lineFeed = output_.find('\n'); lineFeed != std::string::npos) {
            auto line = output_.substr(0, lineFeed);
            output_.erase(0, lineFeed + 1);
            return line;
        }
        // Bytes without a line feed stay in output_ when the time runs out or the output ends;
        // they aren't returned as a line.
        if (!readable(outputPipe_, deadline)) return std::nullopt;
        char chunk[65536];
        const auto count = ::read(outputPipe_, chunk, sizeof chunk);
        if (count <= 0) return std::nullopt;
        output_.append(chunk, static_cast<std::size_t>(count));
    }
}

// Returns everything gathered and leaves the buffer empty. That can be more than the size asked
// for, as a read isn't cut to fit, or less when the time runs out or the output ends.
std::string Child::readOutput(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<char> chunk(1 << 20);
    while (output_.size() < size && readable(outputPipe_, deadline)) {
        const auto count = ::read(outputPipe_, chunk.data(), chunk.size());
        if (count <= 0) break;
        output_.append(chunk.data(), static_cast<std::size_t>(count));
    }
    return std::exchange(output_, {});
}

// Gives the exit status, or nothing if the child is still running at the deadline. The status is
// kept, so later calls don't wait again.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        // Emptied in every round, because a child that fills the error pipe would block in its
        // write and never exit. Standard output isn't read here.
        drain(errorPipe_, error_);
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL,
            // which is 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Comes after the check on the child, so even a timeout of zero looks once.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // Picks up what the child wrote between the last drain and its exit.
    drain(errorPipe_, error_);
    return status_;
}

std::filesystem::path bridgeProgram() { return testsupport::buildDir() / "bin" / "tomery-mcp"; }

// Makes folders under the root so that the socket path has exactly the length asked for. With a
// root of 20 bytes and 100 asked for, a slash and 40 letters give 61, then a slash and 29 letters
// give 91, and the 9 bytes of the tail make 100. The socket itself isn't created.
std::filesystem::path socketPathOfLength(const std::filesystem::path& root, std::size_t bytes) {
    const std::string tail = "/mcp.sock";
    auto folder = root.string();
    // The 2 keeps room for a slash and at least one letter, so a root that already fits exactly is
    // refused as well.
    if (folder.size() + tail.size() + 2 > bytes) throw std::runtime_error("root too long for the path asked");
    // Folders of at most 40 characters until the length is reached; one byte short lengthens the last name.
    while (folder.size() + tail.size() < bytes) {
        const auto room = bytes - tail.size() - folder.size();
        // With one byte left, a slash would have no name after it. This happens with 42 bytes to
        // fill: a slash and 40 letters take 41, and the "x" makes that name 41 long.
        if (room == 1) folder += "x";
        else folder += "/" + std::string(std::min<std::size_t>(room - 1, 40), 'd');
    }
    std::filesystem::create_directories(folder);
    return folder + tail;
}

}  // namespace assistanttest
