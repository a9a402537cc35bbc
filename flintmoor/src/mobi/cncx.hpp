#pragma once
// CNCX label tables and the variable-width integers of index records.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace flintmoor::cncx {

// Forward form: 7-bit groups, most significant first, high bit set on the last byte only (0 -> 0x80).
std::string encode_vwi(std::uint32_t value);
// Backward form, as trailing entries end: high bit set on the first byte only.
std::string encode_backward_vwi(std::uint32_t value);
// Reads a forward VWI at `pos`, advancing it; nothing when the bytes run out.
bool decode_vwi(std::string_view bytes, std::size_t& pos, std::uint32_t& value);

// Strings of index entries, stored as VWI length + UTF-8 bytes in records below 64 KB.
// An offset is record ordinal * 0x10000 + the byte offset inside that record.
struct CncxTable {
    std::vector<std::string> records;
    std::unordered_map<std::string, std::uint32_t> offsets;
};

CncxTable new_table();
// Interns a label (cut to 500 bytes at a character boundary); equal labels share one offset.
std::uint32_t intern_cncx_label(CncxTable& table, std::string_view label);
// The finished records, each padded to a multiple of 4 bytes; no records for an empty table.
std::vector<std::string> finish(const CncxTable& table);

}  // namespace flintmoor::cncx
