/*
 * Checks the folding of accented Latin letters to plain lowercase ones, first on chosen code units
 * and then over the whole range below U+0300. The sweep compares results with ICU's canonical
 * decomposition and pins the number of hits per letter.
 */
#include "fold.hpp"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>

using flintmoor::mobi::fold_latin_diacritic;

TEST(FoldLatinDiacritic, ExamplesFromTheTable) {
    struct Case {
        char16_t unit;
        char letter;  // 0: not found
    };
    // The units next to A-Z and a-z (0x40, 0x5B, 0x60, 0x7B) catch range checks that are off by
    // one.
    const Case cases[] = {
        {0x0041, 'a'}, {0x0061, 'a'}, {0x005A, 'z'}, {0x007A, 'z'}, {0x0040, 0}, {0x005B, 0}, {0x0060, 0},
        {0x007B, 0},   {0x0000, 0},   {0x0020, 0},   {0x0030, 0},   {0x0039, 0}, {0x00D7, 0}, {0x00F7, 0},
        {0x00C6, 0},   {0x00E6, 0},   {0x00DF, 0},   {0x0132, 0},   {0x0133, 0}, {0x0152, 0}, {0x0153, 0},
        {0x00B5, 'm'}, {0x00DE, 't'}, {0x00FE, 't'}, {0x00D0, 'd'}, {0x00F0, 'd'}, {0x0130, 'i'}, {0x0131, 'i'},
        {0x017F, 's'}, {0x0138, 'k'}, {0x0149, 'n'}, {0x01FC, 'a'}, {0x01FD, 0},   {0x01F8, 0},   {0x01F9, 0},
        {0x0218, 0},   {0x0219, 0},   {0x021A, 0},   {0x021B, 0},   {0x02A0, 'q'}, {0x02A1, 0},   {0x02FF, 0},
        {0x00C9, 'e'}, {0x00D8, 'o'}, {0x0141, 'l'}, {0x0192, 'f'}, {0x0300, 0},   {0x0410, 0},
    };
    for (const auto& c : cases) {
        auto got = fold_latin_diacritic(c.unit);
        if (c.letter == 0) EXPECT_FALSE(got.has_value()) << std::hex << unsigned(c.unit);
        else EXPECT_EQ(got, c.letter) << std::hex << unsigned(c.unit);
    }
}

TEST(FoldLatinDiacritic, CountsPerLetterAndAgreementWithDecomposition) {
    std::map<char, int> per_letter;
    int total = 0, decomposing = 0;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (unsigned c = 0; c < 0x300; ++c) {
        auto got = fold_latin_diacritic(static_cast<char16_t>(c));
        if (!got) continue;
        ASSERT_GE(*got, 'a');
        ASSERT_LE(*got, 'z');
        ++per_letter[*got];
        ++total;
        icu::UnicodeString d;
        // ASCII is skipped because it has no decomposition to compare. U+00C9 decomposes to E and
        // an accent, and 0x45 | 0x20 is 0x65, 'e'. Letters such as U+00D8 have none and count only
        // in the total.
        if (c > 0x7F && nfd->getDecomposition(static_cast<UChar32>(c), d) && d.length() > 0 && d.charAt(0) < 0x80) {
            ++decomposing;
            EXPECT_EQ(char(d.charAt(0) | 0x20), *got) << std::hex << c;  // no code contradicts its decomposition
        }
    }
    EXPECT_EQ(total, 398);
    EXPECT_EQ(decomposing, 222);
    const std::map<char, int> expected = {
        {'a', 34}, {'b', 8},  {'c', 16}, {'d', 14}, {'e', 31}, {'f', 4},  {'g', 22}, {'h', 10}, {'i', 29},
        {'j', 8},  {'k', 10}, {'l', 17}, {'m', 7},  {'n', 18}, {'o', 38}, {'p', 4},  {'q', 3},  {'r', 22},
        {'s', 12}, {'t', 16}, {'u', 39}, {'v', 5},  {'w', 5},  {'x', 2},  {'y', 12}, {'z', 12},
    };
    // The totals alone would miss a unit moved from one letter to another; this map, which also
    // adds up to 398, shows it.
    EXPECT_EQ(per_letter, expected);
}
