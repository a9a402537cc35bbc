#pragma once
// The build entry: a loaded package to a MOBI/AZW3 file (book) or, later, a dictionary.
#include "build_options.hpp"
#include "epub/fonts.hpp"
#include "mobi/mobi_book.hpp"
#include "epub/opf.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flintmoor::mobi {


// Decides book or dictionary (idx:entry markup), prints the "Detected ..." line to standard error,
// refuses conflicting options and writes the output file.
std::expected<void, std::string> build_mobi(const opf::Package& package, const std::filesystem::path& output,
                                            const BuildOptions& options,
                                            const std::optional<std::string>& source_bytes = std::nullopt,
                                            const std::vector<fonts::FontFace>* embed_fonts = nullptr,
                                            const std::function<std::optional<std::string>()>& read_source = {});

// The writer's view of a package: metadata, spine, resources, navigation and a bounded file reader; an error
// when an SVG page in the spine cannot be put in an XHTML page.
std::expected<BookSource, std::string> book_source(const opf::Package& package);

// True when a spine document holds idx:entry markup.
bool has_dictionary_markup(const opf::Package& package);

}  // namespace flintmoor::mobi
