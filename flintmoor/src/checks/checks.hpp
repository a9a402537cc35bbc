#pragma once
// The EPUB checks of the publishing-rule validation. Each appends its findings to the run's list; none fails.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/book.hpp"
#include "kdp_rules.hpp"

namespace flintmoor::checks {

using kdp_rules::Findings;

void check_cover(const Book& book, Findings& findings);                // R4.2.1 to R4.2.4
void check_ncx(const Book& book, Findings& findings);                  // R5.1, R5.2.1, R5.2.2
void check_nav_links(const Book& book, Findings& findings);            // R5.2.3, R5.3.1
void check_xhtml(const Book& book, Findings& findings);                // R6.1 to R6.4, R17.1, R10.5.1
void check_images(const Book& book, Findings& findings);               // R10.4.1, R10.4.2a/b, R4.2.2
void check_file_reference_case(const Book& book, Findings& findings);  // R6.5
void check_parse_encoding(const Book& book, Findings& findings);       // R6.6 to R6.12
void check_dictionary_metadata(const Book& book, Findings& findings);  // R15
void check_fixed_layout(const Book& book, Findings& findings);         // R11
void check_kdp_rules(const Book& book, Findings& findings);            // R7
void check_opf_grammar(const Book& book, Findings& findings);          // R8
void check_toc_extras(const Book& book, Findings& findings);           // R5.4 to R5.11
void check_cross_refs(const Book& book, Findings& findings);           // R9
void check_href_naming(const Book& book, Findings& findings);          // R13
void check_image_integrity(const Book& book, Findings& findings);      // R10.4.3 to R10.4.5
void check_css(const Book& book, Findings& findings);                  // R6.13 to R6.17, R6.e1, R6.e2
void check_metadata(const Book& book, Findings& findings);             // R16

// Runs every check in the fixed order, then filters by book kind and lowers dictionary errors.
Findings run_all(const Book& book);

namespace helpers {
// True when the text holds a start tag of the (lower-case) name: "<name" followed by tab, LF, space, "/", ">" or
// the end of the text; compared on an ASCII-lower-cased copy.
bool has_tag(std::string_view text, std::string_view name);
// Value of name="..." (double quotes only, first occurrence anywhere in the text).
std::optional<std::string> attr_value(std::string_view text, std::string_view name);
}  // namespace helpers

namespace opf_grammar {
// Value of name='...' or name="..." (first occurrence of name= anywhere).
std::optional<std::string> attr_value(std::string_view text, std::string_view name);
bool has_element(std::string_view text, std::string_view name);
}  // namespace opf_grammar

namespace parse_encoding {
std::optional<std::string> xml_declaration(std::string_view text);
bool has_external_entity(std::string_view text);
}  // namespace parse_encoding

namespace nav_links {
std::optional<std::string> normalize_href(std::string_view base, std::string_view href);
std::string strip_fragment(std::string_view href);
}  // namespace nav_links

namespace toc_extras {
std::vector<std::string> remote_links(std::string_view text);
}  // namespace toc_extras

namespace fixed_layout {
std::vector<std::pair<std::string, std::string>> rendition_metas(std::string_view opf_text);
}  // namespace fixed_layout

namespace cross_refs {
std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view tag);
std::vector<std::string> find_elements(std::string_view text, std::string_view local_name);
struct UrlParts {
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
UrlParts split_url(std::string_view value);
std::string normalize_path(std::string_view directory, std::string_view path);
bool escapes_root(std::string_view normalized);
}  // namespace cross_refs

namespace dictionary {
std::optional<std::string> dict_attr(std::string_view tag, std::string_view name);
}  // namespace dictionary

// Pixel size from an image file's header, the decoder chosen by the file name's extension.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path);

}  // namespace flintmoor::checks
