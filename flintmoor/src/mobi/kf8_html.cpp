/*
 * Prepares book documents for Kindle output: parses them, replaces references to resources, sheets
 * and documents with Kindle forms or placeholders, and writes them back as markup.
 * prepare_kf8_document and prepare_mobi7_body both load a pugixml tree, edit it in a walk, remove
 * nodes afterwards, and serialise; element offsets are measured last, on the finished text.
 * HtmlContext is the state shared between documents: links, style flows and the aid counter grow
 * with each call, so the order of documents decides the numbers. choose_fragments then cuts a
 * prepared KF8 text at element boundaries.
 */
#include "mobi/kf8_html.hpp"

#include "markup/css.hpp"
#include "markup/html_check.hpp"
#include "mobi/kf8.hpp"
#include "markup/markup_tree.hpp"
#include "epub/links.hpp"
#include "mobi/mobi.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <gumbo.h>
#include <pugixml.hpp>

#include <algorithm>

namespace flintmoor::kf8 {

namespace {

using html_check::XmlEvent;
using html_check::XmlPullReader;

// Entities, line ends and attribute white space stay as written in the source. Strings in the tree
// are therefore raw markup: code that compares or resolves a value has to run decode_entities
// first, and text put into the tree must already be escaped.
constexpr unsigned kParseFlags = (pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                  pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi) &
                                 ~pugi::parse_escapes & ~pugi::parse_eol & ~pugi::parse_wconv_attribute;
// The counterpart of the parse flags: escaping on output would turn a kept &amp; into &amp;amp;.
constexpr unsigned kFormat = pugi::format_raw | pugi::format_no_escapes;

// Drops a namespace prefix and the case, so svg:Image compares as image.
std::string local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return text::ascii_lower(name);
}

// mailto:someone is external; notes/a:b.xhtml and ch1.xhtml#a:b are not, since the slash or hash
// comes before the colon.
bool is_external(std::string_view href) {
    // A scheme before any "/", "?" or "#" marks an outside reference.
    for (char c : href) {
        if (c == ':') return true;
        if (c == '/' || c == '?' || c == '#') return false;
    }
    return false;
}

// pugixml hands over its output in pieces, so each call appends.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Raw attribute values were kept as written; a bare double quote would break the double-quoted output.
void fix_quotes(pugi::xml_node root) {
    // The single-quoted source value 'say "hi"' becomes say &quot;hi&quot;. Values without a
    // double quote are left untouched.
    for (auto n = root; n; ) {
        for (auto a : n.attributes()) {
            std::string_view v = a.value();
            if (v.find('"') == std::string_view::npos) continue;
            std::string fixed;
            for (char c : v) {
                if (c == '"') fixed += "&quot;";
                else fixed.push_back(c);
            }
            a.set_value(fixed.c_str());
        }
        // depth-first walk without recursion
        if (n.first_child()) n = n.first_child();
        else {
            while (n && !n.next_sibling() && n != root) n = n.parent();
            // Climbing stops at the root, so siblings of the starting node are not visited.
            if (!n || n == root) break;
            n = n.next_sibling();
        }
    }
}


// Tags Gumbo does not know have no normalised name, so theirs is read from the source text. A name
// with characters outside the accepted set becomes span, which keeps the content while the result
// can still be parsed as XML. Start and end tags both call this with the same element, so they
// agree.
std::string gumbo_element_name(const GumboElement& el) {
    std::string name = el.tag == GUMBO_TAG_UNKNOWN ? std::string() : gumbo_normalized_tagname(el.tag);
    if (name.empty()) {
        GumboStringPiece piece = el.original_tag;
        // Narrows the piece from the whole tag to its name, which is why it works on a copy and
        // not on the node's own field.
        gumbo_tag_from_original_text(&piece);
        name.assign(piece.data, piece.length);
        name = text::ascii_lower(name);
    }
    bool valid = !name.empty();
    for (char ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == ':' || ch == '.')) valid = false;
    return valid ? name : "span";
}

