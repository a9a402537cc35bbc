/*
 * Checks how text becomes sort keys and label bytes, and pins the layout of the default index
 * block. Ligatures are split into a control-character marker plus a letter, and a long vowel mark
 * is replaced by a code for the vowel before it. Folding then looks at one unit at a time, so keys
 * come out right only after both steps. The last test reads the block at fixed offsets, where one
 * table holds positions inside another.
 */
#include "mobi/ordt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ordt = flintmoor::ordt;

namespace {
// Hex output lets a failed comparison show markers and look-alike kana that plain text would hide.
// The buffer needs six chars: four digits, a space and the terminator.
std::string hex16(std::u16string_view s) {
    std::string out;
    char buf[8];
    for (char16_t u : s) {
        std::snprintf(buf, sizeof buf, "%04X ", unsigned(u));
        out += buf;
    }
    return out;
}
// Keeps only the low 16 bits, so it suits code points below 0x10000; the astral case compares
// numbers directly instead.
std::u16string cps_to_u16(const std::vector<char32_t>& cps) {
    std::u16string out;
    for (char32_t c : cps) out.push_back(static_cast<char16_t>(c));
    return out;
}
std::vector<std::uint16_t> key_of(std::u16string_view letters) { return {letters.begin(), letters.end()}; }
}  // namespace

TEST(OrdtLigatures, ComposeAndDecompose) {
    EXPECT_EQ(hex16(ordt::decompose_ligatures(u"Œuvre")), hex16(u"\u0001Euvre"));
    EXPECT_EQ(hex16(ordt::decompose_ligatures(u"\u0001Euvre")), hex16(u"\u0001Euvre"));
    // A marker without its letter is dropped, while a valid pair passes through unchanged, so
    // decomposing twice gives the same result as once.
    EXPECT_EQ(hex16(ordt::decompose_ligatures(u"a\u0001b")), hex16(u"ab"));
    EXPECT_EQ(hex16(ordt::decompose_ligatures(u"Straße æ Æ œ Ĳssel ĳ")),
              hex16(u"Stra\u0005se \u0004e \u0003E \u0002e IJssel ij"));
    EXPECT_EQ(ordt::compose_ligatures(u"\u0002e\u0005s\u0005x"), u"œß\u0005x");
    EXPECT_EQ(ordt::compose_ligatures(u"plain"), u"plain");
    // U+3096 and U+309F both turn back into the single mark U+30FC. U+0003 stays because x doesn't
    // complete a pair.
    EXPECT_EQ(ordt::recompose_units(u"\u0001E\u0003x\u0010\u3096\u309F"), u"Œ\u0003x\uFF70\u30FC\u30FC");
}

TEST(OrdtCodePoints, LongVowelMarks) {
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"カー"))), hex16(u"カ\u3095"));
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"ー"))), hex16(u"\u30FC"));
    // The second mark takes its vowel through the first, so a run of marks repeats one code
    // instead of falling back to U+30FC.
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"キーー"))), hex16(u"キ\u3096\u3096"));
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"んー"))), hex16(u"ん\u30FC"));  // ん has no vowel
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"aー"))), hex16(u"a\u30FC"));
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"ヷー"))), hex16(u"ヷ\u3095"));  // counts as わ
    EXPECT_EQ(hex16(cps_to_u16(ordt::code_points(u"そー"))), hex16(u"そ\u309F"));
    auto astral = ordt::code_points(u"\U0001F600x");
    ASSERT_EQ(astral.size(), 2u);
    EXPECT_EQ(astral[0], 0x1F600u);
}

TEST(OrdtPlainLabel, CutsAt254BytesWithoutSplittingALigature) {
    std::u16string term(200, u'x');
    EXPECT_EQ(ordt::plain_label(term).size(), 254u);
    // 126 units fill 252 of the 254 bytes. The marker alone would fit in the last two, but its
    // letter wouldn't, so the label must stop before the pair and not carry on with the y that
    // follows.
    std::u16string with_marker(126, u'x');
    with_marker += u"\u0001E";  // the 127th character is a marker
    with_marker += u"yyy";
    EXPECT_EQ(ordt::plain_label(with_marker).size(), 252u);
    std::u16string with_ligature(126, u'x');
    with_ligature += u"Œ";
    EXPECT_EQ(ordt::plain_label(with_ligature).size(), 252u);
    EXPECT_EQ(ordt::plain_label(u"aß"), std::string("\0a\0\x05\0s", 6));
    std::u16string astral(126, u'x');
    astral += u"\U0001F600";  // needs 4 bytes, only 2 left
    EXPECT_EQ(ordt::plain_label(astral).size(), 252u);
    EXPECT_EQ(ordt::plain_label(u"\U0001F600"), std::string("\xD8\x3D\xDE\x00", 4));
}

