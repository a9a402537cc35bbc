#pragma once
// Reads an OPF package document (EPUB 2 or 3, or a Calibre "metadata.opf") into an OPFDocument.
#include <optional>
#include <string_view>

#include "Metadata/OPFDocument.hpp"

namespace tomery::metadata {

class OPFParser {
public:
    OPFParser() = delete;
    // Absent when the bytes hold no "package" element. XML errors part-way keep what came before them.
    static std::optional<OPFDocument> parse(std::string_view bytes);
};

}  // namespace tomery::metadata
