#pragma once
// Builders of the JSON Schema objects that tools list as their "inputSchema".
#include "Assistant/JSON.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

struct Schema {
    // {"type": "object", "properties", "required" (an empty array when none), "additionalProperties": false}
    static JSON object(JSON properties, const std::vector<std::string>& required = {});
    // An array of at least one integer.
    static JSON idList(std::string_view description);
    static JSON integer(std::string_view description, std::optional<double> minimum = std::nullopt,
                        std::optional<double> maximum = std::nullopt);
    // With "enum" when `allowed` is given, even empty.
    static JSON string(std::string_view description,
                       const std::optional<std::vector<std::string>>& allowed = std::nullopt);
    static JSON stringList(std::string_view description);
    static JSON number(std::string_view description) { return simple("number", description); }
    static JSON boolean(std::string_view description) { return simple("boolean", description); }
    static JSON simple(std::string_view type, std::string_view description);
    // An object schema with a "type" gets the type array [type, "null"]; any other value comes back unchanged.
    static JSON nullable(const JSON& schema);
};

}  // namespace tomery::assistant
