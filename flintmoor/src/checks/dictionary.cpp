// Kindle dictionary declarations, entry markup, and the EPUB 3 dictionary rules.
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "dict/dict_regex.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Compiled once, on the first call. "en", "zh-Hant-TW" and "es-419" match; "EN" and "en_US" do
// not. "en-us" passes as well, through the last group, which takes lower-case subtags.
const dict_regex::Regex& bcp47_pattern() {
    static const dict_regex::Regex re(R"(^[a-z]{2,3}(-[A-Z][a-z]{3})?(-[A-Z]{2}|-\d{3})?(-[a-z0-9]+)*\z)");
    return re;
}

// Tag text after `at` (the position behind the element name) up to the next ">"; nothing without ">".
std::optional<std::string_view> tag_text(std::string_view content, std::size_t at) {
    const std::size_t close = content.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    // The result is a view into `content`, so it must not outlive that text. For `<idx:orth
    // value="a"/>` it still includes the trailing slash, which callers use to spot self-closed
    // elements.
    return content.substr(at, close - at);
}

// Skips everything between "<" and ">" and all white space, and returns true at the first other
// character. "<b> </b>" gives false, "<b>run</b>" gives true; an unclosed "<" hides the rest of
// the string.
bool has_unmarked_text(std::string_view s) {
    bool markup = false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (markup) {
            if (s[i] == '>') markup = false;
            ++i;
            continue;
        }
        if (s[i] == '<') {
            markup = true;
            ++i;
            continue;
        }
        std::size_t len;
        // A Unicode space can take several bytes, so the index moves on by the length reported,
        // not by one.
        if (text::unicode_space_at(s, i, &len)) {
            i += len;
            continue;
        }
        return true;
    }
    return false;
}

void check_language(Findings& findings, std::string_view rule, std::string_view value, std::string_view element) {
    // Tested before the pattern, so an empty value is reported as missing and not as an invalid
    // code.
    if (value.empty()) {
        kdp_rules::push_finding(findings, rule, fmt::format("Missing or empty <{}>.", element));
    } else if (!bcp47_pattern().search(value)) {
        kdp_rules::push_finding(findings, rule, fmt::format("Value '{}' is not a valid BCP47 code.", value));
    }
}

}  // namespace

namespace dictionary {

// Matches only the form name="value", with double quotes and no space before the equals sign.
// Gives nothing if the attribute or its closing quote is absent, but an empty string for name="",
// so callers can tell the two apart.
std::optional<std::string> dict_attr(std::string_view tag, std::string_view name) {
    const std::string needle = std::string(name) + "=\"";
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(start, end - start));
}

}  // namespace dictionary

