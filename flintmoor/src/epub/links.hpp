#pragma once
// Href and anchor helpers shared by the readers, the checks and the writers.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::links {

// Every "%XX" (two hex digits) replaced by its byte. When the decoded bytes are not valid UTF-8 the
// input comes back unchanged.
std::string percent_decode(std::string_view href);
// The same without the UTF-8 check: each "%XX" becomes its byte, anything else stays as written.
std::string percent_decode_bytes(std::string_view href);

// The part before the first '#', and the part after it when there is a '#' (possibly empty).
std::pair<std::string, std::optional<std::string>> split_fragment(std::string_view href);

// The part before the first '#' (the whole href when it has none).
std::string strip_fragment(std::string_view href);

// http, https, mailto, kindle, tel, data, javascript and ftp references (trimmed, any letter case).
bool is_external_url(std::string_view href);

struct AttrValue {
    std::string value;       // as written, entities not decoded
    std::size_t begin = 0;   // byte offset of the attribute name
    std::size_t end = 0;     // one past the closing quote (or the last value byte when unquoted)
};

// For every start tag `element` (ASCII case ignored; comments, "<!" and "<?" skipped) that carries
// `attribute`: its value and the byte span of the attribute, in document order.
std::vector<AttrValue> find_attr_values(std::string_view xhtml, std::string_view element,
                                        std::string_view attribute);

// find_attr_values for several elements and attributes in one scan: [e][a] holds the values of attributes[a] on
// the elements[e] tags.
std::vector<std::vector<std::vector<AttrValue>>> find_attr_values(std::string_view xhtml,
                                                                 const std::vector<std::string_view>& elements,
                                                                 const std::vector<std::string_view>& attributes);

// (id, offset of the '<' of the element carrying it): every id attribute and the name of <a>
// elements, in document order; comments and the html, head and body tags are skipped.
std::vector<std::pair<std::string, std::size_t>> collect_anchor_ids(std::string_view xhtml);

// The ids declared on the html, head and body elements.
std::set<std::string> collect_root_ids(std::string_view xhtml);

// Where an <a href> of a content file points among the content files.
struct ResolvedHref {
    enum class Kind { Unchanged, NotFound, Found };
    Kind kind = Kind::Unchanged;
    std::size_t file_position = 0;          // position of the target content file (Found)
    std::optional<std::string> fragment;    // percent-decoded fragment (Found)
};

// `current_href`/`current_position`: the content file holding the link. `files` maps the content
// files' decoded, normalised hrefs to their positions (kf8::file_index_map in kf8.hpp); `extra` is searched
// after it (the EPUB writer passes it empty).
ResolvedHref resolve_href(std::string_view current_href, std::size_t current_position,
                          std::string_view href, const std::map<std::string, std::size_t>& files,
                          const std::map<std::string, std::size_t>& extra);

// The "/"-separated directory part of an href ("" when it has no '/'), with the trailing '/'.
std::string href_directory(std::string_view href);

// A "/"-separated path with empty and "." segments dropped and each ".." taking out the segment before it. A ".."
// with nothing before it is dropped, or kept with `keep_outside` so that a path leaving its root still shows it.
std::string normalize_segments(std::string_view path, bool keep_outside = false);

}  // namespace flintmoor::links
