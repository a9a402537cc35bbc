#pragma once
// Shape checks and readers for the replies of the release services: a member that is present (and not null) must
// have the expected JSON type, or the whole reply counts as unreadable.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::serieswatch::json {

enum class Shape { string, integer, number, array, object };

inline bool isShape(const nlohmann::json& value, Shape shape) {
    switch (shape) {
        case Shape::string: return value.is_string();
        case Shape::number: return value.is_number();
        case Shape::array: return value.is_array();
        case Shape::object: return value.is_object();
        case Shape::integer:
            if (value.is_number_integer()) return true;
            if (!value.is_number_float()) return false;
            {
                const double d = value.get<double>();
                return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18;
            }
    }
    return false;
}

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Present with that shape.
inline bool has(const nlohmann::json& object, std::string_view key, Shape shape) {
    const auto* value = member(object, key);
    return value && isShape(*value, shape);
}
// Absent, or present with that shape.
inline bool optional(const nlohmann::json& object, std::string_view key, Shape shape) {
    const auto* value = member(object, key);
    return !value || isShape(*value, shape);
}
// Absent, or an array whose every element passes `element`.
template <class Check>
bool optionalArray(const nlohmann::json& object, std::string_view key, Check element) {
    const auto* value = member(object, key);
    if (!value) return true;
    if (!value->is_array()) return false;
    for (const auto& item : *value)
        if (!element(item)) return false;
    return true;
}
// Absent, or an array of strings.
inline bool optionalStrings(const nlohmann::json& object, std::string_view key) {
    return optionalArray(object, key, [](const nlohmann::json& item) { return item.is_string(); });
}
// Absent, or an object that passes `check`.
template <class Check>
bool optionalObject(const nlohmann::json& object, std::string_view key, Check check) {
    const auto* value = member(object, key);
    return !value || (value->is_object() && check(*value));
}

inline std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}
inline std::vector<std::string> strings(const nlohmann::json& object, std::string_view key) {
    std::vector<std::string> values;
    if (const auto* value = member(object, key); value && value->is_array())
        for (const auto& item : *value)
            if (item.is_string()) values.push_back(item.get<std::string>());
    return values;
}
inline std::optional<std::int64_t> integer(const nlohmann::json& value) {
    if (!isShape(value, Shape::integer)) return std::nullopt;
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return static_cast<std::int64_t>(value.get<double>());
}
// A number member, none when absent or not finite (an overflowing literal reads as infinity).
inline std::optional<double> finiteNumber(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace tomery::serieswatch::json
