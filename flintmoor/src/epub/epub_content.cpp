// EPUB output: content documents rebuilt from the source spine as clean XHTML.
#include "dict/dict_regex.hpp"
#include "epub/epub_build.hpp"
#include "epub/extracted.hpp"
#include "text.hpp"
#include "epub/fonts.hpp"
#include "mobi/kf8.hpp"
#include "epub/links.hpp"
#include "markup/markup_tree.hpp"

#include <fmt/core.h>
#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>

namespace flintmoor::epub_build {
namespace fs = std::filesystem;

namespace {

// Rebuilds the pages of a package's spine as XHTML documents with new names. write_epub_content
// works in two passes: the first cleans each page as text, has Gumbo parse it and serialize_node
// write it back, and the second redirects links and picture sources. The passes are apart because
// a link can be checked only when the anchor ids of the other pages are known. Later text searches
// count on the form serialize_node writes, such as double-quoted attributes, so their order
// matters. Unreadable pages are left out, while a page the parser refuses ends the conversion.
constexpr std::uintmax_t kMaxDocumentBytes = 256ull << 20;
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";

// Besides a failed or short read, text that isn't valid UTF-8 gives nullopt, as the steps after
// this one take UTF-8 for granted.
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
    std::string out;
    // A blank is owed, not yet written. It is paid when the next character comes, and not while
    // `out` is empty, so the ends come out trimmed: " a \n b " gives "a b".
    bool pending = false;
    std::int32_t i = 0;
    // ICU's macro counts in int32_t; a page is at most 256 MiB, which fits.
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        // An ill-formed sequence gives a negative c. It is no white space, so its bytes are copied
        // as they are.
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

// Undoes the four basic entities in one pass, so "&amp;lt;" becomes "&lt;" and is not decoded a
// second time. Numeric references stay as written.
std::string unescape_basic(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            auto rest = s.substr(i);
            // Each step is one less than the entity's length, since the loop's own ++i adds the
            // last.
            if (rest.starts_with("&amp;")) { out += '&'; i += 4; continue; }
            if (rest.starts_with("&lt;")) { out += '<'; i += 3; continue; }
            if (rest.starts_with("&gt;")) { out += '>'; i += 3; continue; }
            if (rest.starts_with("&quot;")) { out += '"'; i += 5; continue; }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Expects a lower-case name. These HTML elements have no content, so they are written self-closed
// and get no end tag.
bool is_void(std::string_view name) {
    static const std::set<std::string, std::less<>> kVoid = {"area", "base", "link",  "meta",  "col",   "img",   "wbr",
                                                            "source", "embed", "input", "param", "track", "br", "hr"};
    return kVoid.contains(name);
}

// Gives the name to write for an element, in the letter case its namespace calls for. XHTML is
// case-sensitive, so a wrong case would make a different element.
std::string element_name(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) {
        std::string name = gumbo_normalized_tagname(el.tag);
        // Gumbo's own names are lower-case, but SVG has names in mixed case: "foreignobject" has
        // to become "foreignObject". A null result means the name needs no such change.
        if (el.tag_namespace == GUMBO_NAMESPACE_SVG && el.original_tag.length > 0) {
            GumboStringPiece piece = el.original_tag;
            // Cuts the source tag down to its bare name, in a copy, so the tree's own record stays
            // untouched.
            gumbo_tag_from_original_text(&piece);
            if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
        }
        return name;
    }
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    // An element the parser added by itself has no source tag; the null check keeps a null pointer
    // out of the string.
    std::string name(piece.data ? piece.data : "", piece.length);
    // HTML ignores case, so unknown HTML names are lowered; SVG and MathML names keep the source's
    // case.
    if (el.tag_namespace == GUMBO_NAMESPACE_HTML) name = text::ascii_lower(name);
    return name;
}

}  // namespace

// The idx:orth and idx:infl elements go with their content, while for idx:entry, idx:short and
// mbp: elements the tags go and the enclosed text stays. This works on text and comes before
// parsing, so the tree doesn't get these elements.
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
    // The patterns run in the order listed, each on what the one before left.
    for (const auto& p : patterns) text = p.remove_all(text);
    return text;
}

