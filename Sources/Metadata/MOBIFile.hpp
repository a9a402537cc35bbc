#pragma once
// Details of Mobipocket-family files (MOBI, AZW, AZW3): the title from the MOBI header, the rest from EXTH records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Metadata/BookMetadata.hpp"

namespace tomery::metadata {

class MOBIFile {
public:
    MOBIFile() = delete;
    // Only this much of the start of a file is ever read.
    static constexpr std::size_t maxHeaderBytes = 262'144;

    // Absent when the file can't be read or is not a MOBI book.
    static std::optional<BookMetadata> readMetadata(const std::filesystem::path& file);
    // The same over the first bytes of a file.
    static std::optional<BookMetadata> readMetadata(std::string_view head);
};

}  // namespace tomery::metadata
