/*
 * Pins down three things about lookup text: how a word is trimmed under each language's rules,
 * which extra aliases a term in a table yields, and how capital sigma is lowercased. The
 * formatting cases name the language by a code string, while the alias cases pass a number. The
 * alias tests fill the table first, because the result depends on its contents: a candidate that
 * is already a term of its own is dropped.
 */
#include "lookup/format.hpp"
#include "mobi/ordt.hpp"

#include <gtest/gtest.h>

namespace lookup = flintmoor::lookup;
using flintmoor::ordt::utf16_to_utf8;
using flintmoor::ordt::utf8_to_utf16;

namespace {
// The formatter works on UTF-16, so this converts on the way in and out, and the cases can be
// written and compared as UTF-8.
std::string fmt(std::string_view word, std::string_view code, bool keep_marks = true) {
    return utf16_to_utf8(lookup::format_lookup_word(utf8_to_utf16(word), code, keep_marks));
}
}  // namespace

TEST(FormatLookupWord, PerLanguage) {
    struct Case {
        const char* code;
        const char* in;
        const char* out;
    };
    // Quotes go only as a matching pair and only once: 'abc!' gives abc, 'abc! keeps its opening
    // quote, and ''abc' still has one left. French elision goes by particular prefixes, so qu'il
    // is cut but jusqu'à and aujourd'hui stay whole. Portuguese takes a pronoun out of the middle,
    // so dar-te-ei becomes darei, while dar-x-ei stays because x is no pronoun. Codes must match
    // exactly: under "fra" the French rules do not apply.
    const Case cases[] = {
        {"", "  Hello!  ", "Hello"},
        {"", "«abc»", "abc"},
        {"", "123", ""},
        {"", "abc123", "abc"},
        {"", "John's", "John's"},
        {"", "'abc'", "abc"},
        {"", "'abc!'", "abc"},
        {"", "'abc", "'abc"},
        {"", "'abc!", "'abc"},
        {"", "'ab'c'", "ab'c"},
        {"", "''abc'", "'abc"},
        {"", "’tis’", "tis"},
        {"fr", "L'amour", "amour"},
        {"fr", "L’amour", "amour"},
        {"fr", "qu'il", "il"},
        {"fr", "jusqu'à", "jusqu'à"},
        {"fr", "aujourd'hui", "aujourd'hui"},
        {"fr", "l'", "l"},
        {"fr", "dis-le-moi", "dis"},
        {"fr", "va-t'en", "va"},
        {"fr", "l'homme-je", "homme"},
        {"fr", "a\u2013le", "a\u2013le"},
        {"fr", "donne-le", "donne"},
        {"fr", "donne\u2011le", "donne"},
        {"fr", "-le", "le"},
        {"it", "dell'arte", "arte"},
        {"it", "Dell'Arte", "Arte"},
        {"it", "l'l'abc", "l'abc"},
        {"it", "l' abc", " abc"},
        {"en", "cat's", "cat"},
        {"en", "CATS'", "CATS"},
        {"en", "'s", ""},
        {"en", "cat’S", "cat"},
        {"pt", "dá-lo", "dá"},
        {"pt", "dar-te-ei", "darei"},
        {"pt", "falar-lhe-ia", "falaria"},
        {"pt", "dar-te-ei-lo", "darei"},
        {"pt", "dar-x-ei", "dar-x-ei"},
        {"pt", "dar--ei", "dar--ei"},
        {"fra", "l'amour", "l'amour"},
        {"de", "Haus-", "Haus"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt(c.in, c.code), c.out) << c.code << " " << c.in;
}

TEST(FormatLookupWord, MarksAndClasses) {
    EXPECT_EQ(fmt("a\u0301", "", true), "a\u0301");
    EXPECT_EQ(fmt("a\u0301", "", false), "a");
    // U+0904 is a letter since Unicode 4; U+0870 (Arabic, Unicode 14) is not a letter in Unicode 12.1.
    EXPECT_TRUE(lookup::is_letter_unit(0x0904, false));
    EXPECT_FALSE(lookup::is_letter_unit(0x0870, false));
    EXPECT_FALSE(lookup::is_letter_unit(0x0870, true));
    // The second argument decides whether a mark that counts as alphabetic passes for a letter, so
    // the same unit gives both answers.
    EXPECT_TRUE(lookup::is_letter_unit(0x0345, true));   // Alphabetic mark
    EXPECT_FALSE(lookup::is_letter_unit(0x0345, false));
    // A lone surrogate half is no letter, as the function sees one UTF-16 unit at a time.
    EXPECT_FALSE(lookup::is_letter_unit(0xD800, true));
    EXPECT_FALSE(lookup::is_letter_unit(u'_', true));
    EXPECT_TRUE(lookup::is_combining_mark(0x0301));
    EXPECT_FALSE(lookup::is_combining_mark(u'a'));
    EXPECT_EQ(lookup::language_code(12), "fr");
    // An empty code is the answer both for a gap inside the range (23) and for a number past its
    // end (48).
    EXPECT_EQ(lookup::language_code(23), "");
    EXPECT_EQ(lookup::language_code(47), "mk");
    EXPECT_EQ(lookup::language_code(48), "");
}

TEST(AliasCandidates, FrenchElisionAndDrops) {
    flintmoor::TermMap table;
    table["l'amour"] = {10, 20, 0};
    table["chat"] = {40, 5, 1};
    table["l'île"] = {50, 5, 2};
    table["île"] = {60, 5, 3};
    auto got = lookup::alias_candidates("l'amour", table, 12, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "amour");
    EXPECT_EQ(got[0].kind, 0);
    // The alias leads where the term it came from leads, so it takes over the target of l'amour
    // unchanged.
    EXPECT_EQ(got[0].target, (flintmoor::LookupTarget{10, 20, 0}));
    EXPECT_EQ(got[0].key, flintmoor::ordt::text_key(std::string_view("amour")));
    EXPECT_TRUE(lookup::alias_candidates("chat", table, 12, false).empty());  // letters only
    EXPECT_TRUE(lookup::alias_candidates("l'île", table, 12, false).empty());   // the alias is already a term
}

TEST(AliasCandidates, KindOneStopWordsAndSingleLetters) {
    flintmoor::TermMap table;
    for (const char* t : {"the\u0301", "cat\u0301", "x\u0301", "og\u0301", "the!", "cat's"}) table[t] = {1, 2, 3};
    auto texts = [&](const char* term, std::uint16_t lang, bool strict) {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& c : lookup::alias_candidates(term, table, lang, strict)) out.emplace_back(c.text, c.kind);
        return out;
    };
    using V = std::vector<std::pair<std::string, int>>;
    // Kind 1 is an alias made by dropping combining marks; kind 0 comes from the language's word
    // rules, as cat's to cat below.
    EXPECT_EQ(texts("cat\u0301", 9, false), (V{{"cat", 1}}));
    EXPECT_EQ(texts("cat\u0301", 9, true), V{});        // strict accents drops kind 1
    EXPECT_EQ(texts("the\u0301", 9, false), V{});       // English stop word
    EXPECT_EQ(texts("the\u0301", 12, false), (V{{"the", 1}}));
    EXPECT_EQ(texts("x\u0301", 9, false), V{});         // single ASCII letter
    EXPECT_EQ(texts("x\u0301", 6, false), (V{{"x", 1}}));  // Danish keeps single letters
    EXPECT_EQ(texts("og\u0301", 6, false), V{});        // Danish stop word
    EXPECT_EQ(texts("x\u0301", 200, false), (V{{"x", 1}}));  // no language code
    EXPECT_EQ(texts("the!", 9, false), V{});             // same key as the term
    EXPECT_EQ(texts("cat's", 9, false), (V{{"cat", 0}}));
}

TEST(KindleLowercase, FinalSigmaWithinWords) {
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("МАМА")), "мама");
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΟΔΟΣ")), "οδος");
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΟΔΟΣ ΣΑ")), "οδος σα");
    // A sigma with no letter before it is not final, even at the end of the text.
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("Σ")), "σ");
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΑΣ.")), "ας.");
    // A full stop between letters joins them into one word (and is case-ignorable): the sigma is not final.
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΑΣ.Β")), "ασ.β");
    // A colon is case-ignorable but ends the word: final in its word, and a word-initial sigma is not final.
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΑΣ:Β")), "ας:β");
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("Α:Σ")), "α:σ");
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("ΑΣ-Β")), "ας-β");
    // Lowercasing can lengthen the text: one letter of two UTF-8 bytes becomes two code points in
    // three bytes.
    EXPECT_EQ(lookup::kindle_lowercase(std::string_view("İ")), "i\u0307");
}
