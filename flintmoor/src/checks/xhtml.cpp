// Content tests over the spine documents: well-formedness, scripting, nested paragraphs, negative CSS values,
// unsupported tags and large tables.
#include <array>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "checks/checks.hpp"
#include "markup/markup_tree.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace helpers {

namespace {

// has_tag on text that is already lower-cased.
bool has_tag_lowered(std::string_view lower, std::string_view name) {
    // The needle is built in a stack buffer, so a test needs no heap allocation. The buffer holds
    // "<" and a name of up to 31 characters; for a longer name the answer is false.
    char buffer[32];
    if (name.size() + 1 > sizeof buffer) return false;
    buffer[0] = '<';
    std::copy(name.begin(), name.end(), buffer + 1);
    const std::string_view needle(buffer, name.size() + 1);
    std::size_t pos = 0;
    while ((pos = lower.find(needle, pos)) != std::string_view::npos) {
        const std::size_t after = pos + needle.size();
        // A tag name that reaches the very end of the text counts as a tag, as happens when the
        // attributes continue on the next line.
        if (after >= lower.size()) return true;
        // The character after the name must end it: "form" is found in "<form>" and "<form
        // action", but not in "<format>".
        const char c = lower[after];
        if (c == '\t' || c == '\n' || c == ' ' || c == '/' || c == '>') return true;
        pos = after;
    }
    return false;
}

}  // namespace

// Only the text is lower-cased here, so the name has to be passed in lower case.
bool has_tag(std::string_view text, std::string_view name) { return has_tag_lowered(text::ascii_lower(text), name); }

// Returns the raw text between the double quotes after the first occurrence of the name and "=",
// with entities left as written. A missing attribute or closing quote gives nullopt, while an
// attribute with nothing between its quotes gives an empty string, so callers can tell the two
// apart.
std::optional<std::string> attr_value(std::string_view text, std::string_view name) {
    const std::string needle = std::string(name) + "=\"";
    const std::size_t pos = text.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    const std::size_t start = pos + needle.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start, end - start));
}

}  // namespace helpers

