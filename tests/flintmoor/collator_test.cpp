/*
 * Checks which strings the lookup collators treat as equal and which numeric elements they turn
 * text into. A table of string pairs runs through col::for_language and col::equal, so one pair
 * can be expected equal under one language code and different under another. The other tests take
 * collators from col::for_lookup as well, where German keeps case, and compare the lists from
 * col::text_elements number by number.
 */
#include "lookup/collator.hpp"

#include <gtest/gtest.h>

namespace col = flintmoor::collator;

namespace {
// The views point at string literals, which live as long as the program; a row made from a
// temporary std::u16string would dangle.
struct EqualCase {
    const char* code;
    std::u16string_view a;
    std::u16string_view b;
    bool same;
};
}  // namespace

TEST(Collator, EqualityPerLanguage) {
    const EqualCase cases[] = {
        {"", u"", u"", true},
        {"", u"\u0001\u0002\u001F", u"", true},
        {"", u"a\u200B", u"a", true},
        {"", u"Straße", u"strasse", true},
        {"", u"ab", u"a b", false},
        {"", u"ab", u"a-b", false},
        {"", u"é", u"e", false},
        {"", u"é", u"e\u0301", false},
        {"", u"Ø", u"ø", false},
        {"", u"А", u"а", false},
        {"", u"Hello", u"hello", true},
        {"", u"Æon", u"aeon", true},
        {"", u"a\u00ADb", u"ab", false},
        {"", u"œuvre", u"oeuvre", true},
        {"da", u"œuvre", u"oeuvre", true},
        {"is", u"œuvre", u"oeuvre", false},
        {"tr", u"œuvre", u"oeuvre", false},
        {"pl", u"œuvre", u"oeuvre", false},
        {"sk", u"œuvre", u"oeuvre", false},
        {"hu", u"œuvre", u"oeuvre", false},
        {"da", u"aa", u"ǻ", true},
        {"da", u"AA", u"ǻ", true},
        {"da", u"Aa", u"ǻ", true},
        {"da", u"aa", u"å", false},
        {"da", u"B", u"b", true},
        {"da", u"A", u"a", false},
        {"da", u"Â", u"a", true},
        {"da", u"â", u"a", false},
        {"da", u"Ü", u"y", true},
        {"sv", u"ü", u"y", true},
        {"sv", u"Ø", u"ø", true},
        {"tr", u"I", u"ı", true},
        {"tr", u"İ", u"i", true},
        {"tr", u"Ĳ", u"ĳ", true},
        {"", u"Ĳ", u"ĳ", false},
        {"hr", u"ď", u"d", true},
        {"hr", u"Ř", u"r", true},
        {"hr", u"č", u"c", false},
        {"el", u"Σ", u"σ", true},
        {"el", u"ς", u"σ", true},
        {"el", u"µ", u"μ", true},
        {"", u"Σ", u"σ", false},
        {"", u"ς", u"σ", false},
        {"ru", u"А", u"а", true},
        {"pl", u"Ł", u"ł", true},
        {"", u"Ł", u"ł", false},
        {"lt", u"ı", u"y", true},
        {"is", u"Þ", u"þ", true},
        {"", u"þ", u"th", true},
        {"", u"İ", u"i\u0307", true},
        {"", u"Ð", u"ð", true},
        {"da", u"Ð", u"ð", false},
        {"DE", u"x", u"X", true},  // not a known code: plain collation
    };
    // c must stay a reference into the array: &c - cases then gives the row's index, counted from
    // 0, which tells apart rows with the same code.
    for (const auto& c : cases) {
        auto collator = col::for_language(c.code);
        EXPECT_EQ(col::equal(collator, c.a, c.b), c.same) << c.code << " case " << (&c - cases);
    }
}

TEST(Collator, LookupCollatorKeepsCaseForGerman) {
    auto de = col::for_lookup("de");
    EXPECT_TRUE(de.keep_case);
    // The table above expects this same pair to be equal under the empty code.
    EXPECT_FALSE(col::equal(de, u"Straße", u"strasse"));
    EXPECT_FALSE(col::equal(de, u"a", u"A"));
    EXPECT_TRUE(col::equal(de, u"straße", u"straße"));
    EXPECT_FALSE(col::for_lookup("fr").keep_case);
}

TEST(Collator, Elements) {
    auto plain = col::for_language("");
    auto da = col::for_language("da");
    auto tr = col::for_language("tr");
    using E = col::CollationElement;
    // Pairs are taken from the left: the first two letters become the single element 507 (ǻ), and
    // the third stays a plain 97.
    EXPECT_EQ(col::text_elements(da, u"aaa"), (std::vector<E>{{507, 0, 0}, {97, 0, 0}}));
    EXPECT_EQ(col::text_elements(tr, u"Í"), (std::vector<E>{{205, 0, 0}}));
    EXPECT_EQ(col::text_elements(plain, u"-"), (std::vector<E>{{0, 8417, 0}}));
    EXPECT_EQ(col::text_elements(plain, u"\u0341"), (std::vector<E>{{0, 769, 0}}));
    auto de = col::for_lookup("de");
    // The third number keeps expanded letters apart from typed ones: ß becomes two 115s (s) marked
    // 2, and Æ becomes 97 and 101 (a, e) marked 3.
    EXPECT_EQ(col::text_elements(de, u"ßÆ"), (std::vector<E>{{115, 0, 2}, {115, 0, 2}, {97, 0, 3}, {101, 0, 3}}));
    EXPECT_EQ(col::text_elements(de, u"É"), (std::vector<E>{{233, 0, 1}}));
    // A character above U+FFFF counts as its two UTF-16 units, with one element for each.
    EXPECT_EQ(col::text_elements(de, u"\U0001F600"), (std::vector<E>{{0xD83D, 0, 0}, {0xDE00, 0, 0}}));
    auto hr = col::for_language("hr");
    // The table expects ď to equal d under "hr", so the all-zero second element must not count in
    // a comparison.
    EXPECT_EQ(col::text_elements(hr, u"ď"), (std::vector<E>{{100, 0, 0}, {0, 0, 0}}));
}
