#pragma once
// Link and image references of MOBI7 text: placeholders for links into the book, recindex images.
#include "cross_reference.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

struct HrefRewrite {
    std::string text;
    std::vector<CrossReference> references;  // one per placeholder, in text order
};

// Every <a href> naming a file of the book becomes the placeholder "filepos=" + ten "X" and yields one
// cross-reference (document position and fragment, whole document, or unresolvable); other links stay.
HrefRewrite rewrite_hrefs(std::string_view text, std::string_view own_href, std::uint64_t position,
                          const std::map<std::string, std::size_t>& file_index);

// Image references as they can be written in each content document (relative to its folder, also
// percent-decoded), mapped to 1-based image numbers. `images` maps package-relative hrefs to numbers.
std::map<std::string, std::uint32_t> resolve_filepos_links(const std::map<std::string, std::uint32_t>& images,
                                                           const std::vector<std::string>& document_hrefs);

// Every src="..." naming a known image becomes recindex="NNNNN"; unknown sources stay as written.
std::string rewrite_image_refs(std::string_view text, const std::map<std::string, std::uint32_t>& table);

}  // namespace flintmoor::mobi
