#pragma once
// Setting enumerations stored by the text of their case. An enumeration opts in with its own
// `SettingEnum<E>` listing `cases`: every case with its stored text, in declaration order.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingValue.hpp"

namespace tomery::catalog {

template <class E>
struct SettingEnum;

template <class E>
concept SettingEnumeration = requires {
    { std::span(SettingEnum<E>::cases) } -> std::convertible_to<std::span<const std::pair<E, std::string_view>>>;
};

// Every case, in declaration order.
template <SettingEnumeration E>
auto allCases() {
    std::array<E, std::size(SettingEnum<E>::cases)> result{};
    std::ranges::transform(SettingEnum<E>::cases, result.begin(), [](const auto& entry) { return entry.first; });
    return result;
}

// The stored text of a case.
template <SettingEnumeration E>
std::string_view rawValue(E value) {
    for (const auto& [item, text] : SettingEnum<E>::cases)
        if (item == value) return text;
    return {};
}

// The case whose stored text equals `text` exactly (letter case counts), else nothing.
template <SettingEnumeration E>
std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [item, stored] : SettingEnum<E>::cases)
        if (stored == text) return item;
    return std::nullopt;
}

template <SettingEnumeration E>
struct SettingCodec<E> {
    static std::string settingText(E value) { return std::string(rawValue(value)); }
    static std::optional<E> fromSettingText(std::string_view text) { return fromRawValue<E>(text); }
};

}  // namespace tomery::catalog
