// Package metadata: the unique identifier, dates, empty elements, UUID identifiers and language tags.
#include <fmt/format.h>

#include "checks/checks.hpp"
#include "dict/dict_regex.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Searches the package document as plain text, without an XML parser, and reports problems with
// its identifiers, dates, language tags and blank metadata elements. check_metadata decodes the
// bytes once, and the helpers walk that string by offset: find_element locates an opening tag,
// find_closing_tag its end, and collect_elements and metadata_children copy the spans into owned
// strings. Values are then trimmed and matched against patterns that are built on first use and
// kept. A date passes through two stages, syntax first and then impossible_part on the captured
// numbers.
const dict_regex::Regex& w3cdtf_re() {
    static const dict_regex::Regex re(
        R"(^([0-9]{4})(?:-([0-9]{2})(?:-([0-9]{2})(?:T([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.[0-9]+)?)?(?:Z|[+-]([0-9]{2}):([0-9]{2})))?)?)?\z)");
    return re;
}
const dict_regex::Regex& uuid_re() {
    static const dict_regex::Regex re(
        R"(^(?i:urn:uuid:)?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\z)");
    return re;
}
// The language subtag must be two or three lower-case letters, so en-US passes and EN-US fails.
// The final group takes further alphanumeric subtags of whatever length and case.
const dict_regex::Regex& bcp47_re() {
    static const dict_regex::Regex re(R"(^[a-z]{2,3}(-[A-Z]{4})?(-[A-Z]{2}|-\d{3})?(-[a-zA-Z0-9]+)*\z)");
    return re;
}

// Requiring one of these after a name keeps a search for dc:date from stopping at a longer name
// that starts the same way.
bool is_tag_end(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// Offsets into the searched text: lt is the opening bracket, and after_name is the first character
// past the name, where the attributes start.
struct Found {
    std::size_t lt;
    std::size_t after_name;
};

// Matches the name without regard to ASCII case and returns the first hit at or after start. A
// closing tag does not match, because its slash sits where the name should begin.
std::optional<Found> find_element(std::string_view t, std::string_view name, std::size_t start) {
    std::size_t pos = start;
    for (;;) {
        const std::size_t lt = t.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        const std::size_t after = lt + 1 + name.size();
        if (after >= t.size()) return std::nullopt;
        if (text::iequals_ascii(t.substr(lt + 1, name.size()), name) && is_tag_end(t[after])) return Found{lt, after};
        pos = lt + 1;
    }
}

// Returns the offset of the closing tag's opening bracket. Nesting is not counted: the first
// closing tag of that name after from wins.
std::optional<std::size_t> find_closing_tag(std::string_view t, std::string_view name, std::size_t from) {
    std::size_t pos = from;
    for (;;) {
        const std::size_t at = t.find("</", pos);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t after = at + 2 + name.size();
        if (after < t.size() && text::iequals_ascii(t.substr(at + 2, name.size()), name) && t[after] == '>') return at;
        pos = at + 1;
    }
}

// Trims first so that the slash of a self-closing tag is the last character, then trims again the
// space that stood before it.
std::string attribute_text(std::string_view raw) {
    std::string_view s = text::trim_unicode(raw);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(text::trim_unicode(s));
}

// Returns a copy, so the result outlives a temporary attrs string. An empty value gives an empty
// string, while a missing name gives nullopt.
std::optional<std::string> attr(std::string_view attrs, std::string_view name) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = attrs.find(name, pos);
        if (at == std::string_view::npos) return std::nullopt;
        pos = at + 1;
        // Whitespace or the start of the text must come before the name, otherwise a search for id
        // would accept the tail of xml:id.
        if (at > 0) {
            const char before = attrs[at - 1];
            if (!(before == '\t' || before == '\n' || before == '\f' || before == '\r' || before == ' ')) continue;
        }
        const std::size_t eq = at + name.size();
        // The quote is read at eq + 1, so that position must lie inside the text. A name with no
        // quoted value directly after it sends the search on to the next occurrence.
        if (eq + 1 >= attrs.size() || attrs[eq] != '=' || (attrs[eq + 1] != '"' && attrs[eq + 1] != '\'')) continue;
        const char quote = attrs[eq + 1];
        const std::size_t end = attrs.find(quote, eq + 2);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(attrs.substr(eq + 2, end - eq - 2));
    }
}

struct Element {
    std::string attrs;
    std::string content;
};

