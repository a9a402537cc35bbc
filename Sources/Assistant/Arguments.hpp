#pragma once
// The "arguments" object of one tools/call and its typed readers. Each reader takes the argument's name and
// refuses with a sentence that quotes the name in curly quotes, for example: “ids” must be a non-empty list of
// book ids. A JSON null counts as absent for every optional reader; whole numbers are those of
// `JSON::integerValue` (no fraction, magnitude below 9e15).
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

struct Arguments {
    JSON::Object values;
    // Stopped when the request is given up (the client cancelled it or went away, or the app quits).
    std::stop_token stop;

    // A non-empty array of whole numbers, in order, duplicates and negatives kept; absent or null is refused too.
    std::expected<std::vector<std::int64_t>, ToolFailure> idList(std::string_view name) const;
    std::expected<std::optional<std::string>, ToolFailure> string(std::string_view name) const;
    // A string that is present and not empty (spaces count as text).
    std::expected<std::string, ToolFailure> requiredString(std::string_view name) const;
    std::expected<std::optional<std::int64_t>, ToolFailure> integer(std::string_view name) const;
    std::expected<std::int64_t, ToolFailure> requiredInteger(std::string_view name) const;
    std::expected<std::optional<double>, ToolFailure> number(std::string_view name) const;
    std::expected<std::optional<bool>, ToolFailure> boolean(std::string_view name) const;
    // An array of strings only (an empty array gives an empty list); a lone string is refused.
    std::expected<std::optional<std::vector<std::string>>, ToolFailure> strings(std::string_view name) const;

    // The value under `name` when present and not null.
    const JSON* present(std::string_view name) const;
    // “name” followed by `tail`, the form of every refusal.
    static ToolFailure refusal(std::string_view name, std::string_view tail);
};

}  // namespace tomery::assistant
