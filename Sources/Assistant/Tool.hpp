#pragma once
// One tool of the MCP server: its name, texts, input schema, hints and the work it does. `run` is called on a
// worker thread, may block, and answers a value or a `ToolFailure`; `call` turns either outcome into the result
// of a tools/call, and never fails: an exception that escapes `run` becomes a failure too.
#include "Assistant/Arguments.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tomery::assistant {

struct Tool {
    using Run = std::function<std::expected<JSON, ToolFailure>(const Arguments& arguments)>;

    std::string name;
    std::string title;
    std::string description;
    JSON input;
    // The hints of tools/list, as MCP defines them: readOnly, it changes nothing; destructive, it may delete or
    // overwrite; idempotent, calling it again with the same arguments changes nothing more; openWorld, it reaches
    // things outside Tomery and this computer (mail, the web, an AI service).
    bool readOnly = false;
    bool destructive = false;
    bool idempotent = false;
    bool openWorld = false;
    Run run;

    // The tool's entry in the answer to tools/list.
    JSON listing() const;
    // {"content": [{"type": "text", "text": …}], "isError": …}: the value as JSON text, or the failure's text.
    // A value that can't be written as JSON is a failure of its own, so the request still gets its answer.
    // Arguments are first checked against `input`, and nothing runs unless they fit it: no names it doesn't list
    // when it says additionalProperties false, every required name present, and each value of its kind ("type",
    // one name or a list), in its "enum", within its minimum and maximum, lists with their minItems and items of
    // their kind. A null counts as absent, as the readers take it.
    JSON call(const Arguments& arguments) const;
    // The first argument that doesn't fit `input`, as the sentence for the agent.
    std::optional<ToolFailure> checkArguments(const Arguments& arguments) const;

    static JSON textResult(std::string text, bool isError);
};

}  // namespace tomery::assistant
