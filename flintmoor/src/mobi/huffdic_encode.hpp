#pragma once
// HUFF/CDIC encoder: chooses the phrase dictionary and the prefix codes for a dictionary's text records, lays out
// the HUFF and CDIC records, packs the text records, and decides against PalmDOC for the dictionary build.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::huffdic_encode {

struct Code {
    std::uint32_t value = 0;
    std::uint8_t length = 0;
};

struct HuffEncoding {
    std::vector<std::string> phrases;  // the symbols' bytes in canonical order (the CDIC phrases)
    std::vector<Code> codes;           // by symbol number
    std::array<bool, 33> used{};
    std::array<std::uint32_t, 33> count{};
    std::array<std::uint32_t, 33> min{};
    std::array<std::uint32_t, 33> max{};
    std::vector<std::vector<std::uint32_t>> tokens;  // per record, symbol numbers in text order
};

// Tuning read from the FH_* environment variables.
struct Settings {
    std::size_t rounds = 4;
    std::size_t phrases = 65536;
    std::size_t floor = 1000;
    std::size_t mlen = 64;
    std::size_t spec = 2;
    std::size_t pool = 8;
    std::size_t plen = 24;
};

// The value of an environment variable that is a plain unsigned decimal number ("+" allowed), else the fallback.
std::size_t env_usize(const char* name, std::size_t fallback);

// The settings for a text of raw_size bytes. A floor of 0 and a substring length over 64 are refused as invalid
// and replaced by their defaults, with a warning line in `warnings`.
Settings read_settings(std::uint64_t raw_size, std::vector<std::string>* warnings = nullptr);

std::optional<HuffEncoding> encode_huff_cdic(std::span<const std::string_view> records, std::uint64_t raw_size);
std::optional<HuffEncoding> encode_huff_cdic(std::span<const std::string_view> records, std::uint64_t raw_size,
                                             const Settings& settings, bool debug);

// One text record: the codes of the tokens, most significant bit first, the last byte padded with zeros.
std::string pack_codes(std::span<const Code> codes, std::span<const std::uint32_t> tokens);

// The HUFF record (2584 bytes) and the CDIC records of an encoding. The CDIC records are nothing when a record's
// phrase offsets would not fit in 16 bits.
std::string huff_record(const HuffEncoding& encoding);
std::optional<std::vector<std::string>> cdic_records(const HuffEncoding& encoding);

// "DATP" record: chunk count, text length and each chunk's uncompressed length.
std::string datp_record(std::span<const std::string_view> chunks, std::uint64_t text_length);

// FLINTMOOR_HUFFDIC is exactly "1" or "true".
bool huffdic_requested();

struct HuffdicText {
    std::vector<std::string> text_records;  // the coded chunks, no trailing entries
    std::string huff;
    std::vector<std::string> cdic;
    std::string datp;
    std::uint64_t size = 0;  // coded chunks + HUFF + CDIC
};

// The dictionary build's HUFF/CDIC choice for the final text, given the summed PalmDOC record length: cuts the text
// into the text-record chunks, writes FLINTMOOR_HUFF_DUMP, encodes, verifies by a full round trip and returns the
// records only when they are smaller than PalmDOC. The "huffdic:" debug lines go to standard error, the two
// decision lines to `status`.
std::optional<HuffdicText> choose_huffdic(std::string_view text, std::uint64_t palmdoc_size, std::ostream& status);

}  // namespace flintmoor::huffdic_encode
