/*
 * Turns an EPUB's table of contents into a flat list of entries in document order, each with a
 * label, a target path, an optional fragment and a nesting depth. parse_nav tries the navigation
 * document first and falls back to the NCX when that yields no entries. Both parsers recurse
 * through the nested points or lists, raising the depth by one per level, and hand each link to
 * make_entry, which resolves it against the document it stands in. XML that cannot be parsed gives
 * an empty list, not an error.
 */
#include "nav.hpp"

#include "extracted.hpp"
#include "fonts.hpp"
#include "links.hpp"
#include "text.hpp"

#include <pugixml.hpp>

namespace flintmoor::nav {
namespace {

// Appends to `out` without clearing it. With `skip_lists`, the text of nested "ol" lists stays
// out, so an item's label does not swallow those of its children.
void text_of(const pugi::xml_node& node, std::string& out, bool skip_lists) {
    for (auto c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
        else if (c.type() == pugi::node_element) {
            if (skip_lists && text::local_name(c.name()) == "ol") continue;
            text_of(c, out, skip_lists);
        }
    }
}

// Looks at direct children only. The empty node returned for no match tests false, so callers can
// use it in an if.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && text::local_name(c.name()) == name) return c;
    return {};
}

bool load(pugi::xml_document& doc, std::string_view text) {
    return static_cast<bool>(doc.load_buffer(text.data(), text.size(), pugi::parse_default));
}

NavEntry make_entry(std::string label, std::string_view doc_href, std::string_view target_href, int depth) {
    NavEntry e;
    e.label = text::collapse_html_space(label);
    e.depth = depth;
    // The link is split before it is decoded, so that an encoded "%23" within a file name is not
    // taken for the start of the fragment.
    auto [path, fragment] = links::split_fragment(target_href);
    if (fragment) e.fragment = links::percent_decode(*fragment);
    // A link that is only a fragment points into the navigation document itself: "#c1" in
    // "text/nav.xhtml" targets "text/nav.xhtml" with fragment "c1".
    if (path.empty()) e.target = fonts::normalize_path(links::percent_decode(doc_href));
    else e.target = fonts::normalize_path(links::href_directory(links::percent_decode(doc_href)) + links::percent_decode(path));
    return e;
}

void ncx_points(const pugi::xml_node& parent, std::string_view href, int depth, std::vector<NavEntry>& out) {
    for (auto point : parent.children()) {
        if (point.type() != pugi::node_element || text::local_name(point.name()) != "navPoint") continue;
        std::string label;
        if (auto nl = child(point, "navLabel")) {
            if (auto t = child(nl, "text")) text_of(t, label, false);
        }
        std::string src;
        if (auto content = child(point, "content")) src = content.attribute("src").value();
        // A point without a usable link gives no entry, but its children are still visited one
        // level deeper, so depths in the list can start above 0 or skip a level.
        if (!src.empty() && !links::is_external_url(src)) out.push_back(make_entry(label, href, src, depth));
        ncx_points(point, href, depth + 1, out);
    }
}

void nav_list(const pugi::xml_node& ol, std::string_view href, int depth, std::vector<NavEntry>& out) {
    for (auto li : ol.children()) {
        if (li.type() != pugi::node_element || text::local_name(li.name()) != "li") continue;
        pugi::xml_node label_node;
        // The first direct "a" or "span" is the label; without one, the text of the whole item is
        // used, less its nested lists.
        for (auto c : li.children())
            if (c.type() == pugi::node_element && (text::local_name(c.name()) == "a" || text::local_name(c.name()) == "span")) {
                label_node = c;
                break;
            }
        std::string label;
        text_of(label_node ? label_node : li, label, true);
        // A link with no visible text, such as one around an image, takes its label from the title
        // attribute.
        if (text::collapse_html_space(label).empty() && label_node) label = label_node.attribute("title").value();
        // Only an "a" has a target. A "span" heading therefore adds no entry, while the lists
        // below it are still read.
        std::string target = label_node && text::local_name(label_node.name()) == "a" ? label_node.attribute("href").value() : "";
        if (!target.empty() && !links::is_external_url(target)) out.push_back(make_entry(label, href, target, depth));
        for (auto c : li.children())
            if (c.type() == pugi::node_element && text::local_name(c.name()) == "ol") nav_list(c, href, depth + 1, out);
    }
}

// A "nav" that is found is not searched further, so one nested inside another is not listed.
void find_navs(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (text::local_name(c.name()) == "nav") out.push_back(c);
        else find_navs(c, out);
    }
}

// Searches depth first, so a list inside wrapper elements is found as well.
pugi::xml_node first_list(const pugi::xml_node& node) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (text::local_name(c.name()) == "ol") return c;
        if (auto found = first_list(c)) return found;
    }
    return {};
}

}  // namespace

std::vector<NavEntry> parse_ncx(std::string_view xml, std::string_view href) {
    std::vector<NavEntry> out;
    pugi::xml_document doc;
    if (!load(doc, xml)) return out;
    auto root = doc.document_element();
    if (!root || text::local_name(root.name()) != "ncx") return out;
    if (auto map = child(root, "navMap")) ncx_points(map, href, 0, out);
    return out;
}

std::vector<NavEntry> parse_nav_document(std::string_view xhtml, std::string_view href) {
    std::vector<NavEntry> out;
    pugi::xml_document doc;
    if (!load(doc, xhtml)) return out;
    std::vector<pugi::xml_node> navs;
    find_navs(doc, navs);
    if (navs.empty()) return out;
    pugi::xml_node toc;
    for (auto& n : navs) {
        // The attribute may hold several tokens; one equal to "toc" is enough. The first such
        // "nav" wins, and without any, the first "nav" in the document is used.
        for (auto a : n.attributes())
            if (text::local_name(a.name()) == "type" && text::has_html_token(a.value(), "toc")) {
                toc = n;
                break;
            }
        if (toc) break;
    }
    if (!toc) toc = navs.front();
    if (auto ol = first_list(toc)) nav_list(ol, href, 0, out);
    return out;
}

std::vector<NavEntry> parse_nav(const opf::Package& package) {
    for (const auto& item : package.manifest_items) {
        if (!text::has_html_token(item.properties, "nav")) continue;
        if (auto text = extracted::read_text(package, item.href)) {
            auto entries = parse_nav_document(*text, item.href);
            if (!entries.empty()) return entries;
        }
        // Only the first manifest item marked "nav" is tried; if it is unreadable or empty,
        // control goes on to the NCX.
        break;
    }
    // The id named by the spine comes first; when it is absent or not in the manifest, the first
    // item with the NCX media type is taken.
    std::string ncx_href;
    if (!package.spine_toc.empty())
        if (auto it = package.manifest.find(package.spine_toc); it != package.manifest.end()) ncx_href = it->second.href;
    if (ncx_href.empty())
        for (const auto& item : package.manifest_items)
            if (item.media_type == "application/x-dtbncx+xml") {
                ncx_href = item.href;
                break;
            }
    if (ncx_href.empty()) return {};
    auto text = extracted::read_text(package, ncx_href);
    if (!text) return {};
    return parse_ncx(*text, ncx_href);
}

}  // namespace flintmoor::nav
