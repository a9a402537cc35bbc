/*
 * Turns HTML fragments into plain text in four passes whose order matters. Tags that end a line
 * become line breaks before the remaining tags are removed, or the breaks would be lost. Entities
 * are decoded only after that, so an escaped "&lt;b&gt;" survives as the text "<b>" instead of
 * vanishing as a tag. White space comes last, because the earlier passes add spaces and line
 * breaks. Malformed markup and unknown references are kept as text, not reported.
 */
#include "Metadata/PlainText.hpp"

#include <charconv>
#include <unordered_map>

#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

// Maps names to their text. Keys and values view string literals, so they stay valid for the whole
// run. An empty value, as for "shy", removes the reference, unlike a missing name, which keeps it
// as written. Capital accented letters are not listed; decodeReference derives them.
const std::unordered_map<std::string_view, std::u32string_view>& entityTable() {
    // Built once, thread-safe by the rules of function-local statics.
    static const std::unordered_map<std::string_view, std::u32string_view> table = {
        {"nbsp", U" "},       {"quot", U"\""},      {"apos", U"'"},       {"lt", U"<"},         {"gt", U">"},
        {"amp", U"&"},        {"lsquo", U"\u2018"}, {"rsquo", U"\u2019"}, {"sbquo", U"\u201A"}, {"ldquo", U"\u201C"},
        {"rdquo", U"\u201D"}, {"bdquo", U"\u201E"}, {"ndash", U"\u2013"}, {"mdash", U"\u2014"}, {"hellip", U"\u2026"},
        {"laquo", U"\u00AB"}, {"raquo", U"\u00BB"}, {"lsaquo", U"\u2039"}, {"rsaquo", U"\u203A"}, {"copy", U"\u00A9"},
        {"reg", U"\u00AE"},   {"trade", U"\u2122"}, {"deg", U"\u00B0"},   {"middot", U"\u00B7"}, {"bull", U"\u2022"},
        {"euro", U"\u20AC"},  {"pound", U"\u00A3"}, {"yen", U"\u00A5"},   {"cent", U"\u00A2"},  {"sect", U"\u00A7"},
        {"para", U"\u00B6"},  {"iexcl", U"\u00A1"}, {"iquest", U"\u00BF"}, {"times", U"\u00D7"}, {"divide", U"\u00F7"},
        {"ordf", U"\u00AA"},  {"ordm", U"\u00BA"},  {"shy", U""},         {"agrave", U"\u00E0"}, {"aacute", U"\u00E1"},
        {"acirc", U"\u00E2"}, {"atilde", U"\u00E3"}, {"auml", U"\u00E4"}, {"aring", U"\u00E5"}, {"aelig", U"\u00E6"},
        {"ccedil", U"\u00E7"}, {"egrave", U"\u00E8"}, {"eacute", U"\u00E9"}, {"ecirc", U"\u00EA"}, {"euml", U"\u00EB"},
        {"igrave", U"\u00EC"}, {"iacute", U"\u00ED"}, {"icirc", U"\u00EE"}, {"iuml", U"\u00EF"}, {"ntilde", U"\u00F1"},
        {"ograve", U"\u00F2"}, {"oacute", U"\u00F3"}, {"ocirc", U"\u00F4"}, {"otilde", U"\u00F5"}, {"ouml", U"\u00F6"},
        {"oslash", U"\u00F8"}, {"ugrave", U"\u00F9"}, {"uacute", U"\u00FA"}, {"ucirc", U"\u00FB"}, {"uuml", U"\u00FC"},
        {"yacute", U"\u00FD"}, {"yuml", U"\u00FF"}, {"szlig", U"\u00DF"}, {"oelig", U"\u0153"}, {"scaron", U"\u0161"},
        {"zcaron", U"\u017E"},
    };
    return table;
}

std::string utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) text::appendUTF8(out, c);
    return out;
}

// The replacement of one reference (the text between "&" and ";"), or absent to keep it as written.
std::optional<std::string> decodeReference(std::string_view name) {
    // The name must not be empty, which decodeEntities makes sure of. "#8212" and "#x2014" both
    // give U+2014.
    if (name.front() == '#') {
        std::string_view digits = name.substr(1);
        int base = 10;
        if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return std::nullopt;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        // Trailing characters, as in "#12ab", and numbers too big for 32 bits keep the reference
        // as written.
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        // Surrogates and values past U+10FFFF are no characters and have no valid UTF-8 form.
        if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        std::string out;
        text::appendUTF8(out, value);
        return out;
    }
    const auto& table = entityTable();
    if (const auto it = table.find(name); it != table.end()) return utf8(it->second);
    // "Eacute" is looked up as "eacute" and the result put in upper case. Only the first letter is
    // lowered, so "AMP" becomes "aMP", isn't found and stays as written.
    if (name.front() >= 'A' && name.front() <= 'Z') {
        std::string lowered(name);
        lowered.front() = static_cast<char>(lowered.front() - 'A' + 'a');
        if (const auto it = table.find(lowered); it != table.end()) return text::toUpper(utf8(it->second));
    }
    return std::nullopt;
}

bool isReferenceCharacter(char c) {
    return c == '#' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    // Needs at <= text.size(), or the unsigned subtraction wraps. Callers pass the position just
    // after a found "<", which is at most the size.
    return text.size() - at >= prefix.size() && text::asciiEqualsIgnoreCase(text.substr(at, prefix.size()), prefix);
}

