#pragma once
// The protocol core of the assistant: one received line in, at most one reply out. It speaks JSON-RPC 2.0 as the
// Model Context Protocol uses it (initialize, ping, tools/list, tools/call) and knows nothing of sockets. The
// server is immutable and keeps no state between lines, so one value is shared by every connection and thread;
// copies share the tools. A tool may block: `handle` runs on whatever thread calls it.
//
// Protocol faults are JSON-RPC errors: -32700 "Parse error" (id null), -32600 "Batches aren't supported" (id
// null), -32600 "Invalid request" (the message's id when it has one), -32601 "Method not found: <method>",
// -32602 "tools/call needs a tool name" and "Unknown tool: <name>". Tool faults are tool results with "isError".
// Notifications (no id, or a null one) and the client's own replies get no answer.
#include "Assistant/JSON.hpp"
#include "Assistant/Tool.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

class MCPServer {
public:
    // The supported protocol versions, newest first; the first is also the answer to any other request.
    static constexpr std::array<std::string_view, 4> protocolVersions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

    // Tool names must be unique: a repeated name stops the program (the list is fixed when the app is built).
    MCPServer(std::string name, std::string version, std::string instructions, std::vector<Tool> tools);

    // The encoded reply to one line (without its line feed), or nothing when no reply is due.
    std::optional<std::string> handle(std::string_view line) const;
    // The reply to one decoded message, or nothing.
    std::optional<JSON> respond(const JSON& message) const;

    static JSON replyResult(JSON id, JSON result);
    static JSON replyError(JSON id, int code, std::string message);

    const std::string& name() const { return state_->name; }
    const std::string& version() const { return state_->version; }

private:
    struct State {
        std::string name;
        std::string version;
        std::string instructions;
        std::map<std::string, Tool, std::less<>> tools;
        std::vector<std::string> order;
    };

    JSON initialize(const JSON& id, const JSON& params) const;
    JSON toolList(const JSON& id) const;
    JSON toolCall(const JSON& id, const JSON& params) const;

    std::shared_ptr<const State> state_;
};

}  // namespace tomery::assistant
