/*
 * Builds the single HTML text of a dictionary from its content documents, entries, lead-ins and
 * tails. Styles and plain bodies are gathered first, because entries are rendered with the style
 * map that comes out of the head styles. Links rewritten in bodies and entries leave
 * cross-references, collected in the order their placeholders stand in the text. Navigation
 * anchors go in next, while every piece is still a separate string, and only then are the entry
 * prefixes cut and the pieces joined. The prefixes and lead-ins are returned with the text so that
 * locate_entries can find each entry again.
 */
#include "dict/dict_html.hpp"

#include "dict/dict_layout.hpp"
#include "dict/dict_regex.hpp"
#include "dict/entry_markup.hpp"
#include "epub/fonts.hpp"
#include "mobi/kf8.hpp"
#include "epub/links.hpp"
#include "mobi/mobi.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace flintmoor::mobi {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPrefixBytes = 48;
constexpr std::size_t kSectionLimit = 31'457'280;  // 30 MiB
constexpr std::size_t kMaxHtmlSections = 300;

// Tells whether a cut at the offset leaves UTF-8 characters whole, since continuation bytes have
// the form 10xxxxxx. In "é" (C3 A9) offset 1 is refused because A9 & C0 is 80. Offsets at or past
// the end count as boundaries, so a caller that needs the range checked does that itself.
bool is_char_boundary(std::string_view text, std::size_t offset) {
    return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Binary mode keeps line endings as they are. A file that cannot be opened gives nothing, while an
// empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    return buffer.str();
}

// The six patterns of one call.
struct CallPatterns {
    // The s flag lets a dot match line breaks, and the lazy quantifier stops at the first closing
    // tag instead of the last one.
    dict_regex::Regex body{R"((?s)<body[^>]*>(.*?)</body>)"};
    dict_regex::Regex style{R"((?s)<style[^>]*>.*?</style>)"};
    dict_regex::Regex head{R"((?s)<head\b[^>]*>.*?</head>)"};
    dict_regex::Regex link{R"((?i)<link\b[^>]*>)"};
    // Takes the whitespace after the head along, so a document without a body element keeps only
    // its real content once the head is removed.
    dict_regex::Regex head_and_space{R"((?is)<head\b[^>]*>.*?</head>\s*)"};
    dict_regex::Regex href{R"((?i)\bhref\s*=\s*["']([^"']+)["'])"};
};

// Returns the first offset listed under the id. It is valid only for this state of the text:
// inserting an anchor shifts what follows, so callers look it up again for each target.
std::optional<std::size_t> anchor_offset(std::string_view text, std::string_view id) {
    for (const auto& [name, offset] : links::collect_anchor_ids(text))
        if (name == id) return offset;
    return std::nullopt;
}

// A linked stylesheet: first as an href relative to the linking document, then relative to the package directory.
std::optional<fs::path> resolve_stylesheet(const DictionaryHtmlInput& input, std::string_view document_href,
                                           std::string_view href) {
    const fs::path& root = input.root_dir.empty() ? input.base_dir : input.root_dir;
    // Decoding comes before the path is put together, so "a%20b.css" looks for a file named "a
    // b.css".
    std::string decoded = links::percent_decode_bytes(href);
    std::string directory = links::href_directory(document_href);
    if (!directory.empty())
        if (auto p = opf::resolve_in(root, input.base_dir, directory + decoded)) return p;
    return opf::resolve_in(root, input.base_dir, decoded);
}

}  // namespace

// An offset equal to the text's size appends the anchor, and one that is out of range or inside a
// character is silently ignored. The number n is the target's index in ncx_targets, and
// collect_ncx_records reads it back as an index into its navigation labels, so both lists need the
// same order.
void insert_ncx_anchor(std::string& text, std::size_t offset, std::uint64_t n) {
    if (offset > text.size() || !is_char_boundary(text, offset)) return;
    text.insert(offset, ncx_anchor(n));
}

