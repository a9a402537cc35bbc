/*
 * Checks how free-form release dates become "2027", "2027-03" or "2027-03-02", as precise as the
 * text allows, and how one of several dates is chosen and dates are formatted. The first two tests
 * are tables of input and expected text. The time zone test changes the whole process's zone and
 * puts it back, and the last one lets the date command write month names in six languages and
 * reads them back.
 */
#include "SeriesWatch/ReleaseDate.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using tomery::serieswatch::ReleaseDate;

namespace {

// The second day of a month of 2027, as "2027-MM-02".
std::string secondOf(int month) {
    // Writes the month as two digits over the zeros: 3 gives '0' and '3', 11 gives '1' and '1'.
    // The caller passes 1 to 12.
    std::string day = "2027-00-02";
    day[5] = static_cast<char>('0' + month / 10);
    day[6] = static_cast<char>('0' + month % 10);
    return day;
}

TEST(ReleaseDate, NormalizesTheFormsBookServicesWrite) {
    // With the year last, slashes put the month first and dots the day: 03/02/2027 and 02.03.2027
    // are both 2 March. A number over 12 can't be a month, so 25/12/2027 is read the other way
    // round. Parts that fit nowhere are dropped, as in 2027-20-20, but a day isn't held against
    // its month's length: 2027-02-31 stays.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2027", "2027"},
        {"March 2027", "2027-03"},
        {"2nd March 2027", "2027-03-02"},
        {"March 2nd, 2027", "2027-03-02"},
        {"1st May 2027", "2027-05-01"},
        {"23rd june 2027", "2027-06-23"},
        {"2027-03-02", "2027-03-02"},
        {"03/02/2027", "2027-03-02"},
        {"02.03.2027", "2027-03-02"},
        {"2027.01.02", "2027-01-02"},
        {"25/12/2027", "2027-12-25"},
        {"12/25/2027", "2027-12-25"},
        {"2027/25/03", "2027-03-25"},
        {"2027-20-20", "2027"},
        {"32/01/2027", "2027-01"},
        {"2027-02-31", "2027-02-31"},
        {"5 2027", "2027-05"},
        {"15 2027", "2027"},
        {"Mar 5-7, 2027", "2027-03-05"},
        {"1 mai 2027", "2027-05-01"},
        {"3 märz 2027", "2027-03-03"},
        {"3 ma\u0308rz 2027", "2027-03-03"},  // decomposed ä
        {"10 décembre 2027", "2027-12-10"},
        {"10 de\u0301cembre 2027", "2027-12-10"},
        {"Sept. 9, 2027", "2027-09-09"},
        {"Novel 2027", "2027-11"},
        {"Spring 2027", "2027"},
        {"2027-03-02T10:00:00Z", "2027-03"},
        {"2026/2027", "2026"},
        {"1990s", std::nullopt},
        {"999", std::nullopt},
        {"3000", std::nullopt},
        {"sometime soon", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999999 2027", "2027"},  // a number too long for an integer is no number
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(ReleaseDate::normalize(input), expected) << input;
}

TEST(ReleaseDate, BestOfTakesTheMostPreciseEarliestDateOfTheYear) {
    struct Case {
        std::vector<std::string> dates;
        std::optional<int> firstYear;
        std::optional<std::string> expected;
    };
    // Finer dates win over coarser ones, and among equally fine ones of a year the earliest. A
    // given first year rules out dates of other years; when none is left, that year alone is the
    // answer, as with 2026 and 2027 against 2025.
    const std::vector<Case> cases = {
        {{"2027", "March 2027", "2 March 2027"}, std::nullopt, "2027-03-02"},
        {{"2027-05-01", "2027-02-03"}, std::nullopt, "2027-02-03"},
        {{"2026", "2027-03"}, 2027, "2027-03"},
        {{"2027-03", "2026-11-02", "not a date"}, std::nullopt, "2026-11-02"},
        {{"2026", "2027"}, 2025, "2025"},
        {{}, 2025, "2025"},
        {{}, std::nullopt, std::nullopt},
        {{"soon"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ReleaseDate::bestOf(c.dates, c.firstYear), c.expected) << c.dates.size();
}

TEST(ReleaseDate, FormatAndDayStringInTheLocalTimeZone) {
    // An impossible month takes the day down with it, while an impossible day leaves year and
    // month. Years are padded to four digits.
    EXPECT_EQ(ReleaseDate::format(2027, 13, 5), "2027");
    EXPECT_EQ(ReleaseDate::format(2027, 2, 31), "2027-02-31");
    EXPECT_EQ(ReleaseDate::format(2027, 2, 0), "2027-02");
    EXPECT_EQ(ReleaseDate::format(2027, 2, std::nullopt), "2027-02");
    EXPECT_EQ(ReleaseDate::format(987, 3, 4), "0987-03-04");

    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the text getenv pointed to.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // In a POSIX zone string the sign counts west of UTC, so the minus puts this zone ahead.
    setenv("TZ", "XYZ-11", 1);  // eleven hours east of UTC, no daylight saving
    tzset();
    std::tm noon{};
    // A tm counts years from 1900 and months from 0, so month 2 is March.
    noon.tm_year = 2027 - 1900;
    noon.tm_mon = 2;
    noon.tm_mday = 2;
    noon.tm_hour = 12;
    noon.tm_isdst = 0;
    const auto local = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    // Noon there is 01:00 UTC on the same day, so this would hold in UTC too. Only the next check,
    // at 07:00 there, depends on the zone.
    EXPECT_EQ(ReleaseDate::dayString(local), "2027-03-02");
    // 20:00 UTC on 1 March is already 2 March there.
    EXPECT_EQ(ReleaseDate::dayString(std::chrono::system_clock::from_time_t(1803931200)), "2027-03-02");
    // An absent TZ is removed rather than set empty, because an empty value means UTC and not the
    // system's zone.
    if (previous) {
        setenv("TZ", previous->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// What `date` writes for the first day of every month in glibc's locales reads back as that date. The locales are
// compiled into a temporary folder; the test is skipped where the locale sources or `localedef` are missing.
TEST(ReleaseDate, ReadsTheMonthNamesGlibcLocalesWrite) {
    const std::filesystem::path sources = "/usr/share/i18n/locales";
    const std::array<const char*, 6> locales = {"en_US", "de_DE", "fr_FR", "es_ES", "it_IT", "pt_PT"};
    if (!std::filesystem::exists(sources / "de_DE") || testsupport::runQuietly({"localedef", "--help"}) != 0)
        GTEST_SKIP() << "no glibc locale sources or localedef";
    testsupport::TempDir folder;
    for (const char* locale : locales) {
        const std::string name = std::string(locale) + ".UTF-8";
        // The compiled locale's name must match the LC_ALL value below, which LOCPATH makes the C
        // library look up in this folder.
        ASSERT_EQ(testsupport::runQuietly({"localedef", "-i", locale, "-f", "UTF-8", (folder / name).string()}), 0)
            << locale;
        for (int month = 1; month <= 12; ++month) {
            const std::string day = secondOf(month);
            // The %-d drops the leading zero, so English gives "2 March 2027".
            const std::string command = "LOCPATH='" + folder.path().string() + "' LC_ALL=" + name + " date -d " + day +
                                        " '+%-d %B %Y'";
            FILE* pipe = popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::array<char, 256> buffer{};
            std::string written;
            while (fgets(buffer.data(), buffer.size(), pipe)) written += buffer.data();
            // The exit status is checked first, so a failing date command isn't taken for a badly
            // read month.
            ASSERT_EQ(pclose(pipe), 0) << command;
            while (!written.empty() && (written.back() == '\n' || written.back() == ' ')) written.pop_back();
            EXPECT_EQ(ReleaseDate::normalize(written), day) << locale << ": " << written;
        }
    }
}

}  // namespace
