#pragma once
// The book's guide references for the writer: where reading starts and where the table of contents is.
#include "mobi/mobi_book.hpp"
#include "epub/opf.hpp"

#include <string_view>
#include <vector>

namespace flintmoor::mobi {

// References of an OPF package document's <guide> ("text", "start" and "bodymatter" become "text"; "toc"
// stays), in document order, first of each type only. Targets resolve against the package folder.
std::vector<BookSource::GuideRef> parse_opf_guide(std::string_view opf_xml);
// The same from the landmarks nav of an EPUB 3 navigation document at `href` (relative to the package).
std::vector<BookSource::GuideRef> parse_landmarks(std::string_view nav_xhtml, std::string_view href);
// The package guide, else the landmarks of its navigation document.
std::vector<BookSource::GuideRef> book_guide(const opf::Package& package);

}  // namespace flintmoor::mobi