// Whitespace is skipped again after each separator, so " <hr/> <mbp:pagebreak/> text" becomes
// "text". Only the exact spellings listed are removed; a rule with attributes stays.
std::string strip_leading_separators(std::string_view text) {
    auto skip_space = [&] {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    };
    skip_space();
    static constexpr std::string_view kSeparators[] = {"<hr/>", "<hr />", "<hr>", "<mbp:pagebreak/>",
                                                       "<mbp:pagebreak />"};
    bool removed = true;
    // Starts over at the first spelling after each removal, so separators may follow one another
    // in any order; a round that removes nothing ends the loop.
    while (removed) {
        removed = false;
        for (std::string_view separator : kSeparators) {
            if (text.starts_with(separator)) {
                text.remove_prefix(separator.size());
                skip_space();
                removed = true;
                break;
            }
        }
    }
    return std::string(text);
}

// Splits the CSS into top-level rules and writes those with "\:" in the selector last, each group
// keeping its own order: a{} idx\:orth{} b{} becomes a{} b{} idx\:orth{}. Input without such a
// selector, or without a complete style element, comes back unchanged.
std::string reorder_escaped_colon_rules(std::string_view styles) {
    if (styles.find("\\:") == std::string_view::npos) return std::string(styles);
    std::size_t open = styles.find('>');
    std::size_t close = styles.rfind("</style>");
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::string(styles);
    std::string_view span = styles.substr(open + 1, close - open - 1);
    std::string first, second, current;
    int depth = 0;
    for (char c : span) {
        current.push_back(c);
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth > 0) --depth;
            // A rule is complete only when the depth is back at zero, so an at-rule moves as one
            // piece with its nested blocks. Its selector is the text before its first brace.
            if (depth == 0) {
                std::size_t brace = current.find('{');
                std::string_view selector = std::string_view(current).substr(0, brace);
                (selector.find("\\:") != std::string_view::npos ? second : first) += current;
                current.clear();
            }
        }
    }
    // Whatever follows the last closing brace belongs to no rule and stays with the first group,
    // so no byte is lost.
    first += current;
    std::string out(styles.substr(0, open + 1));
    out += first;
    out += second;
    out.append(styles.substr(close));
    return out;
}