// Gathers the named elements in document order from the whole text, not just the metadata block.
// An unterminated tag or element ends the collection, and what was gathered before it is still
// returned.
std::vector<Element> collect_elements(std::string_view t, std::string_view name) {
    std::vector<Element> out;
    std::size_t pos = 0;
    for (;;) {
        const auto found = find_element(t, name, pos);
        if (!found) break;
        const std::size_t gt = t.find('>', found->after_name);
        if (gt == std::string_view::npos) break;
        const std::string_view raw = t.substr(found->after_name, gt - found->after_name);
        // A self-closing element has no closing tag. Without this branch find_closing_tag would
        // run on to a later element of the same name and take the text between as content.
        if (text::trim_unicode_end(raw).ends_with('/')) {
            out.push_back({attribute_text(raw), {}});
            pos = gt + 1;
            continue;
        }
        const auto close = find_closing_tag(t, name, gt + 1);
        if (!close) break;
        out.push_back({attribute_text(raw), std::string(t.substr(gt + 1, *close - gt - 1))});
        // Steps over the closing tag: two characters to open it, the name, and the bracket, which
        // makes 10 for dc:date.
        pos = *close + 3 + name.size();
    }
    return out;
}

// The view points into t and shares its lifetime. Without a closing tag the result is nullopt, and
// the caller then skips both blank-element passes.
std::optional<std::string_view> metadata_block(std::string_view t) {
    const auto found = find_element(t, "metadata", 0);
    if (!found) return std::nullopt;
    const std::size_t gt = t.find('>', found->after_name);
    if (gt == std::string_view::npos) return std::nullopt;
    const auto close = find_closing_tag(t, "metadata", gt + 1);
    if (!close) return std::nullopt;
    return t.substr(gt + 1, *close - gt - 1);
}

struct Child {
    std::string name;
    std::string attrs;
    std::string content;
};

// Lists the direct children: the scan resumes past a child's closing tag, so elements nested in it
// stay in its content as text. Names keep their case, and the closing tag must repeat the name
// exactly.
std::vector<Child> metadata_children(std::string_view block) {
    std::vector<Child> children;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lt = block.find('<', pos);
        if (lt == std::string_view::npos || lt + 1 >= block.size()) break;
        const char next = block[lt + 1];
        if (next == '!' || next == '/' || next == '?') {
            pos = lt + 1;
            continue;
        }
        std::size_t name_end = lt + 1;
        while (name_end < block.size() && !is_tag_end(block[name_end])) ++name_end;
        const std::string name(block.substr(lt + 1, name_end - lt - 1));
        const std::size_t gt = block.find('>', name_end);
        if (gt == std::string_view::npos) break;
        const std::string_view raw = block.substr(name_end, gt - name_end);
        if (text::trim_unicode_end(raw).ends_with('/')) {
            children.push_back({name, attribute_text(raw), {}});
            pos = gt + 1;
            continue;
        }
        const std::string closing = "</" + name + ">";
        const std::size_t close = block.find(closing, gt + 1);
        if (close == std::string_view::npos) break;
        children.push_back({name, attribute_text(raw), std::string(block.substr(gt + 1, close - gt - 1))});
        pos = close + closing.size();
    }
    return children;
}

// Capture groups of the date pattern.
enum Group : std::size_t { Y = 1, MO, D, HH, MM, SS, TZH, TZM };

