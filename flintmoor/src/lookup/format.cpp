/*
 * Reduces a word to the form it is looked up by, derives alias spellings of dictionary terms from
 * that, and lower-cases text. alias_candidates runs format_lookup_word over one term with
 * different settings, then drops results that are unchanged, repeated, already in the table or
 * excluded as stop words. Elisions, clitics and stop words are matched by collator weight, not by
 * code. Lower-casing is a separate path: it works on code points and cuts the text into words only
 * when a capital sigma needs its context. The tables are constant and no state is kept between
 * calls.
 */
#include "lookup/format.hpp"

#include "lookup/unicode_data.hpp"
#include "mobi/ordt.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace flintmoor::lookup {
namespace {

using WordList = std::span<const std::u16string_view>;

// Stored without the apostrophe, because format_lookup_word compares the text in front of it.
constexpr std::u16string_view kItalianElisions[] = {
    u"l", u"dell", u"all", u"dall", u"nell", u"sull", u"gl", u"un", u"c", u"grand", u"sant", u"pover", u"bell",
    u"buen", u"quell", u"nessun", u"qualcun", u"ciascun", u"alcun", u"d", u"anch", u"sul", u"sar", u"mi", u"cos",
    u"degl", u"agl", u"sugl", u"quegl", u"negl", u"dagl", u"quest", u"su", u"tu", u"vostr", u"nostr", u"lor", u"m",
    u"t", u"v", u"s", u"senz", u"qualcos", u"buon", u"cent"};
constexpr std::u16string_view kFrenchElisions[] = {u"l", u"j", u"c", u"m", u"t", u"s", u"d", u"qu", u"n"};
// Entries such as m'en can match because the text is split at hyphens only and U+2019 has already
// become a plain apostrophe.
constexpr std::u16string_view kFrenchClitics[] = {u"le", u"la", u"les", u"lui", u"leur", u"moi", u"toi",
                                                  u"nous", u"vous", u"y", u"en", u"il", u"elle", u"ils",
                                                  u"elles", u"je", u"z", u"m'en", u"t'en"};
constexpr std::u16string_view kPortugueseClitics[] = {u"me", u"te", u"o", u"a", u"lhe", u"nos", u"vos", u"os", u"as",
                                                      u"lhes", u"se", u"lo", u"la", u"los", u"las", u"no", u"na",
                                                      u"nas"};

// The stop lists keep a letters-only alias from becoming one of these words. Aliases made with
// marks kept are not checked against them.
constexpr std::u16string_view kItalianStops[] = {u"il", u"io", u"\u00E8", u"\u00F2"};
constexpr std::u16string_view kFrenchStops[] = {u"le", u"il", u"est", u"sur"};
constexpr std::u16string_view kEnglishStops[] = {u"the", u"am", u"it"};
constexpr std::u16string_view kGermanStops[] = {u"der"};
constexpr std::u16string_view kSpanishStops[] = {u"el"};
constexpr std::u16string_view kDanishStops[] = {u"og", u"til"};
constexpr std::u16string_view kSwedishStops[] = {u"och"};

// The index is the primary language id, so the empty strings must stay to hold their places: 7 is
// "de" and 9 is "en".
constexpr std::string_view kLanguageCodes[] = {
    "",   "ar", "bg", "ca", "zh", "cs", "da", "de", "el", "en", "es", "fi", "fr", "he", "hu", "is",
    "it", "ja", "ko", "nl", "nb", "pl", "pt", "",   "ro", "ru", "hr", "sk", "sq", "sv", "th", "tr",
    "ur", "id", "uk", "be", "sl", "et", "lv", "lt", "tg", "fa", "vi", "hy", "",   "eu", "",   "mk"};

constexpr char16_t kApostrophe = u'\'';

bool is_hyphen(char16_t u) { return u == 0x002D || u == 0x2010 || u == 0x2011; }

// Cuts units up to U+0020 at both ends. U+00A0 stays, and a text of nothing but low units comes
// back empty.
std::u16string_view trim_low(std::u16string_view s) {
    while (!s.empty() && s.front() <= 0x20) s.remove_prefix(1);
    while (!s.empty() && s.back() <= 0x20) s.remove_suffix(1);
    return s;
}

std::size_t find_last_hyphen(std::u16string_view s) {
    // The decrement sits in the condition, so the unsigned index reaches 0 without wrapping and an
    // empty text goes straight to npos.
    for (std::size_t i = s.size(); i-- > 0;)
        if (is_hyphen(s[i])) return i;
    return std::u16string_view::npos;
}

std::size_t find_hyphen(std::u16string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (is_hyphen(s[i])) return i;
    return std::u16string_view::npos;
}

}  // namespace

