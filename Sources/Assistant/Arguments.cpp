/*
 * Reads typed values out of a call's argument object and words the refusals. The optional readers
 * go through present and answer in two layers: an error for a wrong type, and inside a success an
 * empty optional for a missing or null argument. Callers therefore test the expected first and the
 * optional second. The required readers for strings and integers build on the optional ones and
 * turn the empty layer into a refusal.
 */
#include "Arguments.hpp"

namespace tomery::assistant {

namespace {

// Each tail begins with the closing curly quote, because refusal writes the opening quote and the
// name before it. A new tail must do the same or the quote stays open.
constexpr std::string_view notIds = "\u201D must be a non-empty list of book ids.";
constexpr std::string_view notString = "\u201D must be a string.";
constexpr std::string_view required = "\u201D is required.";
constexpr std::string_view notWhole = "\u201D must be a whole number.";
constexpr std::string_view notNumber = "\u201D must be a number.";
constexpr std::string_view notBool = "\u201D must be true or false.";
constexpr std::string_view notStrings = "\u201D must be a list of strings.";

}  // namespace

ToolFailure Arguments::refusal(std::string_view name, std::string_view tail) {
    std::string text("\u201C");
    text.append(name).append(tail);
    return {std::move(text)};
}

// The pointer leads into values, so it holds only as long as that object is left unchanged.
const JSON* Arguments::present(std::string_view name) const {
    const auto found = values.find(name);
    if (found == values.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

std::expected<std::vector<std::int64_t>, ToolFailure> Arguments::idList(std::string_view name) const {
    const auto* value = present(name);
    // A missing key, a null, a value that isn't an array and an empty array all end in the same
    // refusal.
    const auto* items = value ? value->arrayValue() : nullptr;
    if (!items || items->empty()) return std::unexpected(refusal(name, notIds));
    std::vector<std::int64_t> ids;
    ids.reserve(items->size());
    for (const auto& item : *items) {
        const auto id = item.integerValue();
        // One bad item refuses the whole list; the ids read before it are not returned.
        if (!id) return std::unexpected(refusal(name, notIds));
        ids.push_back(*id);
    }
    return ids;
}

std::expected<std::optional<std::string>, ToolFailure> Arguments::string(std::string_view name) const {
    const auto* value = present(name);
    if (!value) return std::optional<std::string>();
    // An empty string passes here as a value. Only requiredString turns it away.
    if (const auto* text = value->stringValue()) return std::optional(*text);
    return std::unexpected(refusal(name, notString));
}

std::expected<std::string, ToolFailure> Arguments::requiredString(std::string_view name) const {
    auto text = string(name);
    if (!text) return std::unexpected(text.error());
    // Missing, null and "" are all reported as required, while a value of another type keeps the
    // "must be a string" refusal from above.
    if (!*text || (*text)->empty()) return std::unexpected(refusal(name, required));
    return std::move(**text);
}

std::expected<std::optional<std::int64_t>, ToolFailure> Arguments::integer(std::string_view name) const {
    const auto* value = present(name);
    if (!value) return std::optional<std::int64_t>();
    // The condition asks whether there is a whole number, not whether it is nonzero, so 0 is
    // accepted.
    if (const auto whole = value->integerValue()) return std::optional(*whole);
    return std::unexpected(refusal(name, notWhole));
}

std::expected<std::int64_t, ToolFailure> Arguments::requiredInteger(std::string_view name) const {
    const auto whole = integer(name);
    if (!whole) return std::unexpected(whole.error());
    // Tests for presence too: an argument of 0 satisfies the requirement.
    if (!*whole) return std::unexpected(refusal(name, required));
    return **whole;
}

std::expected<std::optional<double>, ToolFailure> Arguments::number(std::string_view name) const {
    const auto* value = present(name);
    if (!value) return std::optional<double>();
    // The reader to use where fractions count, since integer refuses a value such as 0.5.
    if (const auto number = value->numberValue()) return std::optional(*number);
    return std::unexpected(refusal(name, notNumber));
}

std::expected<std::optional<bool>, ToolFailure> Arguments::boolean(std::string_view name) const {
    const auto* value = present(name);
    if (!value) return std::optional<bool>();
    // Tests that a flag was given, not that it is true: an explicit false comes back as a present
    // false, distinct from an absent argument.
    if (const auto flag = value->boolValue()) return std::optional(*flag);
    return std::unexpected(refusal(name, notBool));
}

std::expected<std::optional<std::vector<std::string>>, ToolFailure> Arguments::strings(std::string_view name) const {
    const auto* value = present(name);
    if (!value) return std::optional<std::vector<std::string>>();
    const auto* items = value->arrayValue();
    if (!items) return std::unexpected(refusal(name, notStrings));
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const auto& item : *items) {
        const auto* text = item.stringValue();
        if (!text) return std::unexpected(refusal(name, notStrings));
        texts.push_back(*text);
    }
    // An empty array gives a present, empty list. A caller that needs at least one string has to
    // test for that itself, as the add_books tool does with paths.
    return std::optional(std::move(texts));
}

}  // namespace tomery::assistant
