#pragma once
// Small text helpers shared by the converter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::text {

// Substring search (memmem), npos when absent.
std::size_t find(std::string_view haystack, std::string_view needle, std::size_t pos = 0);
inline bool contains(std::string_view haystack, std::string_view needle) {
    return find(haystack, needle) != std::string_view::npos;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);

bool is_valid_utf8(std::string_view s);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view s);
// Drops a leading UTF-8 byte order mark.
std::string_view skip_bom(std::string_view s);

// ASCII white space (space, tab, LF, VT, FF, CR) cut from both ends.
std::string_view trim_ascii(std::string_view s);
// The HTML space characters (space, tab, LF, FF, CR) cut from both ends.
std::string_view trim_html_space(std::string_view s);

// Unicode White_Space; `pos` is advanced past the character.
bool unicode_space_at(std::string_view s, std::size_t pos, std::size_t* length);
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
// Splits at runs of Unicode white space.
std::vector<std::string_view> split_unicode_ws(std::string_view s);

// Full Unicode lower-casing.
std::string unicode_lower(std::string_view s);

// Appends the UTF-8 bytes of a code point (not checked: surrogates and values past U+10FFFF are encoded as
// they come).
void append_utf8(std::string& out, char32_t c);

// Decodes the next UTF-8 scalar at pos (valid text assumed); returns the code point and advances pos.
char32_t next_scalar(std::string_view s, std::size_t& pos);
std::size_t count_scalars(std::string_view s);

// UTF-8 text as Windows-1252 bytes; a character the code page lacks becomes '?'.
std::string utf8_to_cp1252(std::string_view s);

// 1 plus the number of line feeds before pos.
std::uint32_t line_at(std::string_view s, std::size_t pos);

// Lines split at line feeds; a carriage return before a line feed is dropped; no empty last line after a final LF.
std::vector<std::string_view> split_lines(std::string_view s);

// XML/HTML names and white space: the part of a qualified name after its prefix; the HTML space characters
// (space, tab, LF, CR, FF); runs of them collapsed to one space with none at the ends; whether a space-separated
// list holds the token.
std::string_view local_name(const char* name);
bool is_html_space(char c);
std::string collapse_html_space(std::string_view s);
bool has_html_token(std::string_view list, std::string_view token);

// Markup escapes: "&", "<" and ">" as entities, in an attribute value also '"' (and "'" when asked).
void append_escaped(std::string& out, std::string_view text, bool attribute, bool apostrophe = false);
std::string escape_text(std::string_view text);
std::string escape_attribute(std::string_view text, bool apostrophe = false);

// A JSON string literal: " \\ \t \n \r escaped, other bytes below 0x20 as \u00xx, the rest as is.
std::string json_string(std::string_view text);

}  // namespace flintmoor::text