// An id past the table gives the same empty code as an unassigned slot, and format_lookup_word
// then applies no language rules.
std::string_view language_code(std::uint16_t primary_language) noexcept {
    if (primary_language >= std::size(kLanguageCodes)) return {};
    return kLanguageCodes[primary_language];
}

bool is_letter_unit(char16_t unit, bool alphabetic) noexcept {
    return alphabetic ? unicode::is_alphabetic_12_1(unit) : unicode::is_letter_12_1(unit);
}

bool is_combining_mark(char16_t unit) noexcept { return unicode::is_combining_12_1(unit); }

// An empty list matches nothing. Units without weight in the text are ignored by the comparison.
bool matches_any_word(const collator::Collator& collator, std::u16string_view units, WordList words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::u16string_view w) { return collator::equal(collator, units, w); });
}

// The steps build on each other: apostrophes are unified, the ends are trimmed, and only then are
// the language rules tried, since these look at the exact ends. For French, "(l'amour)" is trimmed
// to "l'amour" and then becomes "amour".
std::u16string format_lookup_word(std::u16string_view input, std::string_view code, bool keep_marks) {
    std::u16string text(input);
    std::replace(text.begin(), text.end(), char16_t{0x2019}, kApostrophe);

    auto in_class = [keep_marks](char16_t u) { return is_letter_unit(u, keep_marks); };
    // An apostrophe also stops the trimming at the front, so "'tis" keeps its own unless one is
    // removed at the end as well.
    auto first = std::find_if(text.begin(), text.end(), [&](char16_t u) { return u == kApostrophe || in_class(u); });
    if (first == text.end()) return {};
    text.erase(text.begin(), first);

    bool removed_apostrophe = false;
    // The class test alone would cut a combining mark at the end of the word, so with keep_marks
    // it is let through explicitly.
    while (!text.empty() && !in_class(text.back()) && !(keep_marks && is_combining_mark(text.back()))) {
        if (text.back() == kApostrophe) removed_apostrophe = true;
        text.pop_back();
    }
    // Takes the opening quote away only if a closing one was trimmed: "'word'" becomes "word".
    if (removed_apostrophe && !text.empty() && text.front() == kApostrophe) text.erase(0, 1);

    // Without a two-byte code the work ends with trimming. alias_candidates relies on this when it
    // passes an empty code.
    if (code.size() != 2) return text;
    const collator::Collator collator = collator::for_language(code);

    if ((code == "it" || code == "fr") && text.size() >= 2) {
        WordList prefixes = code == "it" ? WordList(kItalianElisions) : WordList(kFrenchElisions);
        // The prefix tested is the whole text before the apostrophe, not just the piece since the
        // last one. The bound leaves at least one unit after it, and the loop stops at the first
        // match, so one elision is removed at most.
        for (std::size_t p = 0; p + 1 < text.size(); ++p) {
            if (text[p] != kApostrophe) continue;
            if (matches_any_word(collator, trim_low(std::u16string_view(text).substr(0, p)), prefixes)) {
                text.erase(0, p + 1);
                break;
            }
        }
    }

    // "dog's" becomes "dog". A text that is just "'s" becomes empty.
    if (code == "en" && text.size() >= 2 && text[text.size() - 2] == kApostrophe &&
        (text.back() == u's' || text.back() == u'S'))
        text.resize(text.size() - 2);

    if (code == "fr" || code == "pt") {
        WordList clitics = code == "fr" ? WordList(kFrenchClitics) : WordList(kPortugueseClitics);
        // Peels clitics off the end one by one: "donne-le-moi" becomes "donne-le" and then
        // "donne". The text shrinks in each round, and the loop ends at the first piece that is
        // not in the list.
        for (;;) {
            std::size_t h = find_last_hyphen(text);
            // A hyphen at the very start or end is left alone, so the loop neither empties the
            // text nor tests an empty piece.
            if (h == std::u16string::npos || h == 0 || h + 1 == text.size()) break;
            if (!matches_any_word(collator, std::u16string_view(text).substr(h + 1), clitics)) break;
            text.resize(h);
        }
    }

    // Handles a clitic in the middle of a verb: in "dar-me-ia" the hyphens are at 3 and 6, four
    // units are erased from 3 and "daria" remains. The loop above has run first, so clitics at the
    // end are already gone.
    if (code == "pt") {
        std::size_t h1 = find_hyphen(text, 0);
        std::size_t h2 = h1 == std::u16string::npos ? h1 : find_hyphen(text, h1 + 1);
        if (h2 != std::u16string::npos && h1 > 0 && text.size() >= h1 + 4 && h2 > h1 + 1 && h2 + 1 < text.size() &&
            matches_any_word(collator, std::u16string_view(text).substr(h1 + 1, h2 - h1 - 1), kPortugueseClitics))
            text.erase(h1, h2 - h1 + 1);
    }
    return text;
}

