#include "mobi/ordt.hpp"

#include "fold.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace flintmoor::ordt {
namespace {

constexpr bool is_marker(char32_t c) { return c >= 0x0001 && c <= 0x0005; }

// Partner letter and ligature of each marker U+0001..U+0005.
constexpr char16_t kPartner[6] = {0, u'E', u'e', u'E', u'e', u's'};
constexpr char16_t kLigature[6] = {0, 0x0152, 0x0153, 0x00C6, 0x00E6, 0x00DF};

constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_utf16(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// Characters of a UTF-16 text; unpaired surrogates stand for themselves.
std::vector<char32_t> decode_utf16(std::u16string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// Vowel classes of U+3041..U+3096, listed per class as in the hiragana table.
struct VowelTable {
    std::array<std::int8_t, 0x3097 - 0x3041> classes{};
    VowelTable() {
        classes.fill(-1);
        const char16_t* rows[5] = {
            u"ぁあかがさざただなはばぱまゃやらゎわゕ",
            u"ぃいきぎしじちぢにひびぴみりゐ",
            u"ぅうくぐすずっつづぬふぶぷむゅゆるゔ",
            u"ぇえけげせぜてでねへべぺめれゑゖ",
            u"ぉおこごそぞとどのほぼぽもょよろを",
        };
        for (int v = 0; v < 5; ++v)
            for (const char16_t* p = rows[v]; *p; ++p) classes[*p - 0x3041] = static_cast<std::int8_t>(v);
    }
};

constexpr char16_t kLongVowelPlaceholder[5] = {0x3095, 0x3096, 0x3097, 0x3098, 0x309F};

// Half-width katakana U+FF66..U+FF9D folded to hiragana (U+FF70 is ignorable and never looked up here).
constexpr char16_t kHalfWidthKana[] =
    u"をぁぃぅぇぉゃゅょっ"
    u"\u0000"
    u"あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわん";

}  // namespace

int hiragana_vowel_class(char32_t c) noexcept {
    static const VowelTable table;
    if (c < 0x3041 || c > 0x3096) return -1;
    return table.classes[c - 0x3041];
}

std::u16string compose_ligatures(std::u16string_view text) {
    if (std::none_of(text.begin(), text.end(), [](char16_t u) { return is_marker(u); })) return std::u16string(text);
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        if (is_marker(u) && i + 1 < text.size() && text[i + 1] == kPartner[u]) {
            out.push_back(kLigature[u]);
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::u16string decompose_ligatures(std::u16string_view text) {
    std::u16string composed = compose_ligatures(text);
    std::u16string out;
    out.reserve(composed.size() + 4);
    for (char16_t u : composed) {
        switch (u) {
        case 0x0152: out += u"\u0001E"; break;
        case 0x0153: out += u"\u0002e"; break;
        case 0x00C6: out += u"\u0003E"; break;
        case 0x00E6: out += u"\u0004e"; break;
        case 0x00DF: out += u"\u0005s"; break;
        case 0x0132: out += u"IJ"; break;
        case 0x0133: out += u"ij"; break;
        default:
            if (!is_marker(u)) out.push_back(u);
        }
    }
    return out;
}

std::vector<char32_t> code_points(std::u16string_view text) {
    std::vector<char32_t> out = decode_utf16(text);
    int vowel = -1;  // vowel class of the last character that was not a long-vowel mark
    for (char32_t& c : out) {
        if (c == 0x30FC) {
            if (vowel >= 0) c = kLongVowelPlaceholder[vowel];
            continue;
        }
        char32_t kana = c;
        if (kana >= 0x30A1 && kana <= 0x30F6) kana -= 0x60;
        else if (kana >= 0x30F7 && kana <= 0x30FA) kana -= 0x68;
        vowel = hiragana_vowel_class(kana);
    }
    return out;
}

std::string plain_label(std::u16string_view text) {
    std::vector<char32_t> chars = code_points(decompose_ligatures(text));
    std::string label;
    constexpr std::size_t kMax = 254;
    for (char32_t c : chars) {
        std::size_t need = c > 0xFFFF ? 4 : 2;
        std::size_t room = kMax - label.size();
        if (is_marker(c) ? room < 4 : room < need) break;
        std::u16string units;
        append_utf16(units, c);
        for (char16_t u : units) {
            label.push_back(static_cast<char>(u >> 8));
            label.push_back(static_cast<char>(u & 0xFF));
        }
    }
    return label;
}

void add_code(std::uint16_t code, std::uint16_t weight, OrdtTables& tables) {
    auto position = static_cast<std::uint16_t>(tables.codes.size());
    tables.codes.push_back(code);
    tables.values.push_back(weight);
    if (!(code >= 0xD800 && code <= 0xDFFF)) tables.code_map.try_emplace(code, position);
}

std::uint16_t fold_unit(char16_t u) noexcept {
    // Ligature markers fold to the first letter of their ligature.
    if (u == 0x0001 || u == 0x0002) return u'o';
    if (u == 0x0003 || u == 0x0004) return u'a';
    if (u == 0x0005) return u's';
    if (u == 0x0020 || u == 0x00A0 || u == 0x3000) return 0x0020;
    if (u == 0x00B2) return u'2';
    if (u == 0x00B3) return u'3';
    if (u == 0x00B9) return u'1';
    if (u >= 0x0010 && u <= 0x0014) return static_cast<std::uint16_t>(0x3042 + 2 * (u - 0x0010));
    if (u >= u'0' && u <= u'9') return u;
    if (u <= 0x02FF) {
        auto letter = mobi::fold_latin_diacritic(u);
        return letter ? static_cast<std::uint16_t>(*letter) : 0;
    }
    auto in = [u](char16_t a, char16_t b) { return u >= a && u <= b; };
    if (in(0x115A, 0x1160) || in(0x11A3, 0x11A7) || in(0x2000, 0x206F) || in(0x2190, 0x23FF) ||
        in(0x2500, 0x27FF) || in(0x2900, 0x2BFF) || in(0x3001, 0x3040) || in(0x3099, 0x309E) || u == 0x30A0 ||
        in(0x30FB, 0x30FF) || u == 0x3164 || in(0xAC00, 0xD7A3) || in(0xFF00, 0xFF0F) || in(0xFF1A, 0xFF20) ||
        in(0xFF3B, 0xFF40) || in(0xFF5B, 0xFF65) || u == 0xFF70 || u == 0xFF9E || u == 0xFF9F)
        return 0;
    switch (u) {
    case 0x3094: return 0x3046;
    case 0x3095: return 0x3042;
    case 0x3096: return 0x3044;
    case 0x3097: return 0x3046;
    case 0x3098: return 0x3048;
    case 0x309F: return 0x304A;
    case 0x30F4: return 0x3046;
    case 0x30F5: return 0x304B;
    case 0x30F6: return 0x3051;
    default: break;
    }
    if (in(0x30A1, 0x30F3)) return static_cast<std::uint16_t>(u - 0x60);
    if (in(0x30F7, 0x30FA)) return static_cast<std::uint16_t>(u - 0x68);
    if (in(0xFF10, 0xFF19)) return static_cast<std::uint16_t>(u'0' + (u - 0xFF10));
    if (in(0xFF21, 0xFF3A)) return static_cast<std::uint16_t>(u'a' + (u - 0xFF21));
    if (in(0xFF41, 0xFF5A)) return static_cast<std::uint16_t>(u'a' + (u - 0xFF41));
    if (in(0xFF66, 0xFF9D)) return kHalfWidthKana[u - 0xFF66];
    return u;
}

std::vector<std::uint16_t> text_key(std::u16string_view text) {
    std::vector<char32_t> chars = code_points(decompose_ligatures(text));
    std::u16string units;
    units.reserve(chars.size());
    for (char32_t c : chars) append_utf16(units, c);
    std::vector<std::uint16_t> key;
    key.reserve(units.size());
    for (char16_t u : units)
        if (std::uint16_t f = fold_unit(u)) key.push_back(f);
    return key;
}

std::vector<std::uint16_t> text_key(std::string_view utf8) { return text_key(utf8_to_utf16(utf8)); }

std::u16string recompose_units(std::u16string_view units) {
    std::u16string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (is_marker(u) && i + 1 < units.size() && units[i + 1] == kPartner[u]) {
            out.push_back(kLigature[u]);
            ++i;
        } else if (u >= 0x0010 && u <= 0x0014) {
            out.push_back(0xFF70);
        } else if ((u >= 0x3095 && u <= 0x3098) || u == 0x309F) {
            out.push_back(0x30FC);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// ---- UTF helpers -------------------------------------------------------------------------------------------

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            len = 4;
            if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
        }
        append_utf16(out, c);
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_utf16(text)) {
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        text::append_utf8(out, c);
    }
    return out;
}

bool is_valid_utf16(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i])) {
            if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) return false;
            ++i;
        } else if (is_low_surrogate(text[i])) {
            return false;
        }
    }
    return true;
}

