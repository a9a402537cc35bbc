#pragma once
// Release dates as book services and publishers write them ("2nd March 2027", "03/02/2027", "1 mai 2027",
// "Spring 2027"), turned into the one form the app compares: "YYYY", "YYYY-MM" or "YYYY-MM-DD", as precise as the
// text allows. At every precision the text order of two dates is their time order.
//
// Pure functions: any thread. Month names are English, French, German, Spanish, Portuguese and Italian, full or
// cut to three letters, compared under canonical equivalence (a decomposed é matches a precomposed one).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::serieswatch {

struct ReleaseDate {
    // The date a text names, or none without a year from 1000 to 2999. With a month name the first number from 1
    // to 31 beside the year is the day; without one the order of the numbers decides (month first, as in
    // 03/02/2027, unless a number above 12 or a full stop with the year last says day first).
    static std::optional<std::string> normalize(std::string_view text);
    // The most precise date of one year among `dates` (the earliest among equally precise ones): the year is
    // `firstYear` when given, else the earliest year of the dates. Only the year when no date falls in it; none
    // without a year.
    static std::optional<std::string> bestOf(const std::vector<std::string>& dates, std::optional<int> firstYear);
    // The day of `date` in the machine's time zone as "YYYY-MM-DD".
    static std::string dayString(std::chrono::system_clock::time_point date);
    // The year alone when the month is outside 1 to 12; the year and month when no day from 1 to 31 is given
    // (31 February is written as such); otherwise all three.
    static std::string format(int year, int month, std::optional<int> day);
};

}  // namespace tomery::serieswatch
