// Fixed-layout books: the layout declaration, rendition values, original resolution, and per page a viewport meta
// element with width and height and some image content.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// `property` and `accepted` are compared exactly, including case. `detail` repeats the accepted
// values in prose, so a change to one list needs the same change in the other.
struct RenditionRule {
    std::string_view property;
    std::vector<std::string_view> accepted;
    std::string_view rule;
    std::string_view detail;  // one placeholder: the value
};

// Built on the first call and shared afterwards, so callers receive a reference and no copy.
const std::array<RenditionRule, 3>& rendition_rules() {
    static const std::array<RenditionRule, 3> rules = {{
        {"rendition:spread", {"none", "landscape", "portrait", "both", "auto"}, "R11.4",
         "rendition:spread=\"{}\" is not one of none, landscape, portrait, both, auto."},
        {"rendition:layout", {"pre-paginated", "reflowable"}, "R11.6",
         "rendition:layout=\"{}\" is not one of pre-paginated, reflowable."},
        {"rendition:orientation", {"auto", "landscape", "portrait"}, "R11.5",
         "rendition:orientation=\"{}\" is not one of auto, landscape, portrait."},
    }};
    return rules;
}

// Must stay lower-case, because the markers are searched in a lower-cased page. The character
// after the name keeps longer names such as "<imgset" from matching.
constexpr std::array<std::string_view, 8> IMAGE_MARKERS = {"<img ",   "<img/", "<img>", "<image ",
                                                           "<image/", "<image>", "<svg ", "<svg>"};

}  // namespace

namespace fixed_layout {

// Returns property and text of each rendition meta element in document order. Duplicates are kept,
// so check_fixed_layout judges each of them.
std::vector<std::pair<std::string, std::string>> rendition_metas(std::string_view opf) {
    std::vector<std::pair<std::string, std::string>> metas;
    // Used only to find the end tag in any case. ASCII lowering keeps byte positions, so an offset
    // found here is valid in `opf`.
    const std::string lower = text::ascii_lower(opf);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = opf.find("<meta", pos);
        if (at == std::string_view::npos) break;
        const std::size_t after = at + 5;
        if (after < opf.size()) {
            const char c = opf[after];
            // The name must end here; otherwise "<metadata" would be taken for a meta element. The
            // search then resumes just behind the five matched characters.
            if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>')) {
                pos = after;
                continue;
            }
        }
        const std::size_t close = opf.find('>', after);
        if (close == std::string_view::npos) break;
        std::string_view tag = opf.substr(after, close - after);
        // Has to be determined before the loop below strips the slash.
        const bool self_closing = text::trim_unicode_end(tag).ends_with('/');
        while (true) {
            // Trims and strips in turns until no slash is left at the end, so the attribute parser
            // sees attributes only.
            tag = text::trim_ascii(tag);
            if (!tag.ends_with('/')) break;
            tag.remove_suffix(1);
        }
        const auto property = opf_grammar::attr_value(tag, "property");
        if (property && property->starts_with("rendition:")) {
            std::string value;
            // A self-closed element, or one without an end tag, keeps an empty value. It is still
            // returned, and an empty rendition:layout then fails R11.6.
            if (!self_closing) {
                const std::size_t end = lower.find("</meta>", close + 1);
                if (end != std::string::npos) value = std::string(text::trim_ascii(opf.substr(close + 1, end - close - 1)));
            }
            metas.emplace_back(*property, std::move(value));
        }
        pos = close + 1;
    }
    return metas;
}

}  // namespace fixed_layout

