// EPUB output: content documents rebuilt from the source spine as clean XHTML.
#include "dict_regex.hpp"
#include "epub_build.hpp"
#include "extracted.hpp"
#include "text.hpp"
#include "fonts.hpp"
#include "kf8.hpp"
#include "links.hpp"
#include "markup_tree.hpp"

#include <fmt/core.h>
#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <set>
#include <system_error>

namespace flintmoor::epub_build {
namespace fs = std::filesystem;

namespace {

// 256 << 20 is 268,435,456 bytes, or 256 MiB. A document of exactly this size is still read.
constexpr std::uintmax_t kMaxDocumentBytes = 256ull << 20;
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";

// Yields the whole file or nothing: a failed size query, a file over the limit, a short read and
// invalid UTF-8 all give nullopt. write_epub_content skips such a document and goes on with the
// next one.
std::optional<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxDocumentBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size)) return std::nullopt;
    if (!text::is_valid_utf8(data)) return std::nullopt;
    return data;
}

// The text split at Unicode white space and joined with single blanks.
std::string collapse_white_space(std::string_view s) {
    // A run of white space is held back as `pending` and written as one blank when the next other
    // character arrives, so blanks at either end vanish: " A \n B " becomes "A B". U8_NEXT moves i
    // past the character and sets c negative for a malformed sequence, whose bytes are copied as
    // they are.
    std::string out;
    bool pending = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            pending = true;
            continue;
        }
        if (pending && !out.empty()) out.push_back(' ');
        pending = false;
        out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

// Decodes in a single pass, so the result of one entity is not decoded again: "&amp;lt;" becomes
// "&lt;", not "<". Each skip is one less than the entity's length because the loop's ++i adds the
// last step. Other entities pass through unchanged.
std::string unescape_basic(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            auto rest = s.substr(i);
            if (rest.starts_with("&amp;")) { out += '&'; i += 4; continue; }
            if (rest.starts_with("&lt;")) { out += '<'; i += 3; continue; }
            if (rest.starts_with("&gt;")) { out += '>'; i += 3; continue; }
            if (rest.starts_with("&quot;")) { out += '"'; i += 5; continue; }
        }
        out.push_back(s[i]);
    }
    return out;
}

// These elements are written as "<br/>" with no end tag. Other elements get an explicit end tag
// even when empty, since an HTML parser would read "<p/>" as an open paragraph.
bool is_void(std::string_view name) {
    static const std::set<std::string, std::less<>> kVoid = {"area", "base", "link",  "meta",  "col",   "img",   "wbr",
                                                            "source", "embed", "input", "param", "track", "br", "hr"};
    return kVoid.contains(name);
}

// Both the start and the end tag are named through this function, so they agree. Known tags take
// Gumbo's lower-case name, except SVG ones whose mixed case matters in XML, such as foreignObject.
// Unknown tags are cut from the source text and lowered in the HTML namespace alone, because names
// in foreign content are case-sensitive.
std::string element_name(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) {
        std::string name = gumbo_normalized_tagname(el.tag);
        if (el.tag_namespace == GUMBO_NAMESPACE_SVG && el.original_tag.length > 0) {
            GumboStringPiece piece = el.original_tag;
            gumbo_tag_from_original_text(&piece);
            if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
        }
        return name;
    }
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data ? piece.data : "", piece.length);
    if (el.tag_namespace == GUMBO_NAMESPACE_HTML) name = text::ascii_lower(name);
    return name;
}

}  // namespace

// Takes dictionary markup out of the raw HTML before it is parsed. For idx:entry and idx:short
// just the tags go and the content stays, while idx:orth and idx:infl pairs go together with what
// they enclose. The patterns are static, so they are built once.
std::string strip_kindle_markup(std::string_view html) {
    static const dict_regex::Regex patterns[] = {
        dict_regex::Regex("(?s)</?idx:entry\\b[^>]*>"),
        dict_regex::Regex("(?s)<idx:orth\\b[^>]*>.*?</idx:orth>"),
        dict_regex::Regex("<idx:orth\\b[^>]*/>"),
        dict_regex::Regex("(?s)<idx:infl\\b[^>]*>.*?</idx:infl>"),
        dict_regex::Regex("<idx:iform\\b[^>]*/?>"),
        dict_regex::Regex("<idx:short\\b[^>]*>"),
        dict_regex::Regex("</idx:short>"),
        dict_regex::Regex("</?mbp:[a-zA-Z]+\\b[^>]*/?>"),
    };
    std::string text(html);
    for (const auto& p : patterns) text = p.remove_all(text);
    return text;
}

