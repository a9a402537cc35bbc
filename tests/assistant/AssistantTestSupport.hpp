#pragma once
// What the assistant's tests share: a server with stub tools, the protocol cases every transport must answer
// byte for byte, a raw line client of a Unix socket, and a child process with pipes on its standard streams.
#include "Assistant/MCPServer.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace assistanttest {

using namespace std::chrono_literals;

// Tools "echo" (answers its arguments), "slow" (sleeps `slowFor`, answers "slept"), "fail" (a ToolFailure
// "The stub tool failed on purpose."), "nan" (answers {"value": NaN}), "throws" (throws std::runtime_error
// "thrown on purpose"), "stoppable" (waits up to 20 s for its request to be stopped, counting it in
// `stoppedCalls`) and "big" (answers a text of `bigReplyBytes`); name "tomery", version "1.2.3", instructions
// "Stub instructions.".
tomery::assistant::MCPServer stubServer(std::chrono::milliseconds slowFor = 2000ms);
std::atomic<int>& stoppedCalls();
constexpr std::size_t bigReplyBytes = 200'000;

struct ProtocolCase {
    std::string line;
    std::optional<std::string> reply;  // none: no reply is due
};
std::vector<ProtocolCase> protocolCases();

// A client of a Unix stream socket that writes bytes and reads reply lines.
class LineClient {
public:
    explicit LineClient(const std::filesystem::path& socket);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes);
    // The next line without its line feed; none when the time runs out or the stream ends first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
    // True when the server closes the stream (end of file or a reset) within the time; bytes still unread
    // count as not closed yet.
    bool closedWithin(std::chrono::milliseconds timeout);
    void halfClose();

private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A child program with pipes on its standard input, output and error, given environment variables on top of this
// process's; killed and reaped on destruction.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {},
          const std::filesystem::path& workingDirectory = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool write(std::string_view bytes);
    void closeInput();
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
    // Reads standard output until it ends or `size` bytes have come; what came.
    std::string readOutput(std::size_t size, std::chrono::milliseconds timeout = 30s);
    // The exit status, or none when the program still runs after `timeout`. Standard error is collected too.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
    const std::string& errorOutput() const { return error_; }
    // Whether standard error reached its end (every holder of its writing side closed it) within `timeout`.
    bool errorEndsWithin(std::chrono::milliseconds timeout);
    std::string output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    void drain(int fd, std::string& into);
    pid_t pid_ = -1;
    int input_ = -1;
    int outputPipe_ = -1;
    int errorPipe_ = -1;
    std::string output_;
    std::string error_;
    std::optional<int> status_;
    bool errorEnded_ = false;
};

// The bridge built into bin/ beside the app.
std::filesystem::path bridgeProgram();

// A path of exactly `bytes` bytes ending in "/mcp.sock" under `root`, its folders made.
std::filesystem::path socketPathOfLength(const std::filesystem::path& root, std::size_t bytes);

}  // namespace assistanttest
