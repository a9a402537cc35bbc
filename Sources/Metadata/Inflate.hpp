#pragma once
// Whole-buffer inflation of DEFLATE data whose inflated size is known beforehand (a ZIP entry, a PNG's image data),
// through libdeflate, which is several times faster than zlib's streaming inflate on such data.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tomery::metadata {

// Inflates raw DEFLATE data (no wrapper) into `out`; true when the stream ends having given exactly `size` bytes.
bool inflateRaw(std::string_view compressed, char* out, std::size_t size);

// The same for a zlib stream (its header and checksum checked).
bool inflateZlib(std::string_view compressed, char* out, std::size_t size);

// The CRC-32 of the bytes (as ZIP and PNG use it).
std::uint32_t crc32(std::string_view bytes);

}  // namespace tomery::metadata
