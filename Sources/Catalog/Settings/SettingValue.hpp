#pragma once
// How a setting's value is written to and read back from its text in the "settings" table.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::catalog {

// Given for every type a setting can hold: `settingText` writes a value, `fromSettingText` reads one
// back (nothing when the text is not a valid encoding).
template <class T>
struct SettingCodec;

template <class T>
concept SettingValue = std::equality_comparable<T> && requires(const T& value, std::string_view text) {
    { SettingCodec<T>::settingText(value) } -> std::same_as<std::string>;
    { SettingCodec<T>::fromSettingText(text) } -> std::same_as<std::optional<T>>;
};

template <SettingValue T>
std::string settingText(const T& value) {
    return SettingCodec<T>::settingText(value);
}

template <SettingValue T>
std::optional<T> fromSettingText(std::string_view text) {
    return SettingCodec<T>::fromSettingText(text);
}

// Text: stored as is; every text reads.
template <>
struct SettingCodec<std::string> {
    static std::string settingText(const std::string& value) { return value; }
    static std::optional<std::string> fromSettingText(std::string_view text) { return std::string(text); }
};

// Integers: decimal; reading takes an optional sign and ASCII digits, nothing else, within 64 bits.
template <>
struct SettingCodec<std::int64_t> {
    static std::string settingText(std::int64_t value);
    static std::optional<std::int64_t> fromSettingText(std::string_view text);
};

// Real numbers: the shortest text that reads back to the same number ("90.0", "0.5", "1e-05"); reading is
// strtod in the POSIX locale over the whole text, with no leading white space.
template <>
struct SettingCodec<double> {
    static std::string settingText(double value);
    static std::optional<double> fromSettingText(std::string_view text);
};

// Booleans: exactly "1" or "0".
template <>
struct SettingCodec<bool> {
    static std::string settingText(bool value) { return value ? "1" : "0"; }
    static std::optional<bool> fromSettingText(std::string_view text) {
        if (text == "1") return true;
        if (text == "0") return false;
        return std::nullopt;
    }
};

}  // namespace tomery::catalog
