/*
 * Adds a NUL check to the shared percent decoder, made after decoding so that "%00" is caught too.
 */
#include "LibraryFS/Files/PercentDecoding.hpp"

#include "Metadata/TextTools.hpp"

namespace tomery::libraryfs {

std::optional<std::string> PercentDecoding::decode(std::string_view encoded) {
    auto decoded = metadata::text::percentDecoded(encoded, false);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

}  // namespace tomery::libraryfs