// The first callback writes what comes before the children and returns true when they should
// follow; the second writes the end tag. Text, comments and void elements are complete after the
// first callback and return false.
void gumbo_serialize(const GumboNode* root, std::string& out) {
    markup_tree::walk_html(
        root,
        [&](const GumboNode* node) {
            switch (node->type) {
                case GUMBO_NODE_DOCUMENT: return true;
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE: text::append_escaped(out, node->v.text.text, false); return false;
                case GUMBO_NODE_CDATA:
                    out += "<![CDATA[";
                    out += node->v.text.text;
                    out += "]]>";
                    return false;
                case GUMBO_NODE_COMMENT: {
                    std::string_view c = node->v.text.text;
                    // XML does not allow a double hyphen inside a comment, so such a comment is
                    // dropped rather than making the second parse fail.
                    if (c.find("--") == std::string_view::npos) {
                        out += "<!--";
                        out += c;
                        out += "-->";
                    }
                    return false;
                }
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: break;
            }
            const GumboElement& el = node->v.element;
            const std::string name = gumbo_element_name(el);
            out += "<" + name;
            bool has_xmlns = false;
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                std::string_view an = a->name;
                // HTML parsing accepts attribute names that XML cannot hold; one of them would
                // make the whole document unreadable, so the attribute is left out.
                if (an.empty() || an.find_first_of("\"'<>=/ ") != std::string_view::npos) continue;
                if (an == "xmlns") has_xmlns = true;
                out += " ";
                out += an;
                out += "=\"";
                text::append_escaped(out, a->value, true);
                out += "\"";
            }
            if (name == "html" && !has_xmlns) out += " xmlns=\"http://www.w3.org/1999/xhtml\"";
            static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                         "link", "meta", "param", "source", "track", "wbr"};
            if (std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid)) {
                out += "/>";
                return false;
            }
            out += ">";
            return true;
        },
        [&](const GumboNode* node) {
            // Apart from the document, the node must be an element here: text nodes keep other
            // data in the same union. That holds as long as this runs only for nodes the first
            // callback returned true for.
            if (node->type == GUMBO_NODE_DOCUMENT) return;
            out += "</" + gumbo_element_name(node->v.element) + ">";
        });
}

// Loads a document as XML, or else as HTML turned into well-formed markup. Refuses documents nested deeper than
// markup_tree::kMaxContentDepth or with too many attributes on one element.
std::expected<void, std::string> load_document(pugi::xml_document& doc, std::string_view text, const std::string& doc_href) {
    const std::string what = fmt::format("content document {}", doc_href);
    // Well-formed documents take this path and keep their own markup. A failed load leaves nothing
    // that matters, as the second load replaces the contents of doc.
    if (!doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_auto)) {
        auto tree = markup_tree::HtmlTree::parse(text, what);
        if (!tree) return std::unexpected(tree.error());
        std::string xhtml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
        gumbo_serialize(tree->output().document, xhtml);
        if (!doc.load_buffer(xhtml.data(), xhtml.size(), kParseFlags, pugi::encoding_utf8))
            return std::unexpected(what + " is not well-formed XHTML");
    }
    // Checked on whichever tree was loaded, so the XML path and the HTML path meet the same limit.
    if (markup_tree::deeper_than(doc, markup_tree::kMaxContentDepth))
        return std::unexpected(markup_tree::depth_error(what, markup_tree::kMaxContentDepth));
    return {};
}

// Reads the raw text of one start tag, beginning after the "<". The result is a view into tag with
// its entities still encoded, so it must not outlive that text. Names are compared exactly, case
// included, and the first match wins.
std::optional<std::string_view> attr_value(std::string_view tag, std::string_view wanted) {
    // tag: "<name attr=... >"
    std::size_t i = 1;
    while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
    while (i < tag.size()) {
        while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
        if (i >= tag.size() || tag[i] == '>') break;
        const std::size_t name_start = i;
        while (i < tag.size() && tag[i] != '=' && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>') ++i;
        const auto name = tag.substr(name_start, i - name_start);
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        // An attribute without a value, such as disabled in <input disabled id="x">, is passed
        // over; i already stands at the next name.
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i >= tag.size()) break;
        std::string_view value;
        if (tag[i] == '"' || tag[i] == '\'') {
            const char q = tag[i++];
            const auto close = tag.find(q, i);
            // An unclosed quote leaves no reliable place to go on, so the search ends without a
            // result.
            if (close == std::string_view::npos) break;
            value = tag.substr(i, close - i);
            i = close + 1;
        } else {
            // An unquoted value ends at white space or ">", so slashes stay part of it, as in
            // href=a/b.
            const std::size_t vs = i;
            while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>') ++i;
            value = tag.substr(vs, i - vs);
        }
        if (name == wanted) return value;
    }
    return std::nullopt;
}

// Resource 10 of type image/jpeg gives kindle:embed:000A?mime=image/jpeg.
std::string embed_ref(const ResourceRef& r) { return "kindle:embed:" + base32(r.number, 4) + "?mime=" + r.mime; }

// CSS urls name the resource alone, as other tools' KF8 files do: readers that look fonts up by the plain form
// find nothing behind a query.
std::string css_embed_url(const ResourceRef& r) { return "url(kindle:embed:" + base32(r.number, 4) + ")"; }

// Resolves an href of the document to a link placeholder; false when it is not a link into the book.
// Sheets imported inside imports deeper than this are left as @import rules.
constexpr int kMaxImportDepth = 16;

// Declared ahead because it and inline_imports call each other, one round for each level of
// imports.
std::string stylesheet_text(std::string_view css, const std::string& css_href, HtmlContext& ctx,
                            std::vector<std::string>& chain);