namespace {

constexpr std::string_view kSvgNs = "http://www.w3.org/2000/svg";
constexpr std::string_view kMathNs = "http://www.w3.org/1998/Math/MathML";
constexpr std::string_view kXlinkNs = "http://www.w3.org/1999/xlink";

// HTML5 elements XHTML 1.1 lacks: the block ones become a div, the phrase ones a span.
const char* xhtml11_stand_in(std::string_view name) {
    static const std::set<std::string, std::less<>> kBlock = {"article", "aside",   "details", "dialog", "figcaption",
                                                              "figure",  "footer",  "header",  "hgroup", "main",
                                                              "nav",     "section", "summary", "search"};
    static const std::set<std::string, std::less<>> kPhrase = {"bdi", "data", "mark", "meter", "output", "progress",
                                                               "time", "rp", "rt", "ruby"};
    if (kBlock.contains(name)) return "div";
    if (kPhrase.contains(name)) return "span";
    // Null means that the element keeps its name.
    return nullptr;
}

// HTML5 elements of XHTML 1.1 pages that give way to their fallback content.
const std::set<std::string, std::less<>> kUnwrapped = {"audio", "canvas", "picture", "video"};

// Attributes HTML5 added that XHTML 1.1 has no place for.
bool xhtml11_drops(std::string_view attribute) {
    // The hyphen in "data-" matters: the plain `data` attribute of an object element is old and
    // must stay.
    return attribute.starts_with("data-") || attribute.starts_with("aria-") || attribute == "role" ||
           attribute == "hidden" || attribute == "contenteditable" || attribute == "draggable" ||
           attribute == "spellcheck" || attribute == "translate" || attribute == "itemscope" ||
           attribute == "itemprop" || attribute == "itemtype" || attribute == "loading" || attribute == "srcset" ||
           attribute == "sizes" || attribute == "decoding";
}

// The text of a subtree, its white space collapsed.
std::string subtree_text(const GumboNode* node) {
    // Returning false keeps the walk out of a node. Comments add nothing, and a formula of x, +
    // and 1 in separate elements gives "x+1".
    std::string out;
    markup_tree::walk_html(
        node,
        [&](const GumboNode* n) {
            if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
                out += n->v.text.text;
                return false;
            }
            return n->type == GUMBO_NODE_ELEMENT;
        },
        [](const GumboNode*) {});
    return collapse_white_space(out);
}

// Null means the attribute is absent; one without a value gives an empty string. The pointer
// belongs to the tree and lives no longer than it.
const char* attribute_value(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    return a ? a->value : nullptr;
}

// A missing parent counts as not foreign, so a drawing at the top of a tree still gets its
// namespace declared.
bool is_foreign(const GumboNode* n) {
    return n && n->type == GUMBO_NODE_ELEMENT && n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML;
}

}  // namespace

