#pragma once
// The orthographic index of a Kindle dictionary: the main index of lookup terms, the character index and the
// default index, each an INDX header record followed by its data records.
#include "dict/dict_messages.hpp"
#include "dict/dict_terms.hpp"
#include "mobi/ordt.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::indx {

struct Tag {
    std::uint8_t tag = 0;
    std::uint8_t values_per_entry = 1;
    std::uint8_t mask = 0;
};

// Data records stay below this many bytes (entries plus their IDXT slots).
inline constexpr std::size_t kDataRecordLimit = 64001;

enum class OrdtMode { None, Tables, DefaultBlock };

std::string orth_tagx(std::span<const Tag> tags);
std::string encode_orth_entry(std::string_view label, std::span<const std::pair<std::uint8_t, std::uint32_t>> values,
                              std::span<const Tag> tags);
// One data record for a run of encoded entries.
std::string orth_data_record(std::span<const std::string> entries);

struct HeaderInput {
    std::string tagx;
    std::uint32_t data_records = 0;
    std::uint32_t entries = 0;
    std::vector<std::string> last_labels;   // per data record
    std::vector<std::uint32_t> counts;      // per data record (a missing count is written as 0)
    std::uint32_t header_length = 192;      // 199 for the main index
    std::uint32_t language = 0;
    OrdtMode mode = OrdtMode::None;
    const ordt::OrdtTables* tables = nullptr;  // mode Tables
};
std::string build_orth_index(const HeaderInput& input);

struct Grouped {
    std::vector<std::string> records;
    std::vector<std::string> last_labels;
    std::vector<std::uint32_t> counts;
};
// Groups encoded entries (with their labels) into data records; `progress` is called before entry k is placed.
Grouped group_orth_entries(std::span<const std::string> encoded, std::span<const std::string> labels,
                           const std::function<void(std::size_t)>& progress = {});

// The distinct code points at or above U+0080 of the headwords, ascending.
std::vector<char32_t> headword_characters(std::span<const std::string> headwords);
OrdtMode choose_ordt_mode(bool has_tables, bool strict_accents, std::span<const char32_t> headword_chars);

struct OrthIndex {
    std::vector<std::string> records;  // main header, data..., character header, data..., default header, data
    std::uint32_t main_records = 0;
    std::uint32_t char_records = 0;
    OrdtMode mode = OrdtMode::None;
};

// The three sub-indexes, with their progress and summary lines.
OrthIndex build_orthographic_index(const mobi::LookupTermSet& terms, std::span<const std::string> headwords,
                                   std::uint32_t language, bool strict_accents, const mobi::MessageSink& messages);

}  // namespace flintmoor::indx
