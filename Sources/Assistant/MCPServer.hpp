#pragma once
// The protocol core of the assistant: one received line in, at most one reply out. It speaks JSON-RPC 2.0 as the
// Model Context Protocol uses it (initialize, ping, tools/list, tools/call) and knows nothing of sockets. The
// server is immutable and keeps no state between lines, so one value is shared by every connection and thread;
// copies share the tools. A tool may block: `handle` runs on whatever thread calls it.
//
// Protocol faults are JSON-RPC errors, answered with the request's id whenever it can be read, even from a line
// that isn't valid JSON: -32700 "Parse error", -32600 "Batches aren't supported" (id null), -32600 "Invalid
// request" (not an object, no "jsonrpc": "2.0", an id that is neither a text nor a number, no text method),
// -32601 "Method not found: <method>", -32602 "tools/call needs a tool name", "Unknown tool: <name>", "The
// tool's arguments must be an object." and, for a text JSON can't hold (a lone UTF-16 surrogate), "Invalid
// params: ...". Tool faults, arguments that don't fit the tool's input schema among them, are tool results with
// "isError". Notifications (no id, or a null one) and the client's own replies get no answer.
#include "Assistant/JSON.hpp"
#include "Assistant/Tool.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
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

    // The encoded reply to one line (without its line feed), or nothing when no reply is due. A stopped `stop`
    // tells a running tool that its request was given up.
    std::optional<std::string> handle(std::string_view line, std::stop_token stop = {}) const;
    // The reply to one decoded message, or nothing.
    std::optional<JSON> respond(const JSON& message, std::stop_token stop = {}) const;
    // The reply to a line that isn't valid JSON, with the id read from it when it has a readable one.
    static JSON undecodable(std::string_view line);
    // The "id" member of an object's text, read without decoding the rest: a text or a number, or nothing.
    static std::optional<JSON> readableID(std::string_view line);
    // A scalar member of an object's text by its key, read the same way (an array or object value is nothing).
    static std::optional<JSON> readableMember(std::string_view line, std::string_view key);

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
    JSON toolCall(const JSON& id, const JSON& params, std::stop_token stop) const;

    std::shared_ptr<const State> state_;
};

}  // namespace tomery::assistant