void serialize_node(const GumboInternalNode* node, std::string& out, bool xhtml11) {
    // Used as a stack: when the first callback returns true it has pushed one name, which the
    // second callback pops. A new branch has to keep that balance, or end tags stop matching.
    std::vector<std::string> names;  // the written name of each open element
    markup_tree::walk_html(
        node,
        [&](const GumboNode* n) {
            switch (n->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                // Gumbo hands out text with its entities decoded, so it must be escaped again to
                // be well-formed XML.
                case GUMBO_NODE_CDATA: out += text::escape_text(n->v.text.text); return false;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: break;
                default: return false;  // comments, document nodes
            }
            const GumboElement& el = n->v.element;
            const bool foreign = el.tag_namespace != GUMBO_NAMESPACE_HTML;
            std::string name = element_name(el);
            // An epub:switch shows its fallback, the content of its epub:default; other prefixed elements, whose
            // prefix the page would have to declare, give way to their content.
            std::string_view base = name;
            // With the prefix taken off, "epub:switch" and a bare "switch" are treated alike.
            if (base.starts_with("epub:")) base.remove_prefix(5);
            // False drops the whole subtree. For a case element that leaves the default content as
            // what the reader sees.
            if (!foreign && (base == "case" || (xhtml11 && (name == "script" || name == "source" || name == "track"))))
                return false;
            if (!foreign && (base == "switch" || base == "default" || name.find(':') != std::string::npos ||
                             (xhtml11 && kUnwrapped.contains(name)))) {
                // An empty name stands for an element written without tags; the closing callback
                // still finds its entry to pop.
                names.emplace_back();
                return true;
            }
            // XHTML 1.1 has no MathML: a formula becomes its text.
            if (xhtml11 && el.tag_namespace == GUMBO_NAMESPACE_MATHML) {
                // An alttext that is present but empty counts as none, and the formula's own text
                // is used.
                const char* alt = attribute_value(el, "alttext");
                out += "<span class=\"math\">";
                out += text::escape_text(alt && *alt ? collapse_white_space(alt) : subtree_text(n));
                out += "</span>";
                // The formula's text is already out; going on into the children would write it
                // again.
                return false;
            }
            // Collected before writing, so that a repeated name can be found and a class merged.
            std::vector<std::pair<std::string, std::string>> attrs;
            // Where SVG or MathML starts inside the page, its namespace is declared (XLink too, for SVG links).
            if (foreign && !is_foreign(n->parent)) {
                const bool svg = el.tag_namespace == GUMBO_NAMESPACE_SVG;
                attrs.emplace_back("xmlns", std::string(svg ? kSvgNs : kMathNs));
                if (svg) attrs.emplace_back("xmlns:xlink", std::string(kXlinkNs));
            }
            // Holds the element's old name for as long as it still has to find a place in a class
            // attribute.
            std::string stand_in_class;
            if (xhtml11 && !foreign)
                if (const char* stand_in = xhtml11_stand_in(name)) {
                    stand_in_class = name;
                    name = stand_in;
                }
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                std::string_view attr_name = attr->name;
                // The source prefix comes off here and a fixed one goes on below, so a link
                // written under another prefix still comes out as xlink:href.
                if (const auto colon = attr_name.find(':'); colon != std::string_view::npos &&
                                                            attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
                    attr_name.remove_prefix(colon + 1);
                std::string written;
                switch (attr->attr_namespace) {
                    case GUMBO_ATTR_NAMESPACE_XLINK: written = "xlink:" + std::string(attr_name); break;
                    case GUMBO_ATTR_NAMESPACE_XML: written = "xml:" + std::string(attr_name); break;
                    case GUMBO_ATTR_NAMESPACE_XMLNS: continue;  // declared above where needed
                    case GUMBO_ATTR_NAMESPACE_NONE:
                        // The page declares no prefixes of its own, and an undeclared one would
                        // make the XML ill-formed, so an attribute such as epub:type goes.
                        if (attr_name.find(':') != std::string_view::npos || attr_name.starts_with("xmlns")) continue;
                        written = attr_name;
                        break;
                }
                if (xhtml11 && !foreign) {
                    if (xhtml11_drops(written)) continue;
                    // Renamed before the check for repeats, which compares the names as written.
                    if (written == "lang") written = "xml:lang";
                }
                std::string value = attr->value;
                if (!stand_in_class.empty() && written == "class") {
                    // The old name goes in front: a section with class "intro" becomes a div with
                    // class "section intro". Clearing it marks it as placed.
                    value = stand_in_class + (value.empty() ? "" : " " + value);
                    stand_in_class.clear();
                }
                // XML forbids the same attribute twice on an element, so the first one stays.
                if (std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == written; })) continue;
                attrs.emplace_back(std::move(written), std::move(value));
            }
            // The element had no class to merge with, so it gets one made of the old name alone.
            if (!stand_in_class.empty()) attrs.emplace_back("class", stand_in_class);
            out += '<';
            out += name;
            for (const auto& [attr_name, value] : attrs) {
                out += ' ';
                out += attr_name;
                out += "=\"";
                out += text::escape_attribute(value);
                out += '"';
            }
            // Looks at HTML elements alone: a foreign element that shares such a name may have
            // content and needs its end tag. No name is pushed, to go with the false.
            if (!foreign && is_void(name)) {
                out += "/>";
                return false;
            }
            out += '>';
            names.push_back(std::move(name));
            return true;
        },
        [&](const GumboNode*) {
            // An empty name belongs to an element that gave way to its content, which has no end
            // tag to write.
            if (!names.back().empty()) {
                out += "</";
                out += names.back();
                out += '>';
            }
            names.pop_back();
        });
}

