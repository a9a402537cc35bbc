#pragma once
// A tool's refusal or failure, as one sentence for the agent. The server sends it as the text of a tool result
// with "isError" true; it never becomes a JSON-RPC error.
#include <string>

namespace tomery::assistant {

struct ToolFailure {
    std::string description;

    bool operator==(const ToolFailure&) const = default;
};

}  // namespace tomery::assistant