namespace {

// The index of a name is its bit in the masks built by unsupported_tags_in. "script" must stay
// first because R6.3 tests bit 0, the list must not grow beyond the 32 bits of the mask, and names
// must be lower-case letters only for the one-pass scan to work.
constexpr std::array<std::string_view, 16> UNSUPPORTED_TAGS = {
    "script", "form", "input", "button", "select", "textarea", "fieldset", "legend",
    "frame", "frameset", "iframe", "noframes", "applet", "embed", "object", "canvas"};
// These are matched as substrings, so "margin" also covers "margin-left" and "padding" covers
// "padding-top".
constexpr std::array<std::string_view, 3> NEGATIVE_PROPERTIES = {"margin", "padding", "line-height"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bit i set when the lower-cased line holds a start tag of UNSUPPORTED_TAGS[i] (the has_tag test for every name in
// one pass: the names are letters only, so a tag name is the run of letters after "<").
std::uint32_t unsupported_tags_in(std::string_view lower) {
    std::uint32_t found = 0;
    for (std::size_t lt = lower.find('<'); lt != std::string_view::npos; lt = lower.find('<', lt + 1)) {
        std::size_t end = lt + 1;
        while (end < lower.size() && lower[end] >= 'a' && lower[end] <= 'z') ++end;
        // A name that runs to the end of the line is accepted without a delimiter, since the rest
        // of the tag may stand on the next line.
        if (end < lower.size()) {
            const char c = lower[end];
            // For "<h1>" the letter run is "h" and the next character "1" is no delimiter, so it
            // is skipped. For a closing tag the run is empty and stops at "/"; it gets through
            // here, but the empty name matches no entry.
            if (!(c == '\t' || c == '\n' || c == ' ' || c == '/' || c == '>')) continue;
        }
        const std::string_view name = lower.substr(lt + 1, end - lt - 1);
        for (std::size_t i = 0; i < UNSUPPORTED_TAGS.size(); ++i) {
            // Setting a bit makes repeats on one line collapse: two "<form>" tags still give the
            // single bit 1u << 1.
            if (UNSUPPORTED_TAGS[i] == name) found |= 1u << i;
        }
    }
    return found;
}

// Expects the text after a property's colon with leading whitespace removed. The first test
// handles a value that starts with the negative number; the loop handles shorthands, where it
// comes later. In "0 -5px; top: 1px" the declaration is "0 -5px", and the "-" at index 2 has a
// space before it and a digit after it.
bool is_negative_value(std::string_view value) {
    if (value.size() >= 2 && value[0] == '-' && is_digit(value[1])) return true;
    // Cutting at the end of the declaration keeps a negative number in a later property from being
    // charged to this one.
    const std::size_t cut = value.find_first_of(";\"}");
    const std::string_view decl = cut == std::string_view::npos ? value : value.substr(0, cut);
    // Starting at 1 and testing i + 1 < size keeps both neighbours in range, and the sum form does
    // not wrap around when decl is empty.
    for (std::size_t i = 1; i + 1 < decl.size(); ++i) {
        if (decl[i] == '-' && is_digit(decl[i + 1]) && (decl[i - 1] == ' ' || decl[i - 1] == '\t' || decl[i - 1] == ':'))
            return true;
    }
    return false;
}

// On a lower-cased line.
bool line_has_negative(std::string_view lower) {
    // A line without "-" cannot hold a negative value, which spares most ordinary text the
    // property searches.
    if (lower.find('-') == std::string_view::npos) return false;
    for (std::string_view prop : NEGATIVE_PROPERTIES) {
        std::string_view rest = lower;
        for (;;) {
            const std::size_t at = rest.find(prop);
            if (at == std::string_view::npos) break;
            const std::string_view after = rest.substr(at + prop.size());
            // The colon need not follow the name directly. For "margin-left: -3px" the text after
            // "margin" is "-left: -3px"; the value after its colon is "-3px", which is negative.
            const std::size_t colon = after.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view value = text::trim_unicode_start(after.substr(colon + 1));
                if (is_negative_value(value)) return true;
            }
            // The search goes on behind the name just tested, so in "margin:0; margin:-2px" the
            // second declaration is still reached.
            rest = after;
        }
    }
    return false;
}

// `lower` is the lower-cased copy of `content`.
std::optional<std::uint32_t> nested_paragraph_line(std::string_view content, std::string_view lower) {
    // The scan takes whichever comes first, a start tag or "</p>", and open records whether a
    // paragraph is pending. A second start tag while open is set is the nested one, and its line
    // is returned; only the first case in a document is reported.
    bool open = false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t p = lower.find("<p", pos);
        const std::size_t close = lower.find("</p>", pos);
        if (p == std::string_view::npos && close == std::string_view::npos) return std::nullopt;
        if (close != std::string_view::npos && (p == std::string_view::npos || close < p)) {
            open = false;
            pos = close + 4;
            continue;
        }
        const std::size_t after = p + 2;
        // As in the tag tests above, a "<p" that ends the text counts as a start tag; otherwise
        // the next character separates it from names such as "pre" or "param".
        bool opens = after >= lower.size();
        if (!opens) {
            const char c = lower[after];
            opens = c == '\t' || c == ' ' || c == '/' || c == '>';
        }
        pos = after;
        if (opens) {
            if (open) return text::line_at(content, p);
            open = true;
        }
    }
}

// Returns one entry per closed table, in document order, so that an index can serve as the table's
// number in a finding.
std::vector<std::size_t> table_row_counts(std::string_view lower) {
    std::vector<std::size_t> counts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = lower.find("<table", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = lower.find("</table>", open);
        // An unclosed table ends the count, because without its end there is no limit for its
        // rows.
        if (close == std::string_view::npos) break;
        std::size_t rows = 0;
        for (std::size_t tr = lower.find("<tr", open); tr != std::string_view::npos && tr < close;
             tr = lower.find("<tr", tr + 3)) {
            ++rows;
        }
        counts.push_back(rows);
        // 8 is the length of "</table>".
        pos = close + 8;
    }
    return counts;
}

}  // namespace

