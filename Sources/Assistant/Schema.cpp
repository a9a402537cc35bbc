/*
 * Builds the JSON Schema fragments that describe what a tool accepts. Each builder returns a new
 * JSON value, so fragments can be nested freely: the property schemas go into one object schema,
 * which closes the set against unlisted members.
 */
#include "Schema.hpp"

namespace tomery::assistant {

// Every name in `required` must also be in `properties`: extra members are refused, so no input
// could satisfy a name that is only required.
JSON Schema::object(JSON properties, const std::vector<std::string>& required) {
    JSON::Array names(required.begin(), required.end());
    return JSON::object({{"type", "object"},
                         {"properties", std::move(properties)},
                         {"required", JSON(std::move(names))},
                         {"additionalProperties", false}});
}

JSON Schema::idList(std::string_view description) {
    return JSON::object({{"type", "array"},
                         {"items", JSON::object({{"type", "integer"}})},
                         {"minItems", 1},
                         {"description", description}});
}

JSON Schema::integer(std::string_view description, std::optional<double> minimum, std::optional<double> maximum) {
    JSON::Object members{{"type", "integer"}, {"description", description}};
    // Tests presence, not value, so a minimum of 0 is still written.
    if (minimum) members.emplace("minimum", *minimum);
    if (maximum) members.emplace("maximum", *maximum);
    return JSON(std::move(members));
}

JSON Schema::string(std::string_view description, const std::optional<std::vector<std::string>>& allowed) {
    JSON::Object members{{"type", "string"}, {"description", description}};
    if (allowed) members.emplace("enum", JSON::Array(allowed->begin(), allowed->end()));
    return JSON(std::move(members));
}

JSON Schema::stringList(std::string_view description) {
    return JSON::object({{"type", "array"},
                         {"items", JSON::object({{"type", "string"}})},
                         {"description", description}});
}

JSON Schema::simple(std::string_view type, std::string_view description) {
    return JSON::object({{"type", type}, {"description", description}});
}

JSON Schema::nullable(const JSON& schema) {
    const auto* members = schema.objectValue();
    if (!members) return schema;
    const auto found = members->find("type");
    if (found == members->end()) return schema;
    auto changed = *members;
    // "integer" becomes ["integer", "null"]. Apply this once per schema, since a second pass would
    // nest the array. `found` points into the original, which the copy leaves intact.
    changed.insert_or_assign("type", JSON::array({found->second, "null"}));
    return JSON(std::move(changed));
}

}  // namespace tomery::assistant
