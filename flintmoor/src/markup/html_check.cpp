/*
 * Checks a markup text and returns its findings as readable strings, with an empty list when
 * nothing was found. A small pull reader splits the text into events, and the self check drives it
 * twice, once to surface parse errors and once to match open and close tags on a stack. Between
 * those passes a separate scan looks at the raw bytes without the reader. UTF-8 validity is tested
 * first, because both reader passes are skipped when it fails. Each of the three passes stops at
 * its first finding, so a report holds at most three entries.
 */
#include "markup/html_check.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace flintmoor::html_check {

namespace {

// Length of a valid UTF-8 sequence at i, 0 with `bad` set to the invalid length (or 0 when cut short).
std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
    bad = 0;
    if (const std::size_t n = text::utf8_sequence(s, i, &bad)) return n;
    // A lead byte whose sequence runs into the end is cut short, not invalid.
    const auto lead = static_cast<unsigned char>(s[i]);
    // The bad bytes must reach the end of the input and the lead must be in 0xC2 to 0xF4, the
    // range that can start a multi-byte sequence. A stray 0xFF as the last byte therefore stays
    // invalid.
    if (i + bad == s.size() && lead >= 0xC2 && lead <= 0xF4) bad = 0;
    return 0;
}

// The comparison ignores ASCII case, so `BR` counts as void too. The tag balance neither pushes
// these names nor expects a close for them.
bool is_void(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                                 "meta", "param", "source", "track", "wbr", "mbp:pagebreak", "guide"};
    for (auto v : kVoid) {
        if (text::iequals_ascii(name, v)) return true;
    }
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Needs `at` to be no greater than the text size, since the subtraction is unsigned. The cut
// counts bytes and can split a multi-byte character, so the piece is decoded before it is quoted.
std::string snippet(std::string_view text, std::size_t at, std::size_t len) {
    return quote(text::decode_lossy(text.substr(at, std::min(len, text.size() - at))));
}

// Returns the first finding only, and tests every `<hr/` before any attribute quote. Offsets are
// bytes from the start of the text.
std::optional<std::string> corruption_scan(std::string_view t) {
    if (t.size() >= 5) {
        for (std::size_t p = t.find("<hr/"); p != std::string_view::npos; p = t.find("<hr/", p)) {
            // A `<hr/` that ends the text has no following byte to judge, so it is not reported
            // here.
            if (p + 4 >= t.size()) break;
            if (t[p + 4] == '>') {
                p += 5;
                continue;
            }
            return fmt::format("malformed `<hr/` at byte {}: {}", p, snippet(t, p, 20));
        }
    }
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        // Matches `="` anywhere, in running text as well as in tags, because this scan knows no
        // tag boundaries.
        if (t[i] != '=' || t[i + 1] != '"') continue;
        const std::size_t start = i + 2;
        const std::size_t end = std::min(t.size(), start + 4096);
        std::size_t k = start;
        for (; k < end; ++k) {
            if (t[k] == '"') break;
            // A `<` before the closing quote is taken as the next tag, so a value such as `"a<b"`
            // is reported too.
            if (t[k] == '<') return fmt::format("unclosed attribute quote at byte {}: {}", i, snippet(t, i, 60));
        }
        // Reached with k at `end` both when 4096 bytes held no quote and when the text ran out
        // sooner.
        if (k >= end)
            return fmt::format("unclosed attribute quote (no `\"` within 4096 bytes) at byte {}: {}", i, snippet(t, i, 60));
        i = k;  // continue after the closing quote
    }
    return std::nullopt;
}

}  // namespace

// Walks one whole sequence at a time, so the reported index is the first byte of the first bad
// sequence. Empty input is valid.
std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t step = utf8_step(s, i, bad);
        if (step == 0) {
            if (bad == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
        }
        i += step;
    }
    return std::nullopt;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // The unsigned copy keeps bytes from 0x80 up out of the control range where char is
        // signed, so UTF-8 text passes through unescaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(ch);
        }
    }
    out += "\"";
    return out;
}

// Stamps the end offset in one place, so the many returns in read_event need not set it.
XmlEvent XmlPullReader::next() {
    XmlEvent ev = read_event();
    ev.end = pos_;
    return ev;
}

