/*
 * Reduces a book's guide or its navigation landmarks to at most one "text" and one "toc"
 * reference, with paths resolved and fragments split off. Both sources feed add, which does the
 * filtering, so the first usable reference of a type wins. The landmarks are a fallback, read when
 * the package guide yields nothing.
 */
#include "mobi/mobi_guide.hpp"

#include "epub/extracted.hpp"
#include "epub/fonts.hpp"
#include "epub/links.hpp"
#include "markup/markup_tree.hpp"
#include "text.hpp"

#include <pugixml.hpp>

#include <algorithm>

namespace flintmoor::mobi {

namespace {

// "text" for the kinds of reference that name where reading starts, "toc" for the table of contents.
std::string guide_type(std::string_view type) {
    const std::string t = text::ascii_lower(type);
    if (t == "text" || t == "start" || t == "bodymatter") return "text";
    if (t == "toc") return "toc";
    return {};
}

void add(std::vector<BookSource::GuideRef>& out, std::string type, std::string title, std::string_view doc_href,
         std::string_view target) {
    // An unknown kind arrives here as an empty type, so callers need not filter before calling.
    if (type.empty() || target.empty() || links::is_external_url(target)) return;
    // Compares mapped types: after a "start" reference, a later "text" one is dropped, since both
    // became "text".
    if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.type == type; })) return;
    BookSource::GuideRef ref;
    ref.type = std::move(type);
    ref.title = text::collapse_html_space(title);
    // Split before decoding, so an escaped %23 in a file name is not taken for the start of a
    // fragment.
    auto [path, fragment] = links::split_fragment(target);
    if (fragment) ref.fragment = links::percent_decode(*fragment);
    const std::string dir = links::href_directory(links::percent_decode(doc_href));
    // From "nav/toc.xhtml", "../text/c1.xhtml#p2" gives "text/c1.xhtml" with fragment "p2"; a bare
    // "#p2" points at the document itself.
    ref.target = links::normalize_segments(path.empty() ? links::percent_decode(doc_href) : dir + links::percent_decode(path));
    out.push_back(std::move(ref));
}

// Matching by local name lets "type" find epub:type.
std::string attribute(const pugi::xml_node& node, std::string_view name) { return markup_tree::attribute_by_local(node, name); }

std::vector<BookSource::GuideRef> guide_refs(const std::vector<opf::GuideReference>& references) {
    std::vector<BookSource::GuideRef> out;
    for (const auto& r : references) add(out, guide_type(r.type), r.title, "", r.href);
    return out;
}

}  // namespace

std::vector<BookSource::GuideRef> parse_opf_guide(std::string_view opf_xml) {
    return guide_refs(opf::guide_references(opf_xml));
}

std::vector<BookSource::GuideRef> parse_landmarks(std::string_view nav_xhtml, std::string_view href) {
    std::vector<BookSource::GuideRef> out;
    pugi::xml_document doc;
    if (!doc.load_buffer(nav_xhtml.data(), nav_xhtml.size(), pugi::parse_default)) return out;
    // Links of landmarks navs; a link inside a link is part of the outer link's label.
    int landmarks = 0;
    markup_tree::walk(
        doc,
        [&](const pugi::xml_node& n) {
            if (n.type() != pugi::node_element) return false;
            const auto name = text::local_name(n.name());
            if (name == "nav") {
                if (text::has_html_token(attribute(n, "type"), "landmarks")) ++landmarks;
                return true;
            }
            // A depth count rather than a flag, so closing a nested landmarks nav does not end the
            // outer one.
            if (name != "a" || landmarks == 0) return true;
            const std::string kinds = attribute(n, "type");
            std::string type;
            // "toc" is tested last and so wins when a link carries both tokens.
            for (std::string_view k : {"bodymatter", "toc"})
                if (text::has_html_token(kinds, k)) type = guide_type(k);
            add(out, type, markup_tree::inner_text(n), href, attribute(n, "href"));
            return false;
        },
        [&](const pugi::xml_node& n) {
            // Must stay the same test as on entry, or the count drifts and links outside landmarks
            // are accepted.
            if (text::local_name(n.name()) == "nav" && text::has_html_token(attribute(n, "type"), "landmarks")) --landmarks;
        });
    return out;
}

std::vector<BookSource::GuideRef> book_guide(const opf::Package& package) {
    // The guide as the package was read, not read again.
    if (auto refs = guide_refs(package.guide); !refs.empty()) return refs;
    for (const auto& item : package.manifest_items) {
        if (!text::has_html_token(item.properties, "nav")) continue;
        if (auto text = extracted::read_text(package, item.href)) return parse_landmarks(*text, item.href);
        // The first nav item decides: if it cannot be read, the result is empty.
        break;
    }
    return {};
}

}  // namespace flintmoor::mobi
