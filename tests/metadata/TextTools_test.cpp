/*
 * Exercises the text helpers through tables of inputs and expected results: decoding, grapheme
 * counting, trimming, UUIDs and size labels. The helpers are called directly and the tests share
 * no state.
 */
#include <gtest/gtest.h>

#include "Metadata/TextTools.hpp"

namespace text = tomery::metadata::text;

TEST(TextTools, UTF8Decoding) {
    struct Case {
        std::string bytes;
        std::string decoded;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                           // a cut sequence is one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xC0\xAF", r + r},                       // overlong
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decodeUTF8(std::string_view(c.bytes)), c.decoded);
        // Input is valid exactly when decoding changes nothing, so the table needs no separate
        // column for validity.
        EXPECT_EQ(text::isValidUTF8(c.bytes), c.bytes == c.decoded);
    }
    EXPECT_EQ(text::decodeWindows1252("\x80 \x9F \xFF"), "\u20AC \u0178 \u00FF");
    // Windows-1252 assigns no character to 0x8D, so decoding gives no value instead of a
    // replacement.
    EXPECT_FALSE(text::decodeWindows1252("\x8D"));
}

TEST(TextTools, GraphemesAndTrimming) {
    EXPECT_EQ(text::graphemeCount(""), 0u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    EXPECT_EQ(text::graphemeCount("a\r\nb"), 3u);
    EXPECT_EQ(text::graphemeCount("e\u0301\u00E9"), 2u);
    EXPECT_EQ(text::graphemeCount("\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469"), 2u);  // flag, joined emoji
    EXPECT_EQ(text::graphemeCount("\u8349\u6795 \uD55C\uAE00"), 5u);
    EXPECT_EQ(text::graphemePrefix("e\u0301xyz", 2), "e\u0301x");
    std::uint64_t advanced = 0;
    // Starts at byte 1 and passes two graphemes: "b", then é with its extra accent, which takes
    // bytes 2 to 5. That leads to byte 6, where "c" begins.
    EXPECT_EQ(text::advanceGraphemes("ab\u00E9\u0301c", 1, 2, advanced), 6u);
    EXPECT_EQ(advanced, 2u);

    EXPECT_EQ(text::trim("\u00A0\t x \n\u2028", true), "x");
    // With false a newline is not trimmed, so it also shields the space before it.
    EXPECT_EQ(text::trim(" x \n", false), "x \n");
    EXPECT_EQ(text::trim(" \t ", true), "");
}

TEST(TextTools, UUIDsAreRecognisedInTheFormTheyAreMadeIn) {
    for (int i = 0; i < 4; ++i) {
        const auto made = text::randomUUID();
        EXPECT_TRUE(text::isUUID(made)) << made;
    }
    // Either letter case is accepted, and no version is demanded, as the all-zero value shows. The
    // last case gives its length, 36, because a plain literal would end at the NUL and only test a
    // string that is too short.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F", true},
        {"0b6e1c7a-3f9d-4d2e-8a51-0c1d2e3f4a5b", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4", false},    // one digit short
        {"6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F0", false},  // one too many
        {"6F1C2B9E0-D3A-4C55-9A57-3B0E8A1D2C4F", false},   // a dash out of place
        {"6F1C2B9E-0D3A-4C55-9A57_3B0E8A1D2C4F", false},
        {"6F1C2B9G-0D3A-4C55-9A57-3B0E8A1D2C4F", false},   // not a hexadecimal digit
        {"6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4 ", false},
        {{"6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4\0", 36}, false},
    };
    for (const auto& [candidate, expected] : cases) EXPECT_EQ(text::isUUID(candidate), expected) << candidate;
}

TEST(TextTools, MegabytesHaveOneDecimalBelowTenAndNoneFromThere) {
    // A megabyte is 1,000,000 bytes, and halves round up: 50,000 gives 0.1 and 10,500,000 gives
    // 11. The form is chosen from the unrounded size, so 9,960,000 is still below ten and reads
    // "10.0 MB", while 10,000,000 reads "10 MB".
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0.0 MB"},          {49'999, "0.0 MB"},     {50'000, "0.1 MB"},      {9'949'999, "9.9 MB"},
        {9'960'000, "10.0 MB"}, {10'000'000, "10 MB"},  {10'499'999, "10 MB"},   {10'500'000, "11 MB"},
        {1'234'567'890'123, "1234568 MB"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(text::megabytesText(bytes), expected) << bytes;
}
