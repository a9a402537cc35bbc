/*
 * Handles UTF-8 text at the byte level: searching, validating, decoding, trimming, splitting,
 * changing case and escaping. Most of the Unicode-aware functions rest on one check of the
 * sequence at a position, which also decides how far to step over broken input. Functions that
 * return views point into the caller's text, which must outlive them. The white space sets differ
 * between the ASCII, HTML and Unicode functions, so they are not interchangeable.
 */
#include "text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace flintmoor::text {

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t pos) {
    // Without this check the subtraction below would wrap around. A `pos` equal to the size is
    // allowed and finds only an empty needle.
    if (pos > haystack.size()) return std::string_view::npos;
    if (needle.empty()) return pos;
    const void* at = memmem(haystack.data() + pos, haystack.size() - pos, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

// Picks one to four bytes by the size of `c`. U+20AC is below 0x10000 and gives E2 82 AC: 0xE0 |
// 2, 0x80 | 2, 0x80 | 0x2C. The value is not checked, so callers must pass a real scalar: a
// surrogate would give bytes that valid_sequence rejects.
void append_utf8(std::string& out, char32_t c) {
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

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    // The size is compared first, since a suffix longer than `s` would make the subtraction wrap.
    return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

namespace {

// Length of the valid UTF-8 sequence at pos, or 0; then `bad` (when given) gets the length of the maximal invalid
// subpart at pos: the lead byte and the continuation bytes that could still belong to it.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t* bad = nullptr) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(pos);
    if (c < 0x80) return 1;
    std::size_t need;
    // The first continuation byte has a narrower range after some lead bytes. E0 and F0 need a
    // higher start, which shuts out overlong forms; ED stops at 9F to exclude surrogates, and F4
    // at 8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        if (bad) *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool fits = pos + k < s.size() && (k == 1 ? b(pos + k) >= lo && b(pos + k) <= hi
                                                         : (b(pos + k) & 0xC0) == 0x80);
        if (!fits) {
            // The bytes before k did fit and are counted as one broken piece. For E2 82 41 the
            // check fails at k = 2, so `bad` is 2 and the 41 is read afresh as "A".
            if (bad) *bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // A set top bit in one of the eight bytes means non-ASCII, which the slower check
            // below takes over. memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The fast loop may have used up the text exactly, and valid_sequence must not read past
        // the end.
        if (i >= s.size()) break;
        const std::size_t n = valid_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The result is valid UTF-8 whatever the input. It can grow, since a single bad byte becomes
// three: "a", FF, "b" turns into five bytes.
std::string decode_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 1;
        const std::size_t n = valid_sequence(s, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // one per maximal invalid subpart
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view skip_bom(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    return s;
}

// `length` is written only when the result is true, and gets the byte length of the space: 3 for
// U+3000. Broken sequences do not count as space.
bool unicode_space_at(std::string_view s, std::size_t pos, std::size_t* length) {
    if (pos >= s.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        *length = 1;
        return true;
    }
    if (c < 0x80) return false;
    std::size_t p = pos;
    const std::size_t n = valid_sequence(s, pos);
    if (n == 0) return false;
    const char32_t cp = next_scalar(s, p);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            *length = n;
            return true;
        default:
            // The range ends at U+200A, so the zero-width space U+200B is not trimmed and does not
            // split words.
            if (cp >= 0x2000 && cp <= 0x200A) {
                *length = n;
                return true;
            }
            return false;
    }
}

std::string_view trim_ascii(std::string_view s) {
    // The range from tab to carriage return includes the vertical tab, which is_html_space leaves
    // out.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_html_space(std::string_view s) {
    while (!s.empty() && is_html_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_html_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t len;
    while (unicode_space_at(s, 0, &len)) s.remove_prefix(len);
    return s;
}

std::string_view trim_unicode_end(std::string_view s) {
    // Walk forward remembering where the trailing run of white space starts.
    std::size_t i = 0, run = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len;
        if (unicode_space_at(s, i, &len)) {
            // Only the first space of a run is noted, and the next other character clears it. For
            // "a b" with two spaces after it, `run` is 1, then cleared at "b", then 3, which keeps
            // "a b".
            if (run == std::string_view::npos) run = i;
            i += len;
        } else {
            run = std::string_view::npos;
            const std::size_t n = valid_sequence(s, i);
            // A broken byte counts as text and is stepped over alone, so the loop always moves
            // forward.
            i += n == 0 ? 1 : n;
        }
    }
    return run == std::string_view::npos ? s : s.substr(0, run);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

// Runs of white space count as one separator, and those at the ends give no empty words. Broken
// bytes stay inside the word around them.
std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len;
        if (unicode_space_at(s, i, &len)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += len;
        } else {
            if (start == std::string_view::npos) start = i;
            const std::size_t n = valid_sequence(s, i);
            i += n == 0 ? 1 : n;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string unicode_lower(std::string_view s) {
    // ASCII lowers the same without ICU, whose first case mapping is a noticeable share of a small book's build.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return ascii_lower(s);
    // ICU works in UTF-16, so the text is converted there and back, and broken sequences come back
    // as U+FFFD. The byte length can change as well.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules, for one,
    // would lower "I" to a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Needs `pos` below the size, and moves it past what was read. A broken sequence gives U+FFFD and
// a step of one byte, so E2 82 41 reads as two U+FFFD and "A", where decode_lossy writes only one
// replacement.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    const std::size_t n = valid_sequence(s, pos);
    if (n <= 1) {
        ++pos;
        return n == 1 ? c : 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t v = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    pos += n;
    return v;
}

std::string utf8_to_cp1252(std::string_view s) {
    // The code points of bytes 0x80..0x9F; 0 where the code page leaves a byte undefined.
    static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_scalar(s, pos);
        // These code points have the same number as their byte in the code page.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Stays "?" when the table has no match, which also covers the U+FFFD of broken input.
        // U+20AC is found at index 0 and becomes byte 0x80.
        char byte = '?';
        for (int i = 0; i < 32; ++i)
            if (kHigh[i] != 0 && kHigh[i] == c) byte = static_cast<char>(0x80 + i);
        out.push_back(byte);
    }
    return out;
}

std::size_t count_scalars(std::string_view s) {
    std::size_t count = 0;
    for (unsigned char c : s) {
        // Continuation bytes look like 10xxxxxx and are skipped, so each character counts once by
        // its lead byte. The count is exact only for valid UTF-8.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::uint32_t line_at(std::string_view s, std::size_t pos) {
    std::uint32_t line = 1;
    const std::size_t end = std::min(pos, s.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (s[i] == '\n') ++line;
    }
    return line;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A carriage return is dropped only in front of a newline, so it stays on an
// unfinished last line.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// Cuts after the last colon, so "dc:title" gives "title". The view points into `name`, which must
// not be null.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string collapse_html_space(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (is_html_space(c)) {
            space = true;
            continue;
        }
        // A space is written only once another character follows, which drops trailing space; the
        // check for empty output drops leading space.
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

bool has_html_token(std::string_view list, std::string_view token) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_html_space(list[i])) ++i;
        const auto b = i;
        while (i < list.size() && !is_html_space(list[i])) ++i;
        // Compares whole tokens with case: "nav toc" holds "toc" but not "to" or "TOC".
        if (list.substr(b, i - b) == token) return true;
    }
    return false;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Unsigned, because a signed char would make UTF-8 bytes negative and send them to the
        // escape for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// Each input character is looked at once, so inserted entities are not escaped again, but those
// already in the text are: "&lt;" becomes "&amp;lt;". Quotes are changed only for attributes, and
// the apostrophe only on request, so without it the value belongs in double quotes.
void append_escaped(std::string& out, std::string_view text, bool attribute, bool apostrophe) {
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"' && attribute) out += "&quot;";
        else if (c == '\'' && attribute && apostrophe) out += "&apos;";
        else out.push_back(c);
    }
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string escape_attribute(std::string_view text, bool apostrophe) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, true, apostrophe);
    return out;
}

}  // namespace flintmoor::text
