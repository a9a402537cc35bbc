// Short relative dates in a pinned locale and zone, and how they follow a change of either.
#include "Metadata/RelativeDates.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>
#include <limits>

namespace {

using namespace tomery::metadata::text;

// ICU's default locale and zone belong to the whole process, so the fixture saves them before each
// test and puts them back afterwards. Otherwise a pinned locale would leak into tests that run
// later.
class RelativeDates : public ::testing::Test {
protected:
    void SetUp() override {
        savedLocale = icu::Locale::getDefault();
        savedZone.reset(icu::TimeZone::createDefault());
        pin("en_GB", "Europe/London");
    }
    // setDefault copies the zone, so savedZone keeps its own object and frees it. The status is
    // not examined.
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale, status);
        icu::TimeZone::setDefault(*savedZone);
    }
    // adoptDefault takes ownership of the new zone, so it must not be deleted here. A test may
    // call this repeatedly, and each call replaces the previous pair.
    static void pin(const char* locale, const char* zone) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }

    icu::Locale savedLocale;
    std::unique_ptr<icu::TimeZone> savedZone;
};

// 2026-03-05 09:41 UTC (GMT in London).
constexpr double march5 = 1772703660;
constexpr double day = 86400;

// Within the same day the time is shown, within the same year day and month, and otherwise the
// year as well. The year compared is the calendar year: one minute before New Year, seen an hour
// after it, already reads "31 Dec 2025".
TEST_F(RelativeDates, DayYearAndTimeAsTheCalendarPlacesThem) {
    struct Case {
        double seconds, now;
        const char *date, *dateTime;
    };
    const double newYear = 1767225600;  // 2026-01-01 00:00 UTC
    for (const auto& c : std::vector<Case>{
             {march5 - 300, march5, "today, 09:36", "today, 09:36"},
             {march5 + 3600, march5, "today, 10:41", "today, 10:41"},
             {march5 - day, march5, "4 Mar", "4 Mar, 09:41"},
             {march5 + 40 * day, march5, "14 Apr", "14 Apr, 10:41"},  // summer time
             {newYear - 60, newYear + 3600, "31 Dec 2025", "31 Dec 2025, 23:59"},
             {march5 + 365 * day, march5, "5 Mar 2027", "5 Mar 2027, 09:41"}}) {
        EXPECT_EQ(shortRelativeDate(c.seconds, c.now), c.date) << c.seconds;
        EXPECT_EQ(shortRelativeDateTime(c.seconds, c.now), c.dateTime) << c.seconds;
    }
}

// The default locale and zone have to be read on every call, since a formatter kept from an
// earlier pin would give the wrong text. Second 0 is 19:00 on 31 December 1969 in New York but 1
// January 1970 in UTC.
TEST_F(RelativeDates, FollowTheLocaleAndZoneOfEachCall) {
    pin("en_US", "America/New_York");
    EXPECT_EQ(shortRelativeDate(0, march5), "Dec 31, 1969");
    EXPECT_EQ(shortRelativeDate(march5 - day, march5), "Mar 4");
    pin("en_GB", "UTC");
    EXPECT_EQ(shortRelativeDate(0, march5), "1 Jan 1970");
    pin("en_US", "UTC");
    // English (US) puts a narrow no-break space, U+202F, before AM, so an ordinary space would not
    // match.
    EXPECT_EQ(shortRelativeDate(march5, march5 + 60), "today, 9:41\u202FAM");
    EXPECT_EQ(shortRelativeDate(march5 - 40 * day, march5), "Jan 24");
    EXPECT_EQ(shortRelativeDateTime(march5 - 40 * day, march5), "Jan 24, 9:41\u202FAM");
}

// 1e300 is finite yet far outside any calendar, so a check for NaN and infinity alone would not be
// enough.
TEST_F(RelativeDates, NoDateGivesADash) {
    for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        EXPECT_EQ(shortRelativeDate(seconds, march5), "\u2014") << seconds;
        EXPECT_EQ(shortRelativeDateTime(seconds, march5), "\u2014") << seconds;
    }
}

}  // namespace

TEST_F(RelativeDates, DistancesInWordsTakeTheLargestUnit) {
    pin("en_US", "UTC");
    constexpr double now = 1'800'000'000;
    // Partial units are cut off, not rounded: 90 seconds is "1 minute ago", and 3 hours 59 seconds
    // is "3 hours ago". One day or one year back takes the wording "yesterday" or "last year"
    // instead of a number.
    const std::vector<std::pair<double, std::string>> cases{
        {-86400, "yesterday"},   {-3 * 3600 - 59, "3 hours ago"}, {2 * 3600 + 5, "in 2 hours"}, {0, "now"},
        {-90, "1 minute ago"},   {3 * 86400, "in 3 days"},        {-400 * 86400.0, "last year"}};
    for (const auto& [offset, words] : cases) EXPECT_EQ(relativeDateInWords(now + offset, now), words) << offset;
    EXPECT_EQ(relativeDateInWords(std::nan(""), now), "\u2014");
    pin("de_DE", "UTC");
    EXPECT_EQ(relativeDateInWords(now - 86400, now), "gestern");
}
