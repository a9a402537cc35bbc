#pragma once
// The book's navigation: its EPUB 3 navigation document, else its NCX.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub/opf.hpp"

namespace flintmoor::nav {

struct NavEntry {
    std::string label;
    std::string target;                   // document path relative to the package directory, decoded and normalised
    std::optional<std::string> fragment;  // percent-decoded
    int depth = 0;                        // nesting level, 0-based
};

// The navigation entries in document order; an absent or unreadable navigation document gives none.
std::vector<NavEntry> parse_nav(const opf::Package& package);

// Entries of an NCX text / of the toc nav of an XHTML navigation document; `href` is the
// document's href relative to the package directory (targets resolve against its folder).
std::vector<NavEntry> parse_ncx(std::string_view xml, std::string_view href);
std::vector<NavEntry> parse_nav_document(std::string_view xhtml, std::string_view href);

}  // namespace flintmoor::nav