TEST(OrdtFoldUnit, Table) {
    struct Case {
        char16_t unit;
        std::uint16_t fold;
    };
    // A fold of 0 means the unit adds nothing to a key. Composed ligatures such as U+00DF and
    // U+00C6 give 0, while the markers U+0001, U+0003 and U+0005 give the ligature's first letter,
    // so text must be decomposed before folding. Vowel codes fold to the matching hiragana, for
    // example U+3095 to U+3042.
    const Case cases[] = {
        {0x00C9, u'e'}, {0x00D8, u'o'}, {0x00DF, 0},      {0x0219, 0},      {u'-', 0},        {0x3000, 0x20},
        {0xFF76, 0x304B}, {0xFF21, u'a'}, {0xAC00, 0},    {0xD7A3, 0},      {u'A', u'a'},     {u'7', u'7'},
        {0x0001, u'o'}, {0x0003, u'a'},   {0x0005, u's'}, {0x00A0, 0x20},   {0x00B2, u'2'},   {0x00B9, u'1'},
        {0x0012, 0x3046}, {0x0000, 0},    {0x00C6, 0},    {0x0153, 0},      {0x0301, 0x0301}, {0x0410, 0x0410},
        {0x30AB, 0x304B}, {0x3095, 0x3042}, {0x309F, 0x304A}, {0x30F5, 0x304B}, {0x30F6, 0x3051}, {0x30F7, 0x308F},
        {0x30FC, 0},    {0xFF10, u'0'},   {0xFF5A, u'z'}, {0xFF66, 0x3092}, {0xFF70, 0},      {0xFF9D, 0x3093},
        {0xFF71, 0x3042}, {0x1100, 0x1100}, {0x115A, 0},  {0x2014, 0},      {0x3093, 0x3093}, {0xD800, 0xD800},
    };
    for (const auto& c : cases) EXPECT_EQ(ordt::fold_unit(c.unit), c.fold) << std::hex << unsigned(c.unit);
}

TEST(OrdtTextKey, FoldsDecomposedText) {
    EXPECT_EQ(ordt::text_key(u"Straße"), key_of(u"strasse"));
    EXPECT_EQ(ordt::text_key(std::string_view("Œuvre")), key_of(u"oeuvre"));
    EXPECT_EQ(ordt::text_key(u"l'Été-x"), key_of(u"letex"));
    // The mark first becomes U+3095, which folds to あ; folded directly, U+30FC would give 0 and
    // vanish from the key.
    EXPECT_EQ(ordt::text_key(u"カー"), key_of(u"かあ"));
    EXPECT_TRUE(ordt::text_key(u"!?-").empty());
}

TEST(OrdtTables, AddCodeRecordsFirstPosition) {
    ordt::OrdtTables t;
    ordt::add_code(0, 0, t);
    ordt::add_code(37, 0, t);
    ordt::add_code(37, 5, t);
    ordt::add_code(0xD800, 1, t);
    EXPECT_EQ(t.codes.size(), 4u);
    EXPECT_EQ(t.values[2], 5);
    // Code 37 sits at indexes 1 and 2, and the map keeps the first. The surrogate still counts
    // towards the four stored codes but gets no map entry.
    EXPECT_EQ(t.code_map.at(37), 1);
    EXPECT_FALSE(t.code_map.contains(0xD800));
}

