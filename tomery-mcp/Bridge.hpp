#pragma once
// The bridge between an MCP client's standard input and output and the app's socket: connect (starting the app
// in the background when no location was named and nothing serves), then copy bytes both ways unchanged until
// the app closes the connection, looking at each line only for the request ids still waiting for an answer. Failures are one line "tomery-mcp: <message>" on standard error and status 1.
#include "BridgeOptions.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tomery::mcp {

struct BridgeTiming {
    std::chrono::milliseconds waitForStart{20'000};
    std::chrono::milliseconds pause{200};
};

// One attempt: a connected descriptor whose server runs as `user`, or nothing (no file, nobody listening, no
// permission, another user's server). The path must be at most 103 bytes.
std::optional<int> connectSocket(const std::string& path, uid_t user);

// The app program beside this executable (resolved through /proc/self/exe, never argv[0], the working directory
// or PATH).
std::filesystem::path appBesideBridge();

struct StartedApp {
    pid_t pid = -1;
    int output = -1;  // the read end (non-blocking) of the pipe that is the app's standard output and error
};

// Starts `program --background` in a session of its own, standard input from /dev/null, its standard output and
// error into a pipe of this process's, never the client's streams: its process id and the pipe, or the system's
// text. While the bridge waits for the socket it passes what the app writes on to standard error and watches the
// child, and says so at once when the child ends before serving; then it closes the pipe.
std::expected<StartedApp, std::string> launchApp(const std::filesystem::path& program);

// Reads the command line and connects: the connected descriptor, or the exit status after the usage line or a
// failure line has been written.
std::expected<int, int> connectFromCommandLine(const std::vector<std::string>& arguments, const BridgeTiming& timing);

// Copies standard input to the socket (then half-closes it) and the socket to standard output, on one thread.
// Before it sleeps it polls for a moment (at most 100 µs per wait) while an answer is due or the client came back
// quickly, so an idle bridge uses no processor time.
// When the app's side ends after the client ended its input and had every request answered, or when standard
// output can't be written, the process exits with status 0. When the app goes away first, each request still
// unanswered gets the error -32000 "Tomery closed the connection", the same line goes to standard error, and the
// process exits with status 1.
[[noreturn]] void relay(int socket);

}  // namespace tomery::mcp
