// How XHTML and CSS files will parse: XML version, external entities, DOCTYPE, the EPUB namespace, named
// references and the UTF-8 encoding.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Reports traits of XHTML, CSS and package files that affect how they are decoded and parsed.
// check_parse_encoding walks the manifest, picks a routine by media type, and afterwards tests the
// package file for external entities. The XHTML routine looks at the raw bytes for a UTF-16 mark,
// then decodes once and runs its string searches over that text, so one file can gather several
// findings. The CSS routine is concerned with the encoding alone.
constexpr std::string_view OPS_NAMESPACE = "http://www.idpf.org/2007/ops";

// Compared case-sensitively, so AMP is not accepted for amp.
constexpr std::array<std::string_view, 17> ACCEPTED_ENTITIES = {
    "lt", "gt", "amp", "reg", "quot", "apos", "nbsp", "copy", "bull",
    "trade", "ndash", "mdash", "lsquo", "rsquo", "ldquo", "rdquo", "hellip"};

// Looked for inside the lower-cased DOCTYPE body, so whatever comes before them in the identifier
// does not matter. A new entry must be in lower case to match.
constexpr std::array<std::string_view, 4> ACCEPTED_DTDS = {
    "dtd/xhtml1-strict.dtd", "dtd/xhtml1-transitional.dtd", "dtd/xhtml1-frameset.dtd", "dtd/xhtml11.dtd"};

// Compares char with char, since where char is signed the byte FF reads as -1 and would not equal
// the integer 0xFF.
bool utf16_bom(std::string_view bytes) {
    return bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Returns the first named reference that is not in the list. A letter must follow the ampersand,
// so numeric references are passed over, and so is a name with no semicolon behind it, such as the
// T in AT&T.
std::optional<std::string> first_unaccepted_entity(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '&' || i + 1 >= t.size() || !is_ascii_letter(t[i + 1])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < t.size() && is_ascii_alnum(t[end])) ++end;
        if (end >= t.size()) return std::nullopt;
        const std::string_view name = t.substr(i + 1, end - i - 1);
        if (t[end] == ';') {
            if (std::find(ACCEPTED_ENTITIES.begin(), ACCEPTED_ENTITIES.end(), name) == ACCEPTED_ENTITIES.end())
                return std::string(name);
            i = end + 1;
        } else {
            // Resumes at the character that ended the name and not past it, because that may be
            // the ampersand of the next reference.
            i = end;
        }
    }
    return std::nullopt;
}