// Up to three spellings are collected and then filtered. Their order is kept in the result: marks
// kept with language rules, marks kept with trimming only, then letters only.
std::vector<AliasCandidate> alias_candidates(std::string_view term, const TermMap& table,
                                             std::uint16_t primary_language, bool strict_accents) {
    auto found = table.find(term);
    if (found == table.end()) std::abort();  // callers pass terms of the table only
    const LookupTarget target = found->second;

    const std::u16string u = ordt::compose_ligatures(ordt::utf8_to_utf16(term));
    // Formatting has nothing to remove from a term made up of letters, so it gets no alias. An
    // empty term ends here too.
    if (std::all_of(u.begin(), u.end(), [](char16_t c) { return is_letter_unit(c, false); })) return {};
    const std::string_view code = language_code(primary_language);

    struct Found {
        std::u16string text;
        int kind;
    };
    std::vector<Found> found_list;
    auto seen = [&](const std::u16string& f) {
        return std::any_of(found_list.begin(), found_list.end(), [&](const Found& c) { return c.text == f; });
    };

    std::u16string f0 = format_lookup_word(u, code, true);
    if (f0 != u && ordt::is_valid_utf16(f0)) found_list.push_back({f0, 0});
    // format_lookup_word has extra rules for these four languages, so the form that is merely
    // trimmed may differ. For the French term "l'amour," the first call gives "amour" and this one
    // "l'amour".
    if (code == "it" || code == "fr" || code == "en" || code == "pt") {
        std::u16string f = format_lookup_word(u, {}, true);
        if (f != u && ordt::is_valid_utf16(f) && !seen(f)) found_list.push_back({f, 0});
    }

    std::u16string f1 = format_lookup_word(u, code, false);
    if (f1 != u) {
        // Only for these languages can a letters-only alias be dropped as too common. In the
        // others it goes straight on to the validity and duplicate checks.
        static constexpr std::string_view kKind1Languages[] = {"it", "fr", "en", "de", "es", "pt", "tr", "da", "sv"};
        bool listed = code.size() == 2 && std::find(std::begin(kKind1Languages), std::end(kKind1Languages), code) !=
                                              std::end(kKind1Languages);
        bool keep = true;
        if (listed) {
            std::u16string_view w = trim_low(f1);
            // A single ASCII letter is dropped except in Danish and Swedish, where just the stop
            // list applies.
            bool drops_single = code != "da" && code != "sv";
            bool ascii_letter = w.size() == 1 && ((w[0] >= u'A' && w[0] <= u'Z') || (w[0] >= u'a' && w[0] <= u'z'));
            if (drops_single && ascii_letter) {
                keep = false;
            } else if (code != "pt" && code != "tr") {
                WordList stops;
                if (code == "it") stops = kItalianStops;
                else if (code == "fr") stops = kFrenchStops;
                else if (code == "en") stops = kEnglishStops;
                else if (code == "de") stops = kGermanStops;
                else if (code == "es") stops = kSpanishStops;
                else if (code == "da") stops = kDanishStops;
                else if (code == "sv") stops = kSwedishStops;
                if (matches_any_word(collator::for_language(code), w, stops)) keep = false;
            }
        }
        // If an earlier call gave the same text, that entry stays with kind 0 and is therefore not
        // skipped by strict_accents below.
        if (keep && ordt::is_valid_utf16(f1) && !seen(f1)) found_list.push_back({f1, 1});
    }

    std::vector<AliasCandidate> out;
    if (found_list.empty()) return out;
    const std::vector<std::uint16_t> own_key = ordt::text_key(term);
    for (auto& candidate : found_list) {
        if (candidate.kind == 1 && strict_accents) continue;
        std::string text = ordt::utf16_to_utf8(candidate.text);
        // A spelling that is a term of its own must not be redirected to the target of this one.
        if (table.contains(std::string_view(text))) continue;
        std::vector<std::uint16_t> key = ordt::text_key(candidate.text);
        // A key equal to the term's own would add no new way to find it.
        if (key.empty() || key == own_key) continue;
        out.push_back({std::move(text), std::move(key), candidate.kind, target});
    }
    return out;
}

