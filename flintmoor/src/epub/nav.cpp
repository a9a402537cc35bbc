/*
 * Turns the book's own table of contents into a flat list of labelled targets, each with a nesting
 * depth. parse_nav picks the source: it reads the manifest item marked "nav" first and turns to
 * the NCX when that item gives no entries. Both parsers load the text into a pugixml tree under
 * one depth limit, walk it in document order and pass each usable link to make_entry, which
 * resolves it to a path relative to the package directory. Problems are not reported: a document
 * that cannot be read or has the wrong shape gives an empty list.
 */
#include "epub/nav.hpp"

#include "epub/extracted.hpp"
#include "epub/fonts.hpp"
#include "epub/links.hpp"
#include "markup/markup_tree.hpp"
#include "text.hpp"

#include <pugixml.hpp>

namespace flintmoor::nav {
namespace {

// Compares local names, so an element matches with or without a namespace prefix. An empty node
// comes back when nothing matches, and pugixml lets callers read attributes of that as empty
// strings.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && text::local_name(c.name()) == name) return c;
    return {};
}

// A document nested deeper than a content document may be is taken as unreadable.
bool load(pugi::xml_document& doc, std::string_view text) {
    // The depth is measured only after a successful parse, and every walk in this file runs on a
    // tree that passed this limit.
    return doc.load_buffer(text.data(), text.size(), pugi::parse_default) &&
           !markup_tree::deeper_than(doc, markup_tree::kMaxContentDepth);
}

// Resolves a link against the folder of the document holding it. With doc_href "nav/toc.xhtml" and
// target_href "../text/ch1.xhtml#s%201", the joined path "nav/../text/ch1.xhtml" becomes target
// "text/ch1.xhtml" and the fragment becomes "s 1".
NavEntry make_entry(std::string label, std::string_view doc_href, std::string_view target_href, int depth) {
    NavEntry e;
    e.label = text::collapse_html_space(label);
    e.depth = depth;
    // The split comes before percent-decoding, so an escaped "%23" stays part of the file name and
    // does not start a fragment.
    auto [path, fragment] = links::split_fragment(target_href);
    if (fragment) e.fragment = links::percent_decode(*fragment);
    // A link made of a fragment alone, such as "#part2", points into the navigation document
    // itself.
    if (path.empty()) e.target = links::normalize_segments(links::percent_decode(doc_href));
    else e.target = links::normalize_segments(links::href_directory(links::percent_decode(doc_href)) + links::percent_decode(path));
    return e;
}

// navPoint elements below `map`, each nested navPoint one level deeper.
void ncx_points(const pugi::xml_node& map, std::string_view href, std::vector<NavEntry>& out) {
    // Counts the navPoint elements now open. The first callback raises it after storing its entry
    // and the second lowers it on leaving, so a top-level point gets 0 and a point inside it gets
    // 1.
    int depth = 0;
    markup_tree::walk(
        map,
        [&](const pugi::xml_node& point) {
            // Returning false keeps the walk out of this node, so labels and content elements are
            // not searched for points.
            if (point.type() != pugi::node_element || text::local_name(point.name()) != "navPoint") return false;
            std::string label;
            if (auto nl = child(point, "navLabel")) {
                if (auto t = child(nl, "text")) label = markup_tree::inner_text(t);
            }
            std::string src;
            if (auto content = child(point, "content")) src = content.attribute("src").value();
            // A point without a local target gives no entry, but the walk still goes into it and
            // its nested points keep their deeper level.
            if (!src.empty() && !links::is_external_url(src)) out.push_back(make_entry(label, href, src, depth));
            ++depth;
            return true;
        },
        [&](const pugi::xml_node&) { --depth; });
}

// li elements of the list `ol`, and of the lists nested in them one level deeper.
void nav_list(const pugi::xml_node& ol, std::string_view href, std::vector<NavEntry>& out) {
    // Counts nested lists, not items: only an ol directly inside an li raises it, and the second
    // callback lowers it again when that ol is left.
    int depth = 0;
    markup_tree::walk(
        ol,
        [&](const pugi::xml_node& n) {
            if (n.type() != pugi::node_element) return false;
            const auto name = text::local_name(n.name());
            if (name == "ol" && text::local_name(n.parent().name()) == "li") {
                ++depth;
                return true;
            }
            // Items count only directly under an ol; anything else ends the descent at that node.
            if (name != "li" || text::local_name(n.parent().name()) != "ol") return false;
            // The first a or span child is the item's label; without one, the text comes from the
            // li itself.
            pugi::xml_node label_node;
            for (auto c : n.children())
                if (c.type() == pugi::node_element && (text::local_name(c.name()) == "a" || text::local_name(c.name()) == "span")) {
                    label_node = c;
                    break;
                }
            std::string label = markup_tree::inner_text(label_node ? label_node : n, "ol");
            // A link holding only an image, for instance, has no text, so its title attribute
            // stands in.
            if (text::collapse_html_space(label).empty() && label_node) label = label_node.attribute("title").value();
            // A span label is a heading without a target, so it gives no entry although the lists
            // below it are still walked.
            std::string target = label_node && text::local_name(label_node.name()) == "a" ? label_node.attribute("href").value() : "";
            if (!target.empty() && !links::is_external_url(target)) out.push_back(make_entry(label, href, target, depth));
            return true;
        },
        [&](const pugi::xml_node& n) {
            if (text::local_name(n.name()) == "ol") --depth;
        });
}

// nav elements in document order (none inside another).
std::vector<pugi::xml_node> find_navs(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> out;
    markup_tree::walk(root, [&](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return false;
        if (text::local_name(n.name()) != "nav") return true;
        out.push_back(n);
        // Not descending into a nav that was found is what keeps nested ones out of the result.
        return false;
    });
    return out;
}

}  // namespace

