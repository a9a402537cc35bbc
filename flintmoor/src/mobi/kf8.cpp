/*
 * Builds KF8 indexes as INDX records and supplies small helpers for FDST records, base-32 numbers
 * and content paths. build_index is the path through the index code: entries are encoded one by
 * one, group_index_entries packs them into data records, and the header record is made last from
 * the summaries the grouping returns, though it is placed first. The helpers at the end stand
 * alone and keep no state.
 */
#include "mobi/kf8.hpp"

#include "mobi/cncx.hpp"
#include "epub/links.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"

namespace flintmoor::kf8 {

using namespace mobi::bytes;

namespace {
constexpr std::size_t kIndxHeader = 192;
// Bytes a data record may hold for entries plus their IDXT slots.
constexpr std::size_t kMaxRecordPayload = 64505;

// Returns exactly 192 bytes, so whatever a caller appends first starts at offset 192. Both callers
// pass 0 for the IDXT offset and patch it at byte 20 once the body is in place.
std::string indx_header(std::uint32_t idxt_offset, std::uint32_t count, bool meta, std::uint32_t total_entries,
                        std::uint32_t cncx_records) {
    std::string h;
    h += "INDX";
    put_u32(h, kIndxHeader);
    put_u32(h, 0);              // index type: normal
    put_u32(h, meta ? 0 : 1);   // record kind: 0 header, 1 data
    put_u32(h, meta ? 2 : 0);
    put_u32(h, idxt_offset);
    put_u32(h, count);
    put_u32(h, meta ? 65001 : 0xFFFFFFFF);
    put_u32(h, 0xFFFFFFFF);     // language
    put_u32(h, meta ? total_entries : 0);
    put_u32(h, 0);              // ORDT
    put_u32(h, 0);              // LIGT
    put_u32(h, 0);
    put_u32(h, meta ? cncx_records : 0);
    h.resize(180, '\0');
    put_u32(h, meta ? kIndxHeader : 0);  // TAGX offset
    h.resize(kIndxHeader, '\0');
    return h;
}

// Callers pad before they store the IDXT offset, so the first padding here finds nothing to add;
// without theirs the stored offset could point ahead of the table.
void append_idxt(std::string& record, const std::vector<std::uint16_t>& offsets) {
    pad4(record);
    record += "IDXT";
    for (auto off : offsets) put_u16(record, off);
    pad4(record);
}
}  // namespace

std::string build_tagx(const std::vector<TagDef>& tags) {
    std::string out = "TAGX";
    put_u32(out, static_cast<std::uint32_t>(12 + 4 * (tags.size() + 1)));
    put_u32(out, 1);
    for (const auto& t : tags) {
        put_u8(out, t.tag);
        put_u8(out, t.values_per_entry);
        put_u8(out, t.mask);
        put_u8(out, 0);
    }
    put_u8(out, 0);
    put_u8(out, 0);
    put_u8(out, 0);
    put_u8(out, 1);
    return out;
}

// values[k] belongs to tags[k]. With masks 1, 2 and 4 and the lists {5}, {} and {7} the control
// byte is 0x05, followed by 5 and 7. Tags past the end of the values count as absent, and labels
// are cut to the 255 bytes the length byte can express.
std::string encode_index_entry(const IndexEntry& entry, const std::vector<TagDef>& tags) {
    std::string out;
    const auto label = std::string_view(entry.label).substr(0, 255);
    put_u8(out, static_cast<std::uint8_t>(label.size()));
    out += label;
    std::uint8_t control = 0;
    for (std::size_t k = 0; k < tags.size() && k < entry.values.size(); ++k)
        if (!entry.values[k].empty()) control |= tags[k].mask;
    put_u8(out, control);
    for (std::size_t k = 0; k < tags.size() && k < entry.values.size(); ++k)
        for (auto v : entry.values[k]) out += cncx::encode_vwi(v);
    return out;
}

// Collects entries in body with their offsets and turns them into a record when the next one would
// not fit. Each summary takes the label of the last entry in its record, so labels must run
// parallel to encoded. Empty input gives no records.
GroupedEntries group_index_entries(const std::vector<std::string>& encoded, const std::vector<std::string>& labels) {
    GroupedEntries out;
    std::string body;
    std::vector<std::uint16_t> offsets;
    std::size_t running = 0;
    auto flush = [&](std::size_t last) {
        if (offsets.empty()) return;
        std::string record = indx_header(0, static_cast<std::uint32_t>(offsets.size()), false, 0, 0);
        record += body;
        pad4(record);
        set_u32(record, 20, static_cast<std::uint32_t>(record.size()));
        append_idxt(record, offsets);
        out.records.push_back(std::move(record));
        out.summaries.push_back({labels[last], static_cast<std::uint32_t>(offsets.size())});
        body.clear();
        offsets.clear();
        running = 0;
    };
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        const std::size_t cost = encoded[k].size() + 2;  // entry plus its IDXT slot
        // With 64200 bytes running, a cost of 106 still fits (64504) and 107 reaches the limit of
        // 64505. Entry offsets therefore stay within 16 bits. As offsets is not empty here, k is
        // at least 1 and k - 1 is valid.
        if (!offsets.empty() && 198 + running + cost >= kMaxRecordPayload) flush(k - 1);
        offsets.push_back(static_cast<std::uint16_t>(kIndxHeader + body.size()));
        body += encoded[k];
        running += cost;
    }
    if (!encoded.empty()) flush(encoded.size() - 1);
    return out;
}

