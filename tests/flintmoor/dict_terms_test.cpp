// Lookup terms of a dictionary: headwords, inflections, spelling aliases, ORDT tables, labels and index order.
#include "dict/dict_terms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace flintmoor;

namespace {

struct Built {
    mobi::LookupTermSet set;
    std::string log;
    const mobi::LookupTerm* find(const std::string& text) const {
        auto it = std::find_if(set.terms.begin(), set.terms.end(), [&](const auto& t) { return t.text == text; });
        return it == set.terms.end() ? nullptr : &*it;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& t : set.terms) out.push_back(t.text);
        return out;
    }
};

Built build(const std::vector<opf::DictEntry>& entries, const std::string& language = "en", bool strict = false,
            bool fold = false, bool headwords_only = false) {
    std::vector<mobi::EntryPosition> positions;
    for (std::size_t i = 0; i < entries.size(); ++i) positions.push_back({100 * (i + 1), 10});
    Built b;
    mobi::LookupTermOptions options{headwords_only, language, strict, fold};
    b.set = mobi::build_lookup_terms(entries, positions, options, [&](std::string_view s) { b.log.append(s); });
    return b;
}

opf::DictEntry entry(std::string headword, std::vector<std::string> forms = {}) {
    return {std::move(headword), std::move(forms), ""};
}

}  // namespace

TEST(LookupTerms, HeadwordsAndInflections) {
    auto b = build({entry("bank", {"banks", "run (intr.)", "river"}), entry("river", {"rivers", "banks"}), entry("bank")});
    EXPECT_EQ(b.set.terms.size(), 4u);  // bank, banks, river, rivers
    ASSERT_NE(b.find("bank"), nullptr);
    EXPECT_EQ(b.find("bank")->target, (LookupTarget{300, 10, 2}));   // the last entry with the headword
    EXPECT_EQ(b.find("banks")->target.entry_index, 0u);              // the first form wins
    EXPECT_EQ(b.find("river")->target.entry_index, 1u);              // the headword, not the earlier form
    EXPECT_EQ(b.find("run (intr.)"), nullptr);
    EXPECT_NE(b.log.find("Encoding 4 unique lookup terms...\n"), std::string::npos);

    auto heads = build({entry("bank", {"banks"}), entry("a\u00A0b")}, "en", false, false, true);
    EXPECT_EQ(heads.find("banks"), nullptr);
    EXPECT_NE(heads.find("a b"), nullptr);  // aliases still come from headwords

    // Entries without a position contribute nothing.
    std::vector<opf::DictEntry> two = {entry("one"), entry("two")};
    std::vector<mobi::EntryPosition> one = {{5, 5}};
    auto cut = mobi::build_lookup_terms(two, one, {}, [](std::string_view) {});
    ASSERT_EQ(cut.terms.size(), 1u);
    EXPECT_EQ(cut.terms[0].text, "one");
}

TEST(LookupTerms, SpellingAliases) {
    // Russian stress and case.
    auto ru = build({entry("Мама"), entry("за\u0301мок")}, "ru");
    EXPECT_NE(ru.find("мама"), nullptr);
    EXPECT_NE(ru.find("замок"), nullptr);
    EXPECT_EQ(ru.set.terms.size(), 4u);
    EXPECT_NE(ru.log.find("  Added 2 Cyrillic stress/case lookup aliases\n"), std::string::npos);
    auto ru_strict = build({entry("Мама"), entry("за\u0301мок")}, "ru", true);
    EXPECT_NE(ru_strict.find("мама"), nullptr);
    EXPECT_EQ(ru_strict.find("замок"), nullptr);
    EXPECT_NE(ru_strict.log.find("  Added 1 Cyrillic lowercase lookup aliases\n"), std::string::npos);
    // Bulgarian: none with strict accents, aliases without.
    EXPECT_EQ(build({entry("Мама")}, "bg", true).find("мама"), nullptr);
    EXPECT_NE(build({entry("Мама")}, "bg").find("мама"), nullptr);

    // Plain spaces.
    auto spaces = build({entry("\u00A0"), entry("a\u00A0b")});
    EXPECT_EQ(spaces.find(" "), nullptr);
    EXPECT_NE(spaces.find("a b"), nullptr);
    EXPECT_EQ(spaces.find("a b")->target.entry_index, 1u);
    EXPECT_NE(spaces.log.find("  Added 1 plain-space lookup aliases\n"), std::string::npos);

    // Romanian s and t: comma to cedilla everywhere, cedilla to comma only in Romanian.
    auto fr = build({entry("a\u0219b"), entry("c\u015Fd")}, "fr");
    EXPECT_NE(fr.find("a\u015Fb"), nullptr);
    EXPECT_EQ(fr.find("c\u0219d"), nullptr);
    auto ro = build({entry("a\u0219b"), entry("c\u015Fd")}, "ro");
    EXPECT_NE(ro.find("a\u015Fb"), nullptr);
    EXPECT_NE(ro.find("c\u0219d"), nullptr);
    EXPECT_NE(ro.log.find("  Added 2 Romanian s/t spelling lookup aliases\n"), std::string::npos);
    EXPECT_EQ(build({entry("a\u0219b")}, "ja").find("a\u015Fb"), nullptr);

    // German capitalised prefixes.
    auto de = build({entry("Haus-"), entry("haus")}, "de");
    ASSERT_NE(de.find("Haus"), nullptr);
    EXPECT_EQ(de.find("Haus")->target.entry_index, 1u);
    EXPECT_NE(de.log.find("  Added 1 German capitalized lookup aliases\n"), std::string::npos);
    EXPECT_EQ(build({entry("Haus-", {"haus"})}, "de").find("Haus"), nullptr);  // same entry
    EXPECT_EQ(build({entry("Haus"), entry("-")}, "de").set.terms.size(), 2u);
    EXPECT_EQ(build({entry("Haus-"), entry("haus")}, "en").find("Haus"), nullptr);
}

