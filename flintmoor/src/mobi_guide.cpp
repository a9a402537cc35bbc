/*
 * Finds where reading starts and where the table of contents is, for the guide of the built book.
 * book_guide tries the package file's guide element first and falls back to the landmarks of the
 * navigation document. Both parsers pass their candidates through guide_type and add, which reduce
 * them to the types "text" and "toc", keep at most one of each and resolve the target. XML that
 * does not parse gives an empty list, not an error.
 */
#include "mobi_guide.hpp"

#include "extracted.hpp"
#include "fonts.hpp"
#include "links.hpp"
#include "markup_tree.hpp"
#include "text.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <fstream>

namespace flintmoor::mobi {

namespace {

// 16 MiB; a larger package file is not read here, and book_guide goes on to the navigation
// document.
constexpr std::uintmax_t kMaxPackageFile = 16u << 20;

// "text" for the kinds of reference that name where reading starts, "toc" for the table of contents.
std::string guide_type(std::string_view type) {
    // Case does not matter. An unknown type gives an empty string, which add takes as the signal
    // to drop the reference.
    const std::string t = text::ascii_lower(type);
    if (t == "text" || t == "start" || t == "bodymatter") return "text";
    if (t == "toc") return "toc";
    return {};
}

// The first reference of a type wins and later ones are ignored, so document order matters.
void add(std::vector<BookSource::GuideRef>& out, std::string type, std::string title, std::string_view doc_href,
         std::string_view target) {
    if (type.empty() || target.empty() || links::is_external_url(target)) return;
    if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.type == type; })) return;
    BookSource::GuideRef ref;
    ref.type = std::move(type);
    ref.title = text::collapse_html_space(title);
    // Split before decoding, so that an encoded "%23" in a file name is not taken for the start of
    // a fragment.
    auto [path, fragment] = links::split_fragment(target);
    if (fragment) ref.fragment = links::percent_decode(*fragment);
    const std::string dir = links::href_directory(links::percent_decode(doc_href));
    // A target of only "#toc" points into the document itself; otherwise the path is taken
    // relative to that document's directory.
    ref.target = links::normalize_segments(path.empty() ? links::percent_decode(doc_href) : dir + links::percent_decode(path));
    out.push_back(std::move(ref));
}

// Compares local names, so epub:type is found as "type". A missing attribute gives an empty
// string.
std::string attribute(const pugi::xml_node& node, std::string_view name) {
    for (auto a : node.attributes())
        if (text::local_name(a.name()) == name) return a.value();
    return {};
}

}  // namespace

std::vector<BookSource::GuideRef> parse_opf_guide(std::string_view opf_xml) {
    std::vector<BookSource::GuideRef> out;
    pugi::xml_document doc;
    if (!doc.load_buffer(opf_xml.data(), opf_xml.size(), pugi::parse_default)) return out;
    markup_tree::walk(doc, [&](const pugi::xml_node& guide) {
        if (guide.type() != pugi::node_element) return false;
        if (text::local_name(guide.name()) == "guide")
            for (auto ref : guide.children())
                if (ref.type() == pugi::node_element && text::local_name(ref.name()) == "reference")
                    add(out, guide_type(attribute(ref, "type")), attribute(ref, "title"), "", attribute(ref, "href"));
        // Keeps the walk going down, so the guide element is found at whatever depth it stands.
        return true;
    });
    return out;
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
                // A counter, not a flag, so that leaving a nested landmarks nav does not end the
                // outer one. The leave callback must use the same test or the count drifts.
                if (text::has_html_token(attribute(n, "type"), "landmarks")) ++landmarks;
                return true;
            }
            if (name != "a" || landmarks == 0) return true;
            const std::string kinds = attribute(n, "type");
            std::string type;
            // When a link carries both tokens the later one wins, giving "toc". With neither, the
            // type stays empty and add drops the link.
            for (std::string_view k : {"bodymatter", "toc"})
                if (text::has_html_token(kinds, k)) type = guide_type(k);
            add(out, type, markup_tree::inner_text(n), href, attribute(n, "href"));
            return false;
        },
        [&](const pugi::xml_node& n) {
            if (text::local_name(n.name()) == "nav" && text::has_html_token(attribute(n, "type"), "landmarks")) --landmarks;
        });
    return out;
}

std::vector<BookSource::GuideRef> book_guide(const opf::Package& package) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(package.opf_path, ec);
    if (!ec && size <= kMaxPackageFile) {
        std::ifstream in(package.opf_path, std::ios::binary);
        std::string xml(static_cast<std::size_t>(size), '\0');
        if (in.read(xml.data(), static_cast<std::streamsize>(size))) {
            auto refs = parse_opf_guide(xml);
            // A guide with no usable reference counts as absent and leads to the fallback.
            if (!refs.empty()) return refs;
        }
    }
    for (const auto& item : package.manifest_items) {
        if (!text::has_html_token(item.properties, "nav")) continue;
        if (auto text = extracted::read_text(package, item.href)) return parse_landmarks(*text, item.href);
        // Only the first manifest item marked "nav" is tried; if it cannot be read, the guide
        // stays empty.
        break;
    }
    return {};
}

}  // namespace flintmoor::mobi