// The top-level @import rules of a sheet whose target the book holds become that sheet's own text (its urls
// resolved from where it stands), wrapped in @media when the import names media: the rules reach the flow where
// the cascade puts them, and readers need not follow an import into another flow.
std::string inline_imports(std::string_view css, const std::string& css_href, HtmlContext& ctx,
                           std::vector<std::string>& chain) {
    using css::TokenType;
    // Tokens are used only to find the rules; the text itself is copied from css by their begin
    // and end offsets, so the rest of the sheet keeps its spelling.
    const auto tokens = css::tokenize(css);
    std::string out;
    std::size_t done = 0;  // css before this offset is in out
    // Imports count only before the first other rule, as in a browser.
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto& t = tokens[k];
        if (t.type == TokenType::Whitespace || t.type == TokenType::CDO || t.type == TokenType::CDC) continue;
        if (t.type != TokenType::AtKeyword) break;
        const std::string name = text::ascii_lower(t.value);
        if (name != "import" && name != "charset") break;
        std::size_t end = k + 1;
        while (end < tokens.size() && tokens[end].type != TokenType::Semicolon && tokens[end].type != TokenType::LeftCurly &&
               tokens[end].type != TokenType::EndOfFile)
            ++end;
        if (end >= tokens.size() || tokens[end].type != TokenType::Semicolon) break;
        const std::size_t statement_end = end;
        // Moves the loop on to the semicolon, so the next round starts behind this statement. t
        // still refers to the at-keyword.
        k = end;
        if (name == "charset" && chain.size() > 1) {
            // An imported sheet's @charset would stand mid-flow, where it means nothing.
            out += rewrite_css(css.substr(done, t.begin - done), css_href, ctx);
            done = tokens[statement_end].end;
            continue;
        }
        // The @charset of the outermost sheet stays: done is not moved, so the text is copied with
        // the next piece.
        if (name != "import") continue;
        // k already stands on the semicolon, so the position of the at-keyword is worked out from
        // the address of t.
        std::size_t j = static_cast<std::size_t>(&t - tokens.data()) + 1;
        while (j < end && tokens[j].type == TokenType::Whitespace) ++j;
        std::string target;
        if (j < end && (tokens[j].type == TokenType::String || tokens[j].type == TokenType::Url)) {
            target = tokens[j].value;
        } else if (j < end && tokens[j].type == TokenType::Function && text::ascii_lower(tokens[j].value) == "url") {
            ++j;
            while (j < end && tokens[j].type == TokenType::Whitespace) ++j;
            if (j < end && tokens[j].type == TokenType::String) target = tokens[j].value;
            while (j < end && tokens[j].type != TokenType::RightParen) ++j;
            if (j >= end) continue;
        } else {
            continue;
        }
        // What stands between the target and the semicolon is taken as the media list: @import
        // "a.css" screen; gives screen.
        const std::string media{text::trim_ascii(css.substr(tokens[j].end, tokens[statement_end].begin - tokens[j].end))};
        // From here on, each continue leaves done where it is, so the rule is later copied as it
        // was written.
        if (target.empty() || is_external(target)) continue;
        const std::string href = resolve_href(css_href, target);
        // chain holds the sheets now being expanded, the outermost included. If a imports b and b
        // imports a, the inner rule is found in the chain and stays an @import. The entry is
        // popped after use, so two sheets may both import a third one.
        if (chain.size() >= static_cast<std::size_t>(kMaxImportDepth) || std::ranges::find(chain, href) != chain.end()) continue;
        auto imported = ctx.read(href);
        if (!imported) continue;
        // The text ahead of the rule is rewritten against this sheet's own path. The imported text
        // was rewritten against its path already, and must not go through rewrite_css a second
        // time with the wrong base.
        out += rewrite_css(css.substr(done, t.begin - done), css_href, ctx);
        chain.push_back(href);
        const std::string inner = stylesheet_text(*imported, href, ctx, chain);
        chain.pop_back();
        const bool all_media = media.empty() || text::ascii_lower(media) == "all";
        if (!all_media) out += "@media " + media + " {\n";
        out += inner;
        // Keeps the closing brace or the following rule off the last line of the imported text.
        if (!inner.empty() && inner.back() != '\n') out += '\n';
        if (!all_media) out += "}\n";
        done = tokens[statement_end].end;
    }
    out += rewrite_css(css.substr(done), css_href, ctx);
    return out;
}

// Stripping comes before the imports are expanded, and each imported sheet passes through here
// itself, so the rules hold at every level that is inlined.
std::string stylesheet_text(std::string_view css, const std::string& css_href, HtmlContext& ctx,
                            std::vector<std::string>& chain) {
    if (ctx.strip_font_family) {
        const std::string stripped = strip_font_family(css);
        return inline_imports(stripped, css_href, ctx, chain);
    }
    return inline_imports(css, css_href, ctx, chain);
}

// The chain starts with the sheet itself, normalised in the same way as resolved imports, so a
// sheet that imports itself is recognised.
std::string stylesheet_text(std::string_view css, const std::string& css_href, HtmlContext& ctx) {
    std::vector<std::string> chain{normalize_path(css_href)};
    return stylesheet_text(css, css_href, ctx, chain);
}