// Reads only the navMap under an ncx root element; any other root gives an empty list.
std::vector<NavEntry> parse_ncx(std::string_view xml, std::string_view href) {
    std::vector<NavEntry> out;
    pugi::xml_document doc;
    if (!load(doc, xml)) return out;
    auto root = doc.document_element();
    if (!root || text::local_name(root.name()) != "ncx") return out;
    if (auto map = child(root, "navMap")) ncx_points(map, href, out);
    return out;
}

std::vector<NavEntry> parse_nav_document(std::string_view xhtml, std::string_view href) {
    std::vector<NavEntry> out;
    pugi::xml_document doc;
    if (!load(doc, xhtml)) return out;
    const auto navs = find_navs(doc);
    if (navs.empty()) return out;
    pugi::xml_node toc;
    for (auto& n : navs) {
        // The attribute is matched by local name, which covers "epub:type", and by token, so a
        // value listing several types still matches.
        for (auto a : n.attributes())
            if (text::local_name(a.name()) == "type" && text::has_html_token(a.value(), "toc")) {
                toc = n;
                break;
            }
        if (toc) break;
    }
    // Without a nav marked "toc", the first nav in the document is used.
    if (!toc) toc = navs.front();
    if (auto ol = markup_tree::find_element(toc, "ol")) nav_list(ol, href, out);
    return out;
}

// The package's hrefs are passed on unchanged, since make_entry resolves targets against them.
std::vector<NavEntry> parse_nav(const opf::Package& package) {
    for (const auto& item : package.manifest_items) {
        if (!text::has_html_token(item.properties, "nav")) continue;
        if (auto text = extracted::read_text(package, item.href)) {
            auto entries = parse_nav_document(*text, item.href);
            if (!entries.empty()) return entries;
        }
        // Only the first item marked "nav" is tried; if it is unreadable or empty, the NCX is
        // used.
        break;
    }
    std::string ncx_href;
    // The id named by the spine's toc attribute has priority. When it is absent or not in the
    // manifest, the first item with the NCX media type is taken.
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
