/*
 * Turns UTF-16 text into a list of weights under a set of language switches, so that two texts can
 * be compared by weight instead of by code. A language code is first resolved to a Collator.
 * text_elements then walks the units and hands them to char_elements, which settles the special
 * cases and leaves the rest to letter_element. equal compares two such lists after dropping the
 * elements that are zero throughout. The weights are tested for equality here and carry no sort
 * order.
 */
#include "lookup/collator.hpp"

#include "lookup/unicode_data.hpp"

#include <algorithm>

namespace flintmoor::collator {
namespace {

using lookup::unicode::base_letter;
using lookup::unicode::lower_single;

// Stands for a unit without weight. equal removes it, so "a", U+200B, "b" matches "ab".
constexpr CollationElement kZero{};

bool in(char16_t u, char16_t a, char16_t b) { return u >= a && u <= b; }

// Letters with a caron and the letter they weigh as under caron_as_base.
struct CaronPair {
    char16_t with;
    char16_t without;
};
// 0x01D9 and 0x01DA lead to the letter with diaeresis, not to a bare u, so that mark still counts
// in a comparison.
constexpr CaronPair kCaronTable[] = {
    {0x010E, u'D'}, {0x010F, u'd'}, {0x011A, u'E'}, {0x011B, u'e'}, {0x013D, u'L'}, {0x013E, u'l'},
    {0x0147, u'N'}, {0x0148, u'n'}, {0x0158, u'R'}, {0x0159, u'r'}, {0x0164, u'T'}, {0x0165, u't'},
    {0x01CD, u'A'}, {0x01CE, u'a'}, {0x01CF, u'I'}, {0x01D0, u'i'}, {0x01D1, u'O'}, {0x01D2, u'o'},
    {0x01D3, u'U'}, {0x01D4, u'u'}, {0x01D9, 0x00DC}, {0x01DA, 0x00FC}, {0x01E6, u'G'}, {0x01E7, u'g'},
    {0x01E8, u'K'}, {0x01E9, u'k'}, {0x01F0, u'j'},
};

// Units that get a secondary weight and no primary. U+002D is missing because char_elements gives
// it an element of its own before asking here.
bool is_accent_space_dash(char16_t u) {
    return in(u, 0x0009, 0x000D) || u == 0x0020 || u == 0x00A0 || u == 0x00AD || in(u, 0x0300, 0x033F) ||
           u == 0x0342 || u == 0x0344 || u == 0x0345 || u == 0x0360 || u == 0x0361 || in(u, 0x0483, 0x0486) ||
           in(u, 0x2000, 0x200A) || in(u, 0x2010, 0x2015) || in(u, 0x20D0, 0x20E1) || u == 0x2212 || u == 0x3000 ||
           u == 0xFEFF;
}

bool is_greek_letter(char16_t u) {
    return u == 0x0386 || in(u, 0x0388, 0x038A) || u == 0x038C || in(u, 0x038E, 0x03A1) || in(u, 0x03A3, 0x03CE) ||
           in(u, 0x03E2, 0x03EF) || in(u, 0x1F00, 0x1FFF);
}

// The exceptions lie inside the range but do not fold by this test. letter_element then folds such
// a letter only if base_letter knows a base for it.
bool is_cased_cyrillic(char16_t u) {
    if (!in(u, 0x0400, 0x04F9)) return false;
    switch (u) {
    case 0x0462: case 0x0463: case 0x04B6: case 0x04B7: case 0x04C0: case 0x04C5: case 0x04C6: case 0x04C9:
    case 0x04CA: case 0x04D4: case 0x04D5: case 0x04E0: case 0x04E1: case 0x04F6: case 0x04F7:
        return false;
    default: break;
    }
    return !(in(u, 0x048A, 0x048F) || in(u, 0x04CD, 0x04CF) || in(u, 0x04D8, 0x04DB) || in(u, 0x04E8, 0x04EB));
}

// Folding means that the primary is the lower-case code and a capital is marked by tertiary 1.
// Without folding the unit keeps its own code, so a capital and its small letter stay different.
// The language overrides come first because they must win over the general rules below.
CollationElement letter_element(const Collator& c, char16_t u) {
    // A surrogate weighs as itself, so a character outside the BMP becomes two elements and is not
    // case-folded.
    if (in(u, 0xD800, 0xDFFF)) return {u, 0, 0};
    if (c.turkish_i) {
        if (u == u'I') return {305, 0, 1};
        if (u == 0x0130) return {105, 0, 1};
        if (u == 0x0131) return {305, 0, 0};
    }
    // Both letters take 121, the code of y, and therefore match it.
    if (c.lithuanian_i) {
        if (u == 0x0130) return {121, 0, 1};
        if (u == 0x0131) return {121, 0, 0};
    }
    // These return before the test on c.letters, which could otherwise leave the capitals their
    // own codes. U+00C2, for example, weighs as a.
    if (c.danish) {
        switch (u) {
        case 0x00C2: return {97, 0, 1};
        case 0x00C7: return {99, 0, 1};
        case 0x00CB: return {101, 0, 1};
        case 0x00CD: return {105, 0, 1};
        case 0x00D4: return {111, 0, 1};
        case 0x0110: return {100, 0, 1};
        default: break;
        }
    }
    if (u == 0x0130) return {u, 0, 0};  // its lower-case mapping is two characters
    char16_t f = lower_single(u);
    bool capital = f != u;
    char b = base_letter(u);
    if (capital && b != 0 && c.letters.find(b) != std::string::npos) {
        // The listed capitals skip the early return and may still fold in the switch below.
        bool danish_exempt = c.danish && (u == 0x00C4 || u == 0x00C5 || u == 0x00D6 || u == 0x01E2 || u == 0x01FA ||
                                          u == 0x01FC || u == 0x0150);
        if (!danish_exempt) return {u, 0, 0};
    }
    bool folds;
    switch (u) {
    case 0x01C4: case 0x01C5: case 0x01C6: case 0x01F1: case 0x01F2: case 0x01F3: folds = c.digraph_case; break;
    case 0x00D8: case 0x00F8: case 0x01FE: case 0x01FF: folds = c.o_stroke_case; break;
    case 0x01B5: case 0x01B6: folds = c.z_stroke_case; break;
    case 0x0110: case 0x0111: folds = c.d_stroke_case; break;
    case 0x0132: case 0x0133: folds = c.turkish_i; break;
    case 0x0141: case 0x0142: folds = c.l_stroke_case; break;
    default:
        // U+00DC weighs as y under either switch, but U+00FC only under the Swedish one; in Danish
        // the small letter goes on to the ordinary rule.
        if (u == 0x00DC && (c.danish || c.swedish_u_diaeresis)) return {121, 0, 1};
        if (u == 0x00FC && c.swedish_u_diaeresis) return {121, 0, 0};
        if (c.greek_case && is_greek_letter(u)) folds = true;
        else if (c.cyrillic_case) folds = is_cased_cyrillic(u) || b != 0;
        else folds = b != 0;
    }
    // Gives final sigma the same primary as the other sigmas. It takes effect only if the letter
    // folds, and capital was already computed, so U+03C2 is not marked as one.
    if (u == 0x03A3 || u == 0x03C2) f = 0x03C3;
    if (!folds) return {u, 0, 0};
    return {f, 0, static_cast<std::uint8_t>(capital ? 1 : 0)};
}

}  // namespace

// A switch left false matters too: "sv" does not set oe_letter, so U+0153 is expanded to o and e
// there. A code without a branch, such as "en", gets the defaults.
Collator for_language(std::string_view code) {
    Collator c;
    if (code.size() != 2) return c;
    if (code == "el") {
        c.greek_case = true;
    } else if (code == "ru" || code == "uk" || code == "bg" || code == "be" || code == "mk" || code == "sr") {
        c.cyrillic_case = true;
    } else if (code == "da") {
        c.letters = "acdeioy";
        c.sharp_s_letter = c.ae_letter = c.o_stroke_case = c.danish = true;
    } else if (code == "sv") {
        c.ae_letter = c.o_stroke_case = c.swedish_u_diaeresis = true;
    } else if (code == "fi") {
        c.o_stroke_case = true;
    } else if (code == "is") {
        c.ae_letter = c.oe_letter = c.thorn_letter = c.o_stroke_case = true;
    } else if (code == "tr") {
        c.letters = "i";
        c.sharp_s_letter = c.ae_letter = c.oe_letter = c.turkish_i = true;
    } else if (code == "pl" || code == "sk") {
        c.sharp_s_letter = c.ae_letter = c.oe_letter = c.l_stroke_case = c.d_stroke_case = true;
    } else if (code == "sl") {
        c.sharp_s_letter = c.l_stroke_case = c.d_stroke_case = c.digraph_case = true;
    } else if (code == "hr") {
        c.sharp_s_letter = c.d_stroke_case = c.digraph_case = c.caron_as_base = true;
    } else if (code == "hu") {
        c.sharp_s_letter = c.oe_letter = c.d_stroke_case = true;
    } else if (code == "ro") {
        c.sharp_s_letter = c.ae_letter = c.d_stroke_case = true;
    } else if (code == "lv") {
        c.sharp_s_letter = true;
    } else if (code == "lt") {
        c.sharp_s_letter = c.lithuanian_i = true;
    } else if (code == "et") {
        c.sharp_s_letter = c.z_stroke_case = true;
    }
    return c;
}

// keep_case stops text_elements from clearing the tertiary weights. Then U+00DF, expanded to two s
// with tertiary 2, no longer equals a typed "ss", whose tertiaries are 0.
Collator for_lookup(std::string_view code) {
    Collator c = for_language(code);
    if (code == "de") c.keep_case = true;
    return c;
}

// The order of the tests matters, since the first that applies returns. The elements are appended
// and out is not cleared.
void char_elements(const Collator& c, char16_t u, std::vector<CollationElement>& out) {
    // 0x0009 to 0x000D are left out on purpose of the ranges: they reach is_accent_space_dash and
    // do count in a comparison.
    if (in(u, 0x0000, 0x0008) || in(u, 0x000E, 0x001F) || in(u, 0x007F, 0x009F) || in(u, 0x200B, 0x200F)) {
        out.push_back(kZero);
        return;
    }
    if (u == 0x002D) {
        out.push_back({0, 8417, 1});
        return;
    }
    if (u == 0x00B5 && c.greek_case) {
        out.push_back({956, 0, 0});
        return;
    }
    // Outside Danish this matches U+00F0. In Danish it keeps its own code, 208, and does not.
    if (u == 0x00D0) {
        out.push_back(c.danish ? CollationElement{208, 0, 0} : CollationElement{240, 0, 1});
        return;
    }
    if (u == 0x00F0) {
        out.push_back({240, 0, 0});
        return;
    }
    // Gives either one element for a letter in its own right or two for its parts. Without
    // ae_letter, U+00C6 becomes 97 and 101 with tertiary 3, which equals "ae" once the tertiaries
    // are cleared.
    auto pair = [&](bool letter, std::uint32_t own, bool capital, std::uint32_t first, std::uint32_t second) {
        if (letter) {
            out.push_back({own, 0, static_cast<std::uint8_t>(capital ? 1 : 0)});
        } else {
            auto w = static_cast<std::uint8_t>(capital ? 3 : 2);
            out.push_back({first, 0, w});
            out.push_back({second, 0, w});
        }
    };
    switch (u) {
    case 0x00DE: pair(c.thorn_letter, 254, true, 116, 104); return;
    case 0x00FE: pair(c.thorn_letter, 254, false, 116, 104); return;
    case 0x00DF:
        if (c.sharp_s_letter) out.push_back({223, 0, 0});
        else pair(false, 0, false, 115, 115);
        return;
    case 0x00C6: pair(c.ae_letter, 230, true, 97, 101); return;
    case 0x00E6: pair(c.ae_letter, 230, false, 97, 101); return;
    case 0x0152: pair(c.oe_letter, 339, true, 111, 101); return;
    case 0x0153: pair(c.oe_letter, 339, false, 111, 101); return;
    default: break;
    }
    if (u == 0x0130 && !c.turkish_i && !c.lithuanian_i) {
        out.push_back(letter_element(c, u'I'));
        out.push_back({0, 775, 0});
        return;
    }
    if (is_accent_space_dash(u)) {
        out.push_back({0, u, 0});
        return;
    }
    // These marks weigh as U+0300, U+0301 and U+0313, so both encodings match.
    if (u == 0x0340 || u == 0x0341 || u == 0x0343) {
        out.push_back({0, u == 0x0340 ? 768u : u == 0x0341 ? 769u : 787u, 0});
        return;
    }
    // The recursion goes one level deep, because no replacement letter is itself in the table's
    // first column. The zero element added after it has no effect in equal.
    if (c.caron_as_base) {
        for (const auto& entry : kCaronTable) {
            if (entry.with == u) {
                char_elements(c, entry.without, out);
                out.push_back(kZero);
                return;
            }
        }
    }
    out.push_back(letter_element(c, u));
}

std::vector<CollationElement> text_elements(const Collator& c, std::u16string_view units) {
    std::vector<CollationElement> out;
    out.reserve(units.size());
    auto is_a = [](char16_t u) { return u == u'a' || u == u'A'; };
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A Danish double a in either case weighs as the single unit U+01FB (507). Both units are
        // consumed, so "aaa" gives 507 and then a lone a.
        if (c.danish && i + 1 < units.size() && is_a(units[i]) && is_a(units[i + 1])) {
            out.push_back({507, 0, 0});
            ++i;
            continue;
        }
        char_elements(c, units[i], out);
    }
    // Clearing the tertiary is what makes capitals match small letters and expanded ligatures
    // match their spelled-out parts.
    if (!c.keep_case)
        for (auto& e : out) e.tertiary = 0;
    return out;
}

// Texts made up solely of weightless units equal the empty text, since both lists are empty after
// stripping.
bool equal(const Collator& c, std::u16string_view a, std::u16string_view b) {
    if (a == b) return true;
    auto strip = [](std::vector<CollationElement> v) {
        std::erase_if(v, [](const CollationElement& e) { return e.all_zero(); });
        return v;
    };
    return strip(text_elements(c, a)) == strip(text_elements(c, b));
}

}  // namespace flintmoor::collator
