#pragma once
// A line-per-field structural dump of a built MOBI/AZW3 file (book or dictionary, KF8-only or dual), made for
// line diffs between two files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi_dump {

// The whole dump text, or the read error / "PalmDB header truncated: {} bytes" / "PalmDB record list truncated" /
// a record table whose records lie outside the file, overlap it or run backwards / a record 0 without a whole
// PalmDOC and MOBI header.
std::expected<std::string, std::string> dump_mobi(const std::filesystem::path& path);
std::expected<std::string, std::string> dump_bytes(std::string_view file);

// Text between double quotes; \\ \" \t \n \r escaped, other characters below 0x20 as \xNN; invalid UTF-8
// replaced by U+FFFD first.
std::string quote_bytes(std::string_view text);

// An index record's collation tables: ORDT2 maps label codes to characters.
struct OrdtTables {
    std::uint32_t type = 0;  // 1: one byte per label code, else two
    std::vector<std::uint16_t> ordt2;
    std::vector<std::uint16_t> ordt1;
};
// An index label as text: through the ORDT tables when given, else by the index encoding (1252, 65001,
// UTF-16BE); "hex:0x…" when nothing fits.
std::string decode_label(std::string_view bytes, const OrdtTables* ordt, std::uint32_t encoding);


}  // namespace flintmoor::mobi_dump