XmlEvent XmlPullReader::read_event() {
    XmlEvent ev;
    // After an Error every further call yields Eof, so a loop that waits for Eof always ends.
    if (failed_ || pos_ >= text_.size()) {
        ev.kind = XmlEvent::Eof;
        ev.position = pos_;
        return ev;
    }
    const std::size_t start = pos_;
    ev.position = start;
    // Changes `ev` through the reference as well as returning a copy. skip_to relies on that: it
    // drops the copy, and its caller returns `ev`.
    auto fail = [&](std::string message) {
        failed_ = true;
        ev.kind = XmlEvent::Error;
        ev.error = std::move(message);
        ev.position = start;
        return ev;
    };
    if (text_[pos_] != '<') {
        const auto lt = text_.find('<', pos_);
        pos_ = lt == std::string_view::npos ? text_.size() : lt;
        ev.kind = XmlEvent::Text;
        return ev;
    }
    const auto rest = text_.substr(pos_);
    auto skip_to = [&](std::string_view closer, const char* what) -> bool {
        const auto end = text_.find(closer, pos_);
        if (end == std::string_view::npos) {
            fail(fmt::format("unexpected end of input inside {}", what));
            return false;
        }
        pos_ = end + closer.size();
        return true;
    };
    if (rest.starts_with("<!--")) {
        // Stepping over the opener first keeps its own dashes from serving as the closer: `<!-->`
        // is still an open comment.
        pos_ += 4;
        if (!skip_to("-->", "a comment")) return ev;
        ev.kind = XmlEvent::Other;
        return ev;
    }
    // Must be tested before the general `<!` branch, which would reject it as unknown markup.
    if (rest.starts_with("<![CDATA[")) {
        pos_ += 9;
        if (!skip_to("]]>", "a CDATA section")) return ev;
        ev.kind = XmlEvent::Other;
        return ev;
    }
    if (rest.starts_with("<?")) {
        pos_ += 2;
        if (!skip_to("?>", "a processing instruction")) return ev;
        ev.kind = XmlEvent::Other;
        return ev;
    }
    if (rest.starts_with("<!")) {
        std::string upper(rest.substr(2, 7));
        for (auto& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (upper != "DOCTYPE") {
            if (rest.size() < 9) return fail("unexpected end of input inside a declaration");
            return fail("unknown markup after `<!`");
        }
        // A DOCTYPE may hold an internal subset in brackets.
        std::size_t depth = 0;
        // In `<!DOCTYPE a [<!ELEMENT b ANY>]>` the first `>` is met at depth 1 and skipped, and
        // the last one ends the event.
        for (std::size_t k = pos_ + 2; k < text_.size(); ++k) {
            if (text_[k] == '[') ++depth;
            else if (text_[k] == ']' && depth) --depth;
            else if (text_[k] == '>' && depth == 0) {
                pos_ = k + 1;
                ev.kind = XmlEvent::Other;
                return ev;
            }
        }
        return fail("unexpected end of input inside a DOCTYPE");
    }
    // Element tag: find the closing ">" outside quoted values.
    char quote_char = 0;
    // In `<a title="x>y">` the first `>` lies inside quotes and is passed over. A quote of the
    // other kind inside a value does not close it.
    std::size_t k = pos_ + 1;
    for (; k < text_.size(); ++k) {
        const char c = text_[k];
        if (quote_char) {
            if (c == quote_char) quote_char = 0;
        } else if (c == '"' || c == '\'') {
            quote_char = c;
        } else if (c == '>') {
            break;
        }
    }
    if (k >= text_.size()) return fail("unexpected end of input inside a tag");
    std::string_view inner = text_.substr(pos_ + 1, k - pos_ - 1);
    pos_ = k + 1;
    if (inner.starts_with("/")) {
        inner.remove_prefix(1);
        while (!inner.empty() && is_space(inner.back())) inner.remove_suffix(1);
        ev.kind = XmlEvent::End;
        ev.name = inner;
        return ev;
    }
    const bool empty = inner.ends_with("/");
    // The slash goes before the name is cut, so `<br/>` gives `br` and not `br/`.
    if (empty) inner.remove_suffix(1);
    std::size_t n = 0;
    while (n < inner.size() && !is_space(inner[n])) ++n;
    ev.kind = empty ? XmlEvent::Empty : XmlEvent::Start;
    ev.name = inner.substr(0, n);
    return ev;
}

std::vector<std::string> html_self_check(std::string_view text) {
    std::vector<std::string> issues;
    const auto encoding = utf8_error(text);

    // 1. Parse pass.
    if (encoding) {
        issues.push_back("HTML parse: text blob is not valid UTF-8: " + *encoding);
    } else {
        XmlPullReader reader(text);
        for (auto ev = reader.next(); ev.kind != XmlEvent::Eof; ev = reader.next()) {
            if (ev.kind == XmlEvent::Error) {
                issues.push_back(fmt::format("HTML parse: XML parse error at byte {}: {}", ev.position, ev.error));
                break;
            }
        }
    }

    // 2. Corruption scan on the raw bytes.
    if (auto found = corruption_scan(text)) issues.push_back("corruption scan: " + *found);

    // 3. Tag balance.
    if (encoding) {
        issues.push_back("tag balance: text blob is not valid UTF-8: " + *encoding);
        return issues;
    }
    std::vector<std::string_view> stack;
    XmlPullReader reader(text);
    // Has no loop condition because Eof needs its own handling: tags still on the stack are
    // reported there. An error leaves the loop first, so no unclosed list follows it.
    for (auto ev = reader.next();; ev = reader.next()) {
        if (ev.kind == XmlEvent::Eof) {
            if (!stack.empty()) {
                std::string list = "[";
                // Lists the outermost tag first: `<div><p>` gives `["div", "p"]`.
                for (std::size_t k = 0; k < stack.size(); ++k) {
                    if (k) list += ", ";
                    list += quote(text::decode_lossy(stack[k]));
                }
                list += "]";
                issues.push_back("tag balance: unclosed tags at EOF: " + list);
            }
            break;
        }
        if (ev.kind == XmlEvent::Error) {
            issues.push_back(fmt::format("tag balance: walker parse error at byte {}: {}", ev.position, ev.error));
            break;
        }
        if (ev.kind == XmlEvent::Start) {
            // Empty events match neither branch, so self-closed tags leave the stack alone.
            if (!is_void(ev.name)) stack.push_back(ev.name);
        } else if (ev.kind == XmlEvent::End) {
            if (is_void(ev.name)) continue;
            if (stack.empty()) {
                issues.push_back(fmt::format("tag balance: close </{}> with no matching open", text::decode_lossy(ev.name)));
                break;
            }
            const auto top = stack.back();
            stack.pop_back();
            // For `<b><i></b>` the popped top is `i`, so the message names `</b>` and expects
            // `</i>`. Stopping here avoids follow-on mismatches from a stack that no longer fits
            // the text.
            if (!text::iequals_ascii(top, ev.name)) {
                issues.push_back(fmt::format("tag balance: mismatched close </{}>, expected </{}>", text::decode_lossy(ev.name),
                                             text::decode_lossy(top)));
                break;
            }
        }
    }
    return issues;
}

}  // namespace flintmoor::html_check
