#pragma once
// The short texts lists show beside a stored time (seconds since 1970): "today, 09:41" for today, "5 Mar" for
// another day of this year, "5 Mar 2023" for another year, in the current locale, calendar and time zone (read
// at every call: nothing is cached). A time that is not a finite date gives "—".
#include <string>

namespace tomery::metadata::text {

// The day, and the time only when the day is today.
std::string shortRelativeDate(double seconds);
// Like shortRelativeDate, with ", " and the time on days other than today too.
std::string shortRelativeDateTime(double seconds);

// The same against a given current moment (seconds since 1970).
std::string shortRelativeDate(double seconds, double now);
std::string shortRelativeDateTime(double seconds, double now);

// How far the time lies from now in words, in the largest unit that fits: "yesterday", "3 hours ago", "in 2 hours",
// "now" (named where the language has a word, wide units). "—" for a time that is not a finite date.
std::string relativeDateInWords(double seconds, double now);

}  // namespace tomery::metadata::text
