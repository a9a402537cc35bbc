/*
 * Converts integers and real numbers to and from setting text without depending on the user's
 * locale. The readers return nothing unless the whole text is a number in range for its type or,
 * for reals, one that strtod takes; a key then falls back to its default.
 */
#include "Catalog/Settings/SettingValue.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tomery::catalog {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

locale_t posixLocale() {
    // Created on first use and kept, so later reads reuse it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

}  // namespace

std::string SettingCodec<std::int64_t>::settingText(std::int64_t value) { return std::to_string(value); }

std::optional<std::int64_t> SettingCodec<std::int64_t>::fromSettingText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!isAsciiDigit(c)) return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        // Returned directly because this magnitude, 9223372036854775808, does not fit a signed
        // value and so cannot be converted and negated like the others.
        if (magnitude == maxPositive + 1) return INT64_MIN;
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string SettingCodec<double>::settingText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation is limited to moderate magnitudes, which keeps the text well within the
    // buffer; 1e300 written that way would need 301 characters.
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Positional for ordinary magnitudes, exponent form for very small or very large ones.
    const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                positional ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (positional && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::optional<double> SettingCodec<double>::fromSettingText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space, so it has to be refused beforehand.
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\0':
            return std::nullopt;
        default:
            break;
    }
    // strtod_l needs a terminated string, which a view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, posixLocale());
    // Anything left over refuses the text, as in "90x". An overflowing "1e999" is consumed whole
    // and reads as infinity, so limits are left to the key's rule.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace tomery::catalog
