/*
 * Turns a stored time in seconds into short display text, using ICU for language, calendar and
 * time zone. The four short forms go through one routine, which first places the date against the
 * current moment (same day, same year or neither) and then picks a layout from that. The wording
 * in relative units takes its own path and looks only at the distance in seconds, not at calendar
 * days. An unusable time or a failed ICU setup gives the dash instead of an error.
 */
#include "Metadata/RelativeDates.hpp"

#include "Metadata/WallClock.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace tomery::metadata::text {

namespace {

// ICU dates span far more, but a catalog time beyond a few hundred thousand years is no date.
constexpr double limitSeconds = 8.64e12;
constexpr const char* unknown = "\u2014";

double systemNow() {
    return metadata::secondsNow();
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string shortTime(UDate date) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
    if (!format) return unknown;
    icu::UnicodeString text;
    format->format(date, text);
    return utf8(text);
}

// The skeleton names only the wanted fields; the generator turns it into the locale's own order
// and punctuation, so "dMMM" can give "5 Mar" or "Mar 5". Status is checked after each step
// because the next one relies on its result.
std::string skeletonDate(UDate date, const char* skeleton) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) return unknown;
    const auto pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status)) return unknown;
    icu::SimpleDateFormat format(pattern, icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return unknown;
    icu::UnicodeString text;
    format.format(date, text);
    return utf8(text);
}

enum class Day { today, thisYear, otherYear };

// Empty when ICU can't supply a calendar or its fields. A day counts as today by calendar date in
// the local zone, not by distance: 23:59 yesterday is not today at 00:01.
std::optional<Day> placeOf(UDate date, UDate now) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) return std::nullopt;
    auto fields = [&](UDate at) {
        calendar->setTime(at, status);
        // The era is compared too because some calendars change era within a year; dates on both
        // sides of such a change are then written with their year.
        return std::array<int32_t, 3>{calendar->get(UCAL_ERA, status), calendar->get(UCAL_EXTENDED_YEAR, status),
                                      calendar->get(UCAL_DAY_OF_YEAR, status)};
    };
    const auto a = fields(date), b = fields(now);
    if (U_FAILURE(status)) return std::nullopt;
    if (a == b) return Day::today;
    if (a[0] == b[0] && a[1] == b[1]) return Day::thisYear;
    return Day::otherYear;
}

std::string text(double seconds, double now, bool withTime) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > limitSeconds || !std::isfinite(now)) return unknown;
    // UDate counts milliseconds, hence the factor of 1000 here and for `now`.
    const UDate date = seconds * 1000.0;
    const auto place = placeOf(date, now * 1000.0);
    if (!place) return unknown;
    switch (*place) {
        case Day::today: return "today, " + shortTime(date);
        case Day::thisYear: return skeletonDate(date, "dMMM") + (withTime ? ", " + shortTime(date) : "");
        case Day::otherYear: return skeletonDate(date, "yMMMd") + (withTime ? ", " + shortTime(date) : "");
    }
    return unknown;
}

}  // namespace

std::string shortRelativeDate(double seconds) { return text(seconds, systemNow(), false); }
std::string shortRelativeDateTime(double seconds) { return text(seconds, systemNow(), true); }
std::string shortRelativeDate(double seconds, double now) { return text(seconds, now, false); }
std::string shortRelativeDateTime(double seconds, double now) { return text(seconds, now, true); }

std::string relativeDateInWords(double seconds, double now) {
    if (!std::isfinite(seconds) || !std::isfinite(now) || std::fabs(seconds) > limitSeconds) return unknown;
    const double offset = seconds - now;
    const double size = std::fabs(offset);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    static constexpr std::array<Unit, 7> units{{{365 * 86400.0, UDAT_REL_UNIT_YEAR},
                                                {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                                                {7 * 86400.0, UDAT_REL_UNIT_WEEK},
                                                {86400.0, UDAT_REL_UNIT_DAY},
                                                {3600.0, UDAT_REL_UNIT_HOUR},
                                                {60.0, UDAT_REL_UNIT_MINUTE},
                                                {1.0, UDAT_REL_UNIT_SECOND}}};
    Unit chosen = units.back();
    // The units run from largest to smallest, so the first that fits wins. Below one second none
    // fits and the preset second stays.
    for (const auto& unit : units) {
        if (size >= unit.seconds) {
            chosen = unit;
            break;
        }
    }
    // Truncation drops the unfinished part and keeps the sign, which tells past from future. An
    // offset of -12600 seconds picks hours, gives -3.5 and becomes -3, "3 hours ago"; 45 days
    // picks months and becomes 1.
    const double amount = std::trunc(offset / chosen.seconds);
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return unknown;
    icu::UnicodeString text;
    formatter.format(amount, chosen.unit, text, status);
    if (U_FAILURE(status)) return unknown;
    return utf8(text);
}

}  // namespace tomery::metadata::text
