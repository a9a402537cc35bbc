#include "MCPServer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tomery::assistant {

MCPServer::MCPServer(std::string name, std::string version, std::string instructions, std::vector<Tool> tools) {
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    state->version = std::move(version);
    state->instructions = std::move(instructions);
    for (auto& tool : tools) {
        state->order.push_back(tool.name);
        auto toolName = tool.name;
        if (!state->tools.emplace(std::move(toolName), std::move(tool)).second) {
            std::fprintf(stderr, "MCPServer: the tool \"%s\" is given twice\n", state->order.back().c_str());
            std::abort();
        }
    }
    state_ = std::move(state);
}

JSON MCPServer::replyResult(JSON id, JSON result) {
    return JSON::object({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}});
}

JSON MCPServer::replyError(JSON id, int code, std::string message) {
    return JSON::object({{"jsonrpc", "2.0"},
                         {"id", std::move(id)},
                         {"error", JSON::object({{"code", code}, {"message", std::move(message)}})}});
}

std::optional<std::string> MCPServer::handle(std::string_view line) const {
    const auto message = JSON::decode(line);
    if (!message) return replyError(nullptr, -32700, "Parse error").encoded();
    const auto reply = respond(*message);
    if (!reply) return std::nullopt;
    return reply->encoded();
}

std::optional<JSON> MCPServer::respond(const JSON& message) const {
    if (message.arrayValue()) return replyError(nullptr, -32600, "Batches aren't supported");
    const auto* method = message.member("method");
    const auto* methodName = method ? method->stringValue() : nullptr;
    if (methodName) {
        const auto* id = message.member("id");
        if (!id || id->isNull()) return std::nullopt;
        const auto* given = message.member("params");
        const JSON params = given ? *given : JSON(JSON::Object{});
        if (*methodName == "initialize") return initialize(*id, params);
        if (*methodName == "ping") return replyResult(*id, JSON(JSON::Object{}));
        if (*methodName == "tools/list") return toolList(*id);
        if (*methodName == "tools/call") return toolCall(*id, params);
        return replyError(*id, -32601, "Method not found: " + *methodName);
    }
    if (message.member("result") || message.member("error")) return std::nullopt;
    const auto* id = message.member("id");
    return replyError(id ? *id : JSON(), -32600, "Invalid request");
}

JSON MCPServer::initialize(const JSON& id, const JSON& params) const {
    const auto* requested = params.member("protocolVersion");
    const auto* text = requested ? requested->stringValue() : nullptr;
    std::string_view version = protocolVersions.front();
    if (text && std::ranges::find(protocolVersions, std::string_view(*text)) != protocolVersions.end())
        version = *text;
    return replyResult(
        id, JSON::object({{"protocolVersion", version},
                          {"capabilities", JSON::object({{"tools", JSON::object({{"listChanged", false}})}})},
                          {"serverInfo", JSON::object({{"name", state_->name},
                                                       {"title", "Tomery"},
                                                       {"version", state_->version}})},
                          {"instructions", state_->instructions}}));
}

JSON MCPServer::toolList(const JSON& id) const {
    JSON::Array listings;
    for (const auto& name : state_->order)
        if (const auto found = state_->tools.find(name); found != state_->tools.end())
            listings.push_back(found->second.listing());
    return replyResult(id, JSON::object({{"tools", JSON(std::move(listings))}}));
}

JSON MCPServer::toolCall(const JSON& id, const JSON& params) const {
    const auto* name = params.member("name");
    const auto* toolName = name ? name->stringValue() : nullptr;
    if (!toolName) return replyError(id, -32602, "tools/call needs a tool name");
    const auto found = state_->tools.find(*toolName);
    if (found == state_->tools.end()) return replyError(id, -32602, "Unknown tool: " + *toolName);
    Arguments arguments;
    if (const auto* given = params.member("arguments"); given && given->objectValue())
        arguments.values = *given->objectValue();
    return replyResult(id, found->second.call(arguments));
}

}  // namespace tomery::assistant
