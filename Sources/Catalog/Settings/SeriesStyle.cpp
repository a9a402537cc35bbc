/*
 * Builds series labels: the index is formatted by ICU for the chosen locale, then joined to the
 * series name as the style asks.
 */
#include "Catalog/Settings/SeriesStyle.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace tomery::catalog {

std::string seriesIndexText(double index, std::string_view localeName) {
    const icu::Locale locale = localeName.empty() ? icu::Locale::getDefault()
                                                  : icu::Locale::createCanonical(std::string(localeName).c_str());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString formatted =
        icu::number::NumberFormatter::withLocale(locale).formatDouble(index, status).toString(status);
    // ICU carries an earlier failure through the status, so one check covers both calls. The
    // fallback does not use the requested locale.
    if (U_FAILURE(status)) return std::to_string(index);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

std::string label(SeriesStyle style, std::string_view seriesName, std::optional<double> index,
                  std::string_view locale) {
    const std::string name(seriesName);
    if (!index) return name;
    const std::string number = seriesIndexText(*index, locale);
    switch (style) {
    case SeriesStyle::book: return name + " \u00B7 Book " + number;
    case SeriesStyle::hash: return name + " #" + number;
    case SeriesStyle::comma: return name + ", Book " + number;
    case SeriesStyle::number: return number;
    case SeriesStyle::name: return name;
    }
    // Reached only when the style holds a value outside its enumerators.
    return name;
}

}  // namespace tomery::catalog