// Looks at the first declaration written with the given quote. An unclosed value counts as absent.
std::optional<std::string> epub_namespace_value(std::string_view t, char quote) {
    const std::string needle = std::string("xmlns:epub=") + quote;
    const std::size_t at = t.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    const std::size_t end = t.find(quote, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(t.substr(start, end - start));
}

void check_xhtml_file(std::string_view bytes, const std::string& href, Findings& findings) {
    const std::string decoded = text::decode_lossy(text::skip_bom(bytes));
    const std::string_view t = decoded;
    const auto declaration = parse_encoding::xml_declaration(t);
    // Tested on the raw bytes, before decoding alters them. The mark takes precedence over a
    // declared encoding, so R6.11 is reported at most once for a file.
    if (utf16_bom(bytes)) {
        kdp_rules::push_finding(findings, "R6.11", "File begins with a UTF-16 BOM.", href);
    } else if (declaration) {
        const auto encoding = opf_grammar::attr_value(*declaration, "encoding");
        if (encoding && !text::iequals_ascii(*encoding, "utf-8"))
            kdp_rules::push_finding(findings, "R6.11", fmt::format("XML declaration encoding is \"{}\".", *encoding), href);
    }
    if (declaration) {
        const auto version = opf_grammar::attr_value(*declaration, "version");
        if (version && *version != "1.0")
            kdp_rules::push_finding(findings, "R6.6", fmt::format("XML declaration sets version=\"{}\".", *version), href);
    }
    if (parse_encoding::has_external_entity(t)) kdp_rules::push_finding(findings, "R6.7", "", href);

    const std::string lower = text::ascii_lower(t);
    const std::size_t doctype = lower.find("<!doctype");
    if (doctype != std::string::npos) {
        int depth = 0;
        std::size_t end = std::string::npos;
        // An internal subset in square brackets holds declarations with closing brackets of their
        // own. Those are met at depth 1 and skipped, and the first one outside the subset ends the
        // DOCTYPE.
        for (std::size_t i = doctype + 9; i < t.size(); ++i) {
            if (t[i] == '[') {
                ++depth;
            } else if (t[i] == ']') {
                --depth;
            } else if (t[i] == '>' && depth <= 0) {
                end = i;
                break;
            }
        }
        if (end != std::string::npos) {
            const std::string_view body = t.substr(doctype + 9, end - doctype - 9);
            const std::string body_lower = text::ascii_lower(body);
            // A bare html is accepted in upper or lower case. Other bodies must contain one of the
            // listed DTDs.
            bool accepted = text::iequals_ascii(text::trim_unicode(body), "html");
            for (std::string_view dtd : ACCEPTED_DTDS) accepted = accepted || body_lower.find(dtd) != std::string::npos;
            if (!accepted) {
                // The first 120 characters.
                std::size_t pos = 0, count = 0;
                // Advances by characters and not bytes, so the excerpt does not end inside a
                // multi-byte sequence.
                while (pos < body.size() && count < 120) {
                    text::next_scalar(body, pos);
                    ++count;
                }
                kdp_rules::push_finding(findings, "R6.8", fmt::format("Found: <!DOCTYPE{}...", body.substr(0, pos)), href);
            }
        }
    }

    std::optional<std::string> wrong;
    // The single-quoted form is considered when the double-quoted one is absent or correct, so at
    // most one finding comes out.
    if (auto value = epub_namespace_value(t, '"'); value && *value != OPS_NAMESPACE) {
        wrong = value;
    } else if (auto single = epub_namespace_value(t, '\''); single && *single != OPS_NAMESPACE) {
        wrong = single;
    }
    if (wrong) kdp_rules::push_finding(findings, "R6.9", fmt::format("Found xmlns:epub=\"{}\".", *wrong), href);

    if (const auto entity = first_unaccepted_entity(t))
        kdp_rules::push_finding(findings, "R6.10", fmt::format("Entity: &{};", *entity), href);
}

void check_css_file(std::string_view bytes, const std::string& href, Findings& findings) {
    // The test below reads the file as text, which UTF-16 bytes would not give, so the mark is
    // reported alone.
    if (utf16_bom(bytes)) {
        kdp_rules::push_finding(findings, "R6.12", "File begins with a UTF-16 BOM.", href);
        return;
    }
    const std::string decoded = text::decode_lossy(text::skip_bom(bytes));
    std::string_view t = text::trim_unicode_start(decoded);
    if (!t.starts_with("@charset")) return;
    // 8 is the length of @charset. A missing, unquoted or unclosed value is passed over without a
    // finding.
    t = text::trim_unicode_start(t.substr(8));
    if (t.empty() || (t[0] != '"' && t[0] != '\'')) return;
    const std::size_t close = t.find(t[0], 1);
    if (close == std::string_view::npos) return;
    const std::string_view value = t.substr(1, close - 1);
    if (!text::iequals_ascii(value, "utf-8"))
        kdp_rules::push_finding(findings, "R6.12", fmt::format("@charset is \"{}\".", value), href);
}

}  // namespace

namespace parse_encoding {

// Returns what lies between the opening and the closing ?>, in the form attr_value can search.
// Leading whitespace is tolerated, and an unterminated declaration gives nullopt.
std::optional<std::string> xml_declaration(std::string_view t) {
    t = text::trim_unicode_start(t);
    if (!t.starts_with("<?xml")) return std::nullopt;
    const std::size_t end = t.find("?>", 5);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(t.substr(5, end - 5));
}

// The SYSTEM or PUBLIC keyword marks an external entity. A declaration without either is passed
// over and the search goes on behind it. Lowering the text makes the match case-insensitive.
bool has_external_entity(std::string_view t) {
    const std::string lower = text::ascii_lower(t);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = lower.find("<!entity", pos);
        if (at == std::string::npos) return false;
        const std::size_t close = lower.find('>', at);
        if (close == std::string::npos) return false;
        const std::string_view decl = std::string_view(lower).substr(at, close - at);
        if (decl.find(" system") != std::string_view::npos || decl.find(" public") != std::string_view::npos) return true;
        pos = close + 1;
    }
}

}  // namespace parse_encoding

void check_parse_encoding(const Book& book, Findings& findings) {
    for (const auto& item : book.manifest()) {
        const std::string type = text::ascii_lower(item.media_type);
        const bool xhtml = type == "application/xhtml+xml" || type == "text/html";
        if (!xhtml && type != "text/css") continue;
        const auto bytes = book.read_bytes(item.href);
        // An item whose bytes cannot be read is skipped without a finding.
        if (!bytes) continue;
        if (xhtml) {
            check_xhtml_file(*bytes, item.href, findings);
        } else {
            check_css_file(*bytes, item.href, findings);
        }
    }
    const auto& opf = book.opf_bytes();
    if (!opf) return;
    // The decoded temporary lives until the call returns, long enough for the view passed to it.
    if (parse_encoding::has_external_entity(text::decode_lossy(text::skip_bom(*opf))))
        kdp_rules::push_finding(findings, "R6.7", "", book.opf_name());
}

}  // namespace flintmoor::checks
