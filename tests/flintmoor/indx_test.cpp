// The orthographic index records: TAGX, entries, data records, grouping, header records and ORDT sections; and
// finding the index again in a file.
#include "mobi/indx.hpp"
#include "lookup/orth_reader.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"

#include <gtest/gtest.h>

using namespace flintmoor;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

namespace {

// Each row gives a tag number, how many values an entry holds for it, and the tag's bit in the
// entry's control byte. The bits must not overlap: an entry with both tags here has control byte 1
// + 2 = 3.
constexpr indx::Tag kMain[] = {{1, 1, 0x01}, {2, 1, 0x02}};
constexpr indx::Tag kChar[] = {{37, 1, 0x01}};

// Takes ints so that zero bytes and values above 127 can be listed directly. A plain string
// literal turned into a std::string would stop at the first zero.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

using Values = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

}  // namespace

TEST(OrthRecords, TagxAndEntries) {
    // The length 24 is 12 bytes of head plus three rows of 4: one for each tag and the closing row
    // 0, 0, 0, 1. With the single tag of kChar it is 12 + 2 * 4 = 20.
    EXPECT_EQ(indx::orth_tagx(kMain), std::string("TAGX") + bytes({0, 0, 0, 24, 0, 0, 0, 1, 1, 1, 1, 0, 2, 1, 2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(indx::orth_tagx(kChar).size(), 20u);

    // An entry is the label length, the label, the control byte and then the values. A value is
    // split into groups of 7 bits, highest first, and its last byte is marked with 0x80, so zero
    // is the single byte 0x80.
    EXPECT_EQ(indx::encode_orth_entry("ab", Values{{1, 0}, {2, 0}}, kMain), bytes({2, 'a', 'b', 3, 0x80, 0x80}));
    // 0x1234 is 36 * 128 + 52, giving 0x24 and 0x34 | 0x80 = 0xB4. 300 is 2 * 128 + 44, giving
    // 0x02 and 0x2C | 0x80 = 0xAC.
    EXPECT_EQ(indx::encode_orth_entry("x", Values{{1, 0x1234}, {2, 300}}, kMain),
              bytes({1, 'x', 3, 0x24, 0xB4, 0x02, 0xAC}));
    // An absent tag takes no value bytes; only its control bit is missing, so 2 remains of 3.
    EXPECT_EQ(indx::encode_orth_entry("x", Values{{2, 5}}, kMain), bytes({1, 'x', 2, 0x85}));
    // The length byte bounds the label, so a zero inside it is ordinary data.
    EXPECT_EQ(indx::encode_orth_entry(bytes({0x01, 0x00}), Values{{37, 0}}, kChar), bytes({2, 1, 0, 1, 0x80}));

    // Entry labels are cut at 254 bytes, although a length byte could hold 255. The longest entry
    // without values is then 1 + 254 + 1 = 256 bytes, the last one being a control byte with no
    // bits set.
    const std::string l254(254, 'a'), l255(255, 'a'), l300(300, 'a');
    EXPECT_EQ(indx::encode_orth_entry(l254, Values{}, kMain).size(), 256u);
    const auto cut = indx::encode_orth_entry(l300, Values{}, kMain);
    EXPECT_EQ(static_cast<unsigned char>(cut[0]), 254u);
    EXPECT_EQ(cut.size(), 256u);
    EXPECT_EQ(static_cast<unsigned char>(indx::encode_orth_entry(l255, Values{}, kMain)[0]), 254u);
}

// The entries start after a fixed head of 192 bytes and are followed by IDXT with one u16 offset
// each. Here they take 4 + 5 bytes, so IDXT stands at 201 and the offsets are 192 and 196.
TEST(OrthRecords, DataRecordLayout) {
    const std::vector<std::string> entries = {bytes({1, 'a', 1, 0x80}), bytes({1, 'b', 1, 0x81, 0x80})};
    const auto r = indx::orth_data_record(entries);
    EXPECT_EQ(r.substr(0, 4), "INDX");
    EXPECT_EQ(get_u32(r, 4), 192u);
    EXPECT_EQ(get_u32(r, 12), 1u);
    EXPECT_EQ(get_u32(r, 20), 192u + 9u);
    EXPECT_EQ(get_u32(r, 24), 2u);
    EXPECT_EQ(get_u32(r, 28), 0xFFFFFFFFu);
    EXPECT_EQ(r.substr(201, 4), "IDXT");
    EXPECT_EQ(get_u16(r, 205), 192u);
    EXPECT_EQ(get_u16(r, 207), 196u);
    EXPECT_EQ(r.size(), 210u);  // 209 bytes, padded to even
    EXPECT_EQ(r.back(), '\0');
    // An odd end again: 192 + 5 + 4 + 2 = 203, padded to 204.
    EXPECT_EQ(indx::orth_data_record(std::vector<std::string>{bytes({1, 'a', 1, 0x80, 0x80})}).size(), 204u);
}

TEST(OrthRecords, GroupingAtTheLimit) {
    // 63 entries of 998 bytes take 63,000 with their IDXT slots; a 999-byte entry reaches 64,001 and opens the
    // second record, a 998-byte one still fits.
    std::vector<std::string> entries(64, std::string(998, 'x'));
    // The labels run parallel to the entries by index, and grouping reports the last one of each
    // record, here numbers 62 and 63.
    std::vector<std::string> labels;
    for (int i = 0; i < 64; ++i) labels.push_back("L" + std::to_string(i));
    EXPECT_EQ(indx::group_orth_entries(entries, labels).records.size(), 1u);
    entries.back() = std::string(999, 'x');
    auto g = indx::group_orth_entries(entries, labels);
    ASSERT_EQ(g.records.size(), 2u);
    EXPECT_EQ(g.counts, (std::vector<std::uint32_t>{63, 1}));
    EXPECT_EQ(g.last_labels, (std::vector<std::string>{"L62", "L63"}));
    // IDXT offsets are u16, so a record that grew past 65,535 bytes could hold entries they cannot
    // reach. The 63 entries here make 192 + 62,874 + 4 + 126 = 63,196 bytes.
    EXPECT_LT(g.records[0].size(), 65536u);
    // No entries: one empty record.
    auto none = indx::group_orth_entries({}, {});
    ASSERT_EQ(none.records.size(), 1u);
    EXPECT_EQ(none.counts, (std::vector<std::uint32_t>{0}));
}

TEST(OrthRecords, HeaderRecords) {
    // Three data records are announced but only two labels and counts are supplied, so the header
    // has to fill in the third itself. The labels of 300 and 301 bytes are both too long for a
    // one-byte length.
    indx::HeaderInput in;
    in.tagx = indx::orth_tagx(kMain);
    in.data_records = 3;
    in.entries = 10;
    in.last_labels = {std::string(300, 'a'), std::string(301, 'b')};  // the third is missing
    in.counts = {4, 6};
    // 199 is the 192 fixed bytes plus the 7 letters of "default"; TAGX follows right after them.
    in.header_length = 199;
    in.language = 9;
    const auto h = indx::build_orth_index(in);
    EXPECT_EQ(get_u32(h, 4), 199u);
    EXPECT_EQ(get_u32(h, 16), 2u);
    EXPECT_EQ(get_u32(h, 24), 3u);
    EXPECT_EQ(get_u32(h, 28), 65002u);
    EXPECT_EQ(get_u32(h, 32), 9u);
    EXPECT_EQ(get_u32(h, 36), 10u);
    EXPECT_EQ(get_u32(h, 172), 0u);
    EXPECT_EQ(get_u32(h, 180), 192u);
    EXPECT_EQ(get_u32(h, 184), 0u);
    EXPECT_EQ(h.substr(192, 7), "default");
    EXPECT_EQ(h.substr(199, 4), "TAGX");
    // The walk starts behind the 24 bytes of TAGX. Each data record has a length byte, its last
    // label and a u16 entry count, so p must move by all three parts before the next check.
    std::size_t p = 199 + 24;
    // Unlike entry labels, these are cut so that an even length stays even and an odd one stays
    // odd.
    EXPECT_EQ(static_cast<unsigned char>(h[p]), 254u);  // 300 bytes, even: 254
    p += 1 + 254;
    EXPECT_EQ(get_u16(h, p), 4u);
    p += 2;
    EXPECT_EQ(static_cast<unsigned char>(h[p]), 255u);  // 301 bytes, odd: 255
    p += 1 + 255;
    EXPECT_EQ(get_u16(h, p), 6u);
    p += 2;
    EXPECT_EQ(h[p], 0);  // missing label: empty, count 0
    EXPECT_EQ(get_u16(h, p + 1), 0u);
    // The empty label takes 3 bytes, one for the length and two for the count, and IDXT follows
    // without alignment. The offset at 20 must point exactly there.
    EXPECT_EQ(get_u32(h, 20), p + 3);
    EXPECT_EQ(h.substr(p + 3, 4), "IDXT");
    // This header is padded to a multiple of 4, whereas data records are only padded to an even
    // size.
    EXPECT_EQ(h.size() % 4, 0u);

    // Tables: byte values, padding, then u16 codes.
    ordt::OrdtTables t;
    // Labels are written in the numbers given here, and the tables lead back from number to
    // character: 1 stands for 'a' and 2 for 'b'.
    ordt::add_code(0, 0, t);
    ordt::add_code('a', 1, t);
    ordt::add_code('b', 2, t);
    in.mode = indx::OrdtMode::Tables;
    in.tables = &t;
    in.last_labels = {"a", "b", "c"};
    in.counts = {1, 1, 1};
    const auto ht = indx::build_orth_index(in);
    const auto first = get_u32(ht, 172), second = get_u32(ht, 176);
    EXPECT_EQ(get_u32(ht, 164), 1u);
    EXPECT_EQ(get_u32(ht, 168), 3u);
    EXPECT_EQ(get_u32(ht, 184), 7u);
    EXPECT_EQ(first % 4, 0u);
    EXPECT_EQ(ht.substr(first, 4), "ORDT");
    EXPECT_EQ(ht.substr(first + 4, 3), bytes({0, 1, 2}));
    // The first table takes 4 bytes of mark and 3 one-byte values, then one byte of padding: 8 in
    // all.
    EXPECT_EQ(second, first + 8);
    // Taking the rest of the record without a length also checks that nothing, not even padding,
    // follows the second table.
    EXPECT_EQ(ht.substr(second), std::string("ORDT") + bytes({0, 0, 0, 'a', 0, 'b'}));
    // The input holds a pointer to t, so the next build sees the change. Values now take two
    // bytes: 4 + 3 * 2 = 10, padded to 12, and the field at 164 falls from 1 to 0.
    t.wide = true;
    const auto hw = indx::build_orth_index(in);
    EXPECT_EQ(get_u32(hw, 164), 0u);
    EXPECT_EQ(get_u32(hw, 176), get_u32(hw, 172) + 12);

    // The fixed block.
    in.mode = indx::OrdtMode::DefaultBlock;
    in.tables = nullptr;
    const auto hd = indx::build_orth_index(in);
    // The first ORDT offset points 2 bytes into the block, so the block itself starts 2 bytes
    // earlier. The second offset is counted from that start, past the whole block and 2 bytes
    // more.
    const auto start = get_u32(hd, 172) - 2;
    EXPECT_EQ(get_u32(hd, 56), 2u);
    EXPECT_EQ(hd.substr(get_u32(hd, 60), 4), "SPL1");
    EXPECT_EQ(hd.substr(get_u32(hd, 76), 4), "SPL3");
    EXPECT_EQ(hd.substr(get_u32(hd, 80), 4), "SPL6");
    EXPECT_EQ(get_u32(hd, 84), 2317u);
    EXPECT_EQ(get_u32(hd, 120), 0xFFFFFFA6u);
    EXPECT_EQ(get_u32(hd, 168), 7u);
    EXPECT_EQ(get_u32(hd, 176), start + ordt::kDefaultIndexBlockSize + 2);
    // The codes 0 to 6 make the seven that the field at 168 announces, and the record ends with
    // them.
    EXPECT_EQ(hd.substr(get_u32(hd, 176)), std::string("ORDT") + bytes({0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}));
}

TEST(OrthRecords, OrdtModeAndSubIndexes) {
    using M = indx::OrdtMode;
    const std::vector<std::string> ascii = {"house"}, cyrillic = {"дом", "кот"}, greek = {"λόγος"}, mixed = {"é", "дом"};
    // The same ASCII headwords give all three modes depending on the two flags. With both flags
    // false the letters decide: Cyrillic gets no tables, Greek gets the fixed block.
    EXPECT_EQ(indx::choose_ordt_mode(false, false, indx::headword_characters(ascii)), M::DefaultBlock);
    EXPECT_EQ(indx::choose_ordt_mode(true, true, indx::headword_characters(ascii)), M::Tables);
    EXPECT_EQ(indx::choose_ordt_mode(false, true, indx::headword_characters(ascii)), M::None);
    EXPECT_EQ(indx::choose_ordt_mode(false, false, indx::headword_characters(cyrillic)), M::None);
    EXPECT_EQ(indx::choose_ordt_mode(false, false, indx::headword_characters(greek)), M::DefaultBlock);
    // é and д, о, м: one of four distinct letters near Latin.
    EXPECT_EQ(indx::choose_ordt_mode(false, false, indx::headword_characters(mixed)), M::None);

    // A pure ASCII dictionary built with fold accents: default block, an empty character index.
    mobi::LookupTermSet set;
    set.terms = {{"a", ordt::plain_label(u"a"), {10, 5, 0}}, {"b", ordt::plain_label(u"b"), {0, 0, 1}}};
    std::string log;
    auto orth = indx::build_orthographic_index(set, ascii, 9, false, [&](std::string_view s) { log.append(s); });
    EXPECT_EQ(orth.mode, M::DefaultBlock);
    // Each of the three sub-indexes has a header and one data record, so the main index is records
    // 0 and 1, the characters 2 and 3, and the default one 4 and 5.
    ASSERT_EQ(orth.records.size(), 6u);
    EXPECT_EQ(log, "  Sub-index 1: 2 records (2 entries)\n  Sub-index 2: 2 records (0 chars)\n"
                   "  Sub-index 3: 2 records (default)\n  Orth INDX: 6 records\n");
    EXPECT_EQ(get_u32(orth.records[3], 24), 0u);  // empty character data record
    // With no entries just the 192-byte head and the four letters IDXT remain.
    EXPECT_EQ(orth.records[3].size(), 192u + 4u);
    const auto& chr = orth.records[2];
    // The character header has no "default" name, so its TAGX starts at 192 and takes 20 bytes
    // with its single tag. The label entry follows at 212.
    EXPECT_EQ(chr.substr(192 + 20, 3), bytes({0, 0, 0}));  // empty label, count 0
    // The entry not located is still indexed with 0x80 0x80.
    EXPECT_NE(orth.records[1].find(std::string(ordt::plain_label(u"b")) + bytes({3, 0x80, 0x80})), std::string::npos);
    // The entry is 1 + 7 + 1 + 1 = 10 bytes; the "I" behind it is the start of IDXT, which shows
    // that nothing else was written.
    EXPECT_EQ(orth.records[5].substr(192, 11), bytes({7, 'd', 'e', 'f', 'a', 'u', 'l', 't', 1, 0x80}) + "I");

    // Characters above U+007F of the headwords, two bytes each.
    auto cyr = indx::build_orthographic_index(set, cyrillic, 1049, false, [](std::string_view) {});
    EXPECT_EQ(get_u32(cyr.records[2], 36), 5u);  // д о м к т
    EXPECT_EQ(cyr.records[3].substr(192, 5), bytes({2, 0x04, 0x30 + 4, 1, 0x80}));  // д (U+0434) first
}

TEST(OrthReader, RecordListAndIndexChoice) {
    // A PalmDB head is 78 bytes with the record count at offset 76, so 77 bytes cannot be read,
    // while 78 zeros are a valid file with no records.
    EXPECT_FALSE(lookup::read_record_spans(std::string(77, '\0')));
    auto empty = lookup::read_record_spans(std::string(78, '\0'));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Fields are placed by padding to an offset and appending, so they must be written in rising
    // order. The length lands at 4, the encoding at 28 and the entry count at 36.
    auto header = [](std::uint32_t length, std::uint32_t entries, bool named_default, std::uint32_t encoding = 65002) {
        std::string r = "INDX";
        mobi::bytes::put_u32(r, length);
        r.resize(28, '\0');
        mobi::bytes::put_u32(r, encoding);
        r.resize(36, '\0');
        mobi::bytes::put_u32(r, entries);
        r.resize(192, '\0');
        if (named_default) r += "default";
        r.resize(std::max<std::size_t>(r.size(), length + 8), '\0');
        return r;
    };
    // Record 0 is put in front, so the first record passed in becomes number 1. Its field at 40
    // names an index, and 0xFFFFFFFF there means none.
    auto file = [](std::uint32_t named, std::vector<std::string> records) {
        std::string r0(44, '\0');
        mobi::bytes::set_u32(r0, 40, named);
        records.insert(records.begin(), r0);
        auto bytes = mobi::write_palmdb("x", records, 0);
        return *bytes;
    };
    const auto a = header(199, 5, true), b = header(200, 50, false);
    // b has a non-printable byte in 192..199 so it is no first-kind candidate; a wins.
    EXPECT_EQ(lookup::read_orth_index(file(0xFFFFFFFF, {b, a})).record, 2u);
    // The same 50 entries, now with letters in 192..199, make this header a real rival to a.
    const auto b_printable = [&] {
        std::string r = header(200, 50, false);
        for (std::size_t k = 192; k < 200; ++k) r[k] = 'z';
        return r;
    }();
    EXPECT_EQ(lookup::read_orth_index(file(0xFFFFFFFF, {b_printable, a})).record, 2u);  // "default" beats more entries
    EXPECT_EQ(lookup::read_orth_index(file(1, {b_printable, a})).record, 1u);           // unless record 0 names it
    // Second kind: encoding 1252 counts only when record 0 names some index.
    const auto legacy = header(192, 3, false, 1252);
    EXPECT_FALSE(lookup::read_orth_index(file(0xFFFFFFFF, {legacy})).found);
    // Number 7 lies beyond the two records of this file, so the named record need not exist for
    // the encoding to count.
    EXPECT_TRUE(lookup::read_orth_index(file(7, {legacy})).found);
}

TEST(OrthReader, EntriesOfAnIndex) {
    // A header with a table (width 1) and one data record; an entry whose position bytes run out reads as 0.
    ordt::OrdtTables t;
    ordt::add_code(0, 0, t);
    ordt::add_code('a', 1, t);
    ordt::add_code('b', 2, t);
    const std::vector<std::string> entries = {
        indx::encode_orth_entry(bytes({1, 2}), Values{{1, 300}, {2, 4}}, kMain),
        indx::encode_orth_entry(bytes({2, 7}), Values{{1, 9}}, kMain),  // 7 is outside the table: kept
        bytes({1, 1, 3, 0x05}),                                         // no marked byte
        bytes({4, 1, 2}),                                               // label runs past the entry
    };
    indx::HeaderInput in;
    in.tagx = indx::orth_tagx(kMain);
    in.data_records = 1;
    in.entries = 4;
    // This label is deliberately not the one of the last entry: the record keys checked below come
    // from the header, where codes 1, 1 read as 'a', 'a'.
    in.last_labels = {bytes({1, 1})};
    in.counts = {4};
    in.header_length = 199;
    in.mode = indx::OrdtMode::Tables;
    in.tables = &t;
    auto file = *mobi::write_palmdb("x", {std::string(44, '\0'), indx::build_orth_index(in), indx::orth_data_record(entries)}, 0);
    auto spans = lookup::read_record_spans(file);
    ASSERT_TRUE(spans);
    auto index = lookup::read_orth_entries(file, *spans, 1);
    ASSERT_TRUE(index);
    // The fourth entry claims a label of 4 bytes but has 2, so it is left out and the three before
    // it are kept.
    ASSERT_EQ(index->entries.size(), 3u);
    EXPECT_EQ(index->entries[0].label, u"ab");
    EXPECT_EQ(index->entries[0].key, (std::vector<std::uint16_t>{'a', 'b'}));
    EXPECT_EQ(index->entries[0].position, 300u);
    // Code 7 has no row in a table of three, so it passes through as U+0007.
    EXPECT_EQ(index->entries[1].label, std::u16string(u"b\u0007"));
    EXPECT_EQ(index->entries[1].position, 9u);
    EXPECT_EQ(index->entries[2].position, 0u);
    EXPECT_EQ(index->record_keys, (std::vector<std::vector<std::uint16_t>>{{'a', 'a'}}));
    auto small = *mobi::write_palmdb("x", {std::string(27, 'I')}, 0);
    EXPECT_FALSE(lookup::read_orth_entries(small, *lookup::read_record_spans(small), 0));  // 27 bytes: nothing
}