// ---- The fixed ORDT block ----------------------------------------------------------------------------------
//
// Layout (offsets from the block start, numbers big-endian):
//      0  two zero bytes
//      2  "ORDT" + 8 zero bytes                      an empty table
//     14  "ORDT" + codes 0x0000 0x0025 0x005F 0x0000  four codes: none, '%', '_', none
//     26  "SPL1" + 256 bytes   letter of each Windows-1252 byte ('a'..'z' or 0)
//    286  "SPL2" + 256 bytes   class of each byte: 'A' vowel, 'C' consonant, 0 none
//    546  "SPL3" + 2320 bytes  spelling rules, grouped by first letter (see kSpellingGroups)
//   2870  "SPL4" + 256 bytes   consonant sound of an ASCII letter, first reduction
//   3130  "SPL5" + 256 bytes   consonant sound of an ASCII letter, coarser reduction
//   3390  "SPL6" + 256 bytes   128 u16 offsets into SPL3 by ASCII code, 0xFFFF where no group
//   3650  256 bytes 0xFF
//
// SPL3 holds plain ASCII rule text that only the reading device interprets. Our rules are records
//   <n><pattern><m><replacement>
// with n and m single decimal digits giving the byte lengths; in patterns 'A' stands for any vowel and 'C' for any
// consonant of SPL2, '$' for the end of the word. A group runs from its SPL6 offset to the next group; records
// that do not fill it are followed by '.' bytes. The "a" and "b" groups open with the fixed sequences that every
// such block starts them with (the "b" group's 25 bytes run on into the opening of the "s" group); the "h" group's records end with a NUL, and the group that entry 0 of SPL6 names
// holds the two default records "000" and "00", each closed by a NUL, then NUL padding to the end of SPL3.

