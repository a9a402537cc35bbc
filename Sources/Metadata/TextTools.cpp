/*
 * Handles UTF-8 text and small text formats: decoding, character classes, trimming, case,
 * user-visible characters, normalization, percent and base64 coding, UUIDs and numbers for
 * display. One sequence checker underlies validation, repair and code point reading, so they agree
 * on what is malformed. Case, normalization and grapheme work take a short path for ASCII and turn
 * to ICU for the rest. Grapheme functions share one walker, which calls ICU's breaker, kept per
 * thread, only where a boundary is uncertain.
 */
#include "Metadata/TextTools.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/numberformatter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>

namespace tomery::metadata::text {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal invalid subpart.
std::size_t validSequenceLength(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // These bounds apply to the first continuation byte only. The narrowed ones shut out overlong
    // forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    // On failure `bad` covers the lead byte and the continuations that did fit, not the offending
    // byte. In E2 82 41 the byte 41 fails at k = 2, so two bytes are skipped and the "A" is read
    // afresh.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) { bad = k; return 0; }
        const unsigned char b = byte(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) { bad = k; return 0; }
    }
    return need + 1;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
        const std::size_t n = validSequenceLength(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each malformed stretch becomes one U+FFFD, so E2 82 41 gives the replacement character and "A".
// The result can be longer than the input, since one bad byte turns into three.
std::string decodeUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) { out.push_back(s[i++]); continue; }
        const std::size_t n = validSequenceLength(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Valid input keeps its buffer by being moved out; a repaired copy is built only when the check
// fails.
std::string decodeUTF8(std::string&& bytes) {
    if (isValidUTF8(bytes)) return std::move(bytes);
    return decodeUTF8(std::string_view(bytes));
}

std::optional<std::string> decodeUTF8Strict(std::string_view bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Bytes outside 0x80 to 0x9F already equal their code point, so 0xE9 becomes U+00E9. A zero in the
// table marks a byte without a character, and a single one makes the whole text fail.
std::optional<std::string> decodeWindows1252(std::string_view bytes) {
    static constexpr char16_t high[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        char32_t c = b;
        if (b >= 0x80 && b < 0xA0) {
            c = high[b - 0x80];
            if (c == 0) return std::nullopt;
        }
        appendUTF8(out, c);
    }
    return out;
}

// `pos` must lie inside the text. `length` is at least 1 even for malformed bytes, which read as
// U+FFFD, so a loop that adds it moves forward.
char32_t codePointAt(std::string_view s, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) { length = 1; return b0; }
    std::size_t bad = 0;
    const std::size_t n = validSequenceLength(s, pos, bad);
    if (n == 0) { length = bad; return 0xFFFD; }
    length = n;
    // The mask strips the length bits of the lead byte, then each continuation adds six bits. E2
    // 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    char32_t c = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    return c;
}

// The value isn't checked, so it must be a real code point and no surrogate for the output to be
// valid UTF-8. U+00E9 takes the two-byte branch and gives C3 A9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Covers horizontal space only, including the no-break space U+00A0; line breaks belong to
// isNewline.
bool isWhitespace(char32_t c) {
    if (c == U'\t' || c == U' ') return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Differs from the two tests above combined: the vertical tab and U+0085 are not spaces here.
bool isRegexSpace(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' ') return true;
    if (c < 0x80) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    // The zero-width non-joiner and joiner sit inside words in some scripts. Combining marks count
    // below for a similar reason: "e" followed by U+0301 remains one word.
    if (c == 0x200C || c == 0x200D) return true;
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto mask = U_GET_GC_MASK(u);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// Wider than decimal digits: beyond ASCII, fractions such as "½" and Roman numeral characters
// count too.
bool isNumeric(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The result is a view into `s` and lives no longer than its bytes. Text made up only of dropped
// characters gives an empty view.
std::string_view trim(std::string_view s, bool newlines) {
    const auto drop = [&](char32_t c) { return isWhitespace(c) || (newlines && isNewline(c)); };
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len = 0;
        if (!drop(codePointAt(s, start, len))) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Going backwards, the start of the last code point is found by stepping over continuation
        // bytes (10xxxxxx), but not past what the front pass already removed.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        std::size_t len = 0;
        if (!drop(codePointAt(s, begin, len))) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

namespace {

}  // namespace

bool isASCII(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The root locale keeps the result independent of the user's language, where Turkish would give
// "i" a dotted capital. Full mapping can change the length: "ß" becomes "SS".
std::string toUpper(std::string_view s) {
    if (isASCII(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string toLower(std::string_view s) {
    if (isASCII(s)) return asciiLower(s);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Bytes from 0x80 up stay untouched, so length and byte offsets match the input.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Full case folding makes "STRASSE" equal "straße". Composed and decomposed accents still differ,
// because nothing is normalized here.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) return asciiEqualsIgnoreCase(a, b);
    auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

namespace {

// Creating a breaker is costly, so each thread keeps one; it holds a position and can't be shared
// between threads. The pointer stays owned here and is null if ICU couldn't create it.
icu::BreakIterator* characterBreaker() {
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return breaker.get();
}

// Runs ICU's character breaker over s[begin, end), which starts and ends on cluster boundaries, visiting clusters
// until `visit` answers false. Answers false when stopped.
template <class Visit>
bool breakSegment(std::string_view s, std::size_t begin, std::size_t end, Visit&& visit) {
    icu::BreakIterator* breaker = characterBreaker();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = breaker ? utext_openUTF8(nullptr, s.data() + begin, static_cast<int64_t>(end - begin), &status) : nullptr;
    if (!breaker || U_FAILURE(status) || !ut) {
        if (ut) utext_close(ut);
        // Fall back to code points.
        for (std::size_t i = begin; i < end;) {
            std::size_t len = 0;
            codePointAt(s, i, len);
            if (!visit(i, len)) return false;
            i += len;
        }
        return true;
    }
    // The breaker is now tied to this segment until it is detached below. A visitor must not start
    // another walk on the same thread meanwhile, as that would give the breaker a different text.
    breaker->setText(ut, status);
    bool completed = true;
    int32_t previous = breaker->first();
    for (int32_t next = breaker->next(); next != icu::BreakIterator::DONE; next = breaker->next()) {
        // Over a UTF-8 UText the breaker reports byte offsets from the start of the segment, so
        // `begin` turns them into offsets in `s`.
        if (!visit(begin + static_cast<std::size_t>(previous), static_cast<std::size_t>(next - previous))) {
            completed = false;
            break;
        }
        previous = next;
    }
    // Detach the breaker from the text before it goes away.
    icu::UnicodeString empty;
    breaker->setText(empty);
    utext_close(ut);
    return completed;
}

// Whether a code point never joins a neighbour that is also simple: between two such code points there is always
// a cluster boundary (except inside CR LF, which callers check).
bool isSimpleForBreaking(char32_t c) {
    if (c < 0x80) return true;
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    // Emoji fall under "other" as well, yet the joiners and modifiers that bind them don't, so
    // joined sequences still go to ICU.
    return type == U_GCB_OTHER || type == U_GCB_CONTROL;
}

// Walks clusters from `pos` (a cluster boundary) while `visit(start, length)` answers true.
template <class Visit>
void walkGraphemes(std::string_view s, std::size_t pos, Visit&& visit) {
    const std::size_t n = s.size();
    struct Point {
        std::size_t length;
        bool simple;
        bool cr;
    };
    const auto at = [&](std::size_t k) -> Point {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < 0x80) return {1, true, b == '\r'};
        std::size_t length = 0;
        const char32_t c = codePointAt(s, k, length);
        return {length, isSimpleForBreaking(c), false};
    };
    std::size_t i = pos;
    if (i >= n) return;
    Point current = at(i);
    while (i < n) {
        const std::size_t next = i + current.length;
        // The last code point has no follower to join, so a simple one is a cluster by itself.
        if (next >= n) {
            if (current.simple) visit(i, current.length);
            else breakSegment(s, i, n, visit);
            return;
        }
        Point following = at(next);
        const bool lf = s[next] == '\n';
        // A boundary is certain only between two simple neighbours. CR and LF are each simple but
        // form one cluster together, hence the extra condition.
        if (current.simple && following.simple && !(current.cr && lf)) {
            if (!visit(i, current.length)) return;
            i = next;
            current = following;
            continue;
        }
        // Up to the next place where a boundary is certain, ICU decides.
        std::size_t j = next;
        // The run grows until two simple code points meet. In "e", U+0301, "x", "y" the mark is
        // not simple, so the run goes on past "x" and ends before "y", at byte 4; ICU splits those
        // four bytes into the accented "e" and "x", and the walk resumes at "y".
        Point before = current;
        while (j < n) {
            const Point here = at(j);
            const bool hereLF = s[j] == '\n';
            if (before.simple && here.simple && !(before.cr && hereLF)) break;
            before = here;
            j += here.length;
        }
        if (!breakSegment(s, i, j, visit)) return;
        i = j;
        if (i < n) current = at(i);
    }
}

}  // namespace

void forEachGrapheme(std::string_view s, const std::function<void(std::size_t, std::size_t)>& visit) {
    walkGraphemes(s, 0, [&](std::size_t start, std::size_t length) {
        visit(start, length);
        return true;
    });
}

// Returns the byte offset after at most `count` clusters from `pos`, which must be a cluster
// boundary. `advanced` falls short of `count` when the text ends first.
std::size_t advanceGraphemes(std::string_view s, std::size_t pos, std::uint64_t count, std::uint64_t& advanced) {
    advanced = 0;
    // The visitor counts a cluster before it compares, so without this exit a count of zero would
    // still take one.
    if (count == 0) return pos;
    std::size_t end = pos;
    walkGraphemes(s, pos, [&](std::size_t start, std::size_t length) {
        end = start + length;
        return ++advanced < count;
    });
    return end;
}

std::uint64_t graphemeCount(std::string_view s) {
    std::uint64_t count = 0;
    // The limit is out of reach, so the walk runs to the end and `count` receives the number of
    // clusters.
    advanceGraphemes(s, 0, UINT64_MAX, count);
    return count;
}

std::string_view graphemePrefix(std::string_view s, std::uint64_t count) {
    std::uint64_t advanced = 0;
    return s.substr(0, advanceGraphemes(s, 0, count, advanced));
}

// ASCII is already in this form. If ICU fails, the text comes back as it was.
std::string normalizedNFC(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString normal = nfc->normalize(u, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts can't be canonically equal, which saves normalizing them.
    if (isASCII(a) && isASCII(b)) return false;
    return normalizedNFC(a) == normalizedNFC(b);
}

// Works on bytes, so a character beyond ASCII becomes several escapes: "é" gives "%C3%A9" and a
// space gives "%20".
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The result is raw bytes, not checked as UTF-8, and "+" stays a plus sign. An incomplete or
// non-hex escape fails the whole text when `strict`; otherwise its percent sign is copied and
// reading goes on with the next byte.
std::optional<std::string> percentDecoded(std::string_view encoded, bool strict) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Both digits must exist before they are read. For "%41" the last index, 2, is below the
        // size 3, and 4 * 16 + 1 gives "A"; "%4" fails the test.
        const int high = encoded[i] == '%' && i + 2 < encoded.size() ? hex(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hex(encoded[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (encoded[i] == '%' && strict) {
            return std::nullopt;
        } else {
            out.push_back(encoded[i]);
        }
    }
    return out;
}

std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // These two bytes carry the version and variant of a random UUID: the 13th hex digit becomes 4
    // and the 17th one of 8, 9, A or B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// Checks the shape only: hex digits in either case with dashes in the four usual places. Version
// and variant are not looked at.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Megabytes are decimal, with one digit after the point below ten and none above: 2,340,000 gives
// "2.3 MB" and 12,600,000 gives "13 MB".
std::string megabytesText(std::int64_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1'000'000.0;
    char buffer[64];
    if (megabytes < 10) std::snprintf(buffer, sizeof buffer, "%.1f MB", megabytes);
    else std::snprintf(buffer, sizeof buffer, "%lld MB", std::llround(megabytes));
    return buffer;
}

// Grouping and digits follow the current locale, "1,234,567" in English; if ICU fails, plain
// digits are returned.
std::string countText(std::int64_t count) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString formatted =
        icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()).formatInt(count, status).toString(status);
    if (U_FAILURE(status)) return std::to_string(count);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

// `currency` is a three-letter code such as "USD". Two to four decimals are shown so that small
// amounts stay visible: 3 gives "$3.00" and 0.0125 gives "$0.0125" in US English. An ICU error
// falls back to the code followed by the plain number.
std::string currencyText(double amount, std::string_view currency) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString code =
        icu::UnicodeString::fromUTF8(icu::StringPiece(currency.data(), static_cast<int32_t>(currency.size())));
    const icu::UnicodeString formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                                             .unit(icu::CurrencyUnit(code.getTerminatedBuffer(), status))
                                             .precision(icu::number::Precision::minMaxFraction(2, 4))
                                             .formatDouble(amount, status)
                                             .toString(status);
    if (U_FAILURE(status)) return std::string(currency) + " " + std::to_string(amount);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<double> finiteNumber(std::string_view text) {
    // from_chars doesn't accept a leading plus sign, so it is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12px" fails. Overflow such as "1e999" is reported as an
    // error, while "inf" and "nan" do parse and need the finite check.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string base64Encoded(std::string_view bytes) {
    // Every started group of three bytes gives four characters, and the encoder also writes a
    // closing NUL, which needs the extra byte. Five bytes reserve 9 and the resize below leaves 8.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64Decoded(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // OpenSSL's block decoding forgives white space and misplaced padding; this doesn't.
    if (text.substr(0, text.size() - padding).find_first_not_of(alphabet) != std::string_view::npos) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // The decoder counts padding as zero bytes, so they are cut off here: "TQ==" decodes to 3
    // bytes, of which only "M" remains.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

}  // namespace tomery::metadata::text
