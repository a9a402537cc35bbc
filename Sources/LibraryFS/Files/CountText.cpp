/*
 * Formats a count through ICU by the default locale's rules, and falls back to plain ungrouped
 * digits when ICU reports a failure.
 */
#include "LibraryFS/Files/CountText.hpp"

#include <unicode/numberformatter.h>

namespace tomery::libraryfs {

std::string countText(std::int64_t count) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString formatted =
        icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()).formatInt(count, status).toString(status);
    if (U_FAILURE(status)) return std::to_string(count);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

}  // namespace tomery::libraryfs