// A group that took no part in the match counts as 0, which lets impossible_part test times and
// offsets without asking whether they were given. The pattern allows four digits at most, so the
// sum cannot overflow.
std::uint32_t number(const dict_regex::Match& m, std::size_t group) {
    if (!m.has(group) || m.group(group).empty()) return 0;
    std::uint32_t n = 0;
    for (char c : m.group(group)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// Names the first part that cannot exist, or gives nullopt. The views are of string literals and
// stay valid. For 2023-02-29, 2023 is not a leap year, so length is 28 and the day 29 yields a
// calendar date.
std::optional<std::string_view> impossible_part(const dict_regex::Match& m) {
    if (m.has(MO)) {
        const std::uint32_t mo = number(m, MO);
        // Must come before the table lookup, since mo - 1 is the index and month 00 would wrap
        // around.
        if (mo < 1 || mo > 12) return "calendar date";
        if (m.has(D)) {
            const std::uint32_t y = number(m, Y);
            const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            static constexpr std::uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            const std::uint32_t length = mo == 2 && leap ? 29 : days[mo - 1];
            const std::uint32_t d = number(m, D);
            if (d < 1 || d > length) return "calendar date";
        }
    }
    if (number(m, HH) > 23 || number(m, MM) > 59 || number(m, SS) > 59) return "time of day";
    if (number(m, TZH) > 23 || number(m, TZM) > 59) return "time zone";
    return std::nullopt;
}

}  // namespace

void check_metadata(const Book& book, Findings& findings) {
    const auto& bytes = book.opf_bytes();
    if (!bytes) return;
    // t and the offsets found in it refer to decoded, which must stay alive and unchanged until
    // the function ends.
    const std::string decoded = text::decode_lossy(*bytes);
    const std::string_view t = decoded;
    const std::string file = book.opf_name();

    if (const auto package = find_element(t, "package", 0)) {
        const std::size_t gt = t.find('>', package->after_name);
        if (gt != std::string_view::npos) {
            const std::string attrs = attribute_text(t.substr(package->after_name, gt - package->after_name));
            const auto unique = attr(attrs, "unique-identifier");
            if (!unique) {
                kdp_rules::push_finding(findings, "R16.2", "", file);
            } else {
                bool matched = false;
                std::size_t pos = 0;
                for (;;) {
                    // Tries the identifiers in turn until one has an id equal to
                    // unique-identifier. The comparison is case-sensitive and untrimmed.
                    const auto id_el = find_element(t, "dc:identifier", pos);
                    if (!id_el) break;
                    const std::size_t end = t.find('>', id_el->after_name);
                    if (end == std::string_view::npos) break;
                    const auto id = attr(attribute_text(t.substr(id_el->after_name, end - id_el->after_name)), "id");
                    if (id && *id == *unique) {
                        matched = true;
                        break;
                    }
                    pos = end + 1;
                }
                if (!matched)
                    kdp_rules::push_finding(findings, "R16.1",
                                            fmt::format("unique-identifier=\"{}\" has no matching <dc:identifier id=\"{}\">.",
                                                        *unique, *unique),
                                            file);
            }
        }
    }

    for (const auto& date : collect_elements(t, "dc:date")) {
        const std::string_view value = text::trim_unicode(date.content);
        // A blank date is left to the R16.5 pass, which reports it when it is a direct child of
        // the metadata block.
        if (value.empty()) continue;
        // Finer parts need the coarser ones, and a time needs a zone: 2024-05 matches, while
        // 2024-05-01T10:00 does not and gives R16.3. 2024-13 has valid syntax but gives R16.4.
        const auto m = w3cdtf_re().search(value);
        if (!m) {
            kdp_rules::push_finding(findings, "R16.3", fmt::format("Value \"{}\" is not W3CDTF syntax.", value), file);
        } else if (const auto part = impossible_part(*m)) {
            kdp_rules::push_finding(findings, "R16.4", fmt::format("Value \"{}\" names an impossible {}.", value, *part),
                                    file);
        }
    }

    if (const auto block = metadata_block(t)) {
        const auto children = metadata_children(*block);
        for (const auto& child : children) {
            if (child.name.size() > 2 && child.name.starts_with("dc:") && text::trim_unicode(child.content).empty())
                kdp_rules::push_finding(findings, "R16.5", fmt::format("Element <{}> is empty.", child.name), file);
        }
        for (const auto& child : children) {
            if (child.name != "meta" && child.name != "x-metadata") continue;
            bool has_attr = false;
            // The keys are plain substrings, so opf:scheme= counts as scheme=. A single hit spares
            // the element even when its content is blank.
            for (std::string_view key : {"name=", "content=", "property=", "refines=", "scheme=", "id="})
                has_attr = has_attr || child.attrs.find(key) != std::string::npos;
            if (!has_attr && text::trim_unicode(child.content).empty())
                kdp_rules::push_finding(findings, "R16.6", fmt::format("Element <{}> is empty.", child.name), file);
        }
    }

    for (const auto& identifier : collect_elements(t, "dc:identifier")) {
        const auto scheme = attr(identifier.attrs, "opf:scheme");
        // Identifiers of other schemes are not held to the UUID pattern. A blank value is not
        // skipped here, so it fails the match and is reported.
        if (!scheme || !text::iequals_ascii(*scheme, "uuid")) continue;
        const std::string_view value = text::trim_unicode(identifier.content);
        if (!uuid_re().search(value))
            kdp_rules::push_finding(findings, "R16.7", fmt::format("Value \"{}\" is not a UUID.", value), file);
    }

    for (const auto& language : collect_elements(t, "dc:language")) {
        const std::string_view value = text::trim_unicode(language.content);
        if (value.empty()) continue;
        if (!bcp47_re().search(value))
            kdp_rules::push_finding(findings, "R16.8", fmt::format("Value \"{}\" is not a BCP47 language tag.", value), file);
    }
}

}  // namespace flintmoor::checks