// The summaries must stand in the order of the data records, as their position is the only link
// between the two. The count is written as 16 bits.
std::string build_index_header(const std::string& tagx, std::uint32_t data_record_count, std::uint32_t entry_count,
                               std::uint32_t cncx_record_count, const std::vector<DataRecordSummary>& summaries) {
    std::string record = indx_header(0, data_record_count, true, entry_count, cncx_record_count);
    record += tagx;
    pad4(record);
    std::vector<std::uint16_t> offsets;
    for (const auto& s : summaries) {
        offsets.push_back(static_cast<std::uint16_t>(record.size()));
        const auto label = std::string_view(s.last_label).substr(0, 255);
        put_u8(record, static_cast<std::uint8_t>(label.size()));
        record += label;
        put_u16(record, static_cast<std::uint16_t>(s.count));
    }
    pad4(record);
    set_u32(record, 20, static_cast<std::uint32_t>(record.size()));
    append_idxt(record, offsets);
    return record;
}

std::vector<std::string> build_index(const std::vector<TagDef>& tags, const std::vector<IndexEntry>& entries,
                                     std::uint32_t cncx_record_count) {
    std::vector<std::string> encoded;
    std::vector<std::string> labels;
    encoded.reserve(entries.size());
    for (const auto& e : entries) {
        encoded.push_back(encode_index_entry(e, tags));
        labels.push_back(e.label);
    }
    // Has to come before the header, which needs the number of records and their summaries.
    // Without entries the index is a header record alone.
    auto grouped = group_index_entries(encoded, labels);
    std::vector<std::string> out;
    out.push_back(build_index_header(build_tagx(tags), static_cast<std::uint32_t>(grouped.records.size()),
                                     static_cast<std::uint32_t>(entries.size()), cncx_record_count,
                                     grouped.summaries));
    for (auto& r : grouped.records) out.push_back(std::move(r));
    return out;
}

// Width is a minimum: 1000 with width 4 gives 00V8, as 1000 = 31 * 32 + 8, and longer numbers are
// not cut.
std::string base32(std::uint32_t value, int width) {
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string out;
    // The test comes after the first digit, so zero gives one digit even with width 0.
    do {
        out.insert(out.begin(), kDigits[value % 32]);
        value /= 32;
    } while (value);
    while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
    return out;
}

// Writes value only on success. The largest number accepted is 3VVVVVV, which is 2^32 - 1; 4000000
// is refused.
bool parse_base32(std::string_view digits, std::uint32_t& value) {
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'V') d = c - 'A' + 10;
        else return false;
        v = v * 32 + static_cast<unsigned>(d);
        // Checked after each digit, so v cannot overflow its 64 bits however long the input is.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Each flow starts where the one before it ended: the ends 100 and 250 give the pairs 0, 100 and
// 100, 250. The ends must therefore be in rising order.
std::string fdst_record(const std::vector<std::uint32_t>& flow_ends) {
    std::string out = "FDST";
    put_u32(out, 12);
    put_u32(out, static_cast<std::uint32_t>(flow_ends.size()));
    std::uint32_t start = 0;
    for (auto end : flow_ends) {
        put_u32(out, start);
        put_u32(out, end);
        start = end;
    }
    return out;
}

std::string normalize_path(std::string_view path) {
    // The fragment is cut off before decoding, so an encoded %23 in a file name is not taken for
    // the start of one.
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    return links::normalize_segments(links::percent_decode_bytes(path));
}

std::map<std::string, std::size_t> file_index_map(const std::vector<std::string>& spine_hrefs) {
    std::map<std::string, std::size_t> out;
    // emplace keeps the first entry, so a document listed twice in the spine maps to its earlier
    // position.
    for (std::size_t k = 0; k < spine_hrefs.size(); ++k) out.emplace(normalize_path(spine_hrefs[k]), k);
    return out;
}

}  // namespace flintmoor::kf8