// Treats each spine document on its own and skips those whose text cannot be read. Only R6.1 needs
// a parse; the other rules scan the text, so they still report on a document that failed to parse.
void check_xhtml(const Book& book, Findings& findings) {
    for (const auto& entry : book.spine) {
        const auto& content_opt = book.read_text(entry.href);
        if (!content_opt) continue;
        const std::string_view content = *content_opt;
        const std::string& file = entry.href;

        // R6.1 (documents declared as HTML5 need not be XML; when they are, their nesting is judged too)
        {
            // The HTML5 doctype decides whether a failed parse is a finding, since HTML syntax
            // need not be XML.
            const bool html5 = content.find("<!DOCTYPE html>") != std::string_view::npos ||
                               content.find("<!doctype html>") != std::string_view::npos;
            pugi::xml_document doc;
            const pugi::xml_parse_result result =
                doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_doctype,
                                pugi::encoding_utf8);
            // A failed parse is reported unless the document is declared as HTML5. Depth is judged
            // only after a successful parse, when the tree is complete, and then for HTML5
            // documents as well.
            if (!result && !html5) {
                kdp_rules::push_finding(findings, "R6.1",
                                        fmt::format("Parse error: {} at byte {}", result.description(), result.offset),
                                        file);
            } else if (result && markup_tree::deeper_than(doc, markup_tree::kMaxContentDepth)) {
                kdp_rules::push_finding(findings, "R6.1",
                                        fmt::format("Elements nested deeper than {} levels", markup_tree::kMaxContentDepth),
                                        file);
            }
        }

        // Lower-casing keeps byte offsets, so the lines of the lower-cased copy are the document's lines.
        const std::string lower_text = text::ascii_lower(content);
        const auto lines = text::split_lines(lower_text);
        // The tag masks are worked out once per line and read twice, by R6.3 and by R17.1.
        std::vector<std::uint32_t> tags(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) tags[i] = unsupported_tags_in(lines[i]);
        // R6.3 ("script" is the first unsupported tag)
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A script line gets an R6.3 finding here and an R17.1 finding further down, because
            // "script" is in the same table. Line numbers start at 1, hence i + 1.
            if (tags[i] & 1u) kdp_rules::push_finding(findings, "R6.3", "", file, static_cast<std::uint32_t>(i + 1));
        }
        // R6.4
        if (const auto line = nested_paragraph_line(content, lower_text)) kdp_rules::push_finding(findings, "R6.4", "", file, *line);
        // R6.2
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (line_has_negative(lines[i]))
                kdp_rules::push_finding(findings, "R6.2", "", file, static_cast<std::uint32_t>(i + 1));
        }
        // R17.1
        for (std::size_t i = 0; i < lines.size(); ++i) {
            for (std::size_t t = 0; t < UNSUPPORTED_TAGS.size(); ++t) {
                // Each tag name is reported once per line, however often it occurs there, as the
                // mask holds one bit per name.
                if (tags[i] & (1u << t))
                    kdp_rules::push_finding(findings, "R17.1", fmt::format("Tag: <{}>.", UNSUPPORTED_TAGS[t]), file,
                                            static_cast<std::uint32_t>(i + 1));
            }
        }
        // R10.5.1
        const auto counts = table_row_counts(lower_text);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // The limit is inclusive: row counts of 3 and 100 give one finding, for table #2 with
            // 100 rows.
            if (counts[i] >= 100)
                kdp_rules::push_finding(findings, "R10.5.1", fmt::format("Table #{} has {} rows.", i + 1, counts[i]), file);
        }
    }
}

}  // namespace flintmoor::checks