namespace {

constexpr std::size_t kSpl3Size = 2320;

struct SpellingGroup {
    char letter;
    std::uint16_t offset;
    const char* records;
};

// In SPL3 order (ascending offsets).
constexpr SpellingGroup kSpellingGroups[] = {
    {'a', 0, "201a1y0302aA1y0301a2iA0502aA2nn1A4" "2ai1e2ay1e2au1o2aw1o3augz1g2ae1e2ah1a2aa1a3a$1a"},
    {'e', 142, "2ea1e2ee1i2ei1i2ey1i2eu1u2ew1u2eo1o3eau1o2e$0"},
    {'i', 355, "2ie1i2ia1y2iy1i3igh1i2io1y"},
    {'o', 527, "2oo1u2ou1u2ow1o2oa1o2oe1o2oi1y2oy1y"},
    {'u', 669, "2ue1u2ui1u2uo1o2ua1a"},
    {'y', 811, "1y1i2ye1i2ya1a"},
    {'b', 930, "302bb01b52Am1b1$1b201b01b"},
    {'s', 955, "402st1l1s" "2sh1x2sc1s3sch1x2ss1s2sz1s3sce1s3sci1s"},
    {'c', 1128, "2ch1x2ck1k2ce1s2ci1s2cy1s2cc1k2cq1k"},
    {'k', 1293, "2kn1n2kk1k"},
    {'d', 1317, "2dg1j2dd1d2dt1t"},
    {'f', 1376, "2ff1f"},
    {'g', 1391, "2gh1g2gn1n2ge1j2gi1j2gy1j2gg1g"},
    {'p', 1529, "2ph1f2pp1p2ps1s"},
    {'t', 1578, "2th1t2tt1t3tch1x2tz1z"},
    {'n', 1654, "2nn1n2ng1n2nk1n"},
    {'h', 1695, "2h$0"},
    {'r', 1756, "2rr1r2rh1r"},
    {'q', 1930, "2qu1k"},
    {'m', 1955, "2mm1m2mb1m"},
    {'j', 2004, "1j1j"},
    {'v', 2019, "1v1f"},
    {'w', 2034, "2wr1r2wh1w"},
    {'x', 2105, "1x2ks"},
    {'z', 2148, "2zz1z"},
    {'l', 2171, "2ll1l"},
};
constexpr std::uint16_t kDefaultGroupOffset = 2311;
constexpr std::uint16_t kHGroupEnd = 1747;  // the NUL that closes the "h" group's records

// Windows-1252 bytes 0x80..0x9F; 0 where the code page leaves a byte undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

std::vector<std::uint8_t> build_default_block() {
    std::vector<std::uint8_t> block(kDefaultIndexBlockSize, 0);
    auto put = [&](std::size_t at, std::string_view bytes) { std::memcpy(block.data() + at, bytes.data(), bytes.size()); };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        block[at] = static_cast<std::uint8_t>(v >> 8);
        block[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
    };
    put(2, "ORDT");
    put(14, "ORDT");
    put16(18, 0x0000);
    put16(20, 0x0025);
    put16(22, 0x005F);
    put16(24, 0x0000);

    // SPL1 and SPL2
    put(26, "SPL1");
    put(286, "SPL2");
    std::uint8_t spl1[256] = {};
    for (unsigned b = 1; b < 256; ++b) {
        char16_t c = b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
        if (c == 0) continue;
        std::uint16_t f = fold_unit(c);
        if (f >= u'a' && f <= u'z') spl1[b] = static_cast<std::uint8_t>(f);
    }
    for (unsigned b = 0; b < 256; ++b) {
        block[30 + b] = spl1[b];
        std::uint8_t cls = 0;
        if (spl1[b] != 0) cls = std::strchr("aeiouy", spl1[b]) ? 'A' : 'C';
        if (b == 0x8C || b == 0x9C || b == 0xC6 || b == 0xE6) cls = 'A';
        if (b == 0xDF) cls = 'C';
        block[290 + b] = cls;
    }

    // SPL3
    put(546, "SPL3");
    const std::size_t spl3 = 550;
    for (std::size_t g = 0; g < std::size(kSpellingGroups); ++g) {
        const auto& group = kSpellingGroups[g];
        std::size_t end = g + 1 < std::size(kSpellingGroups) ? kSpellingGroups[g + 1].offset : kDefaultGroupOffset;
        std::string text = group.records;
        if (group.letter == 'h') {
            text.resize(kHGroupEnd - group.offset, '.');
            text.push_back('\0');
        }
        if (text.size() > end - group.offset) std::abort();  // a group outgrew its slot: fix kSpellingGroups
        text.resize(end - group.offset, '.');
        put(spl3 + group.offset, text);
    }
    put(spl3 + kDefaultGroupOffset, std::string_view("000\0" "00\0\0\0", 9));

    // SPL4 and SPL5
    put(2870, "SPL4");
    put(3130, "SPL5");
    constexpr std::string_view spl4 = "AoCzDtEoGZHrIoNNOoSzTtUoYYZZbbczdtffgghhjjkkllmnnnoopbrrszttvfwwzz";
    constexpr std::string_view spl5 = "CzDzGZHlSzTzZZbbczdzfbgkhhjhkkllmnnnpbrlsztzvbwhzz";
    for (std::size_t i = 0; i + 1 < spl4.size(); i += 2) block[2874 + static_cast<unsigned char>(spl4[i])] = spl4[i + 1];
    for (std::size_t i = 0; i + 1 < spl5.size(); i += 2) block[3134 + static_cast<unsigned char>(spl5[i])] = spl5[i + 1];

    // SPL6
    put(3390, "SPL6");
    for (unsigned c = 0; c < 128; ++c) put16(3394 + 2 * c, 0xFFFF);
    put16(3394, kDefaultGroupOffset);
    for (const auto& group : kSpellingGroups) put16(3394 + 2 * static_cast<unsigned>(group.letter), group.offset);

    std::fill(block.begin() + 3650, block.end(), 0xFF);
    return block;
}

}  // namespace

std::span<const std::uint8_t> default_index_block() {
    static const std::vector<std::uint8_t> block = build_default_block();
    return block;
}

}  // namespace flintmoor::ordt
