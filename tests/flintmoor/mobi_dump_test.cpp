// The structural dump: line order and renderings of the PalmDB header, record list, sections, EXTH records,
// INDX tables, labels and HUFF/CDIC headers, and its three failures.
#include "mobi/mobi_dump.hpp"
#include "palmdb_builder.hpp"

#include "TestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace flintmoor::mobi_dump;
namespace pb = palmdb_builder;

namespace {

// getline drops the newline, and a newline at the end of the text adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure it
// returns an empty string, so the caller's comparisons fail too instead of reading a missing
// value.
std::string dump(const std::string& file) {
    auto text = dump_bytes(file);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

// The lines from the first one that starts with `from` up to (not including) the first after it starting with `to`.
std::vector<std::string> slice(const std::string& text, const std::string& from, const std::string& to) {
    const auto all = lines_of(text);
    std::vector<std::string> out;
    bool on = false;
    for (const auto& l : all) {
        // The line that switches output on is not tested against `to`, so both prefixes may match
        // it. An empty `to` runs to the end of the text, and a `from` that matches nothing gives
        // an empty list.
        if (!on && l.starts_with(from)) on = true;
        else if (on && !to.empty() && l.starts_with(to)) break;
        if (on) out.push_back(l);
    }
    return out;
}

// Returns the two bytes as a string, so that 16-bit fields can be joined with + while a record is
// put together.
std::string u16(std::uint16_t v) {
    std::string s;
    pb::put16(s, v);
    return s;
}

}  // namespace

// A file whose record table or record 0 doesn't read is no structure to show: the dump fails with the reason.
TEST(Dump, Failures) {
    EXPECT_EQ(dump_bytes(std::string(10, 'x')).error(), "PalmDB header truncated: 10 bytes");
    // One record needs 78 + 8 = 86 bytes of header and list; 82 cuts its entry in half.
    std::string list = pb::palmdb({"abcd"}).substr(0, 82);
    EXPECT_EQ(dump_bytes(list).error(), "PalmDB record list truncated");
    EXPECT_EQ(dump_mobi("/nonexistent/book.azw3").error(), "No such file or directory");

    const std::string good = pb::palmdb({pb::record0(pb::Record0{}), "text", "last"});
    ASSERT_TRUE(dump_bytes(good));
    // The first case below keeps last - 1 bytes, so record 2 would start one byte past the end of
    // the file.
    const std::uint32_t last = pb::record_offset(good, 2);
    std::string backwards = good;
    // Entry 2 of the list is at 78 + 2 * 8. One byte before record 1 is the smallest step
    // backwards.
    pb::set32(backwards, 78 + 16, pb::record_offset(good, 1) - 1);
    std::string inside = good;
    // The list of three records fills bytes 78 to 101, so offset 80 lies within it.
    pb::set32(inside, 78, 80);
    std::string not_mobi = good;
    // The MOBI identifier follows the 16-byte PalmDOC header, and the header length changed below
    // comes right after the identifier, at 20.
    not_mobi.replace(pb::record_offset(good, 0) + 16, 4, "zzzz");
    std::string long_header = good;
    pb::set32(long_header, pb::record_offset(good, 0) + 20, 100000);
    // Twenty bytes end exactly where the MOBI header length would begin.
    const std::string small0 = pb::palmdb({std::string(20, '\0'), "ab"});
    const std::string none = pb::palmdb({});
    const struct {
        const char* name;
        std::string file;
        std::string error;
    } cases[] = {
        {"cut before the last record", good.substr(0, last - 1),
         fmt::format("record 2 starts past the end of the file (offset {}, file {} bytes): the file is cut short", last, last - 1)},
        {"record table runs backwards", backwards,
         fmt::format("record 2 starts before record 1 (offset {} < {})", pb::record_offset(good, 1) - 1, pb::record_offset(good, 1))},
        {"record inside the table", inside, "record 0 starts inside the record list (offset 80)"},
        {"no records", none, "PalmDB has no records"},
        {"record 0 too small", small0, "record 0 too small for PalmDOC+MOBI header (20 bytes)"},
        {"record 0 without MOBI", not_mobi, "record 0 holds no MOBI header (found \"zzzz\")"},
        {"MOBI header past record 0", long_header,
         fmt::format("MOBI header (100000 bytes) runs past the end of record 0 ({} bytes)", pb::record_offset(good, 1) - pb::record_offset(good, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = dump_bytes(c.file);
        // ASSERT ends the test here, because error() on the next line may only be read when the
        // dump has failed.
        ASSERT_FALSE(result) << result.value();
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(Dump, HeaderRecordListAndMagic) {
    // The tab and the quote in the name have to come out escaped, so that the name stays on one
    // line within its quotes.
    std::string file = pb::palmdb({pb::record0(pb::Record0{}), "ab", "BOOKtail", std::string("\x01\x02\x03\x04", 4)}, "BOOK",
                                  "MOBI", "Name\twith\"q");
    // All bits set must print as 4294967295, which shows that the time is treated as unsigned.
    pb::set32(file, 36, 0xFFFFFFFF);  // ctime
    // Attributes are two big-endian bytes at offset 32, so 0x12 and 0xAB print as 0x12AB.
    file[32] = 0x12;
    file[33] = 0xAB;
    // The magic is taken from the first bytes of a record: "BOOKtail" shows quoted "BOOK", the
    // unprintable bytes show hex, and the two-byte "ab" shows hex although it is printable.
    const auto lines = lines_of(dump(file));
    const std::vector<std::string> expected = {
        "palmdb.name = \"Name\\twith\\\"q\"",
        "palmdb.attributes = 0x12AB",
        "palmdb.version = 0",
        "palmdb.ctime = 4294967295",
        "palmdb.mtime = 0",
        "palmdb.btime = 0",
        "palmdb.mod_num = 0",
        "palmdb.type = \"BOOK\"",
        "palmdb.creator = \"MOBI\"",
        "palmdb.uid = 0",
        "palmdb.rec_count = 4",
        "record[0].length = " + std::to_string(pb::record_offset(file, 1) - pb::record_offset(file, 0)),
        "record[0].magic = 0x00020000",
        "record[1].length = 2",
        "record[1].magic = 0x6162",
        "record[2].length = 8",
        "record[2].magic = \"BOOK\"",
        "record[3].length = 4",
        "record[3].magic = 0x01020304",
    };
    // Only the start of the dump is compared, as the section lines follow. The min keeps the range
    // valid when the dump is too short, so that case fails the comparison instead of reading past
    // the end.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), expected.size()))),
              expected);
}

TEST(Dump, SectionFieldsExthAndKf8Half) {
    pb::Record0 k7;
    k7.file_version = 6;
    // The types are out of order and 100 occurs three times. The dump sorts by type and keeps
    // equal types in file order, so the three creators must come out as "B", 0xFF, "A\x01".
    k7.exth = {{503, "Title"}, {100, "B"}, {201, "abc"}, {100, std::string("\xFF", 1)}, {121, pb::u32(2)},
               {100, "A\x01"}, {9999, "?"}};
    pb::Record0 k8;
    // Gives the KF8 half no EXTH block, which the tail below expects as exth.present = false.
    k8.exth_flag = false;
    // EXTH 121 in the first header holds 2, so the second header has to stay at record 2.
    const std::string file = pb::palmdb({pb::record0(k7), "text", pb::record0(k8), "text"});
    const std::string text = dump(file);

    std::vector<std::string> keys;
    // Cuts off the values, so this comparison pins only the names and order of the fields; chosen
    // values are checked separately below.
    for (const auto& l : slice(text, "palmdoc.compression =", "exth.length")) keys.push_back(l.substr(0, l.find(" = ")));
    const std::vector<std::string> expected_keys = {
        "palmdoc.compression", "palmdoc.compression_name", "palmdoc.text_length", "palmdoc.text_record_count",
        "palmdoc.text_record_size", "palmdoc.encryption", "mobi.identifier", "mobi.header_length", "mobi.mobi_type",
        "mobi.text_encoding", "mobi.unique_id", "mobi.file_version", "mobi.orth_index", "mobi.infl_index",
        "mobi.names_index", "mobi.keys_index", "mobi.first_non_text_index", "mobi.first_text_index",
        "mobi.last_text_index", "mobi.full_name_offset", "mobi.full_name_length", "mobi.full_name", "mobi.locale",
        "mobi.dict_input_lang", "mobi.dict_output_lang", "mobi.min_version", "mobi.first_image_index",
        "mobi.huff_rec_index", "mobi.huff_rec_count", "mobi.datp_rec_index", "mobi.datp_rec_count",
        "mobi.exth_flags", "mobi.drm_offset", "mobi.drm_count", "mobi.drm_size", "mobi.drm_flags",
        "mobi.fdst_index", "mobi.fdst_section_count", "mobi.fcis_index", "mobi.fcis_count", "mobi.flis_index",
        "mobi.flis_count", "mobi.srcs_index", "mobi.srcs_count", "mobi.extra_record_flags",
        "mobi.primary_index_record", "mobi.fragment_index", "mobi.skeleton_index", "mobi.datp_index",
        "mobi.oth_index"};
    EXPECT_EQ(keys, expected_keys);
    // The newlines added on both sides make each match a whole line, so a key or value that merely
    // contains the text doesn't count.
    for (const char* line : {"palmdoc.compression_name = \"palmdoc\"", "mobi.identifier = \"MOBI\"", "mobi.orth_index = NONE",
                             "mobi.first_image_index = NONE", "mobi.exth_flags = 0x00000050", "mobi.full_name = \"Book\"",
                             "mobi.text_encoding = 65001"})
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;

    // The length is a 12-byte header, 7 * 8 bytes of record headers and 17 bytes of data, 85 in
    // all, padded to 88. The rendering depends on type and content: invalid UTF-8 in a text type
    // turns to hex, the four-byte 121 is a number, the three-byte 201 is hex instead, and an
    // unknown type stays hex even when printable.
    EXPECT_EQ(slice(text, "exth.length", "kf8.boundary_record"),
              (std::vector<std::string>{
                  "exth.length = 88", "exth.count = 7",
                  "exth[100].name = \"creator\"", "exth[100].value_len = 1", "exth[100].value = \"B\"",
                  "exth[100].name = \"creator\"", "exth[100].value_len = 1", "exth[100].value_hex = 0xFF",
                  "exth[100].name = \"creator\"", "exth[100].value_len = 2", "exth[100].value = \"A\\x01\"",
                  "exth[121].name = \"kf8boundary\"", "exth[121].value_len = 4", "exth[121].value_u32 = 2",
                  "exth[201].name = \"coveroffset\"", "exth[201].value_len = 3", "exth[201].value_hex = 0x616263",
                  "exth[503].name = \"updatedtitle\"", "exth[503].value_len = 5", "exth[503].value = \"Title\"",
                  "exth[9999].name = \"unknown\"", "exth[9999].value_len = 1", "exth[9999].value_hex = 0x3F"}));
    const auto tail = slice(text, "kf8.boundary_record", "");
    // The size is asserted first because the lines below index from both ends of the list.
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(tail[0], "kf8.boundary_record = 2");
    EXPECT_EQ(tail[1], "palmdoc.compression = 2");
    EXPECT_EQ(tail[tail.size() - 3], "exth.present = false");
    // The KF8 half repeats the field lines of the first section, and the section0 summary comes
    // after both halves.
    EXPECT_EQ(tail[tail.size() - 2], "section0.file_version = 6");
    EXPECT_EQ(tail[tail.size() - 1], "section0.header_length_total = 264");

    // A KF8 boundary past the records prints nothing of it.
    k7.exth = {{121, pb::u32(9)}};
    EXPECT_EQ(dump(pb::palmdb({pb::record0(k7), "text"})).find("kf8.boundary_record"), std::string::npos);
}

TEST(Dump, LabelDecoding) {
    // Type 1 labels use one byte per table index: 00 02 picks 0x61 and 0x63, giving "ac". The
    // picked values are tried as UTF-8 bytes first and as UTF-16 units if that fails.
    const OrdtTables bytes_table{1, {0x61, 0xE9, 0x63, 0x20AC}, {}};
    // Type 0 labels use two bytes per index, so the four bytes 00 00 00 01 pick 0x3042 and 0x3095.
    // Some values are then replaced: 0x3095 becomes U+30FC, and the pair 0x0001, 0x0045 becomes
    // the single character U+0152.
    const OrdtTables wide_table{0, {0x3042, 0x3095, 0x0001, 0x0045}, {}};
    struct Case {
        std::string label;
        const OrdtTables* ordt;
        std::uint32_t encoding;
        std::string text;
    };
    // Without a table the encoding decides. Under 1252, byte 0x80 is the euro sign and the
    // unassigned 0x81 is kept as U+0081. Under 65002 the bytes are read as big-endian UTF-16, and
    // a control character, an odd length or an empty label falls back to hex.
    const std::vector<Case> cases = {
        {std::string("\x00\x02", 2), &bytes_table, 65002, "ac"},
        {std::string("\x00\x03", 2), &bytes_table, 65002, "a\xE2\x82\xAC"},  // not UTF-8 as bytes: UTF-16
        {"\x01", &bytes_table, 65002, "\xC3\xA9"},                  // é: not UTF-8 as a byte, taken as UTF-16
        {std::string("\x00\x00\x00\x01", 4), &wide_table, 65002, "\xE3\x81\x82\xE3\x83\xBC"},  // long-vowel mark
        {std::string("\x00\x02\x00\x03", 4), &wide_table, 65002, "\xC5\x92"},                  // ligature Œ
        {"caf\xE9", nullptr, 1252, "caf\xC3\xA9"},
        {"\x80\x81", nullptr, 1252, "\xE2\x82\xAC\xC2\x81"},
        {"word", nullptr, 65001, "word"},
        {std::string("\x00w\x00o", 4), nullptr, 65002, "wo"},
        {std::string("\x00\x01", 2), nullptr, 65002, "hex:0x0001"},
        {"abc", nullptr, 65002, "hex:0x616263"},
        {"", nullptr, 65002, "hex:0x"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_label(c.label, c.ordt, c.encoding), c.text) << c.text;
}

TEST(Dump, IndexRecordsTagxIdxtAndEntries) {
    // Header record: TAGX (tag 1 one value, tag 5 two values), byte-coded ORDT tables, one routing entry.
    std::string header = "INDX";
    // The fixed header is 192 bytes, zero-filled and patched by offset: header length at 4,
    // generation at 12, IDXT position at 20, entry count at 24 and encoding at 28.
    header.resize(192, '\0');
    pb::set32(header, 4, 192);
    pb::set32(header, 28, 65002);
    pb::set32(header, 164, 1);      // ORDT type
    pb::set32(header, 168, 2);      // entries
    // Length 24 is a 12-byte head plus three rows of 4 bytes. After the control byte count, 1,
    // each row holds tag, values per entry, bit mask and end flag; the last row only marks the
    // end.
    std::string tagx = "TAGX" + pb::u32(24) + pb::u32(1) + std::string("\x01\x01\x01\x00\x05\x02\x02\x00\x00\x00\x00\x01", 12);
    header += tagx;                                // 192..216
    // Each table's offset is taken just before it is appended, so the patched fields stay right if
    // something earlier changes size.
    const std::uint32_t ordt1 = static_cast<std::uint32_t>(header.size());
    header += "ORDT" + std::string("\x05\x06", 2) + std::string(2, '\0');
    const std::uint32_t ordt2 = static_cast<std::uint32_t>(header.size());
    header += "ORDT" + u16(0x61) + u16(0x62);
    pb::set32(header, 172, ordt1);
    pb::set32(header, 176, ordt2);
    const std::uint32_t routing = static_cast<std::uint32_t>(header.size());
    // Label length 2, label bytes 00 01, then a 16-bit record count. Through the second ORDT table
    // the label reads U+0061 U+0062, "ab".
    header += std::string("\x02\x00\x01", 3) + u16(1);
    while (header.size() % 4) header.push_back('\0');
    const std::uint32_t idxt = static_cast<std::uint32_t>(header.size());
    header += "IDXT" + u16(static_cast<std::uint16_t>(routing));
    pb::set32(header, 20, idxt);
    pb::set32(header, 24, 1);

    // Data record (generation 1): five entries.
    std::string data = "INDX";
    data.resize(192, '\0');
    pb::set32(data, 4, 192);
    // A generation of 1 marks a data record, whose entries are read with the TAGX and ORDT tables
    // of the header record before it.
    pb::set32(data, 12, 1);
    // In the first entry, label byte 00 maps to "a" and control 0x03 has both mask bits set. A set
    // high bit ends a number, so 0x81 is the one value of tag 1, and 0x82 and 0x83 are the two of
    // tag 5. The second entry claims a 5-byte label with one byte left. In the third, value byte
    // 0x01 lacks the end bit.
    std::vector<std::string> entries = {
        std::string("\x01\x00\x03\x81\x82\x83", 6),   // label "a", tag 1 = [1], tag 5 = [2, 3]
        std::string("\x05\x01", 2),                   // truncated data
        std::string("\x01\x00\x01\x01", 4),           // tag 1 value never ends
        std::string(),                                // empty
    };
    std::vector<std::uint16_t> offs;
    for (const auto& e : entries) {
        offs.push_back(static_cast<std::uint16_t>(data.size()));
        data += e;
    }
    while (data.size() % 4) data.push_back('\0');
    // The entries add up to 12 bytes, so no padding is added and the last offset equals the IDXT
    // position, which is what makes that entry empty. Other lengths could put padding there and
    // give it bytes.
    const std::uint32_t didxt = static_cast<std::uint32_t>(data.size());
    data += "IDXT";
    for (auto o : offs) data += u16(o);
    pb::set32(data, 20, didxt);
    pb::set32(data, 24, static_cast<std::uint32_t>(offs.size()));

    pb::Record0 r0;
    // The four-byte "INDX" record has the magic but no room for a header, so just its length and
    // magic are expected.
    const std::string file = pb::palmdb({pb::record0(r0), header, data, "INDX"});
    const std::string text = dump(file);
    // Starting at the ORDT lines skips the fixed header fields; the first of those are checked
    // separately below.
    const auto h = slice(text, "indx[1].ordt2_entries", "indx[2]");
    EXPECT_EQ(h, (std::vector<std::string>{
                     "indx[1].ordt2_entries = 2", "indx[1].ordt2[0] = U+0061", "indx[1].ordt2[1] = U+0062",
                     "indx[1].ordt1[0] = 5", "indx[1].ordt1[1] = 6", "indx[1].tagx.length = 24",
                     "indx[1].tagx.control_byte_count = 1",
                     "indx[1].tagx[0] = (tag_id=1, num_values=1, bitmask=0x01, end=0)",
                     "indx[1].tagx[1] = (tag_id=5, num_values=2, bitmask=0x02, end=0)",
                     "indx[1].tagx[2] = (tag_id=0, num_values=0, bitmask=0x00, end=1)",
                     "indx[1].idxt.magic = \"IDXT\"", "indx[1].idxt_offsets = [" + std::to_string(routing) + "]",
                     "indx[1].entries[0] = { routing_label = \"ab\", label_bytes = 0x0001, record_count = 1 }"}));
    EXPECT_NE(text.find("indx[1].identifier = \"INDX\"\nindx[1].length = " + std::to_string(header.size()) +
                        "\nindx[1].header_length = 192\nindx[1].index_type = 0\nindx[1].generation = 0\n"),
              std::string::npos);
    const auto d = slice(text, "indx[2].entries[0]", "indx[3]");
    EXPECT_EQ(d, (std::vector<std::string>{
                     "indx[2].entries[0] = { label = \"a\", label_bytes = 0x00, control = 0x03, tag[1] = [1], tag[5] = [2, 3] }",
                     "indx[2].entries[1] = (truncated data, raw=0x0501)",
                     "indx[2].entries[2] = { label = \"a\", label_bytes = 0x00, new_len = 1, control = 0x01, tag_bytes = 0x01 } # decode_failed",
                     "indx[2].entries[3] = (empty)"}));
    EXPECT_EQ(slice(text, "indx[3]", ""), (std::vector<std::string>{"indx[3].length = 4", "indx[3].magic = \"INDX\""}));

    // Without a header record before it, a data record has no schema.
    const std::string alone = dump(pb::palmdb({pb::record0(r0), data}));
    // With no tables the label byte is left as hex, and the bytes after the control byte are
    // printed raw instead of being split into tags.
    EXPECT_NE(alone.find("indx[1].entries[0] = { label = \"hex:0x00\", label_bytes = 0x00, new_len = 1, control = 0x03, "
                         "tag_bytes = 0x818283 } # no_schema"),
              std::string::npos)
        << alone;
}

TEST(Dump, EntriesWithTwoControlBytes) {
    // Header: TAGX with two control bytes, tag 1 one value on mask 0x01; encoding 65001, no routing entries.
    std::string header = "INDX";
    header.resize(192, '\0');
    pb::set32(header, 4, 192);
    pb::set32(header, 28, 65001);
    // Length 20 is the 12-byte head plus two rows. The count of 2 means that each entry has two
    // control bytes after its label.
    header += "TAGX" + pb::u32(20) + pb::u32(2) + std::string("\x01\x01\x01\x00\x00\x00\x00\x01", 8);
    // Set before "IDXT" is appended, so the current size is the position where it will start. The
    // entry count at 24 stays zero.
    pb::set32(header, 20, static_cast<std::uint32_t>(header.size()));
    header += "IDXT";

    std::string data = "INDX";
    data.resize(192, '\0');
    pb::set32(data, 4, 192);
    pb::set32(data, 12, 1);
    // The literals are split because a hex escape takes in all the hex digits that follow: "\x01a"
    // would be the single byte 0x1A. In the first entry the control bytes 01 00 match mask 0x01 in
    // the first byte, and 0x81 gives the value 1.
    const std::vector<std::string> entries = {
        std::string("\x01" "a\x01\x00\x81", 5),  // both control bytes, tag 1 = [1]
        std::string("\x01" "b\x05", 3),          // one byte after the label: the second control byte is missing
        std::string("\x02" "cd\x01", 4),         // the same with a longer label
        std::string("\x01" "e\x01\x00", 4),      // control bytes but no tag value
    };
    std::vector<std::uint16_t> offs;
    for (const auto& e : entries) {
        offs.push_back(static_cast<std::uint16_t>(data.size()));
        data += e;
    }
    // The entries total 16 bytes and end directly at the IDXT, so the last one has nothing after
    // its control bytes that could be read as a tag value.
    pb::set32(data, 20, static_cast<std::uint32_t>(data.size()));
    pb::set32(data, 24, static_cast<std::uint32_t>(offs.size()));
    data += "IDXT";
    for (auto o : offs) data += u16(o);

    const std::string text = dump(pb::palmdb({pb::record0(pb::Record0{}), header, data}));
    // With a control byte missing, no control field is printed and the lone byte appears under
    // tag_bytes. With both present but no value, the control is shown and tag_bytes is an empty
    // 0x. Slicing to the end also proves that no line follows the entries.
    EXPECT_EQ(slice(text, "indx[2].entries[0]", ""),
              (std::vector<std::string>{
                  "indx[2].entries[0] = { label = \"a\", label_bytes = 0x61, control = 0x0100, tag[1] = [1] }",
                  "indx[2].entries[1] = { label = \"b\", label_bytes = 0x62, new_len = 1, tag_bytes = 0x05 } "
                  "# decode_failed:truncated_control",
                  "indx[2].entries[2] = { label = \"cd\", label_bytes = 0x6364, new_len = 2, tag_bytes = 0x01 } "
                  "# decode_failed:truncated_control",
                  "indx[2].entries[3] = { label = \"e\", label_bytes = 0x65, new_len = 1, control = 0x0100, "
                  "tag_bytes = 0x } # decode_failed"}))
        << text;
}

TEST(Dump, OrthIndexMismatchAndHuffCdic) {
    std::string orth = "INDX";
    orth.resize(192, '\0');
    // The header length covers the 192 fixed bytes and the seven letters of "default" after them.
    pb::set32(orth, 4, 199);
    orth += "default";
    pb::Record0 r0;
    EXPECT_NE(dump(pb::palmdb({pb::record0(r0), orth})).find(
                  "section0.orth_index_mismatch = \"header names record NONE, orth primary INDX is at record 1\"\n"),
              std::string::npos);
    std::string named = pb::record0(r0);
    // Offset 40 in record 0 is the orth index field. Pointing it at record 1 makes it agree with
    // the INDX record found there, so the line disappears.
    pb::set32(named, 40, 1);
    EXPECT_EQ(dump(pb::palmdb({named, orth})).find("orth_index_mismatch"), std::string::npos);

    // HUFF/CDIC: record 0 says 17480 and names its tables.
    pb::Record0 dh;
    dh.compression = 17480;
    std::string rec0 = pb::record0(dh);
    // Offset 112 is the first table record and 116 the number of table records, here HUFF at 1 and
    // one CDIC after it.
    pb::set32(rec0, 112, 1);
    pb::set32(rec0, 116, 2);
    // The 24-byte header gives the positions of two tables: the first at 24, with 256 entries of 4
    // bytes, and the second right after it at 1048.
    std::string huff = "HUFF" + pb::u32(24) + pb::u32(24) + pb::u32(24 + 1024) + pb::u32(0) + pb::u32(0);
    // In 0x88 the low five bits give code length 8, bit 0x80 marks the entry terminal and the
    // maximum code above them is 0. Thus 0x00 is the only 8-bit code in range.
    for (int i = 0; i < 256; ++i) huff += pb::u32(0x88);
    huff += std::string(256, '\0');
    // Two phrases with one index bit. The offsets 4 and 7 count from the end of the 16-byte
    // header, so the first phrase follows the two offsets. In 0x8001 the high bit marks literal
    // text and the rest is the length, 1.
    const std::string cdic = "CDIC" + pb::u32(16) + pb::u32(2) + pb::u32(1) + u16(4) + u16(7) + u16(0x8001) + "a" +
                             u16(0x8001) + "b";
    EXPECT_NE(dump(pb::palmdb({rec0, huff, cdic})).find("section0.huffdic.huff_record = 1\nsection0.huffdic.cdic_records = 1\n"
                                                        "section0.huffdic.phrases = 2\n"),
              std::string::npos);
    // Records 1 and 2 are needed, but the file has only records 0 and 1.
    EXPECT_NE(dump(pb::palmdb({rec0, huff})).find("section0.huffdic.error = \"huffdic tables missing: header points at "
                                                  "record 1 for 2 record(s), file has 2\"\n"),
              std::string::npos);
    EXPECT_NE(dump(pb::palmdb({rec0, "HUF", cdic})).find("section0.huffdic.error = \"record 1 should start with "
                                                         "\\\"HUFF\\\" but starts with \\\"HUF\\\"\"\n"),
              std::string::npos);
    // With a text record in front of the tables, its decoded length is the text_bytes line.
    pb::set32(rec0, 112, 2);
    // Each zero byte is an 8-bit code for the first phrase, "a", so three bytes decode to three
    // bytes of text.
    EXPECT_NE(dump(pb::palmdb({rec0, std::string("\x00\x00\x00", 3), huff, cdic}))
                  .find("section0.huffdic.huff_record = 2\nsection0.huffdic.cdic_records = 1\n"
                        "section0.huffdic.phrases = 2\nsection0.huffdic.text_bytes = 3\n"),
              std::string::npos);
    // Byte 0xFF, left-aligned in 32 bits, is 0xff000000, above the largest code that the table
    // allows for length 8. The tables themselves load, so the phrases line still comes before the
    // error.
    EXPECT_NE(dump(pb::palmdb({rec0, "\xFF", huff, cdic}))
                  .find("section0.huffdic.phrases = 2\nsection0.huffdic.error = \"text record 1: huffdic code tables "
                        "are invalid: code 0xff000000 is above the maximum for length 8\"\n"),
              std::string::npos);
    // Points back to record 1, as the next file has no text record in front of its tables.
    pb::set32(rec0, 112, 1);
    std::string bad_entry = huff;
    // Entry 7 is at 24 + 4 * 7. The value 0x05 has length 5 without bit 0x80, so the tables are
    // refused before any text is decoded.
    pb::set32(bad_entry, 24 + 4 * 7, 0x05);
    EXPECT_NE(dump(pb::palmdb({rec0, bad_entry, cdic})).find("section0.huffdic.error = \"huffdic code tables are invalid: "
                                                             "entry 7 has code length 5 but is not marked terminal\"\n"),
              std::string::npos);
}

TEST(Dump, RealFilesDumpAndDamagedCopiesGiveAReason) {
    TOMERY_REQUIRE_FIXTURES();
    // The fixed seed makes a failure repeatable. One generator serves all the files, so changing
    // their order or the loop counts changes the damage each one gets.
    std::mt19937 rng(19);
    for (const char* name : {"sample-cp1252.mobi", "sample-ncx.mobi", "sample-unicode-uncompressed.mobi",
                             "sample-obfuscated-fonts.mobi"}) {
        const std::string file = testsupport::readFile(testsupport::sampleKindleFile(name));
        const std::string text = dump(file);
        EXPECT_TRUE(text.starts_with("palmdb.name = ")) << name;
        if (std::string(name) == "sample-ncx.mobi") {
            EXPECT_NE(text.find("\nkf8.boundary_record = 12\n"), std::string::npos);
            EXPECT_NE(text.find("\nindx[4].entries[0] = { label = \"0\", label_bytes = 0x30, control = 0x0F, tag[1] = [40], "
                                "tag[2] = [60], tag[3] = [0], tag[4] = [0] }\n"),
                      std::string::npos);
        }
        // A copy cut before its last record fails with a reason; scribbled copies dump or fail with one, and
        // random bytes of the same length fail.
        const std::uint32_t last = pb::record_offset(file, ((static_cast<unsigned char>(file[76]) << 8) | static_cast<unsigned char>(file[77])) - 1);
        // last is where the final record starts, found through the big-endian record count at
        // offset 76 minus one.
        for (int k = 0; k < 200; ++k) {
            // The remainder is below last, so the cut copy ends at or before the final record's
            // start and can't hold any of it.
            const std::string cut = file.substr(0, rng() % last);
            auto result = dump_bytes(cut);
            EXPECT_FALSE(result) << cut.size();
            std::string copy = file.substr(0, rng() % file.size());
            // The emptiness test protects the remainder from a zero divisor, since the cut above
            // may leave no bytes at all.
            for (int m = 0; m < 8 && !copy.empty(); ++m) copy[rng() % copy.size()] = static_cast<char>(rng());
            result = dump_bytes(copy);
            // Either outcome is allowed, because the changed bytes may fall in record contents; a
            // failure must still carry a message.
            if (!result) {
                EXPECT_FALSE(result.error().empty());
            }
            std::string noise(file.size(), '\0');
            for (auto& c : noise) c = static_cast<char>(rng());
            // Random bytes would need a whole list of rising offsets inside the file and a valid
            // record 0 to pass, which doesn't happen by chance in practice.
            EXPECT_FALSE(dump_bytes(noise));
        }
    }
}