// The '>' that closes a tag, from `from` on, quoted attribute values skipped; npos when the tag doesn't close.
std::size_t tag_end(std::string_view text, std::size_t from) {
    // Zero outside quotes, otherwise the character that ends the value. The other kind of quote is
    // plain text there, so in title="it's > 1" neither the apostrophe nor the > counts.
    char quote = 0;
    for (std::size_t k = from; k < text.size(); ++k) {
        const char c = text[k];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return k;
        }
    }
    return std::string_view::npos;
}

// An HTML parser ignores the closing slash on elements that aren't void, so a self-closed anchor
// would stay open and take in the text after it. The scan passes over comments, CDATA sections and
// the text of scripts and styles, where a < starts no element.
std::string expand_self_closing(std::string_view xhtml) {
    std::string out;
    out.reserve(xhtml.size() + xhtml.size() / 16);
    std::size_t pos = 0;  // copied up to here
    std::size_t i = 0;
    // Moves past the end mark, or to the end of the text when the mark is missing, so the outer
    // loop always ends.
    auto skip_to = [&](std::string_view end_mark) {
        const auto end = xhtml.find(end_mark, i);
        i = end == std::string_view::npos ? xhtml.size() : end + end_mark.size();
    };
    while (i < xhtml.size()) {
        if (xhtml[i] != '<') {
            ++i;
            continue;
        }
        const auto rest = xhtml.substr(i);
        if (rest.starts_with("<!--")) {
            skip_to("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            skip_to("]]>");
            continue;
        }
        // End tags, declarations and a stray < are stepped over; an element name starts with a
        // letter.
        if (rest.size() < 2 || !std::isalpha(static_cast<unsigned char>(rest[1]))) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < xhtml.size() && !std::isspace(static_cast<unsigned char>(xhtml[j])) && xhtml[j] != '/' && xhtml[j] != '>')
            ++j;
        const std::string_view name = xhtml.substr(i + 1, j - i - 1);
        const std::size_t end = tag_end(xhtml, j);
        // A tag that doesn't close ends the scan, and the last append copies the rest unchanged.
        if (end == std::string_view::npos) break;
        const std::string lower = text::ascii_lower(name);
        if (xhtml[end - 1] == '/' && end - 1 >= j && !is_void(lower)) {
            // Copies up to but not including the slash and then adds the end tag, with the name in
            // its source spelling.
            out.append(xhtml.substr(pos, end - 1 - pos));
            out += "></";
            out.append(name);
            out += '>';
            pos = end + 1;
            i = end + 1;
            continue;
        }
        i = end + 1;
        // The text of a script or a style is no markup.
        if (lower == "script" || lower == "style") skip_to("</" + lower);
    }
    out.append(xhtml.substr(pos));
    return out;
}

// First gathers the prefixes bound to MathML or SVG anywhere in the text, then removes them from
// start and end tags throughout, whatever the scope of the declaration. The declarations stay;
// serialize_node leaves them out later.
std::string drop_foreign_prefixes(std::string_view xhtml) {
    std::vector<std::string> prefixes;
    for (std::size_t at = xhtml.find("xmlns:"); at != std::string_view::npos; at = xhtml.find("xmlns:", at + 6)) {
        const auto eq = xhtml.find('=', at);
        // With no = after this place, a later declaration can't have one either, so the search
        // ends.
        if (eq == std::string_view::npos || eq + 1 >= xhtml.size()) break;
        const std::string prefix(text::trim_ascii(xhtml.substr(at + 6, eq - at - 6)));
        const char quote = xhtml[eq + 1];
        const auto close = quote == '"' || quote == '\'' ? xhtml.find(quote, eq + 2) : std::string_view::npos;
        // A value without quotes or without an end is passed over, and the search goes on.
        if (close == std::string_view::npos) continue;
        const auto ns = xhtml.substr(eq + 2, close - eq - 2);
        // "xmlns:" may also stand in running text, where the part before the next = can hold
        // blanks or brackets; such a string is no prefix.
        if ((ns == kMathNs || ns == kSvgNs) && !prefix.empty() && prefix.find_first_of("<>/ \t\n") == std::string::npos)
            prefixes.push_back(prefix);
    }
    if (prefixes.empty()) return std::string(xhtml);
    std::string out(xhtml);
    // The colon is part of what is searched for, so with prefix "m" the name "m:mi" becomes "mi",
    // while a plain "mi" isn't touched.
    for (const auto& p : prefixes)
        for (const auto& [from, to] : {std::pair{"<" + p + ":", std::string("<")}, std::pair{"</" + p + ":", std::string("</")}}) {
            // Built as a new string in one sweep; cutting prefixes out in place would move the
            // tail for each match.
            std::string next;
            std::size_t pos = 0;
            for (auto at = out.find(from); at != std::string::npos; at = out.find(from, pos)) {
                next.append(out, pos, at - pos);
                next += to;
                pos = at + from.size();
            }
            next.append(out, pos, std::string::npos);
            out = std::move(next);
        }
    return out;
}

