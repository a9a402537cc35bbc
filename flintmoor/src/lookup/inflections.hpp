#pragma once
// The inflection index of a dictionary made by another tool: orth entries name inflection groups (tag 42), each
// group lists (rule name, rule) pairs, and a rule turns the headword into an inflected form.
#include "lookup/orth_reader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::lookup {

struct TagRow {
    std::uint8_t tag = 0, values = 1, mask = 0, end = 0;
};
struct Tagx {
    std::size_t control_bytes = 1;
    std::vector<TagRow> rows;
};
// The TAGX block at `at` of an index header record.
std::optional<Tagx> read_tagx(std::string_view record, std::size_t at);
// An entry's tag values (label skipped), tag by tag in TAGX order; nothing when the entry is cut short.
std::optional<std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>> tag_values(std::string_view entry,
                                                                                          const Tagx& tagx);

struct InflectionIndex {
    std::uint32_t header_record = 0;
    Tagx tagx;
    std::vector<std::string_view> entries;  // of every data record, in order
    std::string_view names;                 // the record of rule names after the data records
};
// The index whose header is record `header`; nothing when it doesn't read.
std::optional<InflectionIndex> read_inflection_index(std::string_view data, const std::vector<RecordSpan>& spans,
                                                     std::uint32_t header);

// A rule applied to a headword's UTF-8 bytes: bytes 0x01 to 0x04 choose inserting at the start, at the end,
// deleting at the end or at the start; 0x0A to 0x13 move back 0 to 9 bytes from the end; other bytes from 0x14 up
// are inserted or deleted (a deletion must meet that byte). Nothing when the rule doesn't fit the word.
std::optional<std::string> apply_inflection_rule(std::string_view headword, std::string_view rule);

struct Inflection {
    std::string name;  // the rule's name, as the index gives it
    std::string form;
};
// The forms that the groups of an orth entry give its headword.
std::vector<Inflection> inflections_of(const InflectionIndex& index, std::string_view headword,
                                       std::span<const std::uint32_t> groups);

}  // namespace flintmoor::lookup
