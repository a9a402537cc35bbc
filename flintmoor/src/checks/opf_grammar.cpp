// EPUB 3 package grammar: the package prefix attribute, manifest item properties, and the content features that
// spine documents use against those their items declare.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Checks vocabulary prefixes and manifest properties in packages whose version is exactly 3.0.
// check_opf_grammar runs in stages that build on each other: it collects usable names from the
// prefix attribute, reads the manifest into records, tests item properties against both the names
// and fixed tables, and then compares what spine documents contain with what their items declare.
// The text is searched directly instead of being parsed as XML.
struct OpfItem {
    std::string id, href, media_type;
    std::vector<std::string> properties;
};

// Prefixes that properties may use without a declaration. Declaring one is accepted as long as it
// maps to the URI given here, compared character for character.
const std::map<std::string_view, std::string_view>& reserved_prefixes() {
    static const std::map<std::string_view, std::string_view> table = {
        {"opf", "http://www.idpf.org/2007/opf"},
        {"epub", "http://www.idpf.org/2007/ops"},
        {"dcterms", "http://purl.org/dc/terms/"},
        {"marc", "http://id.loc.gov/vocabulary/"},
        {"media", "http://www.idpf.org/epub/vocab/overlays/#"},
        {"onix", "http://www.editeur.org/ONIX/book/codelists/current.html#"},
        {"rendition", "http://www.idpf.org/vocab/rendition/#"},
        {"schema", "http://schema.org/"},
        {"xsd", "http://www.w3.org/2001/XMLSchema#"},
    };
    return table;
}

