#pragma once
// KF8 index machinery (TAGX, INDX, IDXT), FDST, base-32 references and spine path maps.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::kf8 {

struct TagDef {
    std::uint8_t tag = 0;
    std::uint8_t values_per_entry = 1;
    std::uint8_t mask = 0;
};

// TAGX block with one control byte: the rows, then the closing row (0, 0, 0, 1).
std::string build_tagx(const std::vector<TagDef>& tags);

struct IndexEntry {
    std::string label;
    // One list per TAGX row, in TAGX order; an empty list leaves the tag out of the entry.
    std::vector<std::vector<std::uint32_t>> values;
};

// label length byte, label, control byte, then each present tag's values as forward VWIs.
std::string encode_index_entry(const IndexEntry& entry, const std::vector<TagDef>& tags);

struct DataRecordSummary {
    std::string last_label;
    std::uint32_t count = 0;
};

struct GroupedEntries {
    std::vector<std::string> records;  // finished INDX data records
    std::vector<DataRecordSummary> summaries;
};

// Packs encoded entries into INDX data records, each well below 64 KB with its IDXT table.
// `labels` holds each entry's label (for the header's per-record summaries).
GroupedEntries group_index_entries(const std::vector<std::string>& encoded, const std::vector<std::string>& labels);

// The index's header record: 192-byte INDX header (encoding 65001), TAGX, one summary per data record, IDXT.
std::string build_index_header(const std::string& tagx, std::uint32_t data_record_count, std::uint32_t entry_count,
                               std::uint32_t cncx_record_count, const std::vector<DataRecordSummary>& summaries);

// Header record followed by the data records, for a whole index.
std::vector<std::string> build_index(const std::vector<TagDef>& tags, const std::vector<IndexEntry>& entries,
                                     std::uint32_t cncx_record_count);

// Zero-padded base-32 number with digits 0-9 A-V.
std::string base32(std::uint32_t value, int width);
// Parses upper-case base-32 digits; false when empty, invalid or over 32 bits.
bool parse_base32(std::string_view digits, std::uint32_t& value);

// FDST record for contiguous flows given by their end offsets.
std::string fdst_record(const std::vector<std::uint32_t>& flow_ends);

// Percent-decoded, normalised content path (no "." or ".." segments, no fragment).
std::string normalize_path(std::string_view path);
// Maps each spine document's normalised path to its spine position.
std::map<std::string, std::size_t> file_index_map(const std::vector<std::string>& spine_hrefs);

}  // namespace flintmoor::kf8
