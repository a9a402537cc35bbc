#pragma once
// EXTH metadata records and record 0 (PalmDOC header, MOBI header, EXTH block, full name).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::exth {

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

struct Record {
    std::uint32_t type = 0;
    std::string data;
};

Record text_record(std::uint32_t type, std::string_view text);
Record number_record(std::uint32_t type, std::uint32_t value);
// "EXTH", length (records plus padding), count, the records, zero padding to 4 bytes.
std::string build_block(const std::vector<Record>& records);

// A UUID from the first identifier shaped like one, else derived from MD5(first id, 0, title, 0, author).
std::string uuid_identifier(const std::vector<std::string>& identifiers, std::string_view title,
                            std::string_view author);

// Book metadata as record 0 carries it.
struct BookMetadata {
    std::string title;
    std::vector<std::string> authors;
    std::string publisher;
    std::string description;
    std::string isbn;
    std::vector<std::string> subjects;
    std::string date;
    std::string rights;
    std::string language;  // BCP 47 tag
    std::vector<std::string> identifiers;
    std::string dict_in_language;
    std::string dict_out_language;
    std::optional<std::string> doc_type;  // "EBOK" or "PDOC"
    bool fixed_layout = false;
    std::string original_resolution;  // "WxH" for fixed layout
    std::string writing_mode;         // KF8: horizontal-lr, vertical-rl, ...
    std::string page_progression;     // KF8: ltr or rtl
};

enum class Compression : std::uint16_t { None = 1, PalmDoc = 2, HuffCdic = 17480 };

// Everything record 0 needs. Record numbers count from this record 0 (the KF8 record 0 of a dual file
// counts as 0 for its own fields).
struct Record0Fields {
    BookMetadata meta;
    bool kf8 = false;
    bool dictionary = false;
    bool creator_tag = false;
    Compression compression = Compression::PalmDoc;
    std::uint64_t text_length = 0;
    std::uint32_t text_record_count = 0;
    std::uint32_t text_record_size = 4096;
    std::uint32_t first_non_text = kNone;
    std::uint32_t orth_index = kNone;
    std::uint32_t first_image = kNone;
    std::uint32_t last_content = 0;
    std::optional<std::uint32_t> cover_ordinal;
    std::optional<std::uint32_t> thumbnail_ordinal;
    std::uint32_t huff_first = 0;
    std::uint32_t huff_count = 0;
    std::uint32_t datp = kNone;
    std::uint32_t flis = kNone;
    std::uint32_t fcis = kNone;
    std::uint32_t srcs = kNone;
    std::uint32_t ncx_index = kNone;
    std::uint32_t extra_flags = 1;
    // KF8 only
    std::uint32_t fdst = kNone;
    std::uint32_t fdst_count = 0;
    std::uint32_t fragment_index = kNone;
    std::uint32_t skeleton_index = kNone;
    std::uint32_t guide_index = kNone;
    std::optional<std::uint32_t> resource_count;
    std::optional<std::uint32_t> start_reading;  // text offset (EXTH 116)
    // Dual files: absolute number of the KF8 record 0 (EXTH 121), written into the KF7 record 0.
    std::optional<std::uint32_t> kf8_boundary;
    std::uint32_t unique_id = 0;
};

// Reading a record 0 back: the EXTH block at `offset` of `rec` ("EXTH", padded length, count, records). Its records
// in file order, each read within the block (its end clipped to the record), stopping at the first that doesn't fit.
// The caller has checked the magic; a block whose 12-byte head doesn't fit reads as empty.
struct BlockRead {
    // Where the walk stopped short of the count: the record's index and position, and its type and length when its
    // 8-byte head fit (then the length was under 8 or ran past the block).
    struct Stop {
        std::uint32_t index = 0;
        std::uint64_t pos = 0;
        std::optional<std::uint32_t> type;
        std::optional<std::uint32_t> length;
    };
    std::vector<Record> records;
    std::uint32_t count = 0;  // records the block says it holds
    std::optional<Stop> stop;
};
BlockRead read_block(std::string_view rec, std::uint64_t offset);

// The EXTH records of a record 0, in writing order.
std::vector<Record> exth_records(const Record0Fields& fields);
std::string build_record0(const Record0Fields& fields);

}  // namespace flintmoor::exth