// Media types a known property may be used on; an empty list allows any type.
const std::map<std::string_view, std::vector<std::string_view>>& known_properties() {
    // Shared by the two cover entries and defined ahead of the table, whose initialiser copies it.
    static const std::vector<std::string_view> covers = {"image/jpeg", "image/png", "image/gif", "image/svg+xml",
                                                         "image/webp"};
    // Media types must be written in lower case here, because an item's type is lower-cased before
    // the lookup and a mixed-case entry would match nothing.
    static const std::map<std::string_view, std::vector<std::string_view>> table = {
        {"nav", {"application/xhtml+xml"}},
        {"svg", {"application/xhtml+xml"}},
        {"mathml", {"application/xhtml+xml", "image/svg+xml"}},
        {"scripted", {"application/xhtml+xml", "image/svg+xml"}},
        {"remote-resources", {"application/xhtml+xml", "image/svg+xml"}},
        {"cover-image", covers},
        {"coverimage", covers},
        {"switch", {}},
    };
    return table;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Limited to ASCII letters, digits and a few marks, with a letter or underscore first. It refuses
// a colon and the empty string, which the property stage relies on to reject tokens such as a:b:c
// and :a.
bool ncname_like(std::string_view s) {
    if (s.empty() || !(is_letter(s[0]) || s[0] == '_')) return false;
    for (char c : s.substr(1)) {
        if (!(is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

// Tests the scheme and that something follows the colon: a:b passes, while :b, a: and 1a:b fail.
// The rest of the URI is not looked at.
bool valid_uri(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == uri.size()) return false;
    if (!is_letter(uri[0])) return false;
    for (char c : uri.substr(1, colon - 1)) {
        if (!(is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

}  // namespace

namespace opf_grammar {

// Returns a copy of the value as written, with entities left undecoded. The opening quote must
// follow the equals sign directly, and the value runs to the next quote of the same kind, so the
// other kind may appear inside it. An empty value gives an empty string, distinct from nullopt.
std::optional<std::string> attr_value(std::string_view text, std::string_view name) {
    const std::string needle = std::string(name) + "=";
    const std::size_t at = text.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t q = at + needle.size();
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) return std::nullopt;
    const std::size_t end = text.find(text[q], q + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(q + 1, end - q - 1));
}

// The character after the name keeps longer names out, so a search for script does not stop at
// scripture. The colon makes a name used as a namespace prefix count, as in svg:rect. The match is
// case-sensitive.
bool has_element(std::string_view text, std::string_view name) {
    for (std::string_view suffix : {" ", ">", "/", ":"}) {
        if (text::contains(text, "<" + std::string(name) + std::string(suffix))) return true;
    }
    return false;
}

}  // namespace opf_grammar

void check_opf_grammar(const Book& book, Findings& findings) {
    if (book.package_version != "3.0") return;
    const auto& bytes = book.opf_bytes();
    if (!bytes || !text::is_valid_utf8(*bytes)) return;
    const std::string_view opf = *bytes;
    // Tags are located in the lower-cased copy and the offsets then used on opf, which keeps the
    // original case of values. This relies on ASCII lowering leaving byte positions unchanged.
    const std::string lower = text::ascii_lower(opf);

    // Prefixes that pass the tests below, stored without their colon. The property stage accepts
    // these besides the reserved ones.
    std::set<std::string> declared;
    if (const std::size_t pkg = lower.find("<package"); pkg != std::string::npos) {
        const std::size_t close = lower.find('>', pkg + 8);
        if (close != std::string::npos) {
            const auto prefix = opf_grammar::attr_value(opf.substr(pkg + 8, close - pkg - 8), "prefix");
            const auto tokens = prefix ? text::split_unicode_ws(*prefix) : std::vector<std::string_view>{};
            // Names and URIs alternate, so with an odd count the pairs can no longer be told
            // apart. Nothing is declared then, and a property using an unreserved prefix is
            // reported as R8.10 as well.
            if (!tokens.empty() && tokens.size() % 2 == 1) {
                kdp_rules::push_finding(findings, "R8.1", fmt::format("prefix=\"{}\" has an odd number of tokens.", *prefix));
            } else {
                std::set<std::string> seen;
                for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
                    const std::string_view name_token = tokens[i], uri = tokens[i + 1];
                    // The size test refuses a lone colon, which would leave an empty name.
                    if (name_token.size() < 2 || !name_token.ends_with(':')) {
                        kdp_rules::push_finding(findings, "R8.1",
                                                fmt::format("'{}' is not a valid prefix name (expected 'name:').", name_token));
                        continue;
                    }
                    const std::string name(name_token.substr(0, name_token.size() - 1));
                    if (!ncname_like(name)) {
                        kdp_rules::push_finding(findings, "R8.1",
                                                fmt::format("'{}' is not a valid NCName for a prefix.", name));
                        continue;
                    }
                    if (!valid_uri(uri)) {
                        kdp_rules::push_finding(findings, "R8.4",
                                                fmt::format("Prefix '{}' maps to malformed URI '{}'.", name, uri));
                        continue;
                    }
                    // Repeats are tested after the syntax, so a malformed pair does not count as a
                    // first declaration. A repeat is dropped and leaves the earlier one as it was.
                    if (!seen.insert(name).second) {
                        kdp_rules::push_finding(findings, "R8.2", fmt::format("Prefix '{}' is declared more than once.", name));
                        continue;
                    }
                    const auto reserved = reserved_prefixes().find(name);
                    // A reserved prefix may be redeclared with its own URI. A rebound one is not
                    // added to declared, yet properties may still use it, since the property stage
                    // consults the reserved table too.
                    if (reserved != reserved_prefixes().end() && uri != reserved->second) {
                        kdp_rules::push_finding(findings, "R8.3",
                                                fmt::format("Reserved prefix '{}' rebound to '{}'; canonical is '{}'.", name,
                                                            uri, reserved->second));
                        continue;
                    }
                    declared.insert(name);
                }
            }
        }
    }

    std::vector<OpfItem> items;
    if (const std::size_t start = lower.find("<manifest"); start != std::string::npos) {
        std::size_t end = lower.find("</manifest>", start);
        // An unclosed manifest is read to the end of the text.
        if (end == std::string::npos) end = opf.size();
        const std::string_view region = opf.substr(start, end - start);
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = region.find("<item", pos);
            if (at == std::string_view::npos) break;
            const std::size_t close = region.find('>', at + 5);
            if (close == std::string_view::npos) break;
            const std::string_view tag = region.substr(at + 5, close - at - 5);
            // Advanced before the tag is examined, so the continue below cannot meet the same tag
            // again.
            pos = close + 1;
            // The search for item also hits itemref, which can fall in the region when the
            // manifest is not closed.
            if (tag.starts_with("ref")) continue;
            OpfItem item;
            item.id = opf_grammar::attr_value(tag, "id").value_or("");
            item.href = opf_grammar::attr_value(tag, "href").value_or("");
            item.media_type = opf_grammar::attr_value(tag, "media-type").value_or("");
            if (const auto props = opf_grammar::attr_value(tag, "properties")) {
                for (std::string_view token : text::split_unicode_ws(*props)) item.properties.emplace_back(token);
            }
            // With neither id nor href an item could not be named in a finding or reached from the
            // spine. One of the two is enough to keep it.
            if (!item.id.empty() || !item.href.empty()) items.push_back(std::move(item));
        }
    }

    for (const auto& item : items) {
        // A finding carries no file when the item has no href.
        const std::optional<std::string> file = item.href.empty() ? std::nullopt : std::optional(item.href);
        for (const auto& token : item.properties) {
            // Splits at the first colon: in a:b:c the reference is b:c, which ncname_like refuses,
            // giving R8.8. A malformed token is not also tested for an undeclared prefix.
            const std::size_t colon = token.find(':');
            if (colon != std::string::npos) {
                const std::string prefix = token.substr(0, colon), reference = token.substr(colon + 1);
                if (!ncname_like(prefix) || !ncname_like(reference)) {
                    kdp_rules::push_finding(findings, "R8.8",
                                            fmt::format("Property '{}' on item '{}' is malformed.", token, item.id), file);
                } else if (!reserved_prefixes().contains(prefix) && !declared.contains(prefix)) {
                    kdp_rules::push_finding(findings, "R8.10",
                                            fmt::format("Property '{}' uses undeclared prefix '{}' on item '{}'.", token,
                                                        prefix, item.id),
                                            file);
                }
                continue;
            }
            if (!ncname_like(token)) {
                kdp_rules::push_finding(findings, "R8.8",
                                        fmt::format("Property '{}' on item '{}' is malformed.", token, item.id), file);
                continue;
            }
            // A name without a prefix must be in the known table, and the lookup is
            // case-sensitive.
            const auto known = known_properties().find(token);
            if (known == known_properties().end()) {
                kdp_rules::push_finding(findings, "R8.9",
                                        fmt::format("Unknown property '{}' on item '{}' has no declared prefix.", token,
                                                    item.id),
                                        file);
                continue;
            }
            if (known->second.empty()) continue;
            // Lower-cased to agree with the table, while the finding shows the type as written.
            const std::string type = text::ascii_lower(item.media_type);
            if (std::find(known->second.begin(), known->second.end(), type) == known->second.end()) {
                kdp_rules::push_finding(findings, "R8.5",
                                        fmt::format("Property '{}' not permitted on media-type '{}' (item '{}').", token,
                                                    item.media_type, item.id),
                                        file);
            }
        }
    }

    // The pointers refer into items, so items must not grow or be reordered from here on. When an
    // id occurs twice, the later item replaces the earlier.
    std::unordered_map<std::string, const OpfItem*> by_id;
    for (const auto& item : items) by_id[item.id] = &item;
    static constexpr std::array<std::string_view, 8> remote = {
        "src=\"http://", "src='http://", "href=\"http://", "href='http://",
        "src=\"https://", "src='https://", "href=\"https://", "href='https://"};
    for (const auto& entry : book.spine) {
        const auto found = by_id.find(entry.idref);
        // An idref that matches no manifest id leaves nothing to compare against, so the entry is
        // passed over without a finding.
        if (found == by_id.end()) continue;
        const OpfItem& item = *found->second;
        const std::string type = text::ascii_lower(item.media_type);
        if (type != "application/xhtml+xml" && type != "text/html") continue;
        const auto raw = book.read_bytes(item.href);
        if (!raw) continue;
        const std::string content = text::decode_lossy(*raw);
        bool uses_remote = false;
        for (std::string_view needle : remote) uses_remote = uses_remote || text::contains(content, needle);
        // used, names, declared_feature, missing and unused share one index: 0 is MathML, 1 SVG, 2
        // scripts and 3 remote resources. A new feature needs an entry at the same position in
        // these arrays, with the sizes and loop bounds raised to suit.
        const std::array<bool, 4> used = {opf_grammar::has_element(content, "math"), opf_grammar::has_element(content, "svg"),
                                          opf_grammar::has_element(content, "script"), uses_remote};
        static constexpr std::array<std::string_view, 4> names = {"mathml", "svg", "scripted", "remote-resources"};
        std::array<bool, 4> declared_feature{};
        for (std::size_t k = 0; k < 4; ++k) {
            declared_feature[k] =
                std::find(item.properties.begin(), item.properties.end(), names[k]) != item.properties.end();
        }
        static constexpr std::array<std::string_view, 4> missing = {
            "Item '{}' uses MathML but does not declare properties=\"mathml\".",
            "Item '{}' uses SVG but does not declare properties=\"svg\".",
            "Item '{}' contains scripts but does not declare properties=\"scripted\".",
            "Item '{}' references remote resources but does not declare properties=\"remote-resources\"."};
        static constexpr std::array<std::string_view, 4> unused = {
            "Item '{}' declares properties=\"mathml\" but no <math> is present.",
            "Item '{}' declares properties=\"svg\" but no <svg> is present.",
            "Item '{}' declares properties=\"scripted\" but no <script> is present.",
            "Item '{}' declares properties=\"remote-resources\" but no http(s) URL is present."};
        for (std::size_t k = 0; k < 4; ++k) {
            // fmt checks format strings at compile time, and fmt::runtime opts out because this
            // one is picked by k. A template with a second placeholder would therefore fail at run
            // time, not in the build.
            if (used[k] && !declared_feature[k])
                kdp_rules::push_finding(findings, "R8.6", fmt::format(fmt::runtime(missing[k]), entry.idref), item.href);
        }
        // A separate pass puts the missing declarations ahead of the unused ones in the findings
        // for a document.
        for (std::size_t k = 0; k < 4; ++k) {
            if (declared_feature[k] && !used[k])
                kdp_rules::push_finding(findings, "R8.7", fmt::format(fmt::runtime(unused[k]), entry.idref), item.href);
        }
    }
}

}  // namespace flintmoor::checks
