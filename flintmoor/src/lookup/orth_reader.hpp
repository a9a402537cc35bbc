#pragma once
// Finding a dictionary's orthographic index in a MOBI file: the PalmDB record list and the index header record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

namespace flintmoor::lookup {

struct RecordSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The record list, or nothing when the file has no readable one.
std::optional<std::vector<RecordSpan>> read_record_spans(std::string_view data);

struct OrthIndexLocation {
    bool found = false;
    std::uint32_t record = 0;
};
// The record that holds the orthographic index header: the one record 0 names when it qualifies, else the best
// INDX header of the file.
OrthIndexLocation read_orth_index(std::string_view data);

// How the labels of one index are read.
struct LabelCoding {
    enum class Kind { Unit, Byte } kind = Kind::Unit;
    // Unit coding: the ORDT2 table (nothing: labels are UTF-16 big-endian) and bytes per unit.
    std::optional<std::vector<std::uint16_t>> table;
    int width = 2;
    // Byte coding: 1252 or 65001, the legacy 256-byte map and the LIGT ligatures (ligature, first, second).
    std::uint32_t encoding = 65001;
    std::optional<std::array<std::uint8_t, 256>> legacy_map;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>> ligatures;
};

struct OrthEntry {
    std::u16string label;
    std::vector<std::uint16_t> key;
    std::uint32_t position = 0;
    std::vector<std::uint32_t> groups;  // tag 42: the entry's groups in the inflection index
};

struct OrthIndexEntries {
    std::uint32_t header_record = 0;
    LabelCoding coding;
    std::vector<OrthEntry> entries;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // per data record: [first, end) in entries
    std::vector<std::vector<std::uint16_t>> record_keys;      // per data record
};

// The entry spans of an index record, by its IDXT; nothing usable gives none.
std::vector<std::string_view> read_idxt(std::string_view record);
// Keys compare value by value; a prefix is smaller.
bool key_less(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b);
// The entries of the index whose header is record `header`; nothing when that record is 27 bytes or shorter.
std::optional<OrthIndexEntries> read_orth_entries(std::string_view data, const std::vector<RecordSpan>& spans,
                                                  std::uint32_t header);

}  // namespace flintmoor::lookup