// For the document text/ch1.xhtml, the href ch2.xhtml#n1 looks up text/ch2.xhtml in ctx.files and
// stores the number found there with the fragment n1. link is written only on success.
bool link_placeholder(std::string_view raw, const std::string& doc_href, HtmlContext& ctx, LinkRef& link) {
    // Decoding has to come before the search for "#", as a numeric entity such as &#38; contains
    // one itself.
    const std::string href = decode_entities(raw);
    if (href.empty() || is_external(href)) return false;
    std::string fragment;
    std::string file_part = href;
    if (auto hash = href.find('#'); hash != std::string::npos) {
        fragment = links::percent_decode_bytes(href.substr(hash + 1));
        file_part = href.substr(0, hash);
    }
    // A bare fragment points into the same document. It needs its own case, since resolving an
    // empty path would give the folder instead of the file.
    const std::string target = file_part.empty() ? normalize_path(doc_href) : resolve_href(doc_href, file_part);
    auto it = ctx.files.find(target);
    if (it == ctx.files.end()) return false;
    link = {it->second, fragment};
    return true;
}

}  // namespace

bool is_font_mime(std::string_view mime) { return mime == FONT_MIME_OPENTYPE || mime == FONT_MIME_TRUETYPE; }

// Unquoted, as Kindle files write it; other readers look for this form.
std::string font_url(const ResourceRef& r) { return css_embed_url(r); }



// From OEBPS/text/c1.xhtml, the reference ../img/a.png becomes OEBPS/text/../img/a.png and is
// normalised to OEBPS/img/a.png. A leading slash leaves the folder of the base out. The fragment
// is dropped.
std::string resolve_href(const std::string& base_href, std::string_view ref) {
    if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
    if (ref.starts_with("/")) return normalize_path(ref);
    const auto slash = base_href.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : base_href.substr(0, slash + 1);
    return normalize_path(dir + std::string(ref));
}

// Decodes the five XML names and numeric references in a single pass, so &amp;lt; gives &lt; and
// not "<". Other names, such as &nbsp;, stay as they are.
std::string decode_entities(std::string_view v) {
    if (v.find('&') == std::string_view::npos) return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '&') {
            const auto semi = v.find(';', i);
            // The limit leaves nine characters for the name, enough for #x10FFFF, and keeps a lone
            // "&" from pairing with a semicolon far away.
            if (semi != std::string_view::npos && semi - i <= 10) {
                const auto name = v.substr(i + 1, semi - i - 1);
                std::optional<std::uint32_t> cp;
                if (name == "amp") cp = '&';
                else if (name == "lt") cp = '<';
                else if (name == "gt") cp = '>';
                else if (name == "quot") cp = '"';
                else if (name == "apos") cp = '\'';
                else if (name.starts_with("#x") || name.starts_with("#X")) cp = std::strtoul(std::string(name.substr(2)).c_str(), nullptr, 16);
                else if (name.starts_with("#")) cp = std::strtoul(std::string(name.substr(1)).c_str(), nullptr, 10);
                // A reference without digits parses as 0 and fails here, as do numbers above
                // U+10FFFF; both stay in the text as written.
                if (cp && *cp > 0 && *cp < 0x110000) {
                    text::append_utf8(out, static_cast<char32_t>(*cp));
                    i = semi;
                    continue;
                }
            }
        }
        out.push_back(v[i]);
    }
    return out;
}

// Copies the sheet and replaces each url() whose target is a known resource; i marks the start of
// the text not copied yet. External and unknown targets keep their original text, quotes included.
// With no closing parenthesis the scan ends and the rest is copied unchanged.
std::string rewrite_css(std::string_view css, const std::string& css_href, const HtmlContext& ctx) {
    std::string out;
    out.reserve(css.size());
    std::size_t i = 0;
    while (true) {
        const auto at = css.find("url(", i);
        if (at == std::string_view::npos) break;
        const auto close = css.find(')', at);
        if (close == std::string_view::npos) break;
        std::string_view inner = css.substr(at + 4, close - at - 4);
        inner = text::trim_ascii(inner);
        // The length test stops a single quote character from counting as both opening and closing
        // quote.
        if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front())
            inner = inner.substr(1, inner.size() - 2);
        out.append(css.substr(i, at - i));
        auto it = is_external(inner) ? ctx.resources.end() : ctx.resources.find(resolve_href(css_href, inner));
        if (it == ctx.resources.end()) {
            out.append(css.substr(at, close + 1 - at));
            i = close + 1;
            continue;
        }
        i = close + 1;
        if (is_font_mime(it->second.mime)) {
            // Fonts in the form KF8 files carry: a quoted url, no format() hint (the font may have been unwrapped).
            out += font_url(it->second);
            // For url("f.otf") format("opentype") with resource 1 the output is
            // url(kindle:embed:0001): moving i behind the hint drops it together with the space
            // before it. A hint that is not closed stays.
            std::size_t k = i;
            while (k < css.size() && text::is_html_space(css[k])) ++k;
            if (css.substr(k).starts_with("format(")) {
                const auto hint_end = css.find(')', k);
                if (hint_end != std::string_view::npos) i = hint_end + 1;
            }
        } else {
            out += css_embed_url(it->second);
        }
    }
    out.append(css.substr(i));
    return out;
}