// Scans the spine once and collects names, counts and problem places, then reports. R15.3 and
// R15.4 are therefore judged over the whole book, while R15.5 and R15.6 point to single documents.
void check_dictionary_metadata(const Book& book, Findings& findings) {
    if (book.kind != kdp_rules::BookKind::Dictionary) return;
    check_language(findings, "R15.1", book.dictionary_in_language, "DictionaryInLanguage");
    check_language(findings, "R15.2", book.dictionary_out_language, "DictionaryOutLanguage");

    std::size_t entry_count = 0;
    std::set<std::string> names;
    std::vector<std::string> no_frameset;
    std::vector<std::pair<std::string, std::uint32_t>> blank_orths;
    for (const auto& entry : book.spine) {
        const auto& content_opt = book.read_text(entry.href);
        if (!content_opt) continue;
        const std::string_view content = *content_opt;
        std::size_t entries_here = 0;
        // Counted apart from the name loop below, which stops at a tag without ">"; such an entry
        // still counts here.
        for (std::size_t at = content.find("<idx:entry"); at != std::string_view::npos;
             at = content.find("<idx:entry", at + 1)) {
            ++entries_here;
        }
        entry_count += entries_here;
        for (std::size_t at = content.find("<idx:entry"); at != std::string_view::npos;
             at = content.find("<idx:entry", at + 1)) {
            const auto tag = tag_text(content, at + 10);
            if (!tag) break;
            if (auto name = dictionary::dict_attr(*tag, "name")) names.insert(std::move(*name));
        }
        // Only documents that contain entries are expected to have a frameset, so front matter
        // without entries is not reported.
        if (entries_here > 0 && content.find("<mbp:frameset") == std::string_view::npos) no_frameset.push_back(entry.href);
        for (std::size_t at = content.find("<idx:orth"); at != std::string_view::npos;
             at = content.find("<idx:orth", at + 1)) {
            const auto tag = tag_text(content, at + 9);
            if (!tag) break;
            // A headword comes from a non-empty value attribute or, failing that, from text inside
            // the element. `<idx:orth value="run"/>` and `<idx:orth><b>run</b></idx:orth>` pass;
            // `<idx:orth/>` and `<idx:orth></idx:orth>` are blank.
            bool headword = false;
            const auto value = dictionary::dict_attr(*tag, "value");
            if (value && !value->empty()) {
                headword = true;
            } else if (!text::trim_unicode_end(*tag).ends_with('/')) {
                // Nine characters for "<idx:orth", then the tag text, then one for ">". A plain
                // "<idx:orth>" at 100 has empty tag text, so its body starts at 110.
                const std::size_t body = at + 9 + tag->size() + 1;
                const std::size_t close = content.find("</idx:orth>", body);
                // Without an end tag `headword` stays false and the element is reported as blank.
                if (close != std::string_view::npos) headword = has_unmarked_text(content.substr(body, close - body));
            }
            if (!headword) blank_orths.emplace_back(entry.href, text::line_at(content, at));
        }
    }
    const std::string lookup = book.default_lookup_index.empty() ? "default" : book.default_lookup_index;
    // With no named entries at all there is nothing to compare, so R15.3 stays silent. With names
    // {"en"} and no DefaultLookupIndex, the lookup is "default" and the finding is raised.
    if (!names.empty() && !names.contains(lookup)) {
        kdp_rules::push_finding(
            findings, "R15.3",
            fmt::format("DefaultLookupIndex is '{}' but no <idx:entry name=\"{}\"> was found in spine content.", lookup,
                        lookup));
    }
    if (entry_count == 0) kdp_rules::push_finding(findings, "R15.4", "");
    for (const auto& href : no_frameset) kdp_rules::push_finding(findings, "R15.5", "", href);
    for (const auto& [href, line] : blank_orths) kdp_rules::push_finding(findings, "R15.6", "", href, line);

    const auto& opf = book.opf_bytes();
    // Stays false when the OPF cannot be read or has no guide, so R15.7 is reported in those cases
    // too.
    bool index_reference = false;
    if (opf) {
        const std::string lower = text::ascii_lower(*opf);
        const std::size_t guide = lower.find("<guide");
        if (guide != std::string::npos) {
            std::size_t guide_end = lower.find("</guide>", guide);
            // An unclosed guide is taken to run to the end of the file.
            if (guide_end == std::string::npos) guide_end = lower.size();
            const std::string_view body = std::string_view(lower).substr(guide, guide_end - guide);
            for (std::size_t at = body.find("<reference"); at != std::string_view::npos;
                 at = body.find("<reference", at + 1)) {
                const std::size_t close = body.find('>', at);
                // The offset 10 skips "<reference". A last tag without ">" is still examined up to
                // the end of the guide, and only then does the loop break.
                const std::string_view tag =
                    body.substr(at + 10, close == std::string_view::npos ? std::string_view::npos : close - at - 10);
                if (tag.find("type=\"index\"") != std::string_view::npos ||
                    tag.find("type='index'") != std::string_view::npos) {
                    index_reference = true;
                    break;
                }
                if (close == std::string_view::npos) break;
            }
        }
    }
    if (!index_reference) kdp_rules::push_finding(findings, "R15.7", "");

    // Everything below applies only when the version is exactly "3.0".
    if (book.package_version != "3.0") return;
    bool dictionary_type = false, entries = false;
    for (const auto& entry : book.spine) {
        const auto& content = book.read_text(entry.href);
        if (!content) continue;
        if (content->find("epub:type=\"dictionary\"") != std::string::npos ||
            content->find("epub:type='dictionary'") != std::string::npos)
            dictionary_type = true;
        if (content->find("<idx:entry") != std::string::npos) entries = true;
    }
    if (!dictionary_type) kdp_rules::push_finding(findings, "R15.e1", "");
    // One sign is enough: the epub:type, an entry in the spine, or a declared input language. Only
    // then is a missing dc:type reported.
    const bool dictionary_content = dictionary_type || entries || !book.dictionary_in_language.empty();
    bool declared = false;
    for (const auto& type : book.dc_types) declared = declared || text::iequals_ascii(type, "dictionary");
    if (dictionary_content && !declared) kdp_rules::push_finding(findings, "R15.e2", "");

    // Returns only here because the rules above do not need the OPF text; the collection rules do.
    if (!opf) return;
    const std::string_view opf_text = *opf;
    std::unordered_map<std::string, std::string> types;
    // If two manifest items share an href, emplace keeps the media type of the first.
    for (const auto& item : book.manifest()) types.emplace(item.href, item.media_type);
    for (std::size_t at = opf_text.find("<collection"); at != std::string_view::npos;
         at = opf_text.find("<collection", at + 1)) {
        const std::size_t close = opf_text.find('>', at);
        if (close == std::string_view::npos) break;
        const std::string_view tag = opf_text.substr(at + 11, close - at - 11);
        const std::size_t end = opf_text.find("</collection>", close + 1);
        if (end == std::string_view::npos) break;
        const auto role = dictionary::dict_attr(tag, "role");
        // The role only has to contain "dictionary", in any ASCII case. Collections with other
        // roles, or with none, are passed over.
        if (!role || text::ascii_lower(*role).find("dictionary") == std::string::npos) continue;
        const std::string_view body = opf_text.substr(close + 1, end - close - 1);
        // Gathered first, then judged, because the Search Key Map count concerns the collection as
        // a whole.
        std::vector<std::string> links;
        for (std::size_t l = body.find("<link"); l != std::string_view::npos; l = body.find("<link", l + 1)) {
            const std::size_t lclose = body.find('>', l);
            if (lclose == std::string_view::npos) break;
            if (auto href = dictionary::dict_attr(body.substr(l + 5, lclose - l - 5), "href")) links.push_back(*href);
        }
        std::size_t skm = 0;
        for (const auto& href : links) {
            // Looks up the href exactly as written, so a difference in case or an added fragment
            // counts as not in the manifest.
            const auto it = types.find(href);
            if (it == types.end()) {
                kdp_rules::push_finding(findings, "R15.e4", fmt::format("Collection references '{}' not in manifest.", href));
                continue;
            }
            const std::string& type = it->second;
            const bool xml_ext = text::ascii_lower(href).ends_with(".xml");
            // Either the media type says so or an .xml name has a type other than XHTML.
            // "keys.xml" as "text/xml" counts; "page.xml" as "application/xhtml+xml" does not;
            // "keys.skm" with the Search Key Map type counts but raises R15.e3.
            const bool is_skm =
                type == "application/vnd.epub.search-key-map+xml" || (type != "application/xhtml+xml" && xml_ext);
            if (is_skm) {
                ++skm;
                if (!xml_ext)
                    kdp_rules::push_finding(findings, "R15.e3",
                                            fmt::format("Search Key Map '{}' does not use .xml extension.", href));
            } else if (type != "application/xhtml+xml") {
                kdp_rules::push_finding(findings, "R15.e7",
                                        fmt::format("Collection resource '{}' has media-type '{}', not XHTML or SKM.", href,
                                                    type));
            }
        }
        // Exactly one map passes. Links not in the manifest were never counted, so a collection
        // whose only link is unknown gets both R15.e4 and R15.e6.
        if (skm >= 2) {
            kdp_rules::push_finding(findings, "R15.e5", fmt::format("Collection contains {} Search Key Map documents.", skm));
        } else if (skm == 0) {
            kdp_rules::push_finding(findings, "R15.e6", "");
        }
    }
}

}  // namespace flintmoor::checks
