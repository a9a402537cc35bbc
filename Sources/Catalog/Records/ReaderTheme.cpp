/*
 * Holds the fixed reader themes and the colour arithmetic behind them. Colour text goes through
 * rgb to fractions, luminance weighs those into one brightness value, and contrast compares two
 * such values; isDark and inkContrast apply this to a theme's own colours. Text that is not a
 * colour travels up the chain as none.
 */
#include "Catalog/Records/ReaderTheme.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace tomery::catalog {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the sRGB gamma curve, since the luminance weights apply to linear light.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

int channel(double fraction) {
    // std::clamp lets a NaN through, and converting a NaN to int is undefined, so it is replaced
    // first. As for rounding, 0.5 becomes 127.5 and then 128.
    if (std::isnan(fraction)) fraction = 0;
    return static_cast<int>(std::round(std::clamp(fraction, 0.0, 1.0) * 255));
}

}  // namespace

std::string_view ReaderTheme::rawValue(ID id) {
    switch (id) {
        case ID::white: return "white";
        case ID::paper: return "paper";
        case ID::grey: return "grey";
        case ID::night: return "night";
        case ID::custom: return "custom";
    }
    // Reached only if the value is none of the enumerators.
    return "white";
}

std::optional<ReaderTheme::ID> ReaderTheme::idFrom(std::string_view text) {
    for (ID id : allIDs)
        if (rawValue(id) == text) return id;
    return std::nullopt;
}

const std::vector<ReaderTheme>& ReaderTheme::builtIns() {
    // The order of the colours is page, ink, link, as the fields are declared.
    static const std::vector<ReaderTheme> themes = {
        {ID::white, "White", "#ffffff", "#1f1d1a", "#0a5fb4"},
        {ID::paper, "Paper", "#f6efe1", "#3b2f22", "#8a4510"},
        {ID::grey, "Grey", "#dcdcd8", "#262624", "#1d4a80"},
        {ID::night, "Night", "#121314", "#c9c6bf", "#8ab4f8"},
    };
    return themes;
}

const ReaderTheme::CustomColours& ReaderTheme::customDefault() {
    static const CustomColours colours{"#24352a", "#e8efe6", "#1f6f78"};
    return colours;
}

std::optional<ReaderTheme> ReaderTheme::theme(ID id) {
    // The list has no custom entry, so that ID falls through to none.
    for (const auto& t : builtIns())
        if (rawValue(t.id) == rawValue(id)) return t;
    return std::nullopt;
}

ReaderTheme ReaderTheme::custom(std::string ink, std::string page, std::string link) {
    // The parameters start with ink but the fields with page. All are strings, so a swapped pair
    // would still compile.
    return {ID::custom, "Custom", std::move(page), std::move(ink), std::move(link)};
}

std::optional<ReaderTheme::RGB> ReaderTheme::rgb(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.size() != 6) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        // Six digits fill 24 bits, two per channel: "24352a" gives 0x24, 0x35 and 0x2a, so red is
        // 36 / 255.
        value = value * 16 + static_cast<unsigned>(d);
    }
    return RGB{((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

std::string ReaderTheme::hex(double red, double green, double blue) {
    return fmt::format("#{:02x}{:02x}{:02x}", channel(red), channel(green), channel(blue));
}

std::optional<double> ReaderTheme::luminance(std::string_view text) {
    auto c = rgb(text);
    if (!c) return std::nullopt;
    return 0.2126 * linear(c->red) + 0.7152 * linear(c->green) + 0.0722 * linear(c->blue);
}

std::optional<double> ReaderTheme::contrast(std::string_view first, std::string_view second) {
    auto a = luminance(first);
    auto b = luminance(second);
    if (!a || !b) return std::nullopt;
    // The lighter colour goes on top, so argument order does not matter and the ratio is at least
    // 1. White on black gives 1.05 / 0.05 = 21.
    return (std::max(*a, *b) + 0.05) / (std::min(*a, *b) + 0.05);
}

std::optional<ReaderTheme::LegacyChoice> ReaderTheme::legacyChoice(std::string_view word) {
    if (word == "auto") return LegacyChoice{true, ID::white, ID::night};
    if (word == "light") return LegacyChoice{false, ID::white, ID::night};
    if (word == "sepia") return LegacyChoice{false, ID::paper, ID::night};
    if (word == "night") return LegacyChoice{false, ID::night, ID::night};
    return std::nullopt;
}

bool ReaderTheme::isDark() const {
    auto l = luminance(page);
    return l && *l < 0.18;
}

// The fallback of 1 is the lowest possible ratio, so an unreadable colour falls short of
// minimumContrast.
double ReaderTheme::inkContrast() const { return contrast(ink, page).value_or(1); }

}  // namespace tomery::catalog
