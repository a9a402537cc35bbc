// tomery-mcp: lets an MCP client that speaks over standard input and output reach the app's socket.
#include "Bridge.hpp"

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto connected = tomery::mcp::connectFromCommandLine(arguments, {});
    if (!connected) return connected.error();
    tomery::mcp::relay(*connected);
}