TEST(LookupTerms, KindleSpellingAliasesPointAtOneEntry) {
    // "l'eau" is looked up as "eau" on a French Kindle: the alias goes to the one entry that produces it.
    auto fr = build({entry("l'eau"), entry("chat")}, "fr");
    const auto* alias = fr.find("eau");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->target.entry_index, 0u);
    EXPECT_NE(fr.log.find("lookup aliases spelled the way a Kindle looks them up"), std::string::npos);
    // An existing term with the same key blocks the alias.
    auto taken = build({entry("l'eau"), entry("eau")}, "fr");
    EXPECT_EQ(taken.find("eau")->target.entry_index, 1u);
    // Arabic and Japanese get none.
    EXPECT_EQ(build({entry("l'eau")}, "ar").find("eau"), nullptr);
}

TEST(LookupTerms, JamoWarning) {
    std::vector<opf::DictEntry> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(entry(std::string("x") + char('a' + i) + "\u1100"));
    auto many = build(seven, "en");
    EXPECT_NE(many.log.find("Warning: 7 lookup terms contain Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E): "
                            "\"xa\u1100\", \"xb\u1100\", \"xc\u1100\", \"xd\u1100\", \"xe\u1100\" and 2 more. A Kindle "
                            "weighs these characters in an order flintmoor does not reproduce in this dictionary, so "
                            "these terms, and terms stored near them, may open nothing on the device.\n"),
              std::string::npos)
        << many.log;
    auto one = build({entry("\u3131")}, "en");
    EXPECT_NE(one.log.find("Warning: 1 lookup term contains Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E): "
                           "\"\u3131\". A Kindle weighs these characters in an order flintmoor does not reproduce in "
                           "this dictionary, so this term, and terms stored near it, may open nothing on the device.\n"),
              std::string::npos)
        << one.log;
    EXPECT_EQ(build({entry("\u3131")}, "ko").log.find("Warning"), std::string::npos);
}

TEST(OrdtTables, ModeTable) {
    using K = mobi::TableKind;
    struct Case {
        std::string headword, language;
        bool strict, fold;
        K expected;
    };
    const Case cases[] = {
        {"café", "fr", false, false, K::Strict},  {"café", "fr", false, true, K::None},
        {"café", "fr", true, true, K::Strict},    {"house", "en", false, false, K::Strict},
        {"house", "en", false, true, K::None},    {"дом", "ru", false, false, K::None},
        {"дом", "ru", true, false, K::Strict},    {"дім", "uk", false, true, K::Ukrainian},
        {"дім", "uk", true, false, K::Ukrainian}, {"كتاب", "ar", false, false, K::Compact},
        {"ねこ", "ja", true, true, K::Compact},    {"", "", false, false, K::Strict},
    };
    for (const auto& c : cases) {
        const std::vector<opf::DictEntry> entries = {entry(c.headword)};
        EXPECT_EQ(mobi::choose_tables(entries, c.language, c.strict, c.fold), c.expected)
            << c.headword << " " << c.language << " strict=" << c.strict << " fold=" << c.fold;
    }
    // The term set carries the tables it chose.
    EXPECT_TRUE(build({entry("house")}).set.tables.has_value());
    EXPECT_FALSE(build({entry("house")}, "en", false, true).set.tables.has_value());
}

