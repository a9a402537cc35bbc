#pragma once
// Presentational CSS of a dictionary: element rules absorbed into an element style map, and entries rendered
// with that map into the compact markup of the dictionary text.
#include "cross_reference.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::dict_css {

struct ElementStyle {
    bool has_size = false;
    std::int8_t size_level = 0;  // -3..+3 when has_size
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool operator==(const ElementStyle&) const = default;
};

// Lower-case element name -> its absorbed style.
using ElementStyleMap = std::map<std::string, ElementStyle, std::less<>>;

// A bare element selector ("P", "idx\:orth") as its lower-case name; nothing for anything else.
std::optional<std::string> parse_type_selector(std::string_view selector);

struct ParsedDeclaration {
    std::string name;   // trimmed, lower-cased
    std::string value;  // trimmed
    std::string raw;    // as given
};
std::optional<ParsedDeclaration> parse_declaration(std::string_view declaration);

// The size level of a font-size value, or nothing when the declaration stays in the CSS.
std::optional<std::int8_t> font_size_level(std::string_view value);

// Rewrites the CSS of one style element: simple element rules give up their presentational declarations to the
// map; every other rule, at-rules with their nested blocks included, is copied unchanged.
std::string absorb_element_rules(std::string_view css, ElementStyleMap& styles);

// Rewrites the joined style elements of the entry documents (elements whose CSS is all absorbed disappear).
std::string rewrite_head_styles(std::string_view style_blocks, ElementStyleMap& styles);

// Applies the map to the elements of a piece of markup: their content is wrapped in font/b/i/u tags.
std::string apply_element_styles(std::string_view html, const ElementStyleMap& styles);

struct RewrittenHtml {
    std::string text;
    std::vector<mobi::CrossReference> references;
};
// Replaces links to files of the book with placeholders: (text, its document's href, its document position).
using HrefRewriter = std::function<RewrittenHtml(std::string_view, std::string_view, std::uint64_t)>;

// Links of a content file rewritten against a file-index map (normalised href -> document position): every
// href naming a book file becomes "filepos=" and ten "X" and yields one cross-reference.
HrefRewriter file_index_rewriter(std::map<std::string, std::size_t> file_index);

struct RenderContext {
    const ElementStyleMap& styles;
    std::span<const std::uint64_t> entry_documents;
    std::span<const std::string> document_hrefs;
    const HrefRewriter& rewrite_hrefs;
};

// One entry as it goes into the dictionary text, with the cross-references of its links.
RewrittenHtml render_entry(std::size_t entry_number, std::string_view entry_html, const RenderContext& context);

}  // namespace flintmoor::dict_css
