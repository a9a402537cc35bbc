/*
 * Builds Palm database files in memory as strings, with numbers stored big-endian. A caller fills
 * in the settings struct, turns it into the first record, puts that at the front of a list and
 * passes the list to the function that writes header, offset table and data. The last two helpers
 * go the other way and find a record through that table.
 */
#pragma once
// Small PalmDB/MOBI files built field by field, to reach the cases real books never show.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace palmdb_builder {

inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
}
// Overwrites in place and never grows the string, so at + 4 must not exceed its size.
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
}
inline std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}
inline std::string u32(std::uint32_t v) {
    std::string s;
    put32(s, v);
    return s;
}

struct Record0 {
    std::uint16_t compression = 2;
    std::uint16_t encryption = 0;
    // Counted from offset 16. record0 patches fields up to offset 131, so this must be at least
    // 116.
    std::uint32_t header_length = 264;
    std::uint32_t file_version = 8;
    std::uint32_t first_image = 0xFFFFFFFF;
    bool exth_flag = true;
    // Ignored when exth_flag is false.
    std::vector<std::pair<std::uint32_t, std::string>> exth;
    std::string full_name = "Book";
    std::size_t pad_to = 0;  // zero bytes up to this length
    std::uint32_t encoding = 65001;
};

inline std::string exth_block(const std::vector<std::pair<std::uint32_t, std::string>>& records) {
    std::string body;
    for (const auto& [type, value] : records) {
        put32(body, type);
        put32(body, static_cast<std::uint32_t>(value.size() + 8));
        body += value;
    }
    std::string out = "EXTH";
    // The stored length includes the padding: one 3-byte value gives 12 + 11 = 23 bytes, so 24 is
    // stored and one NUL is added.
    const std::size_t padded = (12 + body.size() + 3) / 4 * 4;
    put32(out, static_cast<std::uint32_t>(padded));
    put32(out, static_cast<std::uint32_t>(records.size()));
    out += body;
    while (out.size() % 4) out.push_back('\0');
    return out;
}

inline std::string record0(const Record0& r) {
    std::string s;
    put16(s, r.compression);
    put16(s, 0);
    put32(s, 1000);  // text length
    put16(s, 1);     // text records
    put16(s, 4096);
    put16(s, r.encryption);
    put16(s, 0);
    s += "MOBI";
    s.resize(16 + r.header_length, '\0');
    set32(s, 20, r.header_length);
    set32(s, 24, 2);
    set32(s, 28, r.encoding);
    set32(s, 36, r.file_version);
    for (std::size_t at : {40, 44, 48, 52}) set32(s, at, 0xFFFFFFFF);
    set32(s, 108, r.first_image);
    set32(s, 128, r.exth_flag ? 0x50 : 0x10);
    if (r.exth_flag) s += exth_block(r.exth);
    // This must come after the EXTH block, because the current size is the name's offset: 16 + 264
    // + 12 = 292 with the defaults.
    set32(s, 84, static_cast<std::uint32_t>(s.size()));
    set32(s, 88, static_cast<std::uint32_t>(r.full_name.size()));
    s += r.full_name;
    s += std::string(2, '\0');
    while (s.size() % 4) s.push_back('\0');
    if (s.size() < r.pad_to) s.resize(r.pad_to, '\0');
    return s;
}

inline std::string palmdb(const std::vector<std::string>& records, const std::string& type = "BOOK",
                          const std::string& creator = "MOBI", const std::string& name = "Test_Book") {
    std::string s = name;
    // This cuts a long name to its 32-byte field; the next resize only adds zeros. After that,
    // type and creator need four characters each to fill offsets 60 to 67.
    s.resize(32, '\0');
    s.resize(60, '\0');
    s += type;
    s += creator;
    s.resize(76, '\0');
    put16(s, static_cast<std::uint16_t>(records.size()));
    // Data starts after 78 header bytes, eight bytes per table entry and a two-byte gap, so with
    // two records the first is at 96.
    std::uint32_t offset = static_cast<std::uint32_t>(78 + 8 * records.size() + 2);
    for (std::size_t i = 0; i < records.size(); ++i) {
        put32(s, offset);
        put32(s, static_cast<std::uint32_t>(2 * i));
        offset += static_cast<std::uint32_t>(records[i].size());
    }
    s += std::string(2, '\0');
    for (const auto& r : records) s += r;
    return s;
}

inline std::uint32_t record_offset(const std::string& file, std::size_t j) { return get32(file, 78 + 8 * j); }
inline std::string record_bytes(const std::string& file, std::size_t j) {
    const std::size_t n = (static_cast<unsigned char>(file[76]) << 8) | static_cast<unsigned char>(file[77]);
    const std::size_t start = record_offset(file, j);
    // The table stores no lengths: a record ends where the next begins, or at the end of the file
    // for the last one. j must be below the record count.
    const std::size_t end = j + 1 < n ? record_offset(file, j + 1) : file.size();
    return file.substr(start, end - start);
}

}  // namespace palmdb_builder
