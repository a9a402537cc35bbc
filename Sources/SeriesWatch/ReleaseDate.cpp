/*
 * Reads free-form release dates and compares their precision. normalize() lowers the case, strips
 * ordinal endings, splits the text into tokens and sorts these into numbers and a month name, then
 * leaves most of the writing to format(). bestOf() normalizes a list of dates and picks one from a
 * single year, relying on the zero-padded form in which text order is time order. The month table
 * and the ordinal pattern are built at first use and only read afterwards, so calls share no
 * changing state.
 */
#include "SeriesWatch/ReleaseDate.hpp"

#include "Metadata/TextTools.hpp"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_map>

namespace tomery::serieswatch {

namespace text = metadata::text;

namespace {

// Keys in NFC; tokens are put in NFC before they are looked up.
const std::unordered_map<std::string, int>& monthKeys() {
    // A local static is initialised once even when several threads arrive together. The names go
    // through the same normalization as the tokens, without which accented names could differ in
    // bytes and miss.
    static const std::unordered_map<std::string, int> keys = [] {
        const std::vector<std::pair<int, std::vector<std::string_view>>> table = {
            {1, {"jan", "january", "janvier", "januar", "enero", "janeiro", "gennaio"}},
            {2, {"feb", "february", "fevrier", "février", "februar", "febrero", "fevereiro", "febbraio"}},
            {3, {"mar", "march", "mars", "märz", "marz", "marzo", "março", "marco"}},
            {4, {"apr", "april", "avril", "abril", "aprile"}},
            {5, {"may", "mai", "mayo", "maio", "maggio"}},
            {6, {"jun", "june", "juin", "juni", "junio", "junho", "giugno"}},
            {7, {"jul", "july", "juillet", "juli", "julio", "julho", "luglio"}},
            {8, {"aug", "august", "août", "aout", "agosto"}},
            {9, {"sep", "sept", "september", "septembre", "septiembre", "setembro", "settembre"}},
            {10, {"oct", "october", "octobre", "oktober", "octubre", "outubro", "ottobre"}},
            {11, {"nov", "november", "novembre", "noviembre", "novembro"}},
            {12, {"dec", "december", "décembre", "decembre", "dezember", "diciembre", "dezembro", "dicembre"}},
        };
        std::unordered_map<std::string, int> map;
        for (const auto& [month, names] : table) {
            for (const auto name : names) map.emplace(text::normalizedNFC(name), month);
        }
        return map;
    }();
    return keys;
}

// The whole token is tried first, then its first three characters as a reader sees them. "juin"
// needs the first step, as "jui" is no key; "janv" is found by the second as "jan".
std::optional<int> monthOf(std::string_view token) {
    const auto& keys = monthKeys();
    if (const auto found = keys.find(text::normalizedNFC(token)); found != keys.end()) return found->second;
    if (const auto found = keys.find(text::normalizedNFC(text::graphemePrefix(token, 3))); found != keys.end())
        return found->second;
    return std::nullopt;
}

// "1st" → "1", "22nd" → "22"; a suffix running on into more letters ("2ndary") stays.
std::string withoutOrdinals(const std::string& lowered) {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::unique_ptr<icu::RegexPattern> p(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("(\\d)(st|nd|rd|th)\\b"), 0, where, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    // If ICU can't compile or apply the pattern, the text goes on unchanged. A date such as "2nd
    // March 2027" then loses only its day, because "2nd" isn't a whole number.
    if (!pattern) return lowered;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(lowered);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status)) return lowered;
    const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8("$1"), status);
    if (U_FAILURE(status)) return lowered;
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

// Runs of user-perceived characters that are letters or numbers (judged by their first code point).
std::vector<std::string> tokens(const std::string& s) {
    std::vector<std::string> result;
    std::string current;
    text::forEachGrapheme(s, [&](std::size_t start, std::size_t length) {
        std::size_t width = 0;
        const auto c = static_cast<UChar32>(text::codePointAt(s, start, width));
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            current.append(s, start, length);
        } else if (!current.empty()) {
            result.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next
            // token.
            current.clear();
        }
    });
    // A token that reaches the end of the text has no separator after it to store it.
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// A token of ASCII digits only that fits a 64-bit integer.
std::optional<std::int64_t> wholeNumber(std::string_view token) {
    // Emptiness is tested separately because all_of is true for an empty range. Tokens may also
    // hold digits of other scripts, which are refused here.
    if (token.empty() || !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports an overflow as an error, so an overlong run of digits counts as no
    // number.
    if (error != std::errc() || rest != token.data() + token.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string ReleaseDate::format(int year, int month, std::optional<int> day) {
    // A year alone is also the way out for two numbers that can't be a month and a day: 25/30/2027
    // arrives here with month 30 and becomes "2027".
    if (month < 1 || month > 12) return std::to_string(year);
    if (day && *day >= 1 && *day <= 31) return fmt::format("{:04d}-{:02d}-{:02d}", year, month, *day);
    return fmt::format("{:04d}-{:02d}", year, month);
}

std::optional<std::string> ReleaseDate::normalize(std::string_view input) {
    // Lowering comes first, since both the ordinal pattern and the month names are in lower case.
    const auto words = tokens(withoutOrdinals(text::toLower(input)));

    std::vector<std::int64_t> numbers;
    std::optional<int> month;
    for (const auto& word : words) {
        if (const auto n = wholeNumber(word)) numbers.push_back(*n);
        // The first month name wins; later ones are ignored.
        if (!month) month = monthOf(word);
    }

    // The first number from 1000 to 2999 is the year, wherever it stands. Other numbers of 1000 or
    // more are dropped below, so they can't pass for a day or month.
    const auto yearAt = std::ranges::find_if(numbers, [](std::int64_t n) { return n >= 1000 && n <= 2999; });
    if (yearAt == numbers.end()) return std::nullopt;
    const int year = static_cast<int>(*yearAt);
    const bool yearLeads = yearAt == numbers.begin();
    std::vector<int> rest;
    for (auto it = numbers.begin(); it != numbers.end(); ++it) {
        if (it != yearAt && *it < 1000) rest.push_back(static_cast<int>(*it));
    }

    if (month) {
        // Numbers outside 1 to 31 are passed over: "March 45, 2027" gives "2027-03".
        const auto day = std::ranges::find_if(rest, [](int n) { return n >= 1 && n <= 31; });
        return format(year, *month, day == rest.end() ? std::nullopt : std::optional<int>(*day));
    }
    if (rest.empty()) return std::to_string(year);
    // One number beside the year can only be a month: "3/2027" gives "2027-03", while "15/2027"
    // keeps just the year.
    if (rest.size() == 1) {
        if (rest[0] >= 1 && rest[0] <= 12) return fmt::format("{:04d}-{:02d}", year, rest[0]);
        return std::to_string(year);
    }
    const int x = rest[0];
    const int y = rest[1];
    bool dayFirst = false;
    // After a leading year the order is month, day, and a full stop doesn't change it. Only a
    // first number that can't be a month, with a second that can, swaps them: 2027-25-12 gives
    // "2027-12-25".
    if (yearLeads) {
        dayFirst = x >= 13 && y <= 12;
    } else if (x >= 13) {
        dayFirst = true;
    } else if (y >= 13) {
        dayFirst = false;
    } else {
        // Both numbers could be the month here, so the punctuation of the original text decides:
        // "03.02.2027" is 3 February, "03/02/2027" is 2 March.
        dayFirst = input.find('.') != std::string_view::npos;
    }
    return dayFirst ? format(year, y, x) : format(year, x, y);
}

// Without a first year, "2028", "March 2027" and "2 March 2027" settle on 2027 and give
// "2027-03-02".
std::optional<std::string> ReleaseDate::bestOf(const std::vector<std::string>& dates, std::optional<int> firstYear) {
    std::vector<std::string> normalized;
    for (const auto& date : dates) {
        if (auto form = normalize(date)) normalized.push_back(std::move(*form));
    }
    std::optional<int> year = firstYear;
    if (!year) {
        for (const auto& date : normalized) {
            int y = 0;
            // Each normalized date begins with its four-digit year, so the head can be read
            // without parsing the rest.
            const auto head = std::string_view(date).substr(0, 4);
            if (std::from_chars(head.data(), head.data() + head.size(), y).ec == std::errc() && (!year || y < *year))
                year = y;
        }
    }
    if (!year) return std::nullopt;
    const std::string digits = std::to_string(*year);
    std::vector<std::string> candidates;
    for (auto& date : normalized) {
        if (date.starts_with(digits)) candidates.push_back(std::move(date));
    }
    // A given first year stands even if none of the dates agrees with it.
    if (candidates.empty()) return digits;
    // Length stands for precision: 10 characters with a day, 7 with a month, 4 for a year. Among
    // equals the smaller text is the earlier date.
    std::ranges::sort(candidates, [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    });
    return candidates.front();
}

std::string ReleaseDate::dayString(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads don't share a buffer. If it fails the
    // result is "0000-01", which sorts before anything normalize() returns.
    if (!localtime_r(&seconds, &local)) return format(0, 1, std::nullopt);
    // tm_year counts from 1900 and tm_mon from 0.
    return format(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace tomery::serieswatch
