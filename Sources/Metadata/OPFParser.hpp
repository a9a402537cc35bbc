#pragma once
// Reads an OPF package document (EPUB 2 or 3, or a Calibre "metadata.opf") into an OPFDocument.
#include <optional>
#include <string>
#include <string_view>

#include "Metadata/OPFDocument.hpp"

namespace tomery::metadata {

class OPFParser {
public:
    OPFParser() = delete;
    // Absent when the bytes hold no "package" element. XML errors part-way keep what came before them.
    static std::optional<OPFDocument> parse(std::string_view bytes);
    // The same, parsing inside the given buffer instead of a copy of it.
    static std::optional<OPFDocument> parseBuffer(std::string&& bytes);
};

}  // namespace tomery::metadata