void serialize_node(const GumboInternalNode* node, std::string& out) {
    markup_tree::walk_html(
        node,
        [&](const GumboNode* n) {
            // Text is escaped again because Gumbo has already decoded its entities. Returning
            // false means that there is nothing to descend into.
            switch (n->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA: out += text::escape_text(n->v.text.text); return false;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: break;
                default: return false;  // comments, document nodes
            }
            const GumboElement& el = n->v.element;
            const std::string name = element_name(el);
            out += '<';
            out += name;
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                std::string_view attr_name = attr->name;
                // The XHTML wrapper built later declares just the default namespace, so an
                // attribute such as epub:type would carry an unbound prefix. Dropping xmlns
                // attributes also keeps a second namespace declaration out of the body.
                if (attr_name.find(':') != std::string_view::npos || attr_name.starts_with("xmlns")) continue;
                out += ' ';
                out += attr_name;
                out += "=\"";
                out += text::escape_attribute(attr->value);
                out += '"';
            }
            if (is_void(name)) {
                // The element is complete here; it must get neither children nor an end tag.
                out += "/>";
                return false;
            }
            out += '>';
            return true;
        },
        [&](const GumboNode* n) {
            out += "</";
            out += element_name(n->v.element);
            out += '>';
        });
}

// Parses the markup as if it stood inside a body element and writes the resulting tree back out,
// which closes what was left open: "<p>a<p>b" becomes "<p>a</p><p>b</p>". Nesting is bounded by
// kMaxContentDepth, and a parse failure is returned as an error text. The root is a wrapper made
// by the parser, so its children are written and the root itself is not.
std::expected<std::string, std::string> normalize_fragment(std::string_view html, std::string_view what) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    auto tree = markup_tree::HtmlTree::parse(html, what, markup_tree::kMaxContentDepth, options);
    if (!tree) return std::unexpected(tree.error());
    std::string out;
    const GumboNode* root = tree->output().root;
    if (root && root->type == GUMBO_NODE_ELEMENT) {
        const auto& children = root->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            serialize_node(static_cast<const GumboNode*>(children.data[i]), out);
    }
    return out;
}

// Expects text written by serialize_node, since the pattern matches double-quoted values. It cuts
// the attribute and leaves the element: <a href="content_3.html#hw_cat">cat</a> becomes
// <a>cat</a>.
std::string remove_headword_links(std::string_view text) {
    static const dict_regex::Regex pattern("\\s*href=\"(?:content_\\d+\\.html)?#hw_[^\"]+\"");
    return pattern.remove_all(text);
}

