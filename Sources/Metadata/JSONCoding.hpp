#pragma once
// Field readers shared by the JSON coding of the details records.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tomery::metadata::jsoncoding {

// An optional string: absent key or null gives absent; another type is an error.
template <class Json>
std::expected<std::optional<std::string>, std::string> optionalString(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
    return std::optional<std::string>{it->template get<std::string>()};
}

}  // namespace tomery::metadata::jsoncoding
