#pragma once
// Book HTML for the KF8 flows and the MOBI7 text: reference rewriting, fragments and element positions.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::kf8 {

// MIME types of the fonts in the resource records, as KF8 files carry them.
inline constexpr std::string_view FONT_MIME_OPENTYPE = "application/vnd.ms-opentype";
inline constexpr std::string_view FONT_MIME_TRUETYPE = "application/x-font-ttf";

struct ResourceRef {
    std::uint32_t number = 0;  // 1-based, from the first resource record
    std::string mime;
};

// A link inside the book: target document and element id (empty: the document's start).
struct LinkRef {
    std::size_t file = 0;
    std::string fragment;
};

struct HtmlContext {
    std::map<std::string, ResourceRef> resources;  // normalised href -> resource
    std::map<std::string, std::size_t> files;      // normalised spine href -> spine position
    std::function<std::optional<std::string>(const std::string&)> read;
    // CSS flows of one document, numbered from 1 in the order first referenced.
    std::vector<std::string> css_flows;
    std::map<std::string, std::uint32_t> css_by_href;
    std::vector<LinkRef> links;  // placeholders in the text refer to these by index
    std::uint32_t next_aid = 0;
    // A stylesheet added to every document after its own (embedded user fonts).
    std::optional<std::string> extra_css;
    // Remove every font-family declaration so the reader's font choice applies.
    bool strip_font_family = false;
};

struct PreparedDoc {
    std::string text;
    std::map<std::string, std::size_t> ids;  // id -> offset of its element's "<"
    bool has_body = false;
    std::size_t body_open = 0;  // offset of "<body"
};

inline constexpr std::string_view kKf8LinkMarker = "kindle:pos:fid:XXXX:off:";  // + 10 base-32 digits of the link index
// + 3 base-32 digits of the document's own stylesheet number; the book's flow number replaces "~" and them.
inline constexpr std::string_view kCssFlowMarker = "kindle:flow:~";
inline constexpr std::string_view kMobi7LinkMarker = "filepos=\"";             // + 10 digits of the link index

// Joins a reference to the folder of `base_href` and normalises it (fragment removed).
std::string resolve_href(const std::string& base_href, std::string_view ref);
// Decodes the five XML entities and numeric references of an attribute value.
std::string decode_entities(std::string_view value);

// The KF8 form of a content document (read as XML, else as HTML). The error names the document: it cannot be
// parsed, or it is nested deeper or carries more attributes on one element than markup_tree allows.
std::expected<PreparedDoc, std::string> prepare_kf8_document(std::string_view xhtml, const std::string& doc_href,
                                                             HtmlContext& ctx);
// The body content of a document in MOBI7 markup (recindex images, filepos links); errors as above.
std::expected<PreparedDoc, std::string> prepare_mobi7_body(std::string_view xhtml, const std::string& doc_href,
                                                           HtmlContext& ctx);

// CSS without its font-family declarations (also for the text of a style attribute).
std::string strip_font_family(std::string_view css);

bool is_font_mime(std::string_view mime);
// A font reference for @font-face src: url("kindle:embed:XXXX?mime=...").
std::string font_url(const ResourceRef& r);

// CSS with url() references to book resources turned into kindle:embed references.
std::string rewrite_css(std::string_view css, const std::string& css_href, const HtmlContext& ctx);

struct FragmentRange {
    std::size_t start = 0, end = 0;  // in the document text
    std::string parent_aid;
};
// Contiguous, balanced runs of the body content of at most about `target` bytes each.
std::vector<FragmentRange> choose_fragments(const PreparedDoc& doc, std::size_t target);

// Offsets of elements carrying an id (or an <a name>) in serialized markup.
std::map<std::string, std::size_t> element_ids(std::string_view text, std::size_t from = 0);

}  // namespace flintmoor::kf8
