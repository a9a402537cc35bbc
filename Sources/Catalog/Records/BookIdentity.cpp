/*
 * Reduces titles, authors, ISBNs and language codes to keys that can be compared for equality, and
 * judges whether a title looks real. Title and author keys fold the text, split it into words and
 * join those with single spaces; plain ASCII takes a shorter way that must give the same words as
 * the ICU one. The ISBN and language keys work on changed case instead and don't fold. Placeholder
 * and article sets are compared with folded text, so their entries must be in folded form too. The
 * constant tables and patterns are built at first use, and the break iterators belong to one
 * thread each.
 */
#include "Catalog/Records/BookIdentity.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tomery::catalog {

namespace {

// Bytes that aren't valid UTF-8 become replacement characters, so the conversion itself doesn't
// fail. Offsets into the result count UTF-16 units, not bytes.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Calls fn(start, end) for every user-perceived character of the text.
template <class F>
void forEachCharacter(const icu::UnicodeString& text, F&& fn) {
    // An iterator holds its text and position, so threads can't share one; keeping it per thread
    // also saves creating it for each text.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    if (!iterator) {  // no break data: one code point per character
        for (int32_t i = 0; i < text.length();) {
            const int32_t next = text.moveIndex32(i, 1);
            fn(i, next);
            i = next;
        }
        return;
    }
    // The iterator reads from this text during the walk, so fn must not change it.
    iterator->setText(text);
    int32_t start = iterator->first();
    // The boundaries are contiguous: the end of one character is the start of the next. Empty text
    // gives DONE at once and fn isn't called.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) fn(start, end);
}