// Copies the sheet without its font-family declarations: p{font-family:"A;B",serif;color:red}
// becomes p{color:red}. Strings and comments are followed, so a semicolon or brace inside them is
// not taken for the end of a declaration. The font shorthand is not touched.
std::string strip_font_family(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    std::size_t i = 0;
    char quote = 0;
    bool at_declaration = true;  // after "{", ";" or the start: a property name may follow
    while (i < css.size()) {
        const char c = css[i];
        if (quote) {
            out.push_back(c);
            // The character after a backslash is copied along, so an escaped quote does not end
            // the string.
            if (c == '\\' && i + 1 < css.size()) out.push_back(css[++i]);
            else if (c == quote) quote = 0;
            ++i;
            continue;
        }
        // at_declaration is left as it was, so a property that follows a comment is still
        // recognised.
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            const auto end = css.find("*/", i + 2);
            const std::size_t stop = end == std::string_view::npos ? css.size() : end + 2;
            out.append(css.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (at_declaration && !std::isspace(static_cast<unsigned char>(c))) {
            at_declaration = false;
            std::string_view rest = css.substr(i);
            if (rest.size() > 11 && text::ascii_lower(rest.substr(0, 11)) == "font-family") {
                std::size_t k = i + 11;
                while (k < css.size() && std::isspace(static_cast<unsigned char>(css[k]))) ++k;
                // The colon is required, so a longer property name that merely starts with
                // font-family is copied like any other.
                if (k < css.size() && css[k] == ':') {
                    // Skip the value up to ";" (consumed) or "}" (kept), outside strings.
                    char q = 0;
                    for (++k; k < css.size(); ++k) {
                        if (q) {
                            if (css[k] == '\\') ++k;
                            else if (css[k] == q) q = 0;
                        } else if (css[k] == '"' || css[k] == '\'') {
                            q = css[k];
                        } else if (css[k] == ';') {
                            ++k;
                            while (k < css.size() && (css[k] == ' ' || css[k] == '\t')) ++k;
                            break;
                        } else if (css[k] == '}') {
                            break;
                        }
                    }
                    // The text between i and k is skipped, not copied. If "}" ended the value, k
                    // points at it and the next round writes it, keeping the block closed.
                    i = k;
                    at_declaration = true;
                    continue;
                }
            }
        }
        if (c == '"' || c == '\'') quote = c;
        if (c == '{' || c == ';') at_declaration = true;
        if (c == '}') at_declaration = true;
        out.push_back(c);
        ++i;
    }
    return out;
}

// Maps each id, and the name of an a element, to the offset of the "<" of its tag in text. emplace
// keeps the first when a name repeats. Reading stops at a parse error with the names found so far.
std::map<std::string, std::size_t> element_ids(std::string_view text, std::size_t from) {
    std::map<std::string, std::size_t> ids;
    XmlPullReader reader(text, from);
    for (auto ev = reader.next(); ev.kind != XmlEvent::Eof && ev.kind != XmlEvent::Error; ev = reader.next()) {
        if (ev.kind != XmlEvent::Start && ev.kind != XmlEvent::Empty) continue;
        const auto tag = text.substr(ev.position, ev.end - ev.position);
        if (auto id = attr_value(tag, "id")) ids.emplace(decode_entities(*id), ev.position);
        if (text::ascii_lower(ev.name) == "a")
            if (auto name = attr_value(tag, "name")) ids.emplace(decode_entities(*name), ev.position);
    }
    return ids;
}

// Rewrites the references of one document and gives elements from the body on an aid, then
// serialises the tree. Links become numbered placeholders whose targets wait in ctx.links, and
// each sheet becomes a flow that later documents with the same context reuse.
std::expected<PreparedDoc, std::string> prepare_kf8_document(std::string_view xhtml, const std::string& doc_href,
                                                             HtmlContext& ctx) {
    pugi::xml_document doc;
    if (auto loaded = load_document(doc, xhtml, doc_href); !loaded) return std::unexpected(loaded.error());
    fix_quotes(doc);

    // Nodes are only noted during the walk and removed after it, since the walk still needs their
    // siblings and parents.
    std::vector<pugi::xml_node> to_remove;
    int bodies = 0;  // body elements open around the node
    auto visit = [&](pugi::xml_node child) -> bool {
            if (child.type() != pugi::node_element) return false;
            const std::string name = local_name(child);
            // Counted before the aid is given out, so the body element gets one as well. The
            // second callback of the walk counts it down again on leaving.
            if (name == "body") ++bodies;
            const bool body = bodies > 0;
            if (name == "link") {
                const std::string rel = text::ascii_lower(child.attribute("rel").value());
                auto href = child.attribute("href");
                if (rel.find("stylesheet") != std::string::npos && href && !is_external(href.value())) {
                    const std::string css_href = resolve_href(doc_href, decode_entities(href.value()));
                    auto known = ctx.css_by_href.find(css_href);
                    std::uint32_t flow = 0;
                    if (known != ctx.css_by_href.end()) {
                        flow = known->second;
                    } else if (auto css = ctx.read(css_href)) {
                        ctx.css_flows.push_back(stylesheet_text(*css, css_href, ctx));
                        // Taken after the push, so the first sheet has number 1 and 0 stays free
                        // to mean that no sheet was found.
                        flow = static_cast<std::uint32_t>(ctx.css_flows.size());
                        ctx.css_by_href.emplace(css_href, flow);
                    }
                    if (flow) {
                        href.set_value((std::string(kCssFlowMarker) + base32(flow, 3) + "?mime=text/css").c_str());
                        if (!child.attribute("type")) child.append_attribute("type") = "text/css";
                    } else {
                        // The sheet could not be read, so the link would lead nowhere.
                        to_remove.push_back(child);
                    }
                }
            } else if (name == "style") {
                for (auto t = child.first_child(); t; t = t.next_sibling())
                    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) {
                        // Rules inside the document resolve their urls from the document's own
                        // path.
                        t.set_value(stylesheet_text(t.value(), doc_href, ctx).c_str());
                    }
            } else if (name == "script") {
                to_remove.push_back(child);
                return false;
            } else if (name == "img" || name == "image") {
                // There is no break: an SVG image that carries both xlink:href and href gets both
                // rewritten.
                for (const char* attr : {"src", "xlink:href", "href"}) {
                    auto a = child.attribute(attr);
                    if (!a || is_external(a.value())) continue;
                    auto it = ctx.resources.find(resolve_href(doc_href, decode_entities(a.value())));
                    if (it != ctx.resources.end()) a.set_value(embed_ref(it->second).c_str());
                }
            } else if (name == "a" || name == "area") {
                auto href = child.attribute("href");
                LinkRef link;
                if (href && link_placeholder(href.value(), doc_href, ctx, link)) {
                    // The placeholder holds the index the link is about to get in ctx.links, so
                    // the size must be read before the push. Eleven links in, it ends in
                    // 000000000B.
                    href.set_value((std::string(kKf8LinkMarker) + base32(static_cast<std::uint32_t>(ctx.links.size()), 10)).c_str());
                    ctx.links.push_back(std::move(link));
                }
            }
            if (ctx.strip_font_family)
                if (auto style = child.attribute("style"); style && std::string_view(style.value()).find("font-family") != std::string_view::npos)
                    style.set_value(strip_font_family(style.value()).c_str());
            // The counter lives in the context and runs on from document to document, so the
            // numbers it gives do not repeat; number 33 is written as 11. An aid already present
            // is kept. choose_fragments reads these values later.
            if (body && !child.attribute("aid")) child.append_attribute("aid") = base32(ctx.next_aid++, 0).c_str();
            return true;
    };
    markup_tree::walk(doc, visit, [&](const pugi::xml_node& n) {
        if (local_name(n) == "body") --bodies;
    });
    for (auto& n : to_remove) n.parent().remove_child(n);
    if (ctx.extra_css) {
        pugi::xml_node head = doc.find_node([](const pugi::xml_node& n) { return n.type() == pugi::node_element && local_name(n) == "head"; });
        if (head) {
            // Stands in the same map as the sheet paths, so the extra sheet is stored once for all
            // documents; the leading control character keeps it apart from ordinary paths.
            const std::string key = "\x01extra";
            std::uint32_t flow;
            if (auto known = ctx.css_by_href.find(key); known != ctx.css_by_href.end()) {
                flow = known->second;
            } else {
                ctx.css_flows.push_back(*ctx.extra_css);
                flow = static_cast<std::uint32_t>(ctx.css_flows.size());
                ctx.css_by_href.emplace(key, flow);
            }
            // A head written as h:head gets an h:link, which puts the new element in the same
            // namespace.
            const std::string prefix = head.name() == std::string_view("head") ? "" : std::string(head.name()).substr(0, std::string_view(head.name()).find(':') + 1);
            // Appended last in the head, so on equal weight its rules win over those of sheets
            // linked before it.
            auto link = head.append_child((prefix + "link").c_str());
            link.append_attribute("rel") = "stylesheet";
            link.append_attribute("type") = "text/css";
            link.append_attribute("href") = (std::string(kCssFlowMarker) + base32(flow, 3) + "?mime=text/css").c_str();
        }
    }

    StringWriter writer;
    doc.save(writer, "", kFormat, pugi::encoding_utf8);
    PreparedDoc out;
    out.text = std::move(writer.out);
    // Offsets have to be taken from the saved text, after the last edit; a later change to the
    // text would make them point at the wrong places.
    out.ids = element_ids(out.text);
    XmlPullReader reader(out.text);
    for (auto ev = reader.next(); ev.kind != XmlEvent::Eof && ev.kind != XmlEvent::Error; ev = reader.next()) {
        if (ev.kind == XmlEvent::Start) {
            std::string_view name = ev.name;
            if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
            if (text::ascii_lower(name) == "body") {
                out.has_body = true;
                out.body_open = ev.position;
                break;
            }
        }
    }
    return out;
}