std::expected<std::string, std::string> normalize_fragment(std::string_view html, std::string_view what, bool xhtml11) {
    GumboOptions options = kGumboDefaultOptions;
    // Parsed as the content of a body, so the parser doesn't look for a document with a head of
    // its own.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // Gumbo's nodes point into the text they came from, and element_name reads original_tag, so
    // this string must outlive the serialising below.
    const std::string expanded = expand_self_closing(html);
    auto tree = markup_tree::HtmlTree::parse(expanded, what, markup_tree::kMaxContentDepth, options);
    if (!tree) return std::unexpected(tree.error());
    std::string out;
    // The root is a wrapper made by the parser, so its children are written and not the root
    // itself. Without a usable root the result is an empty string, not an error.
    const GumboNode* root = tree->output().root;
    if (root && root->type == GUMBO_NODE_ELEMENT) {
        const auto& children = root->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            serialize_node(static_cast<const GumboNode*>(children.data[i]), out, xhtml11);
    }
    return out;
}

// The anchor element and its text stay, without a target. The pattern knows double quotes alone,
// which is what serialize_node writes, so this has to run on its output.
std::string remove_headword_links(std::string_view text) {
    static const dict_regex::Regex pattern("\\s*href=\"(?:content_\\d+\\.html)?#hw_[^\"]+\"");
    return pattern.remove_all(text);
}