// ---- Kindle lower-casing -----------------------------------------------------------------------------------

namespace {

// Letter and Digit start a word in cut_words. Extend and Format can continue one but not start it.
enum class WordClass { Letter, Digit, Extend, Format, Other };

bool in(char32_t c, char32_t a, char32_t b) { return c >= a && c <= b; }

bool is_format(char32_t c) {
    return in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) || in(c, 0x206A, 0x206F) ||
           in(c, 0x0600, 0x0604) || c == 0x06DD || c == 0x070F || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB);
}

// is_combining_mark takes a single 16-bit unit, so code points above U+FFFF are looked up through
// ICU.
bool combining(char32_t c) {
    if (c <= 0xFFFF) return is_combining_mark(static_cast<char16_t>(c));
    return u_getCombiningClass(static_cast<UChar32>(c)) != 0;
}

// The order decides, as a character may fit several classes. Format and Extend go first, and kana,
// Han and circled letters return Other before the alphabetic test could make them letters. What is
// both alphabetic and numeric counts as Letter.
WordClass classify(char32_t c) {
    if (is_format(c)) return WordClass::Format;
    if (c == 0x0488 || c == 0x0489 || (in(c, 0x20DD, 0x20E4) && c != 0x20E1) || combining(c)) return WordClass::Extend;
    if (c == 0x3005 || in(c, 0x3041, 0x30FE) || in(c, 0x4E00, 0x9FA5) || in(c, 0xF900, 0xFA2D) || in(c, 0x24B6, 0x24E9))
        return WordClass::Other;
    if (in(c, u'A', u'Z') || in(c, u'a', u'z')) return WordClass::Letter;
    bool alphabetic = c <= 0xFFFF ? unicode::is_alphabetic_12_1(static_cast<char16_t>(c))
                                  : u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
    if (alphabetic) return WordClass::Letter;
    bool numeric = c <= 0xFFFF ? unicode::is_numeric_12_1(static_cast<char16_t>(c))
                               : u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (in(c, u'0', u'9') || numeric) return WordClass::Digit;
    return WordClass::Other;
}

bool is_digit_separator(char32_t c) { return c == 0x22 || c == 0x27 || c == 0x2C || c == 0x2E || c == 0x066B; }

bool is_letter_connector(char32_t c) {
    switch (c) {
    case 0x0022: case 0x0027: case 0x002D: case 0x002E: case 0x005F: case 0x00AD: case 0x058A: case 0x05BE:
    case 0x1400: case 0x1806: case 0x2027: case 0x203F: case 0x2040: case 0x2054: case 0x2E17: case 0x2E1A:
    case 0x2E3A: case 0x2E3B: case 0x301C: case 0x3030: case 0x30A0: case 0xFE58: case 0xFE63: case 0xFF0D:
    case 0xFF3F:
        return true;
    default:
        return in(c, 0x2010, 0x2015) || in(c, 0xFE31, 0xFE34) || in(c, 0xFE4D, 0xFE4F);
    }
}