TEST(OrdtTables, UkrainianAndCompactTables) {
    auto uk = build({entry("дім")}, "uk");
    ASSERT_TRUE(uk.set.tables);
    EXPECT_EQ(uk.set.tables->codes.size(), 768u);
    EXPECT_TRUE(uk.set.tables->wide && uk.set.tables->plain_labels);
    EXPECT_EQ(uk.set.terms[0].label, std::string("\x04\x34\x04\x56\x04\x3C", 6));  // plain UTF-16 big-endian

    // Arabic without spaces: three positions, every letter written as itself, code point order.
    auto ar = build({entry("ب"), entry("ا")}, "ar");
    ASSERT_TRUE(ar.set.tables);
    EXPECT_EQ(ar.set.tables->codes, (std::vector<std::uint16_t>{0, 37, 95}));
    EXPECT_TRUE(ar.set.tables->wide);
    EXPECT_EQ(ar.texts(), (std::vector<std::string>{"ا", "ب"}));
    EXPECT_EQ(ar.set.terms[0].label, std::string("\x06\x27", 2));
    // A space takes position 3 with weight 3 and sorts before every letter.
    auto spaced = build({entry("ا"), entry(" ")}, "ar");
    EXPECT_EQ(spaced.set.tables->codes[3], 32);
    EXPECT_EQ(spaced.set.tables->values[3], 3);
    EXPECT_EQ(spaced.set.terms[0].text, " ");

    // Japanese kana: the kana block; a kanji beyond the table is written as itself and makes labels wide.
    auto ja = build({entry("ねこ"), entry("猫")}, "ja");
    ASSERT_TRUE(ja.set.tables);
    EXPECT_TRUE(ja.set.tables->wide);
    EXPECT_EQ(ja.set.tables->code_map.at(0x30F5), ja.set.tables->code_map.at(0x30F5));
    EXPECT_EQ(ja.set.tables->values[ja.set.tables->code_map.at(0x30F5)], 0);
    EXPECT_EQ(ja.find("猫")->label, std::string("\x73\x2B", 2));
    EXPECT_EQ(ja.set.terms[0].text, "ねこ");
}

TEST(OrdtTables, StrictLabels) {
    auto en = build({entry("ab"), entry("ba")});
    ASSERT_TRUE(en.set.tables);
    const auto& t = *en.set.tables;
    EXPECT_EQ(t.codes, (std::vector<std::uint16_t>{0, 37, 95, 'a', 'b'}));
    EXPECT_EQ(t.values, (std::vector<std::uint16_t>{0, 0, 0, 1, 2}));
    EXPECT_FALSE(t.wide);
    EXPECT_EQ(en.find("ab")->label, std::string("\x03\x04", 2));

    // A character above U+FFFF: wide labels holding the positions of its surrogates.
    auto astral = build({entry("a\U0001F600")});
    ASSERT_TRUE(astral.set.tables);
    EXPECT_TRUE(astral.set.tables->wide);
    const auto& at = *astral.set.tables;
    const std::uint16_t hi = at.unit_map.at(0xD83D), lo = at.unit_map.at(0xDE00);
    const std::string expected = {0, static_cast<char>(at.code_map.at('a')), 0, static_cast<char>(hi), 0,
                                  static_cast<char>(lo)};
    ASSERT_NE(astral.find("a\U0001F600"), nullptr);
    EXPECT_EQ(astral.find("a\U0001F600")->label, expected);

    // Wide labels stop at 254 bytes, whole characters only; equal cut labels stay separate terms.
    std::string long_a, long_b;
    for (int i = 0; i < 200; ++i) long_a += "\u0101";  // ā
    long_b = long_a + "x";
    auto wide = build({entry(long_a), entry(long_b), entry("\U0001F600")});
    ASSERT_TRUE(wide.set.tables->wide);
    EXPECT_EQ(wide.find(long_a)->label.size(), 254u);
    EXPECT_EQ(wide.find(long_a)->label, wide.find(long_b)->label);
    EXPECT_EQ(wide.set.terms.size(), 3u);
}

TEST(LookupTerms, GeneralOrderLevels) {
    // Equal fold units: fewer accented letters, then fewer capitals first; then label and text bytes.
    auto b = build({entry("résumé"), entry("Resume"), entry("resume"), entry("rest")}, "en", false, true);
    EXPECT_EQ(b.texts(), (std::vector<std::string>{"rest", "resume", "Resume", "résumé"}));
    // Apostrophes first among equal folds (both fold to "its").
    const auto ap = build({entry("its"), entry("it's")}, "en", false, true).texts();
    EXPECT_LT(std::find(ap.begin(), ap.end(), "it's"), std::find(ap.begin(), ap.end(), "its"));
    // Strict tables sort by fold too: "B" and "b" together, before "c".
    auto strict = build({entry("c"), entry("B"), entry("b")});
    EXPECT_EQ(strict.texts(), (std::vector<std::string>{"b", "B", "c"}));
}
