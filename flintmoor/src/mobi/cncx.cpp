/*
 * Collects the labels of index entries in size-limited records and converts numbers to and from
 * 7-bit groups. Offsets are handed out while labels are interned and stay right afterwards,
 * because finish() pads only the ends of a copy.
 */
#include "mobi/cncx.hpp"

namespace flintmoor::cncx {

namespace {
constexpr std::size_t kMaxRecord = 0xFBF8;  // keeps each record well below 64 KB
constexpr std::size_t kMaxLabel = 500;

std::string_view cut_label(std::string_view label) {
    if (label.size() <= kMaxLabel) return label;
    // Steps back while the first byte dropped continues a character: with a three-byte character
    // at 499 to 501, the cut falls at 499.
    std::size_t end = kMaxLabel;
    while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    return label.substr(0, end);
}
}  // namespace

std::string encode_vwi(std::uint32_t value) {
    char groups[5];
    int count = 0;
    // Runs at least once, so 0 still yields a byte. 300 splits into 2 and 44 and becomes 02 AC.
    do {
        groups[count++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value);
    std::string out;
    for (int k = count - 1; k >= 0; --k) out.push_back(groups[k]);
    out.back() = static_cast<char>(out.back() | 0x80);
    return out;
}

std::string encode_backward_vwi(std::uint32_t value) {
    std::string out = encode_vwi(value);
    // Clearing comes first: in a one-byte value both lines touch the same byte, which must end up
    // marked.
    out.back() = static_cast<char>(out.back() & 0x7F);
    out.front() = static_cast<char>(out.front() | 0x80);
    return out;
}

bool decode_vwi(std::string_view bytes, std::size_t& pos, std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 5 && pos < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[pos++]);
        value = (value << 7) | (b & 0x7F);
        if (b & 0x80) return true;
    }
    return false;
}

CncxTable new_table() { return {}; }

std::uint32_t intern_cncx_label(CncxTable& table, std::string_view label) {
    // The cut text is the key, so long labels with the same first 500 bytes share an entry.
    const std::string key(cut_label(label));
    if (auto it = table.offsets.find(key); it != table.offsets.end()) return it->second;
    std::string entry = encode_vwi(static_cast<std::uint32_t>(key.size())) + key;
    if (table.records.empty() || table.records.back().size() + entry.size() > kMaxRecord)
        table.records.emplace_back();
    auto& record = table.records.back();
    // Byte 10 of the second record gives 0x1000A.
    const auto offset = static_cast<std::uint32_t>((table.records.size() - 1) * 0x10000 + record.size());
    record += entry;
    table.offsets.emplace(key, offset);
    return offset;
}

std::vector<std::string> finish(const CncxTable& table) {
    std::vector<std::string> out = table.records;
    for (auto& record : out)
        while (record.size() % 4) record.push_back('\0');
    return out;
}

}  // namespace flintmoor::cncx
