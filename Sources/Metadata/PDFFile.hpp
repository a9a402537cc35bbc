#pragma once
// Title and author of a PDF from its document information dictionary.
#include <filesystem>
#include <optional>
#include <string_view>

#include "Metadata/BookMetadata.hpp"

namespace tomery::metadata {

class PDFFile {
public:
    PDFFile() = delete;
    // Absent when the file is no PDF that can be opened or it has no information dictionary.
    static std::optional<BookMetadata> readMetadata(const std::filesystem::path& file);
    // Whether a title is only a leftover of the program that made the file ("Microsoft Word - ...", "x.docx", ...).
    static bool isJunkTitle(std::string_view title);
};

}  // namespace tomery::metadata
