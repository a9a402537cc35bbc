#pragma once
// Title and author of a PDF from its document information dictionary, and the plain text of its pages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Metadata/BookMetadata.hpp"

namespace tomery::metadata {

class PDFFile {
public:
    PDFFile() = delete;
    // Absent when the file is no PDF that can be opened or it has no information dictionary.
    static std::optional<BookMetadata> readMetadata(const std::filesystem::path& file);
    // The text of each of the first `pageLimit` pages (absent for a page without text); absent when the file is no
    // PDF that can be opened.
    static std::optional<std::vector<std::optional<std::string>>> pageTexts(const std::filesystem::path& file,
                                                                           std::size_t pageLimit);
    // Whether a title is only a leftover of the program that made the file ("Microsoft Word - ...", "x.docx", ...).
    static bool isJunkTitle(std::string_view title);
};

}  // namespace tomery::metadata
