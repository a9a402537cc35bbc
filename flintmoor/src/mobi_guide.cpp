#include "mobi_guide.hpp"

#include "extracted.hpp"
#include "fonts.hpp"
#include "links.hpp"
#include "text.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <fstream>

namespace flintmoor::mobi {

namespace {

constexpr std::uintmax_t kMaxPackageFile = 16u << 20;

// "text" for the kinds of reference that name where reading starts, "toc" for the table of contents.
std::string guide_type(std::string_view type) {
    std::string t(type);
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "text" || t == "start" || t == "bodymatter") return "text";
    if (t == "toc") return "toc";
    return {};
}

void add(std::vector<BookSource::GuideRef>& out, std::string type, std::string title, std::string_view doc_href,
         std::string_view target) {
    if (type.empty() || target.empty() || links::is_external_url(target)) return;
    if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.type == type; })) return;
    BookSource::GuideRef ref;
    ref.type = std::move(type);
    ref.title = text::collapse_html_space(title);
    auto [path, fragment] = links::split_fragment(target);
    if (fragment) ref.fragment = links::percent_decode(*fragment);
    const std::string dir = links::href_directory(links::percent_decode(doc_href));
    ref.target = fonts::normalize_path(path.empty() ? links::percent_decode(doc_href) : dir + links::percent_decode(path));
    out.push_back(std::move(ref));
}

void text_of(const pugi::xml_node& node, std::string& out) {
    for (auto c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
        else if (c.type() == pugi::node_element) text_of(c, out);
    }
}

void find_elements(const pugi::xml_node& node, std::string_view name, std::vector<pugi::xml_node>& out) {
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        if (text::local_name(c.name()) == name) out.push_back(c);
        find_elements(c, name, out);
    }
}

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
    std::vector<pugi::xml_node> guides;
    find_elements(doc, "guide", guides);
    for (const auto& guide : guides)
        for (auto ref : guide.children())
            if (ref.type() == pugi::node_element && text::local_name(ref.name()) == "reference")
                add(out, guide_type(attribute(ref, "type")), attribute(ref, "title"), "", attribute(ref, "href"));
    return out;
}

std::vector<BookSource::GuideRef> parse_landmarks(std::string_view nav_xhtml, std::string_view href) {
    std::vector<BookSource::GuideRef> out;
    pugi::xml_document doc;
    if (!doc.load_buffer(nav_xhtml.data(), nav_xhtml.size(), pugi::parse_default)) return out;
    std::vector<pugi::xml_node> navs;
    find_elements(doc, "nav", navs);
    for (const auto& nav : navs) {
        if (!text::has_html_token(attribute(nav, "type"), "landmarks")) continue;
        std::vector<pugi::xml_node> anchors;
        find_elements(nav, "a", anchors);
        for (const auto& a : anchors) {
            std::string label;
            text_of(a, label);
            const std::string kinds = attribute(a, "type");
            std::string type;
            for (std::string_view k : {"bodymatter", "toc"})
                if (text::has_html_token(kinds, k)) type = guide_type(k);
            add(out, type, label, href, attribute(a, "href"));
        }
    }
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
            if (!refs.empty()) return refs;
        }
    }
    for (const auto& item : package.manifest_items) {
        if (!text::has_html_token(item.properties, "nav")) continue;
        if (auto text = extracted::read_text(package, item.href)) return parse_landmarks(*text, item.href);
        break;
    }
    return {};
}

}  // namespace flintmoor::mobi