TEST(OrdtDefaultBlock, OffsetsMagicsAndTables) {
    auto b = ordt::default_index_block();
    ASSERT_EQ(b.size(), 3906u);
    auto text = [&](std::size_t at, std::size_t n) { return std::string(reinterpret_cast<const char*>(&b[at]), n); };
    auto u16 = [&](std::size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; };
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    // Each SPL magic is followed directly by its table, so the table offsets used below are the
    // magic's offset plus 4: 26 + 4 = 30 for SPL1.
    const std::pair<std::size_t, const char*> magics[] = {{2, "ORDT"},    {14, "ORDT"},   {26, "SPL1"},  {286, "SPL2"},
                                                          {546, "SPL3"}, {2870, "SPL4"}, {3130, "SPL5"}, {3390, "SPL6"}};
    for (auto [at, magic] : magics) EXPECT_EQ(text(at, 4), magic) << at;
    EXPECT_EQ(text(6, 8), std::string(8, '\0'));
    EXPECT_EQ(u16(18), 0u);
    EXPECT_EQ(u16(20), 0x25u);
    EXPECT_EQ(u16(22), 0x5Fu);
    EXPECT_EQ(u16(24), 0u);

    // SPL1 / SPL2
    const std::size_t spl1 = 30, spl2 = 290;
    EXPECT_EQ(b[spl1 + 0x41], 'a');
    EXPECT_EQ(b[spl1 + 0x61], 'a');
    EXPECT_EQ(b[spl1 + 0xC9], 'e');
    EXPECT_EQ(b[spl1 + 0x8A], 's');
    EXPECT_EQ(b[spl1 + 0xB5], 'm');
    EXPECT_EQ(b[spl1 + 0x31], 0);
    EXPECT_EQ(b[spl1 + 0xC6], 0);
    EXPECT_EQ(b[spl1 + 0x81], 0);  // undefined in Windows-1252
    EXPECT_EQ(b[spl1 + 0x01], 'o');
    // SPL2 marks vowels with A and consonants with C. A ligature that SPL1 leaves at 0, such as
    // 0xC6, still has a class here.
    EXPECT_EQ(b[spl2 + 0x41], 'A');
    EXPECT_EQ(b[spl2 + 0x59], 'A');  // Y
    EXPECT_EQ(b[spl2 + 0x42], 'C');
    EXPECT_EQ(b[spl2 + 0x31], 0);
    for (unsigned c : {0x8C, 0x9C, 0xC6, 0xE6}) EXPECT_EQ(b[spl2 + c], 'A') << c;
    EXPECT_EQ(b[spl2 + 0xDF], 'C');

    // SPL3: printable ASCII except the five NUL bytes; the opening of the "a" and "b" groups.
    const std::size_t spl3 = 550;
    for (std::size_t i = 0; i < 2320; ++i) {
        bool nul = i == 1747 || i == 2314 || i == 2317 || i == 2318 || i == 2319;
        if (nul) EXPECT_EQ(b[spl3 + i], 0) << i;
        else EXPECT_TRUE(b[spl3 + i] >= 0x20 && b[spl3 + i] < 0x7F) << i;
    }
    EXPECT_EQ(text(spl3, 34), "201a1y0302aA1y0301a2iA0502aA2nn1A4");
    EXPECT_EQ(text(spl3 + 930, 34), "302bb01b52Am1b1$1b201b01b402st1l1s");

    // SPL4 / SPL5 samples
    const std::size_t spl4 = 2874, spl5 = 3134;
    EXPECT_EQ(b[spl4 + 'A'], 'o');
    EXPECT_EQ(b[spl4 + 'm'], 'n');
    EXPECT_EQ(b[spl4 + 'v'], 'f');
    EXPECT_EQ(b[spl4 + 'a'], 0);
    EXPECT_EQ(b[spl4 + 'N'], 'N');
    EXPECT_EQ(b[spl5 + 'H'], 'l');
    EXPECT_EQ(b[spl5 + 'w'], 'h');
    EXPECT_EQ(b[spl5 + 'z'], 'z');
    EXPECT_EQ(b[spl5 + 'A'], 0);
    int spl4_count = 0, spl5_count = 0;
    for (unsigned i = 0; i < 256; ++i) spl4_count += b[spl4 + i] != 0, spl5_count += b[spl5 + i] != 0;
    EXPECT_EQ(spl4_count, 33);
    EXPECT_EQ(spl5_count, 25);

    // SPL6
    const std::size_t spl6 = 3394;
    // Each offset is where a letter's group starts in SPL3: b holds 930, and 550 + 930 = 1480 is
    // where the second text sample above begins. The vowels and y come first, so offsets don't
    // follow the alphabet.
    const std::pair<char, unsigned> groups[] = {
        {'a', 0},    {'b', 930},  {'c', 1128}, {'d', 1317}, {'e', 142},  {'f', 1376}, {'g', 1391},
        {'h', 1695}, {'i', 355},  {'j', 2004}, {'k', 1293}, {'l', 2171}, {'m', 1955}, {'n', 1654},
        {'o', 527},  {'p', 1529}, {'q', 1930}, {'r', 1756}, {'s', 955},  {'t', 1578}, {'u', 669},
        {'v', 2019}, {'w', 2034}, {'x', 2105}, {'y', 811},  {'z', 2148}};
    EXPECT_EQ(u16(spl6), 2311u);
    int defined = 0;
    for (unsigned c = 0; c < 128; ++c) defined += u16(spl6 + 2 * c) != 0xFFFF;
    // The 26 letters plus entry 0. Unused entries hold 0xFFFF because 0 is a real offset, the one
    // for a.
    EXPECT_EQ(defined, 27);
    for (auto [letter, offset] : groups) EXPECT_EQ(u16(spl6 + 2 * unsigned(letter)), offset) << letter;
    for (std::size_t i = 3650; i < 3906; ++i) ASSERT_EQ(b[i], 0xFF) << i;
}
