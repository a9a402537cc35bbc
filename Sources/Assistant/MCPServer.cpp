/*
 * Turns one line of JSON text into the text of its reply. A line enters through handle, which
 * decodes it and passes the message to respond; that checks the message's shape and picks the
 * method that answers it. A line that doesn't decode goes to undecodable instead, which repairs or
 * scans the raw text just to find the id to answer with. The constructor fills the shared state
 * once, and the request methods then read it through a pointer to const.
 */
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
        // The order list keeps the names as they were given, since the map sorts by name. It also
        // holds the copy that the message below prints, because by then the tool and toolName may
        // have been moved from.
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

namespace {

bool isValidID(const JSON& id) { return id.stringValue() || id.numberValue(); }

// The text with every lone UTF-16 surrogate escape (a \uD800 to \uDFFF not part of a pair) written as U+FFFD, or
// nothing when it has none.
std::optional<std::string> withoutLoneSurrogates(std::string_view line) {
    auto hexAt = [&](std::size_t at) -> std::optional<unsigned> {
        // The length check comes first, so a position near or past the end of the line gives
        // nothing instead of an out-of-range read. The lookup of a pair's second half relies on
        // this.
        if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const char c = line[i];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    };
    std::string out;
    bool found = false;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!inString) {
            if (c == '"') inString = true;
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            inString = false;
            out.push_back(c);
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const auto unit = hexAt(i);
        if (!unit) {
            out.append(line.substr(i, std::min<std::size_t>(2, line.size() - i)));
            ++i;
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = hexAt(i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(line.substr(i, 12));
                i += 11;
                continue;
            }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
            out += "\\ufffd";
            found = true;
        } else {
            out.append(line.substr(i, 6));
        }
        i += 5;
    }
    if (!found) return std::nullopt;
    return out;
}

}  // namespace

std::optional<JSON> MCPServer::readableID(std::string_view line) {
    auto id = readableMember(line, "id");
    // The scan can also return true, false or null, which are no usable ids.
    if (id && isValidID(*id)) return id;
    return std::nullopt;
}

// Walks the raw text, tracking nesting depth and the last character outside a text, and decodes
// just the value it finds. The first matching key decides, even when its value turns out
// unreadable. Keys are compared as written, so one spelled with escapes isn't matched.
std::optional<JSON> MCPServer::readableMember(std::string_view line, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    int depth = 0;
    char previous = 0;  // the last character outside a text
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            const auto start = i;
            for (++i; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\') ++i;
            if (i >= line.size()) return std::nullopt;
            const auto text = line.substr(start, i - start + 1);
            // A key of the outer object sits at depth 1 right after an opening brace or a comma.
            // In {"a":"id","b":{"id":1},"id":7} the first "id" follows a colon and the second is
            // at depth 2, so the result is 7.
            if (depth == 1 && (previous == '{' || previous == ',') && text == quoted) {
                auto at = line.find_first_not_of(" \t\r\n", i + 1);
                if (at == std::string_view::npos || line[at] != ':') return std::nullopt;
                at = line.find_first_not_of(" \t\r\n", at + 1);
                if (at == std::string_view::npos) return std::nullopt;
                std::size_t end = at;
                if (line[at] == '"') {
                    for (++end; end < line.size() && line[end] != '"'; ++end)
                        if (line[end] == '\\') ++end;
                    ++end;
                } else {
                    // A number or a word ends at the next delimiter. An array or object is cut
                    // before its closing bracket, as [1,2] becomes [1, so decoding fails and the
                    // result is nothing.
                    end = line.find_first_of(",}] \t\r\n", at);
                    if (end == std::string_view::npos) end = line.size();
                }
                // An unclosed text leaves end past the line's length after the step over its
                // missing quote; substr would quietly shorten it.
                if (end > line.size()) return std::nullopt;
                auto value = JSON::decode(line.substr(at, end - at));
                if (value) return *value;
                return std::nullopt;
            }
            previous = '"';
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '{' || c == '[') {
            if (depth == 0 && c == '[') return std::nullopt;
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
        previous = c;
    }
    return std::nullopt;
}

