#pragma once
// Finding a dictionary's orthographic index in a MOBI file: the PalmDB record list and the index header record.
#include <cstdint>
#include <optional>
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

}  // namespace flintmoor::lookup
