#pragma once
// HUFF/CDIC text compression (MOBI compression 17480, "DH"): reading the HUFF and CDIC records, decoding text
// records, the error texts, and the dump lines of a file's HUFF/CDIC records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flintmoor::huffcdic {

inline constexpr std::uint16_t kCompressionHuffCdic = 17480;
inline constexpr std::size_t MAX_DECODED_BYTES = 16777216;
inline constexpr int MAX_PHRASE_DEPTH = 8;

struct CodeCacheEntry {
    std::uint8_t length = 0;
    bool terminal = false;
    std::uint64_t max_code = 0;  // left-aligned to 32 bits
};

enum class SlotState { Literal, Compressed, Expanding };

struct PhraseSlot {
    std::shared_ptr<const std::string> bytes;
    SlotState state = SlotState::Literal;
};

// One HUFF record and its CDIC records. Decoding caches phrase expansions in `phrases`, so one table set serves
// one decoding at a time.
struct HuffCdicTables {
    std::array<CodeCacheEntry, 256> cache{};
    std::array<std::uint64_t, 33> min_codes{};
    std::array<std::uint64_t, 33> max_codes{};
    std::vector<PhraseSlot> phrases;
};

struct TablesMissing {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t records = 0;
};
struct BadMagic {
    std::size_t index = 0;
    std::string expected;
    std::string found;  // the record's first up to 4 bytes
};
struct Truncated {
    std::string kind;  // "HUFF" or "CDIC"
    std::string detail;
};
struct InvalidTables {
    std::string detail;
};
struct PhraseOutOfRange {
    std::uint64_t index = 0;
    std::size_t count = 0;
};
struct SelfReference {
    std::uint64_t index = 0;
};
struct OutputTooLarge {};

using HuffCdicError =
    std::variant<TablesMissing, BadMagic, Truncated, InvalidTables, PhraseOutOfRange, SelfReference, OutputTooLarge>;

// The HUFF record is records[base + first]; the count - 1 CDIC records follow it.
std::expected<HuffCdicTables, HuffCdicError> parse_huff_cdic(std::span<const std::string_view> records,
                                                             std::size_t base, std::uint32_t first,
                                                             std::uint32_t count);

// Decodes one text record whose trailing extra data is already removed.
std::expected<std::string, HuffCdicError> decode_record(HuffCdicTables& tables, std::string_view bytes);

std::string format_error(const HuffCdicError& error);

// The text between double quotes with \" \\ \0 \t \r \n escaped, and invisible, format, separator and combining
// characters as \u{hex}; invalid UTF-8 shows as U+FFFD.
std::string quoted(std::string_view utf8);

// The record without the trailing entries that record 0's extra-data flags announce.
std::string_view strip_trailing_entries(std::string_view record, std::uint32_t extra_flags);

// The header values of a section's record 0 that HUFF/CDIC needs; 0 where record 0 is too short.
struct SectionHeader {
    std::uint16_t compression = 0;
    std::uint16_t text_records = 0;
    std::uint32_t first_huff = 0;  // counted from the section's record 0
    std::uint32_t huff_count = 0;  // HUFF record plus CDIC records
    std::uint32_t extra_flags = 0;
};
SectionHeader read_section_header(std::string_view record0);

// Records of a PalmDB file from its record offsets: record i runs to the next offset (the last to the end of
// data); a span that runs backwards or past the end is empty.
std::vector<std::string_view> record_views(std::string_view data, std::span<const std::uint32_t> record_offsets);

// Appends the "<label>.huffdic.*" lines of one section (nothing unless its record 0 starts with "DH").
void dump_huff_cdic(std::string& out, std::string_view label, std::string_view data,
                    std::span<const std::uint32_t> record_offsets, std::size_t record0);

}  // namespace flintmoor::huffcdic