JSON MCPServer::undecodable(std::string_view line) {
    // The repaired text serves to read the id and is never run as a request. If it still doesn't
    // decode or has no usable id, the raw scan below takes over and the answer is a parse error.
    if (const auto repaired = withoutLoneSurrogates(line)) {
        const auto message = JSON::decode(*repaired);
        const auto* id = message ? message->member("id") : nullptr;
        if (id && isValidID(*id))
            return replyError(*id, -32602,
                              "Invalid params: a text holds a lone UTF-16 surrogate (\\ud800 to \\udfff), which "
                              "isn't a character.");
    }
    return replyError(readableID(line).value_or(JSON()), -32700, "Parse error");
}

std::optional<std::string> MCPServer::handle(std::string_view line, std::stop_token stop) const {
    const auto message = JSON::decode(line);
    if (!message) return undecodable(line).encoded();
    const auto reply = respond(*message, std::move(stop));
    if (!reply) return std::nullopt;
    return reply->encoded();
}

std::optional<JSON> MCPServer::respond(const JSON& message, std::stop_token stop) const {
    if (message.arrayValue()) return replyError(nullptr, -32600, "Batches aren't supported");
    if (!message.objectValue()) return replyError(nullptr, -32600, "Invalid request");
    const auto* id = message.member("id");
    // A null id passes this check and is then treated like a missing one.
    if (id && !id->isNull() && !isValidID(*id)) return replyError(nullptr, -32600, "Invalid request");
    const bool answerable = id && !id->isNull();
    const auto* version = message.member("jsonrpc");
    const bool versioned = version && version->stringValue() && *version->stringValue() == "2.0";
    const auto* method = message.member("method");
    const auto* methodName = method ? method->stringValue() : nullptr;
    if (methodName) {
        // This comes before the version check and the dispatch, so a message without an id gets no
        // error and runs no tool, even when it names tools/call.
        if (!answerable) return std::nullopt;
        if (!versioned) return replyError(*id, -32600, "Invalid request");
        const auto* given = message.member("params");
        // Missing params become an empty object, so the methods below can look up members without
        // a special case.
        const JSON params = given ? *given : JSON(JSON::Object{});
        if (*methodName == "initialize") return initialize(*id, params);
        if (*methodName == "ping") return replyResult(*id, JSON(JSON::Object{}));
        if (*methodName == "tools/list") return toolList(*id);
        if (*methodName == "tools/call") return toolCall(*id, params, std::move(stop));
        return replyError(*id, -32601, "Method not found: " + *methodName);
    }
    // A message with no text method but a result or an error is a reply from the client; answering
    // it would be answering an answer.
    if (message.member("result") || message.member("error")) return std::nullopt;
    return replyError(answerable ? *id : JSON(), -32600, "Invalid request");
}

JSON MCPServer::initialize(const JSON& id, const JSON& params) const {
    const auto* requested = params.member("protocolVersion");
    const auto* text = requested ? requested->stringValue() : nullptr;
    std::string_view version = protocolVersions.front();
    // A supported version is echoed and anything else gets the first of the list: "2025-03-26"
    // returns itself, "2030-01-01" returns "2025-11-25". The view points into params, which
    // outlives the reply being built.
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

JSON MCPServer::toolCall(const JSON& id, const JSON& params, std::stop_token stop) const {
    const auto* name = params.member("name");
    const auto* toolName = name ? name->stringValue() : nullptr;
    if (!toolName) return replyError(id, -32602, "tools/call needs a tool name");
    const auto found = state_->tools.find(*toolName);
    if (found == state_->tools.end()) return replyError(id, -32602, "Unknown tool: " + *toolName);
    Arguments arguments;
    // Missing or null arguments leave the tool an empty set, and the tool is still called.
    if (const auto* given = params.member("arguments"); given && !given->isNull()) {
        if (!given->objectValue()) return replyError(id, -32602, "The tool's arguments must be an object.");
        arguments.values = *given->objectValue();
    }
    arguments.stop = std::move(stop);
    // Whatever the tool returns is sent as a result, so a tool's own failure doesn't become a
    // protocol error.
    return replyResult(id, found->second.call(arguments));
}

}  // namespace tomery::assistant
