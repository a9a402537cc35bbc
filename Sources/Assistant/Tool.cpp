/*
 * Takes a tool call from its arguments to the result of tools/call. `call` has `checkArguments`
 * test the names and then, through `misfit`, each value against the input schema; only arguments
 * that pass reach `run`. A refusal, a failure, an exception from `run` and a value all leave
 * through `textResult`. `describe` words a refusal from the same schema that `misfit` tests, so a
 * schema change alters both the check and its message. Schema keywords these helpers don't look up
 * have no effect, so a tool relying on others must check them in `run`.
 */
#include "Tool.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

namespace tomery::assistant {

namespace {

constexpr const char* notWritable = "Tomery couldn't write this answer as JSON: it holds a number that isn't finite.";

// The schema's "type" as a list of names (one name, or the names of an array of them); empty when it sets none.
std::vector<std::string_view> typeNames(const JSON& schema) {
    // The views point at strings inside `schema`, which must outlive the list.
    std::vector<std::string_view> names;
    const auto* type = schema.member("type");
    if (!type) return names;
    if (const auto* one = type->stringValue()) names.push_back(*one);
    if (const auto* many = type->arrayValue())
        for (const auto& item : *many)
            if (const auto* name = item.stringValue()) names.push_back(*name);
    return names;
}

// Tells whether a value is of the named JSON Schema type. A type name not listed here matches no
// value.
bool hasKind(const JSON& value, std::string_view type) {
    switch (value.kind()) {
    case JSON::Kind::null: return type == "null";
    case JSON::Kind::boolean: return type == "boolean";
    // A whole number fits both "integer" and "number", while 2.5 fits only "number".
    // `integerValue` decides what counts as whole.
    case JSON::Kind::number: return type == "number" || (type == "integer" && value.integerValue());
    case JSON::Kind::string: return type == "string";
    case JSON::Kind::array: return type == "array";
    case JSON::Kind::object: return type == "object";
    }
    return false;
}

// The plural form is for items of a list. Whatever isn't matched above the last line is worded as
// "null".
std::string kindWords(std::string_view type, bool plural) {
    if (type == "integer") return plural ? "whole numbers" : "a whole number";
    if (type == "number") return plural ? "numbers" : "a number";
    if (type == "boolean") return plural ? "true/false" : "true or false";
    if (type == "string") return plural ? "strings" : "a string";
    if (type == "array") return plural ? "lists" : "a list";
    if (type == "object") return plural ? "objects" : "an object";
    return "null";
}

// What a value of `schema` is, for "must be …": "a whole number", "a non-empty list of whole numbers", "a list of
// strings, numbers, true/false or null". An argument's own null is left out: there it stands for absent.
std::string describe(const JSON& schema, bool item = false) {
    std::vector<std::string> kinds;
    for (const auto type : typeNames(schema)) {
        if (type == "null" && !item) continue;
        std::string one = kindWords(type, item);
        if (type == "array") {
            const auto* minimum = schema.member("minItems");
            // `substr(2)` cuts the leading "a " so that "a list" becomes "a non-empty list". The
            // plural "lists" has no article to cut, so changing the wording in `kindWords` means
            // changing this too.
            if (minimum && minimum->integerValue().value_or(0) > 0)
                one = item ? "non-empty " + one : "a non-empty " + one.substr(2);
            // The recursion words the items in the plural and names null among them. An array with
            // `minItems` 1 and integer items becomes "a non-empty list of whole numbers".
            if (const auto* items = schema.member("items"); items && !typeNames(*items).empty())
                one += " of " + describe(*items, true);
        }
        kinds.push_back(std::move(one));
    }
    std::string words;
    // Commas join all but the last pair, which gets "or": three kinds read "a string, a number or
    // a list".
    for (std::size_t i = 0; i < kinds.size(); ++i)
        words += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + kinds[i];
    return words;
}

// The first way `value` doesn't fit `schema`, as the sentence refusing the argument `name`; nothing when it fits.
// The subset the tools' schemas use: type (a name or a list of names), enum, minimum, maximum, items, minItems,
// and for objects properties and additionalProperties.
std::optional<std::string> misfit(const JSON& schema, const JSON& value, std::string_view name) {
    // Describes the whole of `schema`, so a fault deep inside a list or object is reported as what
    // the entire argument must be.
    const auto mustBe = [&] { return Arguments::refusal(name, "\u201D must be " + describe(schema) + ".").description; };
    const auto types = typeNames(schema);
    // A schema without a "type" accepts every kind, and the checks below still apply.
    if (!types.empty() && std::ranges::none_of(types, [&](auto type) { return hasKind(value, type); })) return mustBe();
    if (const auto* allowed = schema.member("enum"); allowed && allowed->arrayValue()) {
        const auto& choices = *allowed->arrayValue();
        // Values are compared whole, so a string in another case isn't a match. In the message
        // strings appear bare and other values as JSON.
        if (std::ranges::find(choices, value) == choices.end()) {
            std::string listed;
            for (const auto& choice : choices)
                listed += (listed.empty() ? "" : ", ") + (choice.stringValue() ? *choice.stringValue() : choice.encoded());
            const std::string given = value.stringValue() ? *value.stringValue() : value.encoded();
            return "Unknown " + std::string(name) + " \u201C" + given + "\u201D: " + listed + ".";
        }
    }
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is refused. Values
    // that aren't numbers skip this, which lets one argument accept a string or a bounded number.
    if (const auto number = value.numberValue()) {
        const auto* minimum = schema.member("minimum");
        if (minimum && minimum->numberValue() && *number < *minimum->numberValue())
            return Arguments::refusal(name, "\u201D must be at least " + minimum->encoded() + ".").description;
        const auto* maximum = schema.member("maximum");
        if (maximum && maximum->numberValue() && *number > *maximum->numberValue())
            return Arguments::refusal(name, "\u201D must be at most " + maximum->encoded() + ".").description;
    }
    // The length is tested before the items, so an empty list with `minItems` 1 is refused at
    // once. An item's own sentence is thrown away; it only shows that the list doesn't fit.
    if (const auto* items = value.arrayValue()) {
        const auto* minimum = schema.member("minItems");
        if (minimum && minimum->integerValue() && static_cast<std::int64_t>(items->size()) < *minimum->integerValue())
            return mustBe();
        // A list's items have no absent form: a null there is a value like any other.
        if (const auto* itemSchema = schema.member("items"))
            for (const auto& item : *items)
                if (misfit(*itemSchema, item, name)) return mustBe();
    }
    if (const auto* members = value.objectValue()) {
        const auto* properties = schema.member("properties") ? schema.member("properties")->objectValue() : nullptr;
        const auto* closed = schema.member("additionalProperties");
        // An empty optional doesn't equal false, so an `additionalProperties` that is missing or
        // isn't a boolean leaves the object open to other keys.
        const bool onlyListed = closed && closed->boolValue() == false;
        for (const auto& [key, member] : *members) {
            // Without `properties` the iterator is only a placeholder; the test of `properties`
            // comes first in the next condition, so it is never compared or dereferenced.
            const auto found = properties ? properties->find(key) : JSON::Object::const_iterator();
            if (!properties || found == properties->end()) {
                if (onlyListed) return Arguments::refusal(name, "\u201D can't hold " + key + ".").description;
                continue;
            }
            // A null member counts as absent, like a null argument, but unlike a null in a list.
            if (!member.isNull() && misfit(found->second, member, key)) return mustBe();
        }
    }
    return std::nullopt;
}

}  // namespace

// Runs three passes, over unknown names, missing names and then values, and returns at the first
// refusal, so the agent learns of one problem at a time.
std::optional<ToolFailure> Tool::checkArguments(const Arguments& arguments) const {
    const auto* properties = input.member("properties") ? input.member("properties")->objectValue() : nullptr;
    const auto* closed = input.member("additionalProperties");
    const bool onlyListed = closed && closed->boolValue() == false;
    // Unknown names first: a misspelt argument says so rather than that another one is missing.
    if (onlyListed)
        for (const auto& [name, value] : arguments.values) {
            if (properties && properties->contains(name)) continue;
            std::string known;
            if (properties)
                for (const auto& [listed, ignored] : *properties) known += (known.empty() ? "" : ", ") + listed;
            return Arguments::refusal(name, known.empty() ? "\u201D isn't an argument of " + this->name + "; it takes none."
                                                          : "\u201D isn't an argument of " + this->name + " (it takes " +
                                                                known + ").");
        }
    if (const auto* required = input.member("required"); required && required->arrayValue())
        for (const auto& name : *required->arrayValue())
            if (const auto* text = name.stringValue(); text && !arguments.present(*text))
                return Arguments::refusal(*text, "\u201D is required.");
    // Without listed properties there is nothing to hold the values against.
    if (!properties) return std::nullopt;
    for (const auto& [name, value] : arguments.values) {
        // A null stands for an absent optional argument, as the readers take it.
        if (value.isNull()) continue;
        const auto found = properties->find(name);
        // An unlisted name gets this far only when the schema allows extra ones, and then its
        // value goes unchecked.
        if (found == properties->end()) continue;
        if (auto refused = misfit(found->second, value, name)) return ToolFailure{std::move(*refused)};
    }
    return std::nullopt;
}

// MCP has a title on the tool itself and another among the annotations, so the same text fills
// both.
JSON Tool::listing() const {
    return JSON::object({{"name", name},
                         {"title", title},
                         {"description", description},
                         {"inputSchema", input},
                         {"annotations", JSON::object({{"title", title},
                                                       {"readOnlyHint", readOnly},
                                                       {"destructiveHint", destructive},
                                                       {"idempotentHint", idempotent},
                                                       {"openWorldHint", openWorld}})}});
}

JSON Tool::textResult(std::string text, bool isError) {
    return JSON::object({{"content", JSON::array({JSON::object({{"type", "text"}, {"text", std::move(text)}})})},
                         {"isError", isError}});
}

JSON Tool::call(const Arguments& arguments) const {
    // This first outcome stays in place when `run` is unset, since calling an empty
    // `std::function` would throw.
    std::expected<JSON, ToolFailure> outcome = std::unexpected(ToolFailure{"This tool has nothing to run."});
    if (auto refused = checkArguments(arguments)) return textResult(std::move(refused->description), true);
    try {
        if (run) outcome = run(arguments);
    } catch (const std::exception& error) {
        // The exception's own text goes to the agent. The catch-all after it covers thrown objects
        // that aren't standard exceptions and have no text to give.
        outcome = std::unexpected(ToolFailure{error.what()});
    } catch (...) {
        outcome = std::unexpected(ToolFailure{"The tool failed."});
    }
    if (!outcome) return textResult(std::move(outcome.error().description), true);
    // Encoding can fail even after a successful run, so the result is marked as an error only once
    // that is known.
    auto text = outcome->encode();
    if (!text) return textResult(notWritable, true);
    return textResult(std::move(*text), false);
}

}  // namespace tomery::assistant