// Points each img at its packaged image and drops the img tags that have no match in `map`; tags
// with an external source stay as they are. Paths are resolved against the source document's href:
// from a document in "text/", "../img/a%20b.png" is looked up as "img/a b.png".
std::string rewrite_image_sources(std::string_view text, std::string_view document_href,
                                  const std::vector<EpubImage>& images, const ImageMap& map) {
    std::string out;
    out.reserve(text.size());
    const std::string dir = links::href_directory(document_href);
    std::size_t pos = 0;  // copied up to here
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        auto rest = text.substr(i);
        // Comments are tested before the general "<!" case because a comment may hold a '>' that
        // does not end it. Tags inside a comment are left alone.
        if (rest.starts_with("<!--")) {
            auto end = text.find("-->", i + 4);
            i = end == std::string_view::npos ? text.size() : end + 3;
            continue;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            auto end = text.find('>', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r' &&
               text[j] != '\f' && text[j] != '/' && text[j] != '>')
            ++j;
        const auto name = text::ascii_lower(text.substr(i + 1, j - i - 1));
        // End of the tag, quotes respected.
        std::size_t end = std::string_view::npos;
        // Tracks the open quote so that a '>' within a value, as in alt="a > b", does not end the
        // tag.
        char quote = 0;
        for (std::size_t k = j; k < text.size(); ++k) {
            char c = text[k];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                end = k;
                break;
            }
        }
        // The tag is never closed. Scanning stops, and the final append copies the rest unchanged.
        if (end == std::string_view::npos) break;
        if (name != "img") {
            i = end + 1;
            continue;
        }
        const auto tag = text.substr(i, end + 1 - i);
        auto srcs = links::find_attr_values(tag, "img", "src");
        std::optional<std::size_t> found;
        if (!srcs.empty()) {
            const auto value = unescape_basic(srcs.front().value);
            if (links::is_external_url(text::trim_html_space(value))) {
                // `pos` stays where it was, so the tag is copied along with the text that follows.
                i = end + 1;
                continue;
            }
            auto path = links::percent_decode(links::split_fragment(value).first);
            auto key = links::normalize_segments(dir + path);
            // The index is checked against `images` before use; a map entry beyond the list counts
            // as no match.
            if (auto it = map.find(key); it != map.end() && it->second < images.size()) found = it->second;
        }
        // Copies what precedes the tag. Without a match nothing more is written, and moving `pos`
        // past the tag removes it.
        out.append(text.substr(pos, i - pos));
        if (found) {
            // The offsets count from the start of `tag`, not of `text`, and span the whole
            // attribute, so name and quotes are written anew.
            const auto& src = srcs.front();
            out.append(tag.substr(0, src.begin));
            out += "src=\"" + text::escape_attribute(images[*found].href) + "\"";
            out.append(tag.substr(src.end));
        }
        pos = end + 1;
        i = end + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// Works in two passes. The first cleans every readable spine document and the second rewrites
// links, because a link may point to a later document whose ids must be known by then. Output
// files are numbered by position in `work`, so a skipped document leaves no gap. One fragment that
// cannot be normalized fails the whole call.
std::expected<std::vector<EpubContentDoc>, std::string> write_epub_content(const opf::Package& package,
                                                                         std::string_view title,
                                                                         std::string_view language,
                                                                         const std::vector<EpubImage>& images,
                                                                         const ImageMap& map) {
    struct Work {
        std::string href;
        std::string title;
        std::string body;
        std::set<std::string> ids;
    };
    std::vector<Work> work;
    const auto hrefs = opf::spine_documents(package);
    const auto paths = opf::spine_paths(package);
    for (std::size_t d = 0; d < hrefs.size() && d < paths.size(); ++d) {
        auto text = read_text(paths[d]);
        if (!text) continue;
        // Lowering ASCII letters keeps every byte offset, so positions found in this copy are
        // valid in the original text.
        const auto lower = text::ascii_lower(*text);
        Work w;
        w.href = hrefs[d];
        if (auto t = lower.find("<title>"); t != std::string::npos) {
            if (auto e = lower.find("</title>", t + 7); e != std::string::npos)
                w.title = collapse_white_space(std::string_view(*text).substr(t + 7, e - t - 7));
        }
        if (w.title.empty()) w.title = std::string(title);
        // Without a body tag the whole text is taken as the body; without "</body>" it runs to the
        // end.
        std::string_view body = *text;
        if (auto b = lower.find("<body"); b != std::string::npos) {
            auto gt = lower.find('>', b);
            if (gt != std::string::npos) {
                auto close = lower.find("</body>", gt + 1);
                body = std::string_view(*text).substr(gt + 1, close == std::string::npos ? std::string::npos : close - gt - 1);
            }
        }
        // The order matters: dictionary tags must go before Gumbo builds a tree from them, and
        // headword links are matched in the quoting that the serializer produces.
        auto fragment = normalize_fragment(strip_kindle_markup(body), fmt::format("content document {}", hrefs[d]));
        if (!fragment) return std::unexpected(fragment.error());
        w.body = remove_headword_links(*fragment);
        work.push_back(std::move(w));
    }

    std::vector<std::string> work_hrefs;
    for (const auto& w : work) work_hrefs.push_back(w.href);
    // The map is built from `work`, not from the spine, so the positions it gives match the output
    // numbers even when documents were skipped.
    const auto href_map = kf8::file_index_map(work_hrefs);
    for (auto& w : work)
        for (auto& [id, offset] : links::collect_anchor_ids(w.body)) w.ids.insert(id);

    std::vector<EpubContentDoc> docs;
    const std::map<std::string, std::size_t> no_extra;
    for (std::size_t d = 0; d < work.size(); ++d) {
        const auto& w = work[d];
        std::string body;
        // Offsets from find_attr_values refer to w.body, which stays untouched. The edited copy
        // grows in `body`, and `pos` marks how far w.body has been consumed.
        std::size_t pos = 0;
        for (const auto& attr : links::find_attr_values(w.body, "a", "href")) {
            const auto value = text::trim_html_space(attr.value);
            if (value.empty() || links::is_external_url(value)) continue;
            auto resolved = links::resolve_href(w.href, d, unescape_basic(value), href_map, no_extra);
            if (resolved.kind == links::ResolvedHref::Kind::Unchanged) continue;
            if (resolved.kind == links::ResolvedHref::Kind::NotFound) {
                // A link without a target loses its href and the white space before it, while the
                // element and its text remain. The walk back stops at `pos` so that nothing
                // already copied is touched.
                std::size_t start = attr.begin;
                while (start > pos) {
                    char c = w.body[start - 1];
                    if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) --start;
                    else break;
                }
                body.append(w.body, pos, start - pos);
                pos = attr.end;
                continue;
            }
            const auto k = resolved.file_position;
            const auto& f = resolved.fragment;
            std::string replacement;
            if (value.front() == '#' && k == d) {
                // Ids were collected from serialized markup, so the fragment is escaped the same
                // way before the comparison. A local link whose id exists needs no change; if the
                // id is missing, the link goes to the file itself.
                if (f && w.ids.contains(text::escape_attribute(*f))) continue;
                replacement = fmt::format("href=\"content_{}.xhtml\"", number2(d + 1));
            } else if (f && k < work.size() && work[k].ids.contains(text::escape_attribute(*f))) {
                // The fragment is kept just when the target document holds that id; otherwise the
                // link falls back to the start of the file. File numbers count from 1 and
                // positions from 0, so position 1 is written as number2(2).
                replacement = fmt::format("href=\"content_{}.xhtml#{}\"", number2(k + 1), text::escape_attribute(*f));
            } else {
                replacement = fmt::format("href=\"content_{}.xhtml\"", number2(k + 1));
            }
            body.append(w.body, pos, attr.begin - pos);
            body += replacement;
            pos = attr.end;
        }
        body.append(w.body, pos, std::string::npos);
        // Runs after the link pass, whose offsets would no longer fit if image tags had been
        // changed first. It takes the source href, since the image paths are relative to the old
        // location.
        body = rewrite_image_sources(body, w.href, images, map);

        EpubContentDoc doc;
        doc.href = "content_" + number2(d + 1) + ".xhtml";
        doc.id = "content_" + number2(d + 1);
        doc.title = w.title;
        doc.xhtml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        doc.xhtml += fmt::format("<html xmlns=\"{}\" xml:lang=\"{}\" lang=\"{}\">\n", kXhtmlNs, text::escape_attribute(language),
                                 text::escape_attribute(language));
        doc.xhtml += fmt::format("<head><title>{}</title></head>\n", text::escape_text(w.title));
        doc.xhtml += "<body>\n<div>\n";
        doc.xhtml += body;
        doc.xhtml += "\n</div>\n</body>\n</html>\n";
        docs.push_back(std::move(doc));
    }
    return docs;
}

}  // namespace flintmoor::epub_build
