#pragma once
// Small Unicode helpers shared by the book-file readers. Every text here is UTF-8.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::metadata::text {

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string decodeUTF8(std::string_view bytes);
// The same, reusing the buffer when it is already valid UTF-8.
std::string decodeUTF8(std::string&& bytes);
bool isValidUTF8(std::string_view bytes);
// Strict decoding: absent when the bytes are not valid UTF-8.
std::optional<std::string> decodeUTF8Strict(std::string_view bytes);
// Windows-1252; absent when a byte has no character in that code page.
std::optional<std::string> decodeWindows1252(std::string_view bytes);

// Decodes the code point at `pos` (valid UTF-8 assumed); sets `length` to its byte count.
char32_t codePointAt(std::string_view s, std::size_t pos, std::size_t& length);
void appendUTF8(std::string& out, char32_t c);

// Space separators and tab.
bool isWhitespace(char32_t c);
// U+000A to U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
// \s of the ICU regular expressions: tab, line feed, form feed, carriage return and the separators (Z).
bool isRegexSpace(char32_t c);
// A word character for \b: letters, marks, decimal digits, connector punctuation, ZWJ and ZWNJ.
bool isWordCharacter(char32_t c);
// Any character with a numeric value (digits of any script, fractions, Roman numerals...).
bool isNumeric(char32_t c);

// Trims white space (and line breaks when `newlines`) from both ends.
std::string_view trim(std::string_view s, bool newlines = true);
// Trims only spaces and tabs (ASCII) from both ends.
std::string_view trimSpacesAndTabs(std::string_view s);

// Full Unicode case mapping without a locale.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// Whether every byte is below 0x80.
bool isASCII(std::string_view s);
// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Calls `visit(start, length)` for every user-perceived character (grapheme cluster), in order.
void forEachGrapheme(std::string_view s, const std::function<void(std::size_t, std::size_t)>& visit);
// Moves from `pos` (a cluster boundary) over at most `count` clusters; answers the new position and sets
// `advanced` to the number of clusters passed.
std::size_t advanceGraphemes(std::string_view s, std::size_t pos, std::uint64_t count, std::uint64_t& advanced);
std::uint64_t graphemeCount(std::string_view s);
// The first `count` grapheme clusters of `s`.
std::string_view graphemePrefix(std::string_view s, std::uint64_t count);

// Percent-decoding of URL text. A "%" not followed by two hex digits makes the text undecodable (none) when
// `strict`, and otherwise stays as it is. The bytes come back as they are, valid UTF-8 or not.
// Every byte but the unreserved ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percentEncoded(std::string_view text);
std::optional<std::string> percentDecoded(std::string_view encoded, bool strict);

// Standard base64 with padding, and back: strictly (whole quads, '=' only at the very end, nothing else).
std::string base64Encoded(std::string_view bytes);
std::optional<std::string> base64Decoded(std::string_view text);

// A finite number from the whole text in the C locale's form ("2.5", "+3", "1e3"); none for anything else,
// "nan", "inf" and values too large for a double included.
std::optional<double> finiteNumber(std::string_view text);

// Canonical composition (NFC), used to compare texts as Unicode text.
std::string normalizedNFC(std::string_view s);
bool canonicallyEqual(std::string_view a, std::string_view b);

// A fresh random (version 4) UUID in its standard upper-case form, 8-4-4-4-12 hexadecimal digits.
std::string randomUUID();
// Whether the text is a UUID in that form, in either letter case (the names made with randomUUID).
bool isUUID(std::string_view text);

// A count as people read it in the current locale, grouping separators included ("1,500" in English).
std::string countText(std::int64_t count);
// A size in megabytes of 1,000,000 bytes: one decimal below 10 MB ("9.9 MB"), whole numbers from there on ("64 MB",
// halves away from zero).
std::string megabytesText(std::int64_t bytes);
// An amount of money in the current locale's currency style, with 2 to 4 fraction digits ("$0.0412" for 0.0412 USD
// in English). `currency` is an ISO 4217 code.
std::string currencyText(double amount, std::string_view currency);

}  // namespace tomery::metadata::text