namespace {

// Older readers draw no SVG: a picture wrapped in SVG becomes the picture itself, the text drawn over it its
// alternative text and a line after it. An SVG without a picture of the book stays as it is.
void unwrap_svg_pictures(pugi::xml_node body) {
    // Collected first and changed afterwards, so the walk does not run over nodes being removed.
    // The walk does not enter an svg, which leaves nested ones to the outermost.
    std::vector<pugi::xml_node> svgs;
    markup_tree::walk(body, [&](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return false;
        if (local_name(n) != "svg") return true;
        svgs.push_back(n);
        return false;
    });
    for (auto& svg : svgs) {
        std::vector<std::string> pictures;
        std::string words;
        markup_tree::walk(svg, [&](const pugi::xml_node& n) {
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                // Climbs towards the svg to see whether the words stand inside a text element, at
                // whatever depth, such as in a tspan. Other character data, like the contents of a
                // style element, is passed over.
                for (auto p = n.parent(); p && p != svg; p = p.parent())
                    if (local_name(p) == "text") {
                        std::string_view value = n.value();
                        while (!value.empty() && text::is_html_space(value.front())) value.remove_prefix(1);
                        while (!value.empty() && text::is_html_space(value.back())) value.remove_suffix(1);
                        if (!value.empty()) words += (words.empty() ? "" : " ") + std::string(value);
                        break;
                    }
                return false;
            }
            if (n.type() != pugi::node_element) return false;
            const std::string name = local_name(n);
            if (name == "image") {
                // Only pictures found in the book carry a recindex at this point, which is why
                // this step must follow the walk that sets it.
                if (auto index = n.attribute("recindex")) pictures.emplace_back(index.value());
                return false;
            }
            // What an SVG leaves undrawn (its title, description, metadata) is not its text.
            return name != "title" && name != "desc" && name != "metadata";
        });
        if (pictures.empty()) continue;
        auto parent = svg.parent();
        // The svg serves as the anchor for the insertions, so the pictures keep their order and it
        // can only be removed at the end. Each picture gets the full text as its alternative.
        for (const auto& index : pictures) {
            auto img = parent.insert_child_before("img", svg);
            img.append_attribute("recindex") = index.c_str();
            img.append_attribute("alt") = words.c_str();
        }
        if (!words.empty()) {
            // A line of its own, unless the picture stands inside a line.
            const std::string around = local_name(parent);
            // A div may not stand inside a paragraph, heading or other inline content, so a span
            // is used there.
            const bool inline_parent = around == "p" || around == "span" || around == "a" ||
                                       (around.size() == 2 && around[0] == 'h' && around[1] >= '1' && around[1] <= '6');
            parent.insert_child_before(inline_parent ? "span" : "div", svg).append_child(pugi::node_pcdata).set_value(words.c_str());
        }
        parent.remove_child(svg);
    }
}

}  // namespace