bool isLetter(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
// Wider than 0 to 9: fractions such as "½" and Roman numeral characters have a numeric type too.
bool isNumber(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// The whole-number value of a character of one code point, or none.
std::optional<long long> wholeNumberValue(const icu::UnicodeString& text, int32_t start, int32_t end) {
    const UChar32 c = text.char32At(start);
    // A digit followed by a combining mark is one character of two code points and gives none.
    if (start + U16_LENGTH(c) != end) return std::nullopt;
    const double value = u_getNumericValue(c);
    // The floor test refuses fractions such as "½", and the size bound keeps the cast to long long
    // in range.
    if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || std::abs(value) > 1e15) return std::nullopt;
    return static_cast<long long>(value);
}

// The first code point decides for the whole character, so a letter stays in its word together
// with its combining marks. "It's 2nd" gives "It", "s" and "2nd".
std::vector<std::string> wordsOf(const icu::UnicodeString& text) {
    std::vector<std::string> words;
    icu::UnicodeString current;
    forEachCharacter(text, [&](int32_t start, int32_t end) {
        const UChar32 c = text.char32At(start);
        if (isLetter(c) || isNumber(c)) {
            current.append(text, start, end - start);
        } else if (!current.isEmpty()) {
            words.push_back(utf8(current));
            current.remove();
        }
    });
    // A word that runs to the end of the text has no separator after it to push it.
    if (!current.isEmpty()) words.push_back(utf8(current));
    return words;
}

// A byte of plain ASCII text as the folded words hold it, without ICU: ASCII folds to its lower case alone, its
// only letters and numbers are A-Z, a-z and 0-9, and every other byte is a character of its own that ends a word
// (0 here).
char asciiWordByte(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return 0;
}

// The words of folded plain ASCII text.
std::vector<std::string> asciiFoldedWords(std::string_view text) {
    std::vector<std::string> words;
    words.reserve(8);
    std::string current;
    for (const char c : text) {
        if (const char folded = asciiWordByte(c)) {
            current += folded;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next word
            // starts.
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// The same words joined by single spaces as they are read, with their count and the length of the first.
struct JoinedWords {
    std::string text;
    std::size_t count = 0;
    std::size_t first = 0;
};

// Builds the key in one string without a vector of words. "The Hobbit!" gives the text "the
// hobbit", count 2 and first 3.
JoinedWords asciiJoinedWords(std::string_view text) {
    JoinedWords words;
    words.text.reserve(text.size());
    bool inWord = false;
    for (const char c : text) {
        const char folded = asciiWordByte(c);
        if (!folded) {
            inWord = false;
            continue;
        }
        // The count goes up just at the start of a word, because the left side stops the test
        // inside one. A space is written before a word when another came earlier, so separators at
        // either end leave nothing behind.
        if (!inWord && words.count++ > 0) words.text += ' ';
        inWord = true;
        words.text += folded;
        // Follows the text while the first word grows and stays fixed once the second begins.
        if (words.count == 1) words.first = words.text.size();
    }
    return words;
}

// Joins the words from the given index on; an index at or past the end gives empty text.
std::string joined(const std::vector<std::string>& words, std::size_t from = 0) {
    std::size_t size = 0;
    for (std::size_t i = from; i < words.size(); ++i) size += words[i].size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// The order of the steps matters: widths first, then decomposition so that accents become marks of
// their own, then removal of those marks, case folding and composition. "Ｃafé" becomes "Café",
// then "Cafe", then "cafe".
icu::UnicodeString folded(const icu::UnicodeString& source) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without the normalizers the text comes back unfolded, so the callers still get words, but
    // with their case and accents.
    if (U_FAILURE(status)) return source;
    // Full-width and half-width forms become their ordinary forms; nothing else of the compatibility mappings.
    icu::UnicodeString widened;
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapped;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd->getDecomposition(c, mapped)) {
            widened.append(mapped);
        } else {
            widened.append(c);
        }
        i += U16_LENGTH(c);
    }
    icu::UnicodeString decomposed = nfd->normalize(widened, status);
    if (U_FAILURE(status)) return source;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.foldCase(U_FOLD_CASE_DEFAULT);
    // Decomposition also splits Hangul syllables into their parts, which are not marks and
    // survive; composing puts them together again.
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    return U_FAILURE(status) ? stripped : composed;
}

// The caller owns the pattern and keeps it in a static. Null when it doesn't compile, which
// firstMatch treats as no match.
const icu::RegexPattern* compiled(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, error, status);
    return U_SUCCESS(status) ? p : nullptr;
}

// The range of the pattern's first match in the text, or none.
std::optional<std::pair<int32_t, int32_t>> firstMatch(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to the text rather than copying it, so both stay within this call and
    // only offsets leave it.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::pair{start, end};
}

// Matches one bracketed group at the start with an optional dash after it: "[Dune 1] - Dune
// Messiah" keeps "Dune Messiah".
const icu::RegexPattern* bracketPrefix() {
    static const icu::RegexPattern* pattern = compiled(u"^\\s*\\[[^\\]]*\\]\\s*-?\\s*");
    return pattern;
}

// Matches the last parenthesised group together with the spaces around it. The group can't hold
// other parentheses, so a nested one at the end, as in "A (b (c))", doesn't match.
const icu::RegexPattern* parenthesisedSuffix() {
    static const icu::RegexPattern* pattern = compiled(u"\\s*\\([^()]*\\)\\s*$");
    return pattern;
}

// An underscore, a dot or three digits in a row.
const icu::RegexPattern* fileNameLike() {
    static const icu::RegexPattern* pattern = compiled(u"[_.]|\\d{3,}");
    return pattern;
}

// Takes in the no-break space and other Unicode spaces, but not line breaks.
bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

const std::unordered_set<std::string>& BookIdentity::articles() {
    static const std::unordered_set<std::string> set = {"the", "a",   "an", "el", "la",  "los", "las",
                                                         "un",  "una", "le", "les", "der", "die", "das"};
    return set;
}

// Compared with the finished title key, after the article is gone: "The Book" becomes "book" and
// so gives no key.
const std::unordered_set<std::string>& BookIdentity::placeholderTitles() {
    static const std::unordered_set<std::string> set = {"untitled", "unknown", "title", "book"};
    return set;
}

// Compared with the words in written order. Sorted, "unknown author" would be "author unknown" and
// would no longer be found here.
const std::unordered_set<std::string>& BookIdentity::placeholderAuthors() {
    static const std::unordered_set<std::string> set = {"unknown", "unknown author", "author", "various", "anonymous"};
    return set;
}

// Some languages have two three-letter codes, and both must lead to the same short one: "fra" and
// "fre" give "fr".
const std::unordered_map<std::string, std::string>& BookIdentity::languageCodes() {
    static const std::unordered_map<std::string, std::string> map = {
        {"eng", "en"}, {"spa", "es"}, {"fra", "fr"}, {"fre", "fr"}, {"deu", "de"}, {"ger", "de"},
        {"ita", "it"}, {"por", "pt"}, {"rus", "ru"}, {"jpn", "ja"}, {"zho", "zh"}, {"chi", "zh"},
        {"pol", "pl"}, {"swe", "sv"}, {"cat", "ca"}, {"nld", "nl"}, {"kor", "ko"}, {"ara", "ar"},
        {"heb", "he"}, {"tur", "tr"}, {"dan", "da"}, {"nor", "no"}, {"fin", "fi"}, {"dut", "nl"}};
    return map;
}

std::string BookIdentity::fold(std::string_view text) { return utf8(folded(unicode(text))); }

std::vector<std::string> BookIdentity::words(std::string_view text) { return wordsOf(unicode(text)); }

std::optional<std::string> BookIdentity::titleKey(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    std::string key;
    // The patterns need a "[" or a ")": most titles have neither and skip them, and plain ASCII ones skip ICU.
    if (metadata::text::isASCII(*title) && title->find_first_of("[)") == std::string::npos) {
        auto words = asciiJoinedWords(*title);
        key = std::move(words.text);
        // An article goes only when another word follows, so the title "Die" keeps its key "die".
        // The extra 1 removes the space after the article.
        if (words.count >= 2 && articles().contains(key.substr(0, words.first))) key.erase(0, words.first + 1);
    } else {
        // Folding comes before the bracket search because it turns full-width brackets into the
        // plain ones the patterns look for.
        icu::UnicodeString text = folded(unicode(*title));
        if (text.indexOf(u'[') >= 0) {
            if (auto prefix = firstMatch(bracketPrefix(), text); prefix && prefix->first == 0)
                text.remove(0, prefix->second);
        }
        // Takes trailing groups off one at a time: "Dune (Ace) (1990)" becomes "dune (ace)" and
        // then "dune". Each round shortens the text, and a ")" that isn't part of such a group
        // ends the loop.
        while (text.indexOf(u')') >= 0) {
            const auto suffix = firstMatch(parenthesisedSuffix(), text);
            if (!suffix || suffix->second == suffix->first) break;
            text.remove(suffix->first, suffix->second - suffix->first);
        }
        const std::vector<std::string> words = wordsOf(text);
        key = joined(words, words.size() >= 2 && articles().contains(words.front()) ? 1 : 0);
    }
    // Nothing is left of a title such as "(1990)" or "!!!", and two of those must not count as the
    // same work.
    if (key.empty() || placeholderTitles().contains(key)) return std::nullopt;
    return key;
}

std::optional<std::string> BookIdentity::authorKey(const std::optional<std::string>& author) {
    if (!author) return std::nullopt;
    std::string_view first = *author;
    // Cutting first means the ASCII test below looks at the first author alone, so a later name
    // with accents doesn't force the ICU way.
    if (const auto cut = first.find(" & "); cut != std::string_view::npos) first = first.substr(0, cut);
    std::vector<std::string> words =
        metadata::text::isASCII(first) ? asciiFoldedWords(first) : wordsOf(folded(unicode(first)));
    const std::string written = joined(words);
    if (written.empty() || placeholderAuthors().contains(written)) return std::nullopt;
    // Sorting makes the order of the names irrelevant: "Doe, Jane" and "Jane Doe" both give "doe
    // jane".
    std::sort(words.begin(), words.end());  // UTF-8 byte order is code-point order
    return joined(words);
}

std::optional<std::string> BookIdentity::isbnKey(const std::optional<std::string>& isbn) {
    if (!isbn) return std::nullopt;
    icu::UnicodeString text = unicode(*isbn);
    // Lets a lower-case "x" pass the test for the check character below.
    text.toUpper(icu::Locale::getRoot());
    icu::UnicodeString kept;
    std::vector<std::pair<int32_t, int32_t>> characters;  // ranges in `kept`
    bool allNumbers = true;
    forEachCharacter(text, [&](int32_t start, int32_t end) {
        const UChar32 c = text.char32At(start);
        const bool number = isNumber(c);
        const bool x = c == 'X' && end == start + 1;
        // Hyphens, spaces and a label such as "ISBN" are dropped here, so the length tests see
        // just the numbers and any X.
        if (!number && !x) return;
        allNumbers = allNumbers && number;
        characters.emplace_back(kept.length(), kept.length() + (end - start));
        kept.append(text, start, end - start);
    });
    // Thirteen numbers are the key as they stand; an X among them gives none.
    if (characters.size() == 13) {
        if (!allNumbers) return std::nullopt;
        return utf8(kept);
    }
    if (characters.size() != 10) return std::nullopt;
    icu::UnicodeString twelve(u"978");
    // Takes the first nine characters and leaves out the tenth, the old check character, which
    // doesn't hold for the new form.
    twelve.append(kept, 0, characters[8].second);
    std::vector<long long> values;
    forEachCharacter(twelve, [&](int32_t start, int32_t end) {
        if (auto v = wholeNumberValue(twelve, start, end)) values.push_back(*v);
    });
    // An X among the first nine has no numeric value, so fewer than twelve values come out and the
    // text is refused.
    if (values.size() != 12) return std::nullopt;
    long long sum = 0;
    // The weights alternate 1 and 3 from the left. "0306406152" becomes "978030640615", whose sum
    // is 93, so the check digit is 7 and the key "9780306406157".
    for (std::size_t i = 0; i < values.size(); ++i) sum += values[i] * (i % 2 == 0 ? 1 : 3);
    // The remainders turn a difference of 10 into 0, so a sum that ends in 0 still adds a single
    // digit.
    const long long check = ((10 - sum % 10) % 10 + 10) % 10;
    return utf8(twelve) + std::to_string(check);
}

std::optional<std::string> BookIdentity::languageKey(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    icu::UnicodeString text = unicode(*code);
    text.toLower(icu::Locale::getRoot());
    const std::string lower = utf8(text);
    std::string part;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = lower[i];
        if (c == '-' || c == '_') {
            // Separators before the first part are skipped, and the next one ends it: "en-US"
            // gives "en", and so does "_en".
            if (!part.empty()) break;
            continue;
        }
        part += c;
    }
    if (part.empty() || part == "und") return std::nullopt;
    // "ENG" has become "eng" by now and gives "en"; a three-letter code missing from the map is
    // returned as it is.
    if (part.size() == 3) {
        if (auto it = languageCodes().find(part); it != languageCodes().end()) return it->second;
    }
    return part;
}