// Runs the numbered steps in a fixed order, since each uses what earlier ones left. Document
// numbers are positions in input.documents throughout: in bodies, cross-references and navigation
// targets alike.
DictionaryHtml prepare_dictionary_html(const DictionaryHtmlInput& input, const MessageSink& messages) {
    const CallPatterns p;
    DictionaryHtml result;

    // 1. File-index map over the documents' hrefs, so link targets and entry positions count documents alike.
    std::vector<std::string> hrefs(input.document_hrefs.begin(), input.document_hrefs.end());
    const dict_css::HrefRewriter rewrite = dict_css::file_index_rewriter(kf8::file_index_map(hrefs));

    // 2. Documents: styles of entry documents, bodies of the others.
    std::vector<std::string> style_blocks;
    std::set<fs::path> seen_sheets;
    bool frameset = false;
    struct Body {
        std::string text;
        std::uint64_t document;
    };
    std::vector<Body> bodies;
    for (std::size_t d = 0; d < input.documents.size(); ++d) {
        const std::string& text = input.documents[d];
        std::string_view href = d < input.document_hrefs.size() ? std::string_view(input.document_hrefs[d]) : "";
        if (text.find("<idx:entry") != std::string::npos) {
            if (auto head = p.head.search(text)) {
                std::string_view head_text = head->group(0);
                p.style.for_each(head_text, [&](const dict_regex::Match& m) {
                    std::string block(m.group(0));
                    // Documents often repeat the same style element; an identical block is kept
                    // once, at its first place, so the order of the rules is preserved.
                    if (std::find(style_blocks.begin(), style_blocks.end(), block) == style_blocks.end())
                        style_blocks.push_back(std::move(block));
                });
                p.link.for_each(head_text, [&](const dict_regex::Match& m) {
                    std::string_view tag = m.group(0);
                    if (text::ascii_lower(tag).find("stylesheet") == std::string::npos) return;
                    auto address = p.href.search(tag);
                    if (!address) return;
                    std::string_view value = address->group(1);
                    if (value.starts_with("kindle:")) return;
                    auto path = resolve_stylesheet(input, href, value);
                    if (!path) return;
                    std::error_code ec;
                    fs::path canonical = fs::weakly_canonical(*path, ec);
                    if (ec) canonical = *path;
                    // Sheets are compared by canonical path, so two documents that reach one file
                    // through different relative links add it once. The path is recorded before
                    // reading, so an unreadable sheet is not tried again.
                    if (!seen_sheets.insert(canonical).second) return;
                    if (auto css = read_file(canonical))
                        style_blocks.push_back(fmt::format("<style type=\"text/css\">{}</style>", *css));
                });
            }
            if (text.find("<mbp:frameset") != std::string::npos) frameset = true;
            // The text of a document in the set arrives through entries, lead-ins and tails, so
            // copying its body as well would duplicate it. A document with entry markup that is
            // not in the set gives both its styles and its body.
            if (input.entry_document_set.contains(d)) continue;
        }
        std::string normalized = p.head_and_space.remove_all(normalize_entry_html(text));
        std::string content = normalized;
        // Without a body element the whole text left after removing the head is used.
        if (auto body = p.body.search(normalized)) content = std::string(text::trim_ascii(body->group(1)));
        auto rewritten = rewrite(content, href, d);
        bodies.push_back({std::move(rewritten.text), d});
        // Body references are added before entry references because bodies come first in the final
        // text, and resolve_cross_references pairs the nth placeholder with the nth reference.
        for (auto& reference : rewritten.references) result.cross_references.push_back(std::move(reference));
    }

    // 3. Head styles and the element style map.
    std::string joined_styles;
    for (const auto& block : style_blocks) joined_styles += block;
    dict_css::ElementStyleMap element_styles;
    std::string head_styles = dict_css::rewrite_head_styles(joined_styles, element_styles);

    // 4. Entries rendered, lead-ins and tails normalised, on the worker pool in input order.
    const std::size_t n = input.entries.size();
    std::vector<std::string> rendered(n);
    std::vector<std::vector<CrossReference>> entry_references(n);
    std::vector<std::string> lead_ins(n);
    std::vector<std::string> tails(input.tails.size());
    dict_css::RenderContext context{element_styles, input.entry_documents, input.document_hrefs, rewrite};
    // Each task writes only to slot i of vectors sized beforehand, so no locking is needed and the
    // result does not depend on the order in which tasks finish.
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        auto out = dict_css::render_entry(i, input.entries[i].html, context);
        rendered[i] = std::move(out.text);
        entry_references[i] = std::move(out.references);
        if (i < input.lead_ins.size()) lead_ins[i] = strip_leading_separators(normalize_entry_html(input.lead_ins[i]));
    });
    tbb::parallel_for(std::size_t{0}, tails.size(), [&](std::size_t i) {
        tails[i] = strip_leading_separators(normalize_entry_html(input.tails[i].text));
    });
    // Joined after the parallel loop, in entry order, to match the order of the placeholders in
    // the text.
    for (auto& references : entry_references)
        for (auto& reference : references) result.cross_references.push_back(std::move(reference));

    // 5. Navigation anchors.
    auto document_of = [&](std::size_t i) -> std::uint64_t {
        return i < input.entry_documents.size() ? input.entry_documents[i] : 0;
    };
    std::vector<std::string> normalized_hrefs;
    // Hrefs and target paths go through the same decoding and normalising, so different spellings
    // of one path compare equal.
    for (const auto& h : input.document_hrefs) normalized_hrefs.push_back(links::normalize_segments(links::percent_decode_bytes(h)));
    for (std::size_t k = 0; k < input.ncx_targets.size(); ++k) {
        const NcxTarget& target = input.ncx_targets[k];
        std::string wanted = links::normalize_segments(links::percent_decode_bytes(target.path));
        auto found = std::find(normalized_hrefs.begin(), normalized_hrefs.end(), wanted);
        if (found == normalized_hrefs.end()) continue;
        const auto position = static_cast<std::uint64_t>(found - normalized_hrefs.begin());
        // A target without a fragment means the start of its document, and so does a fragment that
        // collect_root_ids reports for that document.
        bool document_start = !target.fragment;
        if (!document_start && position < input.documents.size())
            document_start = links::collect_root_ids(input.documents[position]).contains(*target.fragment);

        auto body = std::find_if(bodies.begin(), bodies.end(), [&](const Body& b) { return b.document == position; });
        if (body != bodies.end()) {
            if (document_start) insert_ncx_anchor(body->text, 0, k);
            else if (auto at = anchor_offset(body->text, *target.fragment)) insert_ncx_anchor(body->text, *at, k);
            continue;
        }
        // For a document made of entries, the start is the lead-in of its first entry, as that is
        // the first piece of it placed in the text.
        if (document_start) {
            for (std::size_t i = 0; i < n; ++i) {
                if (document_of(i) == position) {
                    insert_ncx_anchor(lead_ins[i], 0, k);
                    break;
                }
            }
            continue;
        }
        const std::string& fragment = *target.fragment;
        bool placed = false;
        // Entries of the document are tried in order and the first match wins. Within one entry
        // the lead-in is searched first, then the entry's own id or "hw_" plus its headword is
        // compared, and last come the ids inside the rendered markup.
        for (std::size_t i = 0; i < n && !placed; ++i) {
            if (document_of(i) != position) continue;
            if (auto at = anchor_offset(lead_ins[i], fragment)) {
                insert_ncx_anchor(lead_ins[i], *at, k);
                placed = true;
            } else if (idx_entry_id(input.entries[i].html) == fragment ||
                       fragment == fmt::format("hw_{}", input.entries[i].headword)) {
                insert_ncx_anchor(rendered[i], 0, k);
                placed = true;
            } else if (auto in_entry = anchor_offset(rendered[i], fragment)) {
                insert_ncx_anchor(rendered[i], *in_entry, k);
                placed = true;
            }
        }
        if (placed) continue;
        // Only the document's first tail is searched, and only when no entry took the anchor.
        for (std::size_t t = 0; t < tails.size(); ++t) {
            if (input.tails[t].document != position) continue;
            if (auto at = anchor_offset(tails[t], fragment)) insert_ncx_anchor(tails[t], *at, k);
            break;
        }
    }

    // 6. Entry prefixes.
    result.entry_prefixes.resize(n);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        // Cut after the anchors are inserted, so a prefix holds the bytes that really open the
        // entry in the text. If byte 48 is the second byte of a character, the cut moves back to
        // 47.
        std::size_t cut = std::min(kPrefixBytes, rendered[i].size());
        while (cut > 0 && !is_char_boundary(rendered[i], cut)) --cut;
        result.entry_prefixes[i] = rendered[i].substr(0, cut);
    });

    // 7. Sections (the Kindle size accounting), joined without separators.
    std::vector<std::size_t> section_sizes{0};
    std::string entries_text;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t add = lead_ins[i].size() + rendered[i].size();
        // Sections are only counted here; the text itself is not split. With pieces of 20, 8 and 5
        // MiB the third would make 33, so the sections are 28 and 5. The check for a non-empty
        // section lets a single piece above the limit have a section of its own.
        if (input.kindle_limits && section_sizes.back() != 0 && section_sizes.back() + add > kSectionLimit)
            section_sizes.push_back(0);
        section_sizes.back() += add;
        entries_text += lead_ins[i];
        entries_text += rendered[i];
    }
    for (const auto& tail : tails) {
        section_sizes.back() += tail.size();
        entries_text += tail;
    }
    // Drops an empty last section, so a dictionary without entries or tails reports none.
    if (section_sizes.back() == 0) section_sizes.pop_back();
    if (input.kindle_limits) {
        messages(fmt::format("Kindle limits: split {} entries into {} sections\n", n, section_sizes.size()));
        std::size_t total = section_sizes.size() + bodies.size();
        if (total > kMaxHtmlSections)
            messages(fmt::format("Warning: {} total HTML sections exceeds the Kindle limit of {} files\n", total,
                                 kMaxHtmlSections));
    }

    // 8. Body.
    std::string joined_bodies;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        if (b) joined_bodies += "<mbp:pagebreak/>";
        joined_bodies += bodies[b].text;
    }
    // The frameset encloses the entries alone; copied bodies stay in front of it.
    if (frameset) entries_text = "<mbp:frameset>" + entries_text + "</mbp:frameset>";
    std::string body = bodies.empty() ? entries_text : joined_bodies + "<mbp:pagebreak/>" + entries_text;

    // 9. Rules with escaped colons go last.
    head_styles = reorder_escaped_colon_rules(head_styles);

    // 10. The document.
    result.text = fmt::format("<html><head>{}<guide></guide></head><body>{}  <mbp:pagebreak/></body></html>",
                              head_styles, body);
    // Moved out only now, because the entries text above was built from these strings.
    result.lead_ins = std::move(lead_ins);
    return result;
}

}  // namespace flintmoor::mobi
