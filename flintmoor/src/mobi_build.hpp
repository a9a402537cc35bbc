#pragma once
// The build entry: a loaded package to a MOBI/AZW3 file (book) or, later, a dictionary.
#include "fonts.hpp"
#include "mobi_book.hpp"
#include "opf.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flintmoor::mobi {

struct BuildInputs {
    bool no_compress = false;
    bool headwords_only = false;
    bool include_cmet = false;
    bool no_hd_images = false;
    bool creator_tag = false;
    bool kf8_only = true;
    std::optional<std::string> doc_type;  // "EBOK" or "PDOC"
    bool kindle_limits = true;
    bool self_check = true;
    bool strict_accents = false;
    bool fold_accents = false;
    bool force_user_fonts = false;
    std::optional<std::filesystem::path> shown_output;  // the path named in messages when not the one written
};

// Decides book or dictionary (idx:entry markup), prints the "Detected ..." line to standard error,
// refuses conflicting options and writes the output file.
std::expected<void, std::string> build_mobi(const opf::Package& package, const std::filesystem::path& output,
                                            const BuildInputs& inputs,
                                            const std::optional<std::string>& source_bytes = std::nullopt,
                                            const std::vector<fonts::FontFace>* embed_fonts = nullptr);

// The writer's view of a package: metadata, spine, resources, navigation and a bounded file reader.
BookSource book_source(const opf::Package& package);

// True when a spine document holds idx:entry markup.
bool has_dictionary_markup(const opf::Package& package);

}  // namespace flintmoor::mobi
