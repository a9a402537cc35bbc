/*
 * Finds attributes and ids in XHTML text and resolves links between files. scan_start_tags walks
 * the markup without building a tree, and each finder hands it a callback that picks out and
 * copies what it needs. resolve_href splits off the fragment, decodes the path, joins it to the
 * directory of the current file and looks the normalized result up in the caller's maps. Nothing
 * is kept between calls.
 */
#include "epub/links.hpp"
#include "text.hpp"


#include <algorithm>
#include <cctype>

namespace flintmoor::links {
namespace {

// Gives -1 for anything but a hex digit, which percent_decode_bytes takes as a sign to leave the
// escape as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// begin is the offset of the name's first byte and end lies just past the value, closing quote
// included: href="x" at offset 3 gives 3 and 11. value points into the scanned text, so it is
// valid only as long as that text.
struct Attr {
    std::string name;  // lower case
    std::string_view value;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// start is the offset of the opening angle bracket, not of the name.
struct Tag {
    std::string name;  // lower case
    std::size_t start = 0;
    std::vector<Attr> attrs;
};

// Calls `fn` for every start tag in document order; comments, declarations, processing
// instructions and end tags are skipped.
template <typename Fn>
void scan_start_tags(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    Tag tag;
    while (true) {
        i = text.find('<', i);
        if (i == std::string_view::npos) return;
        if (text.substr(i, 4) == "<!--") {
            auto e = text.find("-->", i + 4);
            // A comment that is never closed ends the scan, since nothing after it can be told
            // apart from its content.
            if (e == std::string_view::npos) return;
            i = e + 3;
            continue;
        }
        if (i + 1 < text.size() && (text[i + 1] == '!' || text[i + 1] == '?' || text[i + 1] == '/')) {
            auto e = text.find('>', i + 1);
            if (e == std::string_view::npos) return;
            i = e + 1;
            continue;
        }
        std::size_t p = i + 1;
        std::size_t name_start = p;
        while (p < text.size() && !is_space(text[p]) && text[p] != '>' && text[p] != '/') ++p;
        // An angle bracket with no name after it opens no tag; moving on by one byte keeps the
        // search from finding it again.
        if (p == name_start) { ++i; continue; }
        tag.attrs.clear();  // one tag object for the whole scan keeps its room
        tag.start = i;
        tag.name = text::ascii_lower(text.substr(name_start, p - name_start));
        // attributes
        while (p < text.size()) {
            while (p < text.size() && (is_space(text[p]) || text[p] == '/')) ++p;
            if (p >= text.size() || text[p] == '>') break;
            std::size_t an = p;
            while (p < text.size() && !is_space(text[p]) && text[p] != '=' && text[p] != '>' && text[p] != '/') ++p;
            Attr a;
            a.begin = an;
            a.name = text::ascii_lower(text.substr(an, p - an));
            // q looks ahead for an equals sign while p stays behind the name, so an attribute
            // without a value ends at its name and keeps an empty value.
            std::size_t q = p;
            while (q < text.size() && is_space(text[q])) ++q;
            if (q < text.size() && text[q] == '=') {
                ++q;
                while (q < text.size() && is_space(text[q])) ++q;
                if (q < text.size() && (text[q] == '"' || text[q] == '\'')) {
                    char quote = text[q];
                    auto close = text.find(quote, q + 1);
                    // With no closing quote this attribute is dropped and the scan ends, but the
                    // tag is still reported with the attributes before it.
                    if (close == std::string_view::npos) { p = text.size(); break; }
                    a.value = text.substr(q + 1, close - q - 1);
                    p = close + 1;
                } else {
                    // An unquoted value runs to a space or closing bracket, so a slash belongs to
                    // it: href=a/b gives a/b.
                    std::size_t vs = q;
                    while (q < text.size() && !is_space(text[q]) && text[q] != '>') ++q;
                    a.value = text.substr(vs, q - vs);
                    p = q;
                }
            }
            a.end = p;
            if (a.name.empty()) { ++p; continue; }
            tag.attrs.push_back(std::move(a));
        }
        // The same tag object is filled again for the next tag, so fn must copy whatever it wants
        // to keep.
        fn(tag);
        if (p >= text.size()) return;
        i = p + 1;
    }
}

}  // namespace

// Copies an incomplete or non-hex escape unchanged: %41 gives A, from 4 * 16 + 1 = 65, while %4
// and %zz stay as written. The result can be invalid UTF-8, which percent_decode checks for.
std::string percent_decode_bytes(std::string_view href) {
    std::string out;
    out.reserve(href.size());
    for (std::size_t i = 0; i < href.size(); ++i) {
        if (href[i] == '%' && i + 2 < href.size()) {
            int h = hex_value(href[i + 1]);
            int l = hex_value(href[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(href[i]);
    }
    return out;
}

// Decodes all or nothing: when the decoded bytes are not UTF-8 the href comes back with its
// escapes, so a lone %E9 stays %E9.
std::string percent_decode(std::string_view href) {
    if (href.find('%') == std::string_view::npos) return std::string(href);
    std::string out = percent_decode_bytes(href);
    if (!text::is_valid_utf8(out)) return std::string(href);
    return out;
}

// Splits at the first hash sign. An empty fragment differs from none: a# gives a and an empty
// string, while a gives a and nullopt.
std::pair<std::string, std::optional<std::string>> split_fragment(std::string_view href) {
    auto hash = href.find('#');
    if (hash == std::string_view::npos) return {std::string(href), std::nullopt};
    return {std::string(href.substr(0, hash)), std::string(href.substr(hash + 1))};
}

std::string strip_fragment(std::string_view href) { return split_fragment(href).first; }

bool is_external_url(std::string_view href) {
    std::size_t b = 0, e = href.size();
    while (b < e && is_space(href[b])) ++b;
    while (e > b && is_space(href[e - 1])) --e;
    auto s = text::ascii_lower(href.substr(b, e - b));
    for (std::string_view p : {"http://", "https://", "mailto:", "kindle:", "tel:", "data:", "javascript:", "ftp://"})
        if (s.starts_with(p)) return true;
    return false;
}

// Takes the first attribute of that name in each matching tag and ignores repeats. The offsets
// refer to xhtml as passed in, so replacing values from the last to the first keeps the remaining
// ones right.
std::vector<AttrValue> find_attr_values(std::string_view xhtml, std::string_view element,
                                        std::string_view attribute) {
    std::vector<AttrValue> out;
    auto el = text::ascii_lower(element);
    auto at = text::ascii_lower(attribute);
    scan_start_tags(xhtml, [&](const Tag& tag) {
        if (tag.name != el) return;
        for (const auto& a : tag.attrs)
            if (a.name == at) {
                out.push_back({std::string(a.value), a.begin, a.end});
                break;
            }
    });
    return out;
}

// Answers many element and attribute pairs in one scan: out[e][k] holds the matches of elements[e]
// with attributes[k], in document order. A name listed twice fills both places, as the loops do
// not stop at the first match.
std::vector<std::vector<std::vector<AttrValue>>> find_attr_values(std::string_view xhtml,
                                                                 const std::vector<std::string_view>& elements,
                                                                 const std::vector<std::string_view>& attributes) {
    std::vector<std::vector<std::vector<AttrValue>>> out(elements.size(),
                                                         std::vector<std::vector<AttrValue>>(attributes.size()));
    std::vector<std::string> els, ats;
    for (auto e : elements) els.push_back(text::ascii_lower(e));
    for (auto a : attributes) ats.push_back(text::ascii_lower(a));
    scan_start_tags(xhtml, [&](const Tag& tag) {
        for (std::size_t e = 0; e < els.size(); ++e) {
            if (tag.name != els[e]) continue;
            for (std::size_t k = 0; k < ats.size(); ++k)
                for (const auto& a : tag.attrs)
                    if (a.name == ats[k]) {
                        out[e][k].push_back({std::string(a.value), a.begin, a.end});
                        break;
                    }
        }
    });
    return out;
}

// Keeps duplicates, and an anchor element with both id and name gives two entries at the same
// offset. Ids on html, head and body are left to collect_root_ids.
std::vector<std::pair<std::string, std::size_t>> collect_anchor_ids(std::string_view xhtml) {
    std::vector<std::pair<std::string, std::size_t>> out;
    scan_start_tags(xhtml, [&](const Tag& tag) {
        if (tag.name == "html" || tag.name == "head" || tag.name == "body") return;
        for (const auto& a : tag.attrs) {
            if (a.name == "id" || (a.name == "name" && tag.name == "a")) out.emplace_back(std::string(a.value), tag.start);
        }
    });
    return out;
}

std::set<std::string> collect_root_ids(std::string_view xhtml) {
    std::set<std::string> out;
    scan_start_tags(xhtml, [&](const Tag& tag) {
        if (tag.name != "html" && tag.name != "head" && tag.name != "body") return;
        for (const auto& a : tag.attrs)
            if (a.name == "id") out.insert(std::string(a.value));
    });
    return out;
}

// Keeps the final slash so that a relative path can be appended directly: text/ch1.xhtml gives
// text/, and a name without a slash gives an empty string.
std::string href_directory(std::string_view href) {
    auto slash = href.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(href.substr(0, slash + 1));
}

// From text/ch1.xhtml, ../img/a.png#x becomes text/../img/a.png, is looked up as img/a.png and
// keeps the fragment x. An empty or external href returns the default result. The map keys must be
// decoded and normalized in the same way, or the lookup misses.
ResolvedHref resolve_href(std::string_view current_href, std::size_t current_position, std::string_view href,
                          const std::map<std::string, std::size_t>& files,
                          const std::map<std::string, std::size_t>& extra) {
    ResolvedHref r;
    if (href.empty() || is_external_url(href)) return r;
    // Splitting comes before decoding, so an escaped hash sign (%23) in a file name is not taken
    // for the start of a fragment.
    auto [path, fragment] = split_fragment(href);
    std::optional<std::string> decoded_fragment;
    if (fragment) decoded_fragment = percent_decode(*fragment);
    // A fragment alone points into the current file, so neither map is consulted.
    if (path.empty()) {
        r.kind = ResolvedHref::Kind::Found;
        r.file_position = current_position;
        r.fragment = decoded_fragment;
        return r;
    }
    auto dir = href_directory(percent_decode(current_href));
    auto key = normalize_segments(dir + percent_decode(path));
    auto it = files.find(key);
    if (it == files.end()) {
        // extra is a fallback: when both maps hold the key, the position from files wins.
        it = extra.find(key);
        if (it == extra.end()) {
            r.kind = ResolvedHref::Kind::NotFound;
            return r;
        }
    }
    r.kind = ResolvedHref::Kind::Found;
    r.file_position = it->second;
    r.fragment = decoded_fragment;
    return r;
}

// Drops empty and single-dot segments and lets each double dot remove the segment before it:
// a/./b//../c gives a/c. Leading and trailing slashes are lost.
std::string normalize_segments(std::string_view path, bool keep_outside) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // The comparison includes path.size() so that the last segment is handled; start then moves
    // past the end and the loop stops.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto seg = path.substr(start, slash - start);
        if (seg == "..") {
            // A double dot with nothing left to remove is dropped, or kept when keep_outside is
            // set: ../x gives x or ../x. A kept one must not be removed by the next, so ../../x
            // keeps both.
            if (!segments.empty() && segments.back() != "..") segments.pop_back();
            else if (keep_outside) segments.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (auto s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

}  // namespace flintmoor::links