// The first code point of each character decides, by the wide meaning of number that isNumber has.
// Empty text never enters the walk, so the starting value stands.
bool BookIdentity::isAllDigits(std::string_view textValue) {
    const icu::UnicodeString text = unicode(textValue);
    bool all = true;
    forEachCharacter(text, [&](int32_t start, int32_t) { all = all && isNumber(text.char32At(start)); });
    return all;
}

bool BookIdentity::isRealTitle(std::string_view title) {
    icu::UnicodeString text = unicode(title);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isSpaceOrTab(text.char32At(start))) start += U16_LENGTH(text.char32At(start));
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair at the end isn't cut in half.
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isSpaceOrTab(text.char32At(previous))) break;
        end = previous;
    }
    const icu::UnicodeString trimmed(text, start, end - start);
    if (trimmed.isEmpty()) return false;
    bool onlyNumbersAndSeparators = true;
    forEachCharacter(trimmed, [&](int32_t s, int32_t e) {
        const UChar32 c = trimmed.char32At(s);
        const bool single = e == s + U16_LENGTH(c);
        const bool separator = single && (c == '-' || c == '_' || c == ' ');
        onlyNumbersAndSeparators = onlyNumbersAndSeparators && (separator || isNumber(c));
    });
    // Refuses texts such as "1984" or "2001 - 03".
    if (onlyNumbersAndSeparators) return false;
    // A space is enough to accept the title, so this must come before the pattern: "Dr. No" and
    // "Fahrenheit 451" pass here, while "Dr.No" and "Fahrenheit451" go on and are refused.
    if (trimmed.indexOf(char16_t(' ')) >= 0) return true;
    return !firstMatch(fileNameLike(), trimmed).has_value();
}

}  // namespace tomery::catalog