// "(?i)<(br|/p|/div|/li)[^>]*>" -> "\n".
std::string breakLines(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        // Only the start of the name is compared, as in the pattern above, so "</pre>" breaks a
        // line just as "</p>" does.
        const bool breaks = startsWithIgnoringCase(html, lt + 1, "br") || startsWithIgnoringCase(html, lt + 1, "/p") ||
                            startsWithIgnoringCase(html, lt + 1, "/div") || startsWithIgnoringCase(html, lt + 1, "/li");
        const std::size_t gt = breaks ? html.find('>', lt + 1) : std::string_view::npos;
        if (breaks && gt == std::string_view::npos) break;  // no tag can close any more
        if (!breaks) {
            // Goes on right after the "<", not after the tag's end, so that a breaking tag which
            // begins before the next ">" is still found. The tag itself is left for removeTags.
            out.append(html.substr(i, lt + 1 - i));
            i = lt + 1;
            continue;
        }
        out.append(html.substr(i, lt - i));
        out.push_back('\n');
        i = gt + 1;
    }
    if (i < html.size()) out.append(html.substr(i));
    return out;
}

// "<[^>]+>" -> "".
std::string removeTags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        // The tag runs to the first ">", even over another "<": in "a<b <i>c" all of "<b <i>"
        // goes, leaving "ac".
        const std::size_t gt = html.find('>', lt + 1);
        if (gt == std::string_view::npos) break;  // no tag can close any more: the rest is text
        if (gt == lt + 1) {
            // "<>" is no tag; go on after the "<".
            out.append(html.substr(i, lt + 1 - i));
            i = lt + 1;
            continue;
        }
        out.append(html.substr(i, lt - i));
        i = gt + 1;
    }
    if (i < html.size()) out.append(html.substr(i));
    return out;
}

// Bytes that may start white space in ICU's \s: the ASCII ones and every non-ASCII lead byte.
bool mayBeSpace(unsigned char b) {
    // A cheap first test that lets collapseSpaces copy plain ASCII in runs and decode a code point
    // only where white space is possible.
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b >= 0x80;
}

// "[ \t]+" -> " ", then "\s*\n\s*" -> "\n" (ICU's \s), then trim both ends.
std::string collapseSpaces(std::string_view in) {
    std::string spaced;
    spaced.reserve(in.size());
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (std::size_t i = 0; i < in.size();) {
        std::size_t run = i;
        while (run < in.size() && !blank(in[run])) ++run;
        spaced.append(in.substr(i, run - i));
        // Stops before a space is added when the text doesn't end in a blank.
        if (run >= in.size()) break;
        spaced.push_back(' ');
        i = run;
        while (i < in.size() && blank(in[i])) ++i;
    }
    std::string out;
    out.reserve(spaced.size());
    const std::string_view s = spaced;
    std::size_t i = 0;
    // Works on the output of the first pass: "a \t b \n\n c" is "a b \n\n c" by now and becomes "a
    // b\nc".
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && !mayBeSpace(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.substr(i, run - i));
        i = run;
        if (i >= s.size()) break;
        std::size_t len = 0;
        // A non-ASCII character that is no space is copied whole, so its later bytes are never
        // tested on their own.
        if (!text::isRegexSpace(text::codePointAt(s, i, len))) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // A maximal run of white space: one line break when it holds one, else kept as it is.
        std::size_t j = i;
        bool hasLineFeed = false;
        while (j < s.size()) {
            std::size_t l = 0;
            const char32_t d = text::codePointAt(s, j, l);
            if (!text::isRegexSpace(d)) break;
            hasLineFeed = hasLineFeed || d == U'\n';
            j += l;
        }
        // A run without a line feed keeps its characters, including Unicode spaces, while "\r\n"
        // shrinks to "\n".
        if (hasLineFeed) out.push_back('\n');
        else out.append(s.substr(i, j - i));
        i = j;
    }
    return std::string(text::trim(out, /*newlines=*/true));
}

}  // namespace

// Makes a single pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string PlainText::decodeEntities(std::string_view input) {
    if (input.find('&') == std::string_view::npos) return std::string(input);
    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const std::size_t amp = input.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(input.substr(i));
            break;
        }
        out.append(input.substr(i, amp - i));
        std::size_t end = amp + 1;
        while (end < input.size() && isReferenceCharacter(input[end])) ++end;
        // Without a name or a closing ";" only the "&" is copied and the scan resumes right behind
        // it. A reference that follows is still found: "&a&lt;" gives "&a<".
        if (end == amp + 1 || end >= input.size() || input[end] != ';') {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        const std::string_view name = input.substr(amp + 1, end - amp - 1);
        if (auto replacement = decodeReference(name)) out += *replacement;
        else out.append(input.substr(amp, end - amp + 1));
        i = end + 1;
    }
    return out;
}

std::string PlainText::from(std::string_view html) {
    // Text with neither a tag nor a reference is returned exactly as it is, with its spaces
    // neither collapsed nor trimmed.
    if (html.find('<') == std::string_view::npos && html.find('&') == std::string_view::npos) return std::string(html);
    return collapseSpaces(decodeEntities(removeTags(breakLines(html))));
}

}  // namespace tomery::metadata
