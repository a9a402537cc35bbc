#pragma once
// PalmDOC (LZ77 variant) compression of one text record, and its decoder.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace flintmoor::palmdoc {

// Compresses one chunk (at most a few KB) on its own; the output always decodes back to `chunk`.
std::string compress(std::string_view chunk);

// Decodes compressed record data (trailing entries already removed). Fails on a back-reference that
// points before the start of the output or on a literal run cut short.
std::expected<std::string, std::string> decompress(std::string_view data);

}  // namespace flintmoor::palmdoc
