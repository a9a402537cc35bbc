#pragma once
// Normalisation of dictionary entry markup into the compact HTML of a Kindle dictionary text.
#include <cstdint>
#include <string>
#include <string_view>

namespace flintmoor::mobi {

// Numbering style of an open list: 0 decimal (and unknown), 1 lower-alpha, 2 upper-alpha, 3 lower-roman,
// 4 upper-roman, 255 unordered.
using ListStyle = std::uint8_t;
inline constexpr ListStyle kListDecimal = 0;
inline constexpr ListStyle kListUnordered = 255;

// Scripts, prolog, namespaces, idx: markup, classes, styles and the document wrapper removed; a page break after
// every entry; styled lists rewritten with their markers; white space collapsed and trimmed.
std::string normalize_entry_html(std::string_view html);

std::string strip_style_class_attrs(std::string_view attributes);
ListStyle list_style_code(std::string_view text);
std::string alpha_list_marker(std::uint32_t n, bool upper);
std::string roman_list_marker(std::uint32_t n, bool upper);
std::string space_after_closing_tag(std::string_view text, std::string_view tag);

}  // namespace flintmoor::mobi
