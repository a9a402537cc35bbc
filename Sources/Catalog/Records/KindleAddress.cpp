/*
 * Judges an address by its shape alone, with cheap tests on the at sign and dots first and a scan
 * for Unicode white space last.
 */
#include "Catalog/Records/KindleAddress.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tomery::catalog {

namespace {

bool containsWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT moves `offset` on and gives a negative `c` for ill-formed bytes, which are
        // passed over here.
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

}  // namespace

bool KindleAddress::isPlausible(std::string_view text) {
    if (std::ranges::count(text, '@') != 1) return false;
    const auto at = text.find('@');
    const auto local = text.substr(0, at);
    const auto domain = text.substr(at + 1);
    if (local.empty()) return false;
    // The search for a dot must come first: it turns away an empty domain, on which `front` and
    // `back` would be undefined.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
    return !containsWhiteSpace(text);
}

}  // namespace tomery::catalog
