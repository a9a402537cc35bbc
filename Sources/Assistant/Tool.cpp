#include "Tool.hpp"

#include <exception>

namespace tomery::assistant {

namespace {

constexpr const char* notWritable = "Tomery couldn't write this answer as JSON: it holds a number that isn't finite.";

}  // namespace

JSON Tool::listing() const {
    return JSON::object({{"name", name},
                         {"title", title},
                         {"description", description},
                         {"inputSchema", input},
                         {"annotations", JSON::object({{"title", title},
                                                       {"readOnlyHint", readOnly},
                                                       {"destructiveHint", destructive},
                                                       {"openWorldHint", false}})}});
}

JSON Tool::textResult(std::string text, bool isError) {
    return JSON::object({{"content", JSON::array({JSON::object({{"type", "text"}, {"text", std::move(text)}})})},
                         {"isError", isError}});
}

JSON Tool::call(const Arguments& arguments) const {
    std::expected<JSON, ToolFailure> outcome = std::unexpected(ToolFailure{"This tool has nothing to run."});
    try {
        if (run) outcome = run(arguments);
    } catch (const std::exception& error) {
        outcome = std::unexpected(ToolFailure{error.what()});
    } catch (...) {
        outcome = std::unexpected(ToolFailure{"The tool failed."});
    }
    if (!outcome) return textResult(std::move(outcome.error().description), true);
    auto text = outcome->encode();
    if (!text) return textResult(notWritable, true);
    return textResult(std::move(*text), false);
}

}  // namespace tomery::assistant