// Produces only the contents of the body, without the body tags, with pictures named by recindex
// and links by filepos. Style and script elements are dropped, and ctx.links grows as it does for
// KF8.
std::expected<PreparedDoc, std::string> prepare_mobi7_body(std::string_view xhtml, const std::string& doc_href,
                                                           HtmlContext& ctx) {
    pugi::xml_document doc;
    if (auto loaded = load_document(doc, xhtml, doc_href); !loaded) return std::unexpected(loaded.error());
    fix_quotes(doc);
    pugi::xml_node body = doc.find_node([](const pugi::xml_node& n) { return n.type() == pugi::node_element && local_name(n) == "body"; });
    PreparedDoc out;
    if (!body) return out;

    std::vector<pugi::xml_node> to_remove;
    auto visit = [&](pugi::xml_node child) -> bool {
            if (child.type() != pugi::node_element) return false;
            const std::string name = local_name(child);
            if (name == "script" || name == "style" || name == "link" || name == "meta") {
                to_remove.push_back(child);
                return false;
            }
            if (name == "img" || name == "image") {
                for (const char* attr : {"src", "xlink:href", "href"}) {
                    auto a = child.attribute(attr);
                    if (!a || is_external(a.value())) continue;
                    auto it = ctx.resources.find(resolve_href(doc_href, decode_entities(a.value())));
                    if (it == ctx.resources.end()) continue;
                    // The source attribute gives way to a five-digit decimal number, 00007 for
                    // resource 7. The first attribute that leads to a resource decides, so the
                    // image gets a single recindex.
                    child.remove_attribute(a);
                    child.append_attribute("recindex") = fmt::format("{:05}", it->second.number).c_str();
                    break;
                }
            } else if (name == "a" || name == "area") {
                auto href = child.attribute("href");
                LinkRef link;
                if (href && link_placeholder(href.value(), doc_href, ctx, link)) {
                    child.remove_attribute(href);
                    // As with the KF8 placeholder, the number is the index of the link pushed
                    // next, here with ten decimal digits.
                    child.append_attribute("filepos") = fmt::format("{:010}", ctx.links.size()).c_str();
                    ctx.links.push_back(std::move(link));
                }
            }
            return true;
    };
    markup_tree::walk(body, visit);
    for (auto& n : to_remove) n.parent().remove_child(n);
    unwrap_svg_pictures(body);

    StringWriter writer;
    for (auto child = body.first_child(); child; child = child.next_sibling()) child.print(writer, "", kFormat, pugi::encoding_utf8);
    out.text = std::move(writer.out);
    out.has_body = true;
    // Offsets count from the start of the body's contents, as that is all the text holds.
    out.ids = element_ids(out.text);
    return out;
}

