#include "Tool.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

namespace tomery::assistant {

namespace {

constexpr const char* notWritable = "Tomery couldn't write this answer as JSON: it holds a number that isn't finite.";

}  // namespace

std::optional<ToolFailure> Tool::checkArguments(const Arguments& arguments) const {
    const auto* properties = input.member("properties") ? input.member("properties")->objectValue() : nullptr;
    const auto* closed = input.member("additionalProperties");
    const bool onlyListed = closed && closed->boolValue() == false;
    // Without a required argument the tool's own refusal of it comes first.
    if (const auto* required = input.member("required"); required && required->arrayValue())
        for (const auto& name : *required->arrayValue())
            if (const auto* text = name.stringValue(); text && !arguments.present(*text)) return std::nullopt;
    for (const auto& [name, value] : arguments.values) {
        const JSON* schema = properties ? [&]() -> const JSON* {
            const auto found = properties->find(name);
            return found == properties->end() ? nullptr : &found->second;
        }()
                                        : nullptr;
        if (!schema) {
            if (!onlyListed) continue;
            std::string known;
            if (properties)
                for (const auto& [listed, ignored] : *properties) known += (known.empty() ? "" : ", ") + listed;
            return Arguments::refusal(name, known.empty() ? "\u201D isn't an argument of " + this->name + "; it takes none."
                                                          : "\u201D isn't an argument of " + this->name + " (it takes " +
                                                                known + ").");
        }
        // A null stands for an absent optional argument, as the readers take it.
        if (value.isNull()) continue;
        // Bounds of a whole-number argument hold only for whole numbers: another number is the tool's to refuse.
        const auto* type = schema->member("type");
        const bool whole = type && type->stringValue() && *type->stringValue() == "integer";
        if (const auto number = whole && !value.integerValue() ? std::nullopt : value.numberValue()) {
            const auto* minimum = schema->member("minimum");
            if (minimum && minimum->numberValue() && *number < *minimum->numberValue())
                return Arguments::refusal(name, "\u201D must be at least " + minimum->encoded() + ".");
            const auto* maximum = schema->member("maximum");
            if (maximum && maximum->numberValue() && *number > *maximum->numberValue())
                return Arguments::refusal(name, "\u201D must be at most " + maximum->encoded() + ".");
        }
    }
    return std::nullopt;
}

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
    if (auto refused = checkArguments(arguments)) return textResult(std::move(refused->description), true);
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
