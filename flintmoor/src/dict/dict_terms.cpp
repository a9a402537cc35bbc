/*
 * Turns dictionary entries into the sorted, labelled term list of the orthographic index.
 * build_lookup_terms first fills a TermTable with headwords and inflections, then runs the alias
 * passes, which read the terms gathered so far and add spellings that are not yet keys. Once the
 * list is final it picks the ORDT tables, encodes a label for every term through them, and sorts
 * by keys read partly back from those labels. The stages cannot be swapped: a term added after the
 * tables are built could lack a code, and sort keys need finished labels. Parallel loops write to
 * preallocated slots only, while changes to the TermTable stay on the calling thread.
 */
#include "dict/dict_terms.hpp"

#include "lookup/format.hpp"
#include "mobi/mobi.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace flintmoor::mobi {

namespace {

// Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A surrogate without its partner is passed on as its own value, so no input unit is
// dropped.
std::vector<char32_t> chars_of(std::u16string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

std::vector<char32_t> chars_of(std::string_view utf8) { return chars_of(ordt::utf8_to_utf16(utf8)); }

// The inverse of chars_of: values up to 0xFFFF, lone surrogates included, go out as one unit,
// higher ones as a pair.
void append_utf16(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

std::string to_utf8(const std::vector<char32_t>& chars) {
    std::u16string u;
    for (char32_t c : chars) append_utf16(u, c);
    return ordt::utf16_to_utf8(u);
}

bool alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

// The high byte goes first, so comparing wide labels byte by byte orders them as comparing units
// would. A narrow label keeps only the low byte, so the unit must be below 256; the table builders
// switch to wide once there are 257 codes.
void put_unit(std::string& label, std::uint32_t unit, bool wide) {
    if (wide) label.push_back(static_cast<char>((unit >> 8) & 0xFF));
    label.push_back(static_cast<char>(unit & 0xFF));
}

// Units of a label: two bytes per unit without tables or when wide, else one; with tables a unit inside the
// table stands for the code at that position.
std::vector<std::uint16_t> label_units(std::string_view label, const ordt::OrdtTables* tables, bool map_codes) {
    const bool two = !tables || tables->wide;
    std::vector<std::uint16_t> units;
    units.reserve(label.size());
    // The bound leaves out an odd last byte of a two-byte label, so label[i + 1] is always inside
    // the view.
    for (std::size_t i = 0; i + (two ? 1 : 0) < label.size(); i += two ? 2 : 1) {
        std::uint16_t u = two ? static_cast<std::uint16_t>((static_cast<unsigned char>(label[i]) << 8) |
                                                          static_cast<unsigned char>(label[i + 1]))
                              : static_cast<unsigned char>(label[i]);
        // With map_codes false the unit stays a table position, which the compact sort needs to
        // index the weights.
        if (tables && map_codes && u < tables->codes.size()) u = tables->codes[u];
        units.push_back(u);
    }
    return units;
}

// Holds the terms twice: map finds the target of a text, list keeps the order of insertion for the
// passes that walk it. Both must hold the same strings, so code that adds to one directly, as
// build_lookup_terms does, has to add to the other too.
class TermTable {
public:
    TermMap map;
    std::vector<std::string> list;

    LookupTarget target(std::string_view term) const {
        auto it = map.find(term);
        if (it == map.end()) std::abort();  // every visited term is a key
        return it->second;
    }
    bool contains(std::string_view term) const { return map.find(term) != map.end(); }
    // An alias never replaces a term.
    bool insert_alias(const std::string& text, const LookupTarget& target) {
        // The first spelling to arrive keeps its target. The false result also keeps refused
        // aliases out of the callers' counts.
        if (contains(text)) return false;
        list.push_back(text);
        map.emplace(text, target);
        return true;
    }
};

struct Counts {
    std::size_t first = 0;   // letters of the counted kind
    std::size_t second = 0;  // other letters
};

// ASCII characters and non-letters are skipped, so the two counts compare only letters from U+0080
// up. Each occurrence counts, also in repeated headwords.
template <typename Pred>
Counts count_headword_letters(std::span<const opf::DictEntry> entries, Pred first_kind) {
    Counts counts;
    for (const auto& e : entries)
        for (char32_t c : chars_of(e.headword)) {
            if (c < 0x80 || !alphabetic(c)) continue;
            if (first_kind(c)) ++counts.first;
            else ++counts.second;
        }
    return counts;
}

// Mixes in one unit at a time, so the order of units affects the hash. The map still compares
// whole vectors, so a collision costs time but never merges two keys.
struct VectorHash {
    std::size_t operator()(const std::vector<std::uint16_t>& v) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto x : v) h = (h ^ x) * 1099511628211ull;
        return h;
    }
};

// In strict mode only Russian dictionaries get aliases here, and only lower-case ones, because
// removing stress marks would blur accents. Otherwise a term yields up to three: without stress
// marks, in lower case, and both. A capitalized term with one stress mark thus gains three
// spellings, less those that are already terms.
void cyrillic_aliases(TermTable& t, std::span<const opf::DictEntry> entries, std::optional<std::uint8_t> primary,
                      bool strict, const MessageSink& messages) {
    const bool russian = primary && *primary == 0x19;
    if (strict && !russian) return;
    auto cyrillic = [](char32_t c) {
        return (c >= 0x0400 && c <= 0x052F) || (c >= 0x2DE0 && c <= 0x2DFF) || (c >= 0xA640 && c <= 0xA69F);
    };
    const Counts counts = count_headword_letters(entries, cyrillic);
    // Cyrillic must make up at least half of the counted letters: 10 against 10 goes on, 10
    // against 11 stops. Headwords with no Cyrillic letter stop here whatever the language tag
    // says.
    if (counts.first == 0 || counts.first < counts.second) return;
    auto lower = [&](std::string_view s) { return russian ? lookup::kindle_lowercase(s) : unicode_lower(s); };
    std::size_t added = 0;
    // insert_alias appends to t.list, which may reallocate it under a running loop. Walking a copy
    // avoids that and keeps this pass from making aliases of its own aliases.
    const std::vector<std::string> snapshot = t.list;
    for (const auto& term : snapshot) {
        const LookupTarget target = t.target(term);
        std::vector<std::string> candidates;
        if (strict) {
            candidates.push_back(lower(term));
        } else {
            const std::string s = strip_stress_marks(term);
            candidates = {s, lower(term), lower(s)};
        }
        // Candidates often coincide, for instance when the term has no stress mark. Those equal to
        // the term are skipped here, and a repeated one is refused by insert_alias, so added
        // counts each alias once.
        for (const auto& c : candidates)
            if (c != term && t.insert_alias(c, target)) ++added;
    }
    if (added)
        messages(fmt::format(fmt::runtime(strict ? "  Added {} Cyrillic lowercase lookup aliases\n"
                                    : "  Added {} Cyrillic stress/case lookup aliases\n"),
                             added));
}

// Besides the visible spaces this takes in the zero-width U+200B and U+FEFF, which Unicode does
// not class as white space. A term with one of them between two words therefore gets an alias with
// a plain space there.
bool special_space(char32_t c) {
    return c == 0x00A0 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

void plain_space_aliases(TermTable& t, const MessageSink& messages) {
    std::size_t added = 0;
    const std::vector<std::string> snapshot = t.list;
    for (const auto& term : snapshot) {
        auto chars = chars_of(term);
        bool changed = false;
        for (auto& c : chars)
            if (special_space(c)) {
                c = 0x20;
                changed = true;
            }
        if (!changed) continue;
        // A term made up of nothing but spaces would otherwise yield a blank alias.
        if (std::all_of(chars.begin(), chars.end(), [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }))
            continue;
        std::string s = to_utf8(chars);
        if (s != term && t.insert_alias(s, t.target(term))) ++added;
    }
    if (added) messages(fmt::format("  Added {} plain-space lookup aliases\n", added));
}

// Comma-below letters get a cedilla alias in every dictionary that reaches this pass; the reverse
// is made for Romanian alone, since s with cedilla is a letter in its own right in Turkish. A term
// that mixes both kinds yields one alias with cedillas throughout and, for Romanian, one with
// commas throughout.
void romanian_aliases(TermTable& t, bool romanian, const MessageSink& messages) {
    // The two arrays are paired by index, so an entry added to one needs its counterpart at the
    // same place in the other.
    static constexpr char32_t kComma[4] = {0x0218, 0x0219, 0x021A, 0x021B};
    static constexpr char32_t kCedilla[4] = {0x015E, 0x015F, 0x0162, 0x0163};
    auto swap = [](std::vector<char32_t> chars, const char32_t (&from)[4], const char32_t (&to)[4]) {
        bool any = false;
        for (auto& c : chars)
            for (int k = 0; k < 4; ++k)
                if (c == from[k]) {
                    c = to[k];
                    any = true;
                    break;
                }
        // An empty result means that no letter matched, and so the caller makes no alias equal to
        // the term.
        return any ? std::optional<std::vector<char32_t>>(std::move(chars)) : std::nullopt;
    };
    std::size_t added = 0;
    const std::vector<std::string> snapshot = t.list;
    for (const auto& term : snapshot) {
        const auto chars = chars_of(term);
        std::vector<std::string> aliases;
        if (auto a = swap(chars, kComma, kCedilla)) aliases.push_back(to_utf8(*a));
        if (romanian)
            if (auto a = swap(chars, kCedilla, kComma)) aliases.push_back(to_utf8(*a));
        if (aliases.empty()) continue;
        const LookupTarget target = t.target(term);
        for (const auto& a : aliases)
            if (t.insert_alias(a, target)) ++added;
    }
    if (added) messages(fmt::format("  Added {} Romanian s/t spelling lookup aliases\n", added));
}

// Works in three steps: gather candidates for all terms, settle which entry may own each key, then
// insert the winners. A key wanted by two entries at the same kind, or already held by an existing
// term, is given to nobody, so an alias never opens an arbitrary one of several entries.
void kindle_spelling_aliases(TermTable& t, std::uint16_t primary, bool strict, const MessageSink& messages) {
    const std::vector<std::string>& list = t.list;
    std::vector<std::vector<lookup::AliasCandidate>> per_term(list.size());
    // The workers read t.list and t.map at once, which is sound only because nothing is inserted
    // until all candidates are collected. That is also why a reference to the list is enough here.
    tbb::parallel_for(std::size_t{0}, list.size(), [&](std::size_t i) {
        per_term[i] = lookup::alias_candidates(list[i], t.map, primary, strict);
    });
    std::vector<lookup::AliasCandidate> candidates;
    for (auto& v : per_term)
        for (auto& c : v) candidates.push_back(std::move(c));
    per_term.clear();

    struct Claim {
        int kind = 0;
        bool unique = true;
        std::uint64_t entry = 0;
    };
    // One claim per key. Kind 0 outranks kind 1: if entry 3 claims a key with kind 1 and entry 7
    // with kind 0, entry 7 takes it over. A further kind 0 claim from entry 9 then makes it not
    // unique, while a kind 1 claim would be ignored. Repeated claims by the same entry do no harm.
    std::unordered_map<std::vector<std::uint16_t>, Claim, VectorHash> claims;
    for (const auto& c : candidates) {
        auto [it, fresh] = claims.try_emplace(c.key, Claim{c.kind, true, c.target.entry_index});
        if (fresh) continue;
        Claim& claim = it->second;
        if (claim.kind == 1 && c.kind == 0) claim = Claim{0, true, c.target.entry_index};
        else if (claim.kind == c.kind && claim.entry != c.target.entry_index) claim.unique = false;
    }
    if (!claims.empty()) {
        std::vector<const std::string*> terms;
        terms.reserve(t.map.size());
        for (const auto& [text, target] : t.map) terms.push_back(&text);
        std::vector<std::vector<std::uint16_t>> keys(terms.size());
        tbb::parallel_for(std::size_t{0}, terms.size(), [&](std::size_t i) { keys[i] = ordt::text_key(*terms[i]); });
        // A key that some existing term already has is struck out, whichever entry that term
        // opens.
        for (const auto& k : keys)
            if (auto it = claims.find(k); it != claims.end()) it->second.unique = false;
    }
    std::size_t added = 0;
    // Walks the candidates in term order, not in the order the threads finished, so the result is
    // the same on every run. Differently spelled candidates of the winning entry can all be
    // inserted under one key.
    for (const auto& c : candidates) {
        const Claim& claim = claims.at(c.key);
        if (claim.kind == c.kind && claim.unique && claim.entry == c.target.entry_index &&
            t.insert_alias(c.text, c.target))
            ++added;
    }
    if (added) messages(fmt::format("  Added {} lookup aliases spelled the way a Kindle looks them up\n", added));
}

// Handles capitalized terms that end in hyphens. If "Haupt-" is a term and "haupt" belongs to
// another entry, "Haupt" is added and opens the entry of "haupt". An existing term "Haupt" is left
// as it is.
void german_aliases(TermTable& t, const MessageSink& messages) {
    std::size_t added = 0;
    const std::vector<std::string> snapshot = t.list;
    for (const auto& term : snapshot) {
        if (term.empty() || term.back() != '-') continue;
        std::string h = term;
        while (!h.empty() && h.back() == '-') h.pop_back();
        if (h.empty()) continue;
        auto chars = chars_of(h);
        if (!uppercase(chars.front())) continue;
        const std::string first = to_utf8({chars.front()});
        // first.size() is the length of the first character in UTF-8 bytes, so the cut falls
        // between characters: for "Über" it is 2 and the rest is "ber".
        const std::string a = unicode_lower(first) + h.substr(first.size());
        auto it = t.map.find(a);
        if (it == t.map.end()) continue;
        const LookupTarget a_target = it->second;
        // If both spellings already lead to the same entry, there is no second entry to make
        // reachable.
        if (a_target.entry_index == t.target(term).entry_index) continue;
        if (t.insert_alias(h, a_target)) ++added;
    }
    if (added) messages(fmt::format("  Added {} German capitalized lookup aliases\n", added));
}

// Only reports; the table is not changed. Jamo with a zero fold weight are not flagged. With 7
// flagged terms the message quotes the first five in sorted order and ends the list with "and 2
// more".
void jamo_warning(const TermTable& t, const MessageSink& messages) {
    std::vector<std::string> flagged;
    for (const auto& term : t.list) {
        const auto units = ordt::utf8_to_utf16(term);
        if (std::any_of(units.begin(), units.end(), [](char16_t u) {
                return ((u >= 0x1100 && u <= 0x11F9) || (u >= 0x3131 && u <= 0x318E)) && ordt::fold_unit(u) != 0;
            }))
            flagged.push_back(term);
    }
    const std::size_t n = flagged.size();
    if (n == 0) return;
    std::sort(flagged.begin(), flagged.end());
    std::string list;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) {
        if (i) list += ", ";
        list += debug_quote(flagged[i]);
    }
    const std::string more = n > 5 ? fmt::format(" and {} more", n - 5) : std::string();
    messages(fmt::format("Warning: {} {} Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E): {}{}. A Kindle weighs "
                         "these characters in an order flintmoor does not reproduce in this dictionary, so {}, and "
                         "terms stored near {}, may open nothing on the device.\n",
                         n, n == 1 ? "lookup term contains" : "lookup terms contain", list, more,
                         n == 1 ? "this term" : "these terms", n == 1 ? "it" : "them"));
}

// ---- order ------------------------------------------------------------------------------------------------

struct GeneralKey {
    // Non-zero fold weights of the label's units, in order; general_less compares these before
    // anything else.
    std::vector<std::uint16_t> fold;
    // True if format_lookup_word alters the recomposed label; such terms sort ahead of unaltered
    // ones with the same fold.
    bool changed = false;
    std::size_t apostrophes = 0;
    std::size_t accented = 0;
    // Number of upper-case letters or, for primary 0x06 and 0x07, a flag of 0 or 1.
    std::size_t case_value = 0;
    std::size_t ligatures = 0;
    // Units whose fold weight is zero. Their number is compared before the ligature count, their
    // values only at the very end.
    std::vector<std::uint16_t> ignorable;
};

// Letters between U+00C0 and U+017F that general_key does not count as accented even if they fold
// to a to z, such as Ø, ł and the dotless ı. Changing the list changes the order of terms that
// differ only in such letters.
bool accent_excluded(char32_t c) {
    switch (c) {
    case 0x00D8: case 0x00F8: case 0x0110: case 0x0111: case 0x0126: case 0x0127: case 0x0130: case 0x0131:
    case 0x0132: case 0x0133: case 0x013F: case 0x0140: case 0x0141: case 0x0142: case 0x014A: case 0x014B:
    case 0x0166: case 0x0167:
        return true;
    default:
        return false;
    }
}

// Draws on two sources. The fold, changed and ignorable fields come from the label, so they see
// only what fitted into it, with table positions turned back into characters first. The counts
// come from the full text, in which ligatures are composed so that they can be recognised as
// single characters.
GeneralKey general_key(const LookupTerm& term, const ordt::OrdtTables* tables, std::string_view code,
                       std::uint8_t primary) {
    GeneralKey k;
    const auto units = label_units(term.label, tables, true);
    std::u16string u16;
    u16.reserve(units.size());
    for (auto u : units) {
        u16.push_back(static_cast<char16_t>(u));
        if (auto f = ordt::fold_unit(static_cast<char16_t>(u))) k.fold.push_back(f);
        else k.ignorable.push_back(u);
    }
    const std::u16string recomposed = ordt::recompose_units(u16);
    k.changed = lookup::format_lookup_word(recomposed, code, true) != recomposed;

    const auto composed = chars_of(ordt::compose_ligatures(ordt::utf8_to_utf16(term.text)));
    const bool danish = primary == 0x06;
    bool seen_upper = false, lower_after_upper = false;
    std::size_t uppers = 0;
    for (char32_t c : composed) {
        if (c == 0x27 || c == 0x2019 || c == 0x02BC) ++k.apostrophes;
        if (!danish && c >= 0xC0 && c <= 0x17F && !accent_excluded(c)) {
            const auto f = ordt::fold_unit(static_cast<char16_t>(c));
            if (f >= u'a' && f <= u'z') ++k.accented;
        }
        if (c == 0xC6 || c == 0xDF || c == 0xE6 || c == 0x132 || c == 0x133 || c == 0x152 || c == 0x153) ++k.ligatures;
        const bool up = (c >= 'A' && c <= 'Z') || uppercase(c);
        const bool low = (c >= 'a' && c <= 'z') || lowercase(c);
        if (up) {
            ++uppers;
            seen_upper = true;
        } else if (low && seen_upper) {
            lower_after_upper = true;
        }
    }
    // For primary 0x06 and 0x07 the flag is set when no lower-case letter follows an upper-case
    // one: "USA" gives 1 and "McDonald" 0. For other languages the same words give 3 and 2.
    if (primary == 0x07 || primary == 0x06) k.case_value = (seen_upper && !lower_after_upper) ? 1 : 0;
    else k.case_value = uppers;
    return k;
}

// Compares field by field, and the first difference decides. Two fields run against the rest:
// changed terms come first, and more apostrophes come before fewer. If every field is equal it
// returns false both ways round, which the caller takes as a tie.
bool general_less(const GeneralKey& a, const GeneralKey& b) {
    if (a.fold != b.fold) return a.fold < b.fold;
    if (a.changed != b.changed) return a.changed;
    if (a.apostrophes != b.apostrophes) return a.apostrophes > b.apostrophes;
    if (a.accented != b.accented) return a.accented < b.accented;
    if (a.case_value != b.case_value) return a.case_value < b.case_value;
    if (a.ignorable.size() != b.ignorable.size()) return a.ignorable.size() < b.ignorable.size();
    if (a.ligatures != b.ligatures) return a.ligatures < b.ligatures;
    return a.ignorable < b.ignorable;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------------------------------

std::optional<std::uint8_t> primary_language(std::string_view tag) {
    auto id = normalize_language_tag(tag);
    if (!id) return std::nullopt;
    // Regional variants share the low byte, so 0x0407 and 0x0807 both give 0x07.
    return static_cast<std::uint8_t>(*id & 0xFF);
}

// Only the part before the first hyphen or underscore counts, in lower case, so "ZH_tw" matches as
// "zh". It must equal a listed code in full.
bool is_cjk_rtl_language(std::string_view tag) {
    std::string primary;
    for (char c : tag) {
        if (c == '-' || c == '_') break;
        primary.push_back(text::ascii_lower(c));
    }
    static constexpr std::string_view kCodes[] = {"ja", "zh", "ko", "ar", "fa", "ur", "ps", "ug", "sd", "ckb"};
    return std::find(std::begin(kCodes), std::end(kCodes), primary) != std::end(kCodes);
}

// Removes combining marks only; a precomposed letter such as U+00E1 stays as it is.
std::string strip_stress_marks(std::string_view text) {
    auto chars = chars_of(text);
    std::erase_if(chars, [](char32_t c) { return c == 0x0300 || c == 0x0301; });
    return to_utf8(chars);
}

// The root locale keeps the result independent of the machine's settings. The byte length can
// change, as U+0130 grows from two bytes to three, so offsets into the input do not carry over to
// the result.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The language tests come first, so the accent options have no effect on Ukrainian or on the
// languages of is_cjk_rtl_language. For the rest, strict_accents overrides fold_accents.
TableKind choose_tables(std::span<const opf::DictEntry> entries, std::string_view language, bool strict_accents,
                        bool fold_accents) {
    if (auto p = primary_language(language); p && *p == 0x22) return TableKind::Ukrainian;
    if (is_cjk_rtl_language(language)) return TableKind::Compact;
    const Counts counts = count_headword_letters(
        entries, [](char32_t c) { return (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF); });
    // Headwords without any letter beyond ASCII have a second count of 0 and pass, so they get
    // strict tables unless fold_accents is set. With 30 accented Latin letters against 40 Greek
    // ones the share fails and, without strict_accents, no tables are made.
    const bool latin_share = counts.second == 0 || counts.first >= counts.second;
    const bool strict = strict_accents || (latin_share && !fold_accents);
    return strict ? TableKind::Strict : TableKind::None;
}

// An identity table over units 0 to 767 that depends on no term. Because plain_labels is set,
// encode_label writes ordinary UTF-16 and the sort takes the general path; label_units then maps
// each unit to itself.
ordt::OrdtTables ukrainian_tables() {
    ordt::OrdtTables t;
    t.values.resize(768);
    t.codes.resize(768);
    for (std::uint16_t i = 0; i < 768; ++i) {
        t.values[i] = ordt::fold_unit(static_cast<char16_t>(i));
        t.codes[i] = i;
    }
    t.plain_labels = true;
    t.wide = true;
    return t;
}

// Gives codes to the characters that need one and lets the others stand in the label as raw 16-bit
// units. That works only while no raw unit falls inside the table, which the loop further down
// ensures for the given terms.
ordt::OrdtTables compact_tables(std::span<const std::string> terms) {
    ordt::OrdtTables t;
    ordt::add_code(0, 0, t);
    ordt::add_code(37, 0, t);
    ordt::add_code(95, 0, t);
    std::vector<std::vector<char32_t>> cps;
    cps.reserve(terms.size());
    std::set<char32_t> all;
    bool kana = false, space = false;
    for (const auto& term : terms) {
        const auto units = ordt::utf8_to_utf16(term);
        for (char32_t c : chars_of(units)) {
            if ((c >= 0x3041 && c <= 0x3093) || (c >= 0x30A1 && c <= 0x30F6)) kana = true;
            if (c == 0x20) space = true;
        }
        cps.push_back(ordt::code_points(units));
        all.insert(cps.back().begin(), cps.back().end());
    }
    auto used = [&](char32_t c) { return all.count(c) != 0; };
    auto has = [&](char32_t c) { return t.code_map.count(c) != 0; };
    if (kana) {
        static constexpr std::uint8_t kHiragana[83] = {
            4,  5,  7,  8,  11, 12, 13, 14, 16, 17, 19, 20, 22, 23, 24, 26, 27, 29, 30, 32, 33,
            35, 36, 37, 38, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
            57, 58, 59, 60, 61, 62, 63, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
            80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100};
        ordt::add_code(32, 3, t);
        for (char32_t c = 0x3041; c <= 0x3093; ++c) ordt::add_code(static_cast<std::uint16_t>(c), kHiragana[c - 0x3041], t);
        for (char32_t c = 0x30A1; c <= 0x30F6; ++c) {
            std::uint16_t w = 0;
            // Katakana takes the weight of the hiragana 0x60 below it, U+30AB that of U+304B, so
            // the two scripts sort together. U+30F3 maps to U+3093, the last entry of the array,
            // hence the separate cases above it.
            if (c <= 0x30F3) w = kHiragana[c - 0x60 - 0x3041];
            else if (c == 0x30F4) w = 12;
            else if (c == 0x30F5) w = 0;
            else w = 27;
            ordt::add_code(static_cast<std::uint16_t>(c), w, t);
        }
        static constexpr std::pair<char32_t, std::uint16_t> kExtra[] = {
            {0x3095, 5}, {0x3096, 8}, {0x3097, 12}, {0x3098, 14}, {0x309F, 17}};
        for (auto [c, w] : kExtra)
            if (used(c)) ordt::add_code(static_cast<std::uint16_t>(c), w, t);
        for (char32_t c : {0x30FC, 0x30FB, 0x30FD, 0x30FE, 0x309D, 0x309E})
            if (!has(c) && used(c)) ordt::add_code(static_cast<std::uint16_t>(c), 0, t);
    } else if (space) {
        ordt::add_code(32, 3, t);
    }
    std::vector<char32_t> low;
    for (char32_t c : all)
        if (!has(c)) low.push_back(c);
    // A reader takes a unit below the table size as a position, so a character with so small a
    // value needs a code of its own. Adding codes lengthens the table and may cover further
    // characters: at size 170 U+00A9 is inside and U+00AA is not, until the table has grown past
    // 170. The loop therefore repeats until a round adds nothing.
    for (;;) {
        const std::size_t limit = std::min<std::size_t>(t.codes.size(), 0x10000);
        bool added = false;
        for (char32_t c : low) {
            // low was filled from a std::set and is ascending, so nothing after this character can
            // be below the limit.
            if (c >= limit) break;
            if (has(c)) continue;
            // ASCII letters and digits share one weight, so among themselves they are ordered by
            // the tie break on labels. Weight 0 leaves a character out of the sort key.
            const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            ordt::add_code(static_cast<std::uint16_t>(c), alnum ? 2 : 0, t);
            added = true;
        }
        if (!added) break;
    }
    bool missing = false;
    for (char32_t c : all)
        if (!has(c)) missing = true;
    // A character without a code has to be written raw, which takes two bytes. With every
    // character coded, 256 codes still fit in one byte as positions 0 to 255.
    t.wide = missing || t.codes.size() >= 257;
    return t;
}

// Gives a code to every UTF-16 unit that occurs in the terms after ligatures are decomposed. The
// units sit in a sorted set, so the positions do not depend on the order of the terms.
ordt::OrdtTables strict_tables(std::span<const std::string> terms) {
    ordt::OrdtTables t;
    ordt::add_code(0, 0, t);
    ordt::add_code(37, 0, t);
    ordt::add_code(95, 0, t);
    std::set<char16_t> units;
    bool astral = false;
    for (const auto& term : terms) {
        for (char32_t c : ordt::code_points(ordt::decompose_ligatures(ordt::utf8_to_utf16(term)))) {
            std::u16string u;
            append_utf16(u, c);
            if (c > 0xFFFF) astral = true;
            units.insert(u.begin(), u.end());
        }
    }
    std::set<std::uint16_t> folds;
    for (char16_t u : units)
        if (auto f = ordt::fold_unit(u)) folds.insert(f);
    // Fold values are replaced by dense ranks from 1 up: folds 0x61, 0x63 and 0x65 become weights
    // 1, 2 and 3. Units with the same fold share a weight, and 0 stays reserved for units that
    // fold to nothing.
    const std::vector<std::uint16_t> ranks(folds.begin(), folds.end());
    for (char16_t u : units) {
        const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
        if (!surrogate && t.code_map.count(u)) continue;
        const auto position = static_cast<std::uint16_t>(t.codes.size());
        // Surrogate halves go into their own map because encode_label looks them up half by half,
        // while code_map is searched by whole code point. codes and values must grow together,
        // since one position indexes both.
        if (surrogate) t.unit_map.emplace(u, position);
        else t.code_map.emplace(u, position);
        t.codes.push_back(u);
        const auto f = ordt::fold_unit(u);
        t.values.push_back(f == 0 ? 0
                                  : static_cast<std::uint16_t>(
                                        1 + (std::lower_bound(ranks.begin(), ranks.end(), f) - ranks.begin())));
    }
    t.wide = t.codes.size() >= 257 || astral;
    t.decompose = true;
    return t;
}

std::string encode_label(std::string_view term, const ordt::OrdtTables* tables) {
    const std::u16string units = ordt::utf8_to_utf16(term);
    if (!tables || tables->plain_labels) return ordt::plain_label(units);
    const auto& t = *tables;
    const std::size_t unit_bytes = t.wide ? 2 : 1;
    std::string label;
    for (char32_t c : ordt::code_points(t.decompose ? ordt::decompose_ligatures(units) : units)) {
        const std::size_t size = (c > 0xFFFF || (t.decompose && c >= 1 && c <= 5)) ? 2 : 1;
        // Checked before a character is written, so a label ends between characters and a
        // surrogate pair is never split. A wide label holds 127 single units, as 127 × 2 = 254; a
        // pair that arrives at 252 bytes would need 256 and ends the label.
        if (label.size() + size * unit_bytes > 254) break;
        if (t.decompose && c > 0xFFFF) {
            std::u16string pair;
            append_utf16(pair, c);
            for (char16_t s : pair)
                if (auto it = t.unit_map.find(s); it != t.unit_map.end()) put_unit(label, it->second, t.wide);
        } else if (auto it = t.code_map.find(c); it != t.code_map.end()) {
            put_unit(label, it->second, t.wide);
        } else if (t.wide) {
            // Written raw, this value would be read back as the position of some other character,
            // so it is left out.
            if (c < t.codes.size()) continue;
            if (c <= 0xFFFF) {
                put_unit(label, c, true);
            } else {
                std::u16string pair;
                append_utf16(pair, c);
                for (char16_t s : pair) put_unit(label, s, true);
            }
        }
    }
    return label;
}

// Entries and positions are paired by index, and a surplus in either is ignored. Headwords go in
// first, then inflections, then aliases, so an earlier kind of term keeps its target against a
// later one.
LookupTermSet build_lookup_terms(std::span<const opf::DictEntry> entries, std::span<const EntryPosition> positions,
                                 const LookupTermOptions& options, const MessageSink& messages) {
    const std::size_t n = std::min(entries.size(), positions.size());
    const auto used_entries = entries.subspan(0, n);
    const auto primary = primary_language(options.language);
    const bool cjk_rtl = is_cjk_rtl_language(options.language);
    TermTable t;

    for (std::size_t i = 0; i < n; ++i) {
        const LookupTarget target{positions[i].start, positions[i].length, i};
        const auto& h = entries[i].headword;
        auto [it, fresh] = t.map.try_emplace(h, target);
        if (fresh) t.list.push_back(h);
        else it->second = target;
    }
    if (!options.headwords_only) {
        for (std::size_t i = 0; i < n; ++i) {
            const LookupTarget target{positions[i].start, positions[i].length, i};
            for (const auto& form : entries[i].inflections) {
                if (form.find_first_of("()[]{}") != std::string::npos) continue;
                if (t.map.try_emplace(form, target).second) t.list.push_back(form);
            }
        }
    }
    // The order of the passes matters, because a later one also works on the aliases of an earlier
    // one. A Cyrillic lower-case alias that contains a no-break space, for example, gets a
    // plain-space alias in the next pass.
    cyrillic_aliases(t, used_entries, primary, options.strict_accents, messages);
    plain_space_aliases(t, messages);
    if (!cjk_rtl) {
        romanian_aliases(t, primary && *primary == 0x18, messages);
        kindle_spelling_aliases(t, primary.value_or(0x09), options.strict_accents, messages);
    }
    if (primary && *primary == 0x07) german_aliases(t, messages);
    messages(fmt::format("Encoding {} unique lookup terms...\n", t.map.size()));
    if (!cjk_rtl) jamo_warning(t, messages);

    // Tables, labels and order.
    LookupTermSet result;
    switch (choose_tables(used_entries, options.language, options.strict_accents, options.fold_accents)) {
    case TableKind::Ukrainian: result.tables = ukrainian_tables(); break;
    case TableKind::Compact: result.tables = compact_tables(t.list); break;
    case TableKind::Strict: result.tables = strict_tables(t.list); break;
    case TableKind::None: break;
    }
    // Points into result, so result.tables must not be replaced while labels and keys are being
    // computed.
    const ordt::OrdtTables* tables = result.tables ? &*result.tables : nullptr;
    std::vector<LookupTerm> terms;
    terms.reserve(t.list.size());
    for (auto& text : t.list) terms.push_back({text, {}, t.target(text)});
    tbb::parallel_for(std::size_t{0}, terms.size(), [&](std::size_t i) { terms[i].label = encode_label(terms[i].text, tables); });

    std::vector<std::size_t> order(terms.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // True only for what compact_tables builds: the Ukrainian tables set plain_labels and the
    // strict ones set decompose.
    const bool compact = tables && !tables->plain_labels && !tables->decompose;
    // Different texts can share a label, for instance when both were cut at the length limit.
    // Texts are unique, so comparing them last leaves no ties and makes the order the same on
    // every run.
    auto tie_break = [&](std::size_t a, std::size_t b) {
        if (terms[a].label != terms[b].label) return terms[a].label < terms[b].label;
        return terms[a].text < terms[b].text;
    };
    if (compact) {
        std::vector<std::vector<std::uint32_t>> keys(terms.size());
        tbb::parallel_for(std::size_t{0}, terms.size(), [&](std::size_t i) {
            for (auto u : label_units(terms[i].label, tables, false)) {
                if (u < tables->codes.size()) {
                    if (auto w = tables->values[u]) keys[i].push_back(w);
                } else {
                    // Units outside the table get 0x10000 added, which puts them after every
                    // weighted character: U+4E00 becomes 0x14E00. Units with weight 0 are skipped
                    // above and count only in the tie break.
                    keys[i].push_back(0x10000u + u);
                }
            }
        });
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a] != keys[b]) return keys[a] < keys[b];
            return tie_break(a, b);
        });
    } else {
        const std::uint8_t prim = primary.value_or(0x09);
        const std::string_view code = lookup::language_code(prim);
        std::vector<GeneralKey> keys(terms.size());
        tbb::parallel_for(std::size_t{0}, terms.size(),
                          [&](std::size_t i) { keys[i] = general_key(terms[i], tables, code, prim); });
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (general_less(keys[a], keys[b])) return true;
            if (general_less(keys[b], keys[a])) return false;
            return tie_break(a, b);
        });
    }
    result.terms.reserve(terms.size());
    // order holds each index once, so no term is moved twice; terms must not be read after this
    // loop.
    for (auto i : order) result.terms.push_back(std::move(terms[i]));
    return result;
}

}  // namespace flintmoor::mobi