// Judges the package document first, then each page in the order of the itemrefs.
void check_fixed_layout(const Book& book, Findings& findings) {
    if (book.kind != kdp_rules::BookKind::FixedLayout) return;
    const auto& opf_bytes = book.opf_bytes();
    // Without readable UTF-8 the whole check ends quietly, page rules included.
    if (!opf_bytes || !text::is_valid_utf8(*opf_bytes)) return;
    const std::string opf_name = book.opf_name();
    const auto metas = fixed_layout::rendition_metas(*opf_bytes);
    // Taken from the OPF text itself, apart from book.fixed_layout; it decides below whether a
    // missing viewport is reported.
    bool pre_paginated = false;
    for (const auto& [property, value] : metas) {
        if (property == "rendition:layout" && value == "pre-paginated") pre_paginated = true;
    }
    if (!book.fixed_layout) {
        kdp_rules::push_finding(findings, "R11.1",
                                "Viewport meta present but OPF lacks <meta property=\"rendition:layout\">pre-paginated</meta>.",
                                opf_name);
    }
    for (const auto& [property, value] : metas) {
        for (const auto& rule : rendition_rules()) {
            // A property without a rule, such as rendition:flow, matches none of the entries and
            // passes unreported.
            if (rule.property != property) continue;
            // fmt::runtime is needed because the format string comes from the table and is not a
            // compile-time constant.
            if (std::find(rule.accepted.begin(), rule.accepted.end(), value) == rule.accepted.end())
                kdp_rules::push_finding(findings, rule.rule, fmt::format(fmt::runtime(rule.detail), value), opf_name);
        }
    }
    // Asked only of books with the layout flag set, so R11.1 and R11.9 never appear together.
    if (book.fixed_layout && !book.original_resolution) {
        kdp_rules::push_finding(findings, "R11.9",
                                "Fixed-layout OPF has no <meta name=\"original-resolution\" content=\"WxH\"/>.", opf_name);
    }
    const auto& manifest = book.manifest();
    for (const auto& itemref : book.itemrefs) {
        // A page that opts out of the fixed layout through its itemref needs neither viewport nor
        // image.
        if (text::ascii_lower(itemref.properties).find("rendition:layout-reflowable") != std::string::npos) continue;
        const ManifestItem* item = nullptr;
        // Takes the first item with the id. An idref without an item, or an item that cannot be
        // read, is skipped here without a finding.
        for (const auto& candidate : manifest) {
            if (candidate.id == itemref.idref) {
                item = &candidate;
                break;
            }
        }
        if (!item) continue;
        const auto bytes = book.read_bytes(item->href);
        if (!bytes) continue;
        const std::string page = text::decode_lossy(*bytes);
        // `page` and `lower` share byte offsets: tags are found in the lower-cased text and values
        // are cut from the original.
        const std::string lower = text::ascii_lower(page);
        std::optional<std::size_t> viewport_at;
        std::size_t viewport_len = 0;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = lower.find("<meta", pos);
            if (at == std::string::npos) break;
            const std::size_t close = lower.find('>', at + 5);
            if (close == std::string::npos) break;
            const std::string_view tag = std::string_view(lower).substr(at + 5, close - at - 5);
            if (tag.find("name=\"viewport\"") != std::string_view::npos ||
                tag.find("name='viewport'") != std::string_view::npos) {
                // Marks the text behind "<meta" up to ">", and the first viewport element ends the
                // search.
                viewport_at = at + 5;
                viewport_len = close - at - 5;
                break;
            }
            pos = close + 1;
        }
        if (!viewport_at) {
            // A page without viewport gets both findings, but only if the OPF declares
            // pre-paginated.
            if (pre_paginated) {
                kdp_rules::push_finding(findings, "R11.2",
                                        "No <meta name=\"viewport\" ...> in this fixed-layout content document.", item->href);
                kdp_rules::push_finding(findings, "R11.7",
                                        "OPF declares rendition:layout=pre-paginated but this content has no viewport meta.",
                                        item->href);
            }
        } else {
            // Read from `page` so that the message shows the value as written. A missing content
            // attribute becomes an empty string and fails R11.3.
            const std::string content =
                opf_grammar::attr_value(std::string_view(page).substr(*viewport_at, viewport_len), "content").value_or("");
            const std::string content_lower = text::ascii_lower(content);
            // Accepts the key followed by "=", ":" or " :". "width=600, height=800" passes, while
            // "width=600" alone is reported; the numbers themselves are not examined.
            const auto has = [&](std::string_view key) {
                return content_lower.find(std::string(key) + "=") != std::string::npos ||
                       content_lower.find(std::string(key) + " :") != std::string::npos ||
                       content_lower.find(std::string(key) + ":") != std::string::npos;
            };
            if (!(has("width") && has("height"))) {
                kdp_rules::push_finding(findings, "R11.3",
                                        fmt::format("Viewport meta is \"{}\"; must include both width= and height=.", content),
                                        item->href);
            }
        }
        // Independent of the viewport result, so one page can receive findings for both.
        bool image = false;
        for (std::string_view marker : IMAGE_MARKERS) image = image || lower.find(marker) != std::string::npos;
        if (!image) {
            kdp_rules::push_finding(findings, "R11.8",
                                    "Fixed-layout page has no <img>, <image>, or <svg image>; Kindle comic readers render it blank.",
                                    item->href);
        }
    }
}

}  // namespace flintmoor::checks