// Goes through the tags of a serialised page and gives pictures their names in the book. The map's
// keys are source paths, so `document_href` must be the page's source path and not its new name.
std::string rewrite_image_sources(std::string_view text, std::string_view document_href,
                                  const std::vector<EpubImage>& images, const ImageMap& map) {
    std::string out;
    out.reserve(text.size());
    // In front of a relative source before normalising: for a page in "text/", "../img/a.png"
    // becomes "text/../img/a.png" and then "img/a.png".
    const std::string dir = links::href_directory(document_href);
    std::size_t pos = 0;  // copied up to here
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        auto rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            // A comment may hold > or a whole img, so it is skipped as one piece.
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
        const std::size_t end = tag_end(text, j);
        // The unclosed tag and what follows are copied unchanged by the last append.
        if (end == std::string_view::npos) break;
        if (name != "img" && name != "image") {
            // `pos` stays behind, so this tag is copied later together with the text around it.
            i = end + 1;
            continue;
        }
        const auto tag = text.substr(i, end + 1 - i);
        // An img's source; an SVG image's link (XLink, or SVG 2's plain href).
        auto srcs = links::find_attr_values(tag, name, name == "img" ? "src" : "xlink:href");
        if (srcs.empty() && name == "image") srcs = links::find_attr_values(tag, name, "href");
        // The link is written back under the name it had; the start of the match shows whether
        // that was xlink:href. Without a match the name isn't used.
        const std::string attr_name = name == "img" ? "src" : tag.substr(srcs.empty() ? 0 : srcs.front().begin).starts_with("xlink:") ? "xlink:href" : "href";
        std::optional<std::size_t> found;
        if (!srcs.empty()) {
            // The value is still markup: "a&amp;b.png" has to become "a&b.png" to match a file
            // name.
            const auto value = unescape_basic(srcs.front().value);
            if (links::is_external_url(text::trim_html_space(value))) {
                i = end + 1;
                continue;
            }
            // Split before decoding, or a %23 in a file name would turn into a # and be taken for
            // a fragment.
            auto path = links::percent_decode(links::split_fragment(value).first);
            auto key = links::normalize_segments(dir + path);
            if (auto it = map.find(key); it != map.end() && it->second < images.size()) found = it->second;
        }
        // This copies the text before the tag. An img whose picture wasn't carried over adds
        // nothing more and so disappears, while external ones went on above and stay.
        out.append(text.substr(pos, i - pos));
        if (found) {
            const auto& src = srcs.front();
            out.append(tag.substr(0, src.begin));
            out += attr_name + "=\"" + text::escape_attribute(images[*found].href) + "\"";
            out.append(tag.substr(src.end));
        }
        pos = end + 1;
        i = end + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// Documents come back in spine order and are numbered by the pages kept, so a skipped page leaves
// no gap in the names.
std::expected<std::vector<EpubContentDoc>, std::string> write_epub_content(const opf::Package& package,
                                                                         std::string_view title,
                                                                         std::string_view language,
                                                                         const std::vector<EpubImage>& images,
                                                                         const ImageMap& map, bool xhtml11) {
    // One page between the two passes: its source path, which links and pictures are resolved
    // against, and the anchor ids other pages may point to.
    struct Work {
        std::string href;
        std::string title;
        std::string body;
        std::set<std::string> ids;
    };
    std::vector<Work> work;
    std::vector<std::string> hrefs;
    std::vector<fs::path> paths;
    std::vector<bool> image_pages;
    // The three lists grow together and only for entries whose file resolves, so one index serves
    // them all.
    for (const auto& e : package.spine)
        if (auto p = opf::resolve_file(package, e.href)) {
            hrefs.push_back(e.href);
            paths.push_back(*p);
            const auto item = package.manifest.find(e.idref);
            // An entry with no manifest item is treated as a text page.
            image_pages.push_back(item != package.manifest.end() && item->second.media_type.starts_with("image/"));
        }
    for (std::size_t d = 0; d < hrefs.size() && d < paths.size(); ++d) {
        if (image_pages[d]) {
            // A picture in the spine becomes a page that shows it.
            const auto slash = hrefs[d].rfind('/');
            Work w;
            w.href = hrefs[d];
            w.title = std::string(title);
            // The source is relative to the picture's own folder, because rewrite_image_sources
            // puts the folder of w.href in front again: "pics/a.png" gives "a.png" here.
            w.body = "<img src=\"" + text::escape_attribute(slash == std::string::npos ? hrefs[d] : hrefs[d].substr(slash + 1)) +
                     "\" alt=\"\"/>";
            work.push_back(std::move(w));
            continue;
        }
        auto text = read_text(paths[d]);
        // A page that can't be read is left out without an error; links to it are then treated as
        // not found.
        if (!text) continue;
        *text = drop_foreign_prefixes(*text);
        // Lowering ASCII letters changes no lengths, so positions found here hold in *text too. It
        // has to come after the prefixes are dropped, which moves the text.
        const auto lower = text::ascii_lower(*text);
        Work w;
        w.href = hrefs[d];
        if (auto t = lower.find("<title>"); t != std::string::npos) {
            if (auto e = lower.find("</title>", t + 7); e != std::string::npos)
                w.title = collapse_white_space(std::string_view(*text).substr(t + 7, e - t - 7));
        }
        // A missing or blank page title gives way to the book's.
        if (w.title.empty()) w.title = std::string(title);
        // Without a body tag the whole text is taken, and without its end tag everything after the
        // start tag.
        std::string_view body = *text;
        if (auto b = lower.find("<body"); b != std::string::npos) {
            auto gt = lower.find('>', b);
            if (gt != std::string::npos) {
                auto close = lower.find("</body>", gt + 1);
                body = std::string_view(*text).substr(gt + 1, close == std::string::npos ? std::string::npos : close - gt - 1);
            }
        }
        auto fragment =
            normalize_fragment(strip_kindle_markup(body), fmt::format("content document {}", hrefs[d]), xhtml11);
        // One refused page ends the whole conversion, with the page's source path in the error.
        if (!fragment) return std::unexpected(fragment.error());
        w.body = remove_headword_links(*fragment);
        work.push_back(std::move(w));
    }

    // Built from the kept pages alone, so the indices it leads to are places in `work`.
    std::vector<std::string> work_hrefs;
    for (const auto& w : work) work_hrefs.push_back(w.href);
    const auto href_map = kf8::file_index_map(work_hrefs);
    // Needs all the pages done first, as a link may point forward to a page later in the spine.
    for (auto& w : work)
        for (auto& [id, offset] : links::collect_anchor_ids(w.body)) w.ids.insert(id);

    std::vector<EpubContentDoc> docs;
    const std::map<std::string, std::size_t> no_extra;
    for (std::size_t d = 0; d < work.size(); ++d) {
        const auto& w = work[d];
        std::string body;
        std::size_t pos = 0;
        // The positions refer to w.body, which stays unchanged while `body` is put together from
        // pieces of it; `pos` marks how far it has been copied.
        for (const auto& attr : links::find_attr_values(w.body, "a", "href")) {
            const auto value = text::trim_html_space(attr.value);
            if (value.empty() || links::is_external_url(value)) continue;
            auto resolved = links::resolve_href(w.href, d, unescape_basic(value), href_map, no_extra);
            if (resolved.kind == links::ResolvedHref::Kind::Unchanged) continue;
            // A link to a page outside the book loses its href and the white space before it, and
            // its text stays. The bound at `pos` keeps the step back from reaching text already
            // copied.
            if (resolved.kind == links::ResolvedHref::Kind::NotFound) {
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
            // A link within the page stays as it is when its target exists; otherwise it leads to
            // the top of the page.
            if (value.front() == '#' && k == d) {
                // The ids were collected from serialised markup, so the plain fragment is escaped
                // before it is compared with them.
                if (f && w.ids.contains(text::escape_attribute(*f))) continue;
                replacement = fmt::format("href=\"content_{}.xhtml\"", number2(d + 1));
            } else if (f && k < work.size() && work[k].ids.contains(text::escape_attribute(*f))) {
                // k counts from 0 and the names from 1: page index 4 with fragment "x" gives
                // "content_05.xhtml#x".
                replacement = fmt::format("href=\"content_{}.xhtml#{}\"", number2(k + 1), text::escape_attribute(*f));
            } else {
                // The target id isn't on that page, so the fragment goes and the link still opens
                // the page.
                replacement = fmt::format("href=\"content_{}.xhtml\"", number2(k + 1));
            }
            body.append(w.body, pos, attr.begin - pos);
            body += replacement;
            pos = attr.end;
        }
        body.append(w.body, pos, std::string::npos);
        // Comes after the links, whose positions it would shift. The picture sources are still
        // those of the source, hence w.href.
        body = rewrite_image_sources(body, w.href, images, map);

        EpubContentDoc doc;
        // Must stay the same numbering as in the links written above.
        doc.href = "content_" + number2(d + 1) + ".xhtml";
        doc.id = "content_" + number2(d + 1);
        doc.title = w.title;
        doc.xhtml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (xhtml11)  // XHTML 1.1 has xml:lang only
            doc.xhtml += fmt::format("<html xmlns=\"{}\" xml:lang=\"{}\">\n", kXhtmlNs, text::escape_attribute(language));
        else
            doc.xhtml += fmt::format("<html xmlns=\"{}\" xml:lang=\"{}\" lang=\"{}\">\n", kXhtmlNs,
                                     text::escape_attribute(language), text::escape_attribute(language));
        doc.xhtml += fmt::format("<head><title>{}</title></head>\n", text::escape_text(w.title));
        // XHTML 1.1 doesn't allow loose text directly in the body; the div gives it a place.
        doc.xhtml += "<body>\n<div>\n";
        doc.xhtml += body;
        doc.xhtml += "\n</div>\n</body>\n</html>\n";
        std::vector<std::string> properties;
        // EPUB 3 wants these features named in the manifest. The blank after "math" and "svg" is
        // there because serialize_node puts xmlns on the outermost element, while a script may
        // have no attributes. EPUB 2 output ignores the result.
        if (body.find("<math ") != std::string::npos) properties.emplace_back("mathml");
        if (body.find("<script") != std::string::npos) properties.emplace_back("scripted");
        if (body.find("<svg ") != std::string::npos) properties.emplace_back("svg");
        // Joined with single blanks, as in "mathml svg"; a page with none of them keeps an empty
        // string, and no attribute is written.
        for (const auto& p : properties) doc.properties += (doc.properties.empty() ? "" : " ") + p;
        docs.push_back(std::move(doc));
    }
    return docs;
}

}  // namespace flintmoor::epub_build