// Word spans [begin, end) over the code points.
std::vector<std::pair<std::size_t, std::size_t>> cut_words(const std::vector<char32_t>& cps) {
    // The spans follow each other without gaps or overlap, so a caller that walks them visits each
    // code point once and in order.
    std::vector<std::pair<std::size_t, std::size_t>> words;
    const std::size_t n = cps.size();
    std::vector<WordClass> classes(n);
    for (std::size_t i = 0; i < n; ++i) classes[i] = classify(cps[i]);
    // Looks past Format characters. At the end of the text it gives Other, so a connector in last
    // place does not join.
    auto next_class = [&](std::size_t from) {
        for (std::size_t k = from; k < n; ++k)
            if (classes[k] != WordClass::Format) return classes[k];
        return WordClass::Other;
    };
    std::size_t i = 0;
    while (i < n) {
        // Whatever cannot start a word becomes a span of one code point.
        if (classes[i] != WordClass::Letter && classes[i] != WordClass::Digit) {
            words.emplace_back(i, i + 1);
            ++i;
            continue;
        }
        WordClass last = classes[i];
        bool after_connector = false;
        std::size_t j = i + 1;
        for (; j < n; ++j) {
            WordClass k = classes[j];
            char32_t c = cps[j];
            if (k == WordClass::Letter || k == WordClass::Digit) {
                last = k;
                after_connector = false;
                continue;
            }
            // Format and Extend characters leave last unchanged, so a letter with a mark still
            // counts as a letter when a connector follows.
            if (k == WordClass::Format) continue;
            if (k == WordClass::Extend) {
                if (after_connector) break;
                continue;
            }
            WordClass following = next_class(j + 1);
            // A connector needs the right class on both sides. "3.14" is one span, while "a.1"
            // falls into three, because the dot then stands between a letter and a digit.
            bool joins = (is_digit_separator(c) && last == WordClass::Digit && following == WordClass::Digit) ||
                         ((c == 0x0964 || c == 0x0965) && last == WordClass::Letter && following == WordClass::Digit) ||
                         (is_letter_connector(c) && last == WordClass::Letter && following == WordClass::Letter);
            if (!joins) break;
            after_connector = true;
        }
        words.emplace_back(i, j);
        // j is at least i + 1, so the loop moves forward each time.
        i = j;
    }
    return words;
}

// Maps one code point with no view of its neighbours, so a capital sigma would not get its final
// form here. The empty locale selects ICU's root rules, and one code point may yield several. If
// ICU fails, the original is kept.
void append_lower(std::u16string& out, char32_t c) {
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, len, "", &err);
    if (U_FAILURE(err)) {
        out.append(reinterpret_cast<const char16_t*>(src), static_cast<std::size_t>(len));
        return;
    }
    out.append(reinterpret_cast<const char16_t*>(dst), static_cast<std::size_t>(n));
}

std::vector<char32_t> to_code_points(std::u16string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        // Moves i by one or two units. An unpaired surrogate comes out as its own value and is not
        // dropped.
        U16_NEXT(text.data(), i, text.size(), c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

std::u16string kindle_lowercase(std::u16string_view text) {
    std::vector<char32_t> cps = to_code_points(text);
    std::u16string out;
    out.reserve(text.size());
    // Without a capital sigma the mapping does not depend on context, so cutting into words can be
    // skipped.
    if (std::find(cps.begin(), cps.end(), char32_t{0x03A3}) == cps.end()) {
        for (char32_t c : cps) append_lower(out, c);
        return out;
    }
    auto cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); };
    auto ignorable = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); };
    for (auto [begin, end] : cut_words(cps)) {
        for (std::size_t i = begin; i < end; ++i) {
            if (cps[i] != 0x03A3) {
                append_lower(out, cps[i]);
                continue;
            }
            // The sigma is final when the nearest character before it in the word, passing over
            // case-ignorable ones, is cased and the nearest after it is not. In "ΟΔΟΣ" nothing
            // follows, which gives ς, while a lone "Σ" has nothing before it and becomes σ. Both
            // searches read the original code points, not the output.
            bool before = false;
            for (std::size_t k = i; k-- > begin;) {
                if (ignorable(cps[k])) continue;
                before = cased(cps[k]);
                break;
            }
            bool after = false;
            for (std::size_t k = i + 1; k < end; ++k) {
                if (ignorable(cps[k])) continue;
                after = cased(cps[k]);
                break;
            }
            out.push_back(before && !after ? u'\u03C2' : u'\u03C3');
        }
    }
    return out;
}

std::string kindle_lowercase(std::string_view utf8) {
    return ordt::utf16_to_utf8(kindle_lowercase(ordt::utf8_to_utf16(utf8)));
}

}  // namespace flintmoor::lookup