// First reads the body into a flat list of elements, then splits it from the top down into ranges
// of about target bytes. Ranges begin and end between elements, so markup is not cut inside a tag.
// Target is an aim and not a hard limit: a long run of text without child elements stays one
// range. Tags of elements that were split lie outside the ranges.
std::vector<FragmentRange> choose_fragments(const PreparedDoc& doc, std::size_t target) {
    std::vector<FragmentRange> out;
    if (!doc.has_body) return out;
    struct El {
        // The open tag runs from start to open_end and the close tag from close_start to end, so
        // the contents are what lies between open_end and close_start.
        std::size_t start = 0, open_end = 0, close_start = 0, end = 0;
        bool leaf = false;
        std::vector<std::size_t> children;
    };
    std::vector<El> els;
    std::vector<std::size_t> stack;
    const std::string_view text = doc.text;
    XmlPullReader reader(text, doc.body_open);
    for (auto ev = reader.next(); ev.kind != XmlEvent::Eof && ev.kind != XmlEvent::Error; ev = reader.next()) {
        if (ev.kind == XmlEvent::Start || ev.kind == XmlEvent::Empty) {
            El e;
            e.start = ev.position;
            e.open_end = ev.end;
            if (ev.kind == XmlEvent::Empty) {
                e.leaf = true;
                e.close_start = e.end = ev.end;
            }
            els.push_back(e);
            // Children are kept as indexes, since pointers would become invalid when els grows.
            const std::size_t idx = els.size() - 1;
            if (!stack.empty()) els[stack.back()].children.push_back(idx);
            if (ev.kind == XmlEvent::Start) stack.push_back(idx);
        } else if (ev.kind == XmlEvent::End) {
            if (stack.empty()) break;
            els[stack.back()].close_start = ev.position;
            els[stack.back()].end = ev.end;
            stack.pop_back();
            if (stack.empty()) break;  // body closed
        }
    }
    // An element still open means the text ended or failed before the body closed; its end offsets
    // are unset, so no ranges are given.
    if (els.empty() || !stack.empty()) return out;

    auto aid_of = [&](const El& e) {
        auto v = attr_value(text.substr(e.start, e.open_end - e.start), "aid");
        return v ? std::string(*v) : std::string();
    };
    // Runs of white space between elements stay in the skeleton rather than becoming fragments.
    auto emit = [&](std::size_t a, std::size_t b, const std::string& aid) {
        if (b <= a) return;
        const auto piece = text.substr(a, b - a);
        if (piece.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        out.push_back({a, b, aid});
    };
    // The lambda receives itself as a parameter, because it cannot name itself for the recursion.
    // els no longer grows, so the references taken here stay valid.
    auto split = [&](auto&& self, std::size_t idx) -> void {
        const El& e = els[idx];
        const std::string aid = aid_of(e);
        const std::size_t cs = e.open_end, ce = e.close_start;
        if (ce - cs <= target) {
            emit(cs, ce, aid);
            return;
        }
        std::size_t group_start = cs;
        // With a target of 100 and children at 0-60, 60-90, 90-150 and 150-400, the third would
        // stretch the group to 150, so 0-90 is emitted and a group starts at 90. The fourth closes
        // that group as 90-150 and, being 250 long, is split itself. The next group starts at 400.
        for (auto c : e.children) {
            const El& child = els[c];
            if (child.end - group_start <= target) continue;
            emit(group_start, child.start, aid);
            if (child.end - child.start <= target) {
                group_start = child.start;
                continue;
            }
            // A child with nothing inside to split is emitted whole, even above the target.
            if (!child.leaf && child.close_start > child.open_end) self(self, c);
            else emit(child.start, child.end, aid);
            group_start = child.end;
        }
        // Takes the last group along with any text after the final child.
        emit(group_start, ce, aid);
    };
    split(split, 0);
    if (out.empty() && els[0].close_start > els[0].open_end)
        out.push_back({els[0].open_end, els[0].close_start, aid_of(els[0])});  // a body of white space only
    return out;
}

}  // namespace flintmoor::kf8
