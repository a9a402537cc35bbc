// Index records, EXTH/record 0, PalmDB assembly and language codes.
#include "mobi/cncx.hpp"
#include "mobi/exth.hpp"
#include "mobi/kf8.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_refs.hpp"

#include <gtest/gtest.h>

using namespace flintmoor;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

TEST(Vwi, ForwardAndBackwardForms) {
    // Forward form: big-endian 7-bit groups, with the high bit marking the last byte. 0x1234 = 36
    // * 128 + 52 gives 0x24, then 0x34 | 0x80 = 0xB4; a full 32-bit value takes five bytes, the
    // first holding its top 4 bits.
    EXPECT_EQ(cncx::encode_vwi(0), "\x80");
    EXPECT_EQ(cncx::encode_vwi(0x1234), "\x24\xB4");
    EXPECT_EQ(cncx::encode_vwi(0xFFFFFFFF), "\x0F\x7F\x7F\x7F\xFF");
    // The backward form puts the mark on the first byte instead, so a reader coming from the end
    // knows where to stop: 300 = 2 * 128 + 44 gives 0x82 0x2C.
    EXPECT_EQ(cncx::encode_backward_vwi(300), "\x82\x2C");
    // 127 and 128 sit on either side of the step from one byte to two. decode_vwi must also leave
    // pos just past the value, since callers read on from there.
    for (std::uint32_t v : {0u, 1u, 127u, 128u, 0x1234u, 0xFFFFFFFFu}) {
        std::size_t pos = 0;
        std::uint32_t back = 0;
        const auto bytes = cncx::encode_vwi(v);
        ASSERT_TRUE(cncx::decode_vwi(bytes, pos, back));
        EXPECT_EQ(back, v);
        EXPECT_EQ(pos, bytes.size());
    }
}

TEST(Cncx, InternsSharesAndCutsLabels) {
    auto table = cncx::new_table();
    const auto a = cncx::intern_cncx_label(table, "Chapter 1");
    const auto b = cncx::intern_cncx_label(table, "Chapter 2");
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 10u);  // 1 length byte + 9 bytes
    // A repeated label returns the offset of its first copy rather than adding another.
    EXPECT_EQ(cncx::intern_cncx_label(table, "Chapter 1"), a);
    // 499 ASCII bytes then a two-byte character: the cut keeps whole characters.
    const std::string long_label = std::string(499, 'x') + "\xC3\xA9" + "tail";
    const auto c = cncx::intern_cncx_label(table, long_label);
    // The low 16 bits of a label's offset are its place within the record, and the high bits the
    // record's ordinal, 0 here. decode_vwi reads the length stored in front of the label.
    std::size_t pos = c & 0xFFFF;
    std::uint32_t len = 0;
    ASSERT_TRUE(cncx::decode_vwi(table.records[0], pos, len));
    // The two-byte character would end at byte 501; it is dropped whole along with the tail,
    // leaving no half of a UTF-8 sequence behind.
    EXPECT_EQ(len, 499u);
    // Many labels spill into further records, each addressed by ordinal << 16.
    for (int k = 0; k < 3000; ++k) cncx::intern_cncx_label(table, "label number " + std::to_string(k) + std::string(20, 'z'));
    const auto records = cncx::finish(table);
    // The 3000 labels with their length bytes come to 112,890 bytes, more than the 65,535 that a
    // 16-bit offset can span, so one record can't hold them.
    ASSERT_GE(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_LT(r.size(), 65536u);
        EXPECT_EQ(r.size() % 4, 0u);
    }
    // Looking up the last label again after finish adds nothing: it is found where it was, and its
    // ordinal must match the last record's position in the finished list.
    EXPECT_EQ(cncx::intern_cncx_label(table, "label number 2999" + std::string(20, 'z')) >> 16, records.size() - 1);
}

TEST(Index, TagxEntryAndRecords) {
    // A tag's definition is its number, how many values make one group, and its bit in an entry's
    // control byte. The four masks 1, 2, 4 and 8 share a single control byte.
    const std::vector<kf8::TagDef> tags = {{1, 1, 1}, {2, 1, 2}, {3, 1, 4}, {4, 1, 8}};
    const auto tagx = kf8::build_tagx(tags);
    EXPECT_EQ(tagx.substr(0, 4), "TAGX");
    // A 12-byte head, then 4 bytes for each of the four tags and for the end marker, which is
    // checked below as 0 0 0 1.
    EXPECT_EQ(get_u32(tagx, 4), 12u + 4 * 5);
    EXPECT_EQ(get_u32(tagx, 8), 1u);
    EXPECT_EQ(tagx.substr(tagx.size() - 4), std::string("\0\0\0\1", 4));

    kf8::IndexEntry entry{"A", {{0x1234}, {}, {5}, {0}}};
    // Length 1, the label, the control byte, then the values as forward VWIs. The second tag has
    // no values, so its bit stays clear: 1 | 4 | 8 = 0x0D. The literal is split before "A" because
    // \x01A would be read as one hex escape.
    EXPECT_EQ(kf8::encode_index_entry(entry, tags), std::string("\x01" "A" "\x0D\x24\xB4\x85\x80", 7));

    // Enough entries for several data records; every record keeps its IDXT offsets in 16 bits.
    std::vector<kf8::IndexEntry> entries;
    for (std::uint32_t k = 0; k < 20000; ++k) entries.push_back({std::to_string(k), {{k}, {k * 3}, {k}, {0}}});
    const auto index = kf8::build_index(tags, entries, 1);
    // The first element is the header record, so at least three elements means two or more data
    // records.
    ASSERT_GE(index.size(), 3u);
    const auto& header = index[0];
    EXPECT_EQ(header.substr(0, 4), "INDX");
    EXPECT_EQ(get_u32(header, 24), index.size() - 1);  // data records
    EXPECT_EQ(get_u32(header, 28), 65001u);
    EXPECT_EQ(get_u32(header, 36), 20000u);
    EXPECT_EQ(get_u32(header, 52), 1u);
    EXPECT_EQ(header.substr(192, 4), "TAGX");
    std::uint32_t total = 0;
    for (std::size_t r = 1; r < index.size(); ++r) {
        const auto& rec = index[r];
        ASSERT_LT(rec.size(), 65536u);
        // In a data record, offset 20 says where the IDXT table starts and offset 24 how many
        // entries it lists. The table is the tag IDXT followed by one 16-bit offset per entry.
        const auto idxt = get_u32(rec, 20);
        const auto count = get_u32(rec, 24);
        ASSERT_EQ(rec.substr(idxt, 4), "IDXT");
        std::uint32_t prev = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto off = get_u16(rec, idxt + 4 + 2 * k);
            // Offsets must rise strictly and stay below the IDXT table, as the entries lie between
            // the record's header and that table.
            EXPECT_GT(off, prev);
            EXPECT_LT(off, idxt);
            prev = off;
        }
        // The first entry of the next record follows the last label of this one.
        total += count;
    }
    // The per-record counts must add up to the number of entries given, so none is lost or
    // repeated where one record ends and the next begins.
    EXPECT_EQ(total, 20000u);
}

TEST(Index, Base32AndPaths) {
    EXPECT_EQ(kf8::base32(0, 4), "0000");
    // Digits run 0-9 then A-V, so 10 is A and 31 is V; the result is padded with zeros to the
    // width asked for.
    EXPECT_EQ(kf8::base32(32 * 10 + 31, 4), "00AV");
    EXPECT_EQ(kf8::base32(1234567, 10), "0000015LK7");
    std::uint32_t v = 0;
    EXPECT_TRUE(kf8::parse_base32("0004", v));
    EXPECT_EQ(v, 4u);
    // Lowercase digits, an empty string and values over 32 bits are refused. The ten-digit case is
    // 4 * 32^9 = 2^47.
    EXPECT_FALSE(kf8::parse_base32("000a", v));
    EXPECT_FALSE(kf8::parse_base32("", v));
    EXPECT_FALSE(kf8::parse_base32("4000000000", v));
    // Keys are normalized: percent escapes decoded, dot segments resolved and the fragment
    // dropped. The value is the path's position in the list.
    auto map = kf8::file_index_map({"Text/ch%201.xhtml", "./Text/../Text/ch2.xhtml#x"});
    EXPECT_EQ(map.at("Text/ch 1.xhtml"), 0u);
    EXPECT_EQ(map.at("Text/ch2.xhtml"), 1u);
}

TEST(Records, AuxiliaryAndContainer) {
    EXPECT_EQ(mobi::flis_record().size(), 36u);
    const auto fcis = mobi::fcis_record(123456, 1);
    EXPECT_EQ(fcis.size(), 44u);
    EXPECT_EQ(get_u32(fcis, 20), 123456u);
    // The input is where each section ends, not its length: the pairs written from offset 12 are
    // 0-100 and 100-150.
    const auto fdst = kf8::fdst_record({100, 150});
    EXPECT_EQ(get_u32(fdst, 8), 2u);
    EXPECT_EQ(get_u32(fdst, 12), 0u);
    EXPECT_EQ(get_u32(fdst, 20), 100u);
    EXPECT_EQ(get_u32(fdst, 24), 150u);

    auto file = mobi::write_palmdb("Moby_Dick", {"abcd", "ef", mobi::eof_record()}, 1700000000);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->substr(0, 10), std::string("Moby_Dick\0", 10));
    EXPECT_EQ(file->substr(60, 8), "BOOKMOBI");
    EXPECT_EQ(get_u16(*file, 76), 3u);
    // The 78-byte header is followed by an 8-byte entry per record and 2 bytes of padding, so the
    // first record starts at 78 + 3 * 8 + 2 = 104 and the second, after "abcd", at 108.
    EXPECT_EQ(get_u32(*file, 78), 78u + 24 + 2);
    EXPECT_EQ(get_u32(*file, 86), 78u + 24 + 2 + 4);
    EXPECT_EQ(file->size(), 78u + 24 + 2 + 4 + 2 + 4);
    // The record count is a 16-bit field, so 70,000 records can't be expressed and must give an
    // error rather than a wrapped count.
    std::vector<std::string> too_many(70000, "x");
    auto refused = mobi::write_palmdb("x", too_many, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("too large"), std::string::npos);

    // A run of characters that can't be kept becomes a single underscore, as "; " does here. The
    // 31-byte cap leaves room for the terminating NUL in the 32-byte name field.
    EXPECT_EQ(mobi::palmdb_name("Moby Dick; or, The Whale"), "Moby_Dick_or_The_Whale");
    EXPECT_EQ(mobi::palmdb_name("草枕"), "_");
    EXPECT_LE(mobi::palmdb_name(std::string(100, 'a')).size(), 31u);
}

TEST(Language, WindowsIdentifiers) {
    // A Windows identifier holds the language in its low 10 bits and the region above: 1033 = 1 *
    // 1024 + 9 and 2057 = 2 * 1024 + 9 are both English. Case and "_" against "-" make no
    // difference, and a tag without a mapping gives no value.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"en", 1033},   {"EN_gb", 2057}, {"en-US", 1033}, {"zh-Hant", 1028}, {"zh-TW", 1028}, {"zh", 2052},
        {"zh-Hans", 2052}, {"pt-PT", 2070}, {"pt-BR", 1046}, {"grc", 1032}, {"ckb", 1170}, {"nb", 1044},
        {"ja", 1041}, {"ar", 1025}, {"", std::nullopt}, {"xx", std::nullopt}, {"eng", std::nullopt}};
    for (const auto& [tag, code] : cases) EXPECT_EQ(mobi::normalize_language_tag(tag), code) << tag;
}

TEST(Exth, UuidIdentifier) {
    EXPECT_EQ(exth::uuid_identifier({" urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8 "}, "T", "A"),
              "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // An identifier that isn't a UUID is passed over in favour of a later one that is.
    EXPECT_EQ(exth::uuid_identifier({"isbn:123", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, "T", "A"),
              "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // With no UUID among the identifiers one is derived from the inputs, so the same book gets the
    // same identifier on every build, while another author changes it.
    const auto made = exth::uuid_identifier({"isbn:123"}, "Title", "Author");
    ASSERT_EQ(made.size(), 36u);
    EXPECT_EQ(made[8], '-');
    EXPECT_EQ(made[14], '8');  // byte 6 high nibble 8
    EXPECT_TRUE(made[19] >= '8' && made[19] <= 'b');
    EXPECT_EQ(made, exth::uuid_identifier({"isbn:123"}, "Title", "Author"));
    EXPECT_NE(made, exth::uuid_identifier({"isbn:123"}, "Title", "Other"));
}

TEST(Exth, Record0Layout) {
    exth::Record0Fields f;
    f.meta.title = "Moby Dick";
    f.meta.language = "en";
    f.kf8 = true;
    f.text_length = 10000;
    f.text_record_count = 3;
    f.first_image = 7;
    f.cover_ordinal = 0;
    f.thumbnail_ordinal = 1;
    f.resource_count = 2;
    f.fdst = 9;
    f.fdst_count = 2;
    const auto r = exth::build_record0(f);
    EXPECT_EQ(r.size() % 4, 0u);
    EXPECT_EQ(get_u16(r, 0), 2u);
    EXPECT_EQ(get_u32(r, 4), 10000u);
    EXPECT_EQ(get_u16(r, 8), 3u);
    EXPECT_EQ(get_u16(r, 10), 4096u);
    EXPECT_EQ(r.substr(16, 4), "MOBI");
    // The header length counts from "MOBI" at offset 16, so the EXTH block checked below starts at
    // 16 + 264 = 280.
    EXPECT_EQ(get_u32(r, 20), 264u);
    EXPECT_EQ(get_u32(r, 36), 8u);
    EXPECT_EQ(get_u32(r, 92), 1033u);
    EXPECT_EQ(get_u32(r, 108), 7u);
    EXPECT_EQ(get_u32(r, 192), 9u);
    EXPECT_EQ(get_u32(r, 240), 1u);
    ASSERT_EQ(r.substr(280, 4), "EXTH");
    const auto exth_len = get_u32(r, 284);
    EXPECT_EQ(exth_len % 4, 0u);
    const auto name_off = get_u32(r, 84);
    // The block's length includes its padding here, so the full name follows it directly.
    EXPECT_EQ(name_off, 280 + exth_len);
    EXPECT_EQ(r.substr(name_off, get_u32(r, 88)), "Moby Dick");
    // The author-less book still names an author, and the thumbnail URI repeats EXTH 202.
    const auto records = exth::exth_records(f);
    auto find = [&](std::uint32_t t) -> std::string {
        for (const auto& rec : records)
            if (rec.type == t) return rec.data;
        // A marker rather than an empty string, so that a missing record can be told from one with
        // empty data.
        return "<none>";
    };
    EXPECT_EQ(find(100), "Unknown");
    EXPECT_EQ(find(129), "kindle:embed:0001");
    EXPECT_EQ(find(503), "Moby Dick");
    EXPECT_EQ(find(525), "horizontal-lr");
    EXPECT_EQ(find(113), "<none>");  // only with a document type
}

TEST(Exth, ReadingABlockBack) {
    // What build_block writes reads back whole, at any offset and with bytes after it.
    const std::vector<exth::Record> written = {{100, "Ann"}, {503, "Moby Dick"}, {121, std::string("\0\0\0\7", 4)}};
    const auto block = exth::build_block(written);
    // The prefix shows that positions are taken from the given offset, and the tail that reading
    // ends with the block. The third record's NUL bytes survive because data is cut by length.
    const auto back = exth::read_block("abcd" + block + "tail", 4);
    EXPECT_FALSE(back.stop);
    EXPECT_EQ(back.count, 3u);
    ASSERT_EQ(back.records.size(), 3u);
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(back.records[i].type, written[i].type);
        EXPECT_EQ(back.records[i].data, written[i].data);
    }

    // Damaged blocks: the walk keeps what fits and says where it stopped.
    auto head = [](std::uint32_t length, std::uint32_t count) {
        std::string out = "EXTH";
        mobi::bytes::put_u32(out, length);
        mobi::bytes::put_u32(out, count);
        return out;
    };
    // The length is written as given, not worked out from the data, so a case can state a false
    // one. A true length counts the 8 bytes of type and length too: 12 for "Anne".
    auto record = [](std::uint32_t type, std::uint32_t length, std::string_view data) {
        std::string out;
        mobi::bytes::put_u32(out, type);
        mobi::bytes::put_u32(out, length);
        return out + std::string(data);
    };
    // kept is how many records survive; stopIndex is the record the walk stopped at, and stopType
    // its type, empty when there weren't 8 bytes left to read it from.
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t kept;
        std::optional<std::uint32_t> stopIndex, stopType;
    };
    // In the third case the block ends at 20: the record's type and length at 12-20 still fit, so
    // type 100 is reported, but its data runs to 24. In the fourth the length of 4000 is beyond
    // the bytes present, yet the one declared record is complete, so there is no stop.
    const Case cases[] = {
        {"a count past the records", head(24, 3) + record(100, 12, "Anne"), 1, 1, std::nullopt},
        {"a length under 8", head(32, 2) + record(100, 12, "Anne") + record(503, 4, "xxxx"), 1, 1, 503},
        {"a record past the block's end, inside the record", head(20, 1) + record(100, 12, "Anne") + "more", 0, 0, 100},
        {"a block length past the record", head(4000, 1) + record(100, 12, "Anne"), 1, std::nullopt, std::nullopt},
        {"a head that doesn't fit", std::string("EXTH\0\0"), 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = exth::read_block(c.bytes, 0);
        EXPECT_EQ(read.records.size(), c.kept) << c.what;
        EXPECT_EQ(read.stop ? std::optional(read.stop->index) : std::nullopt, c.stopIndex) << c.what;
        EXPECT_EQ(read.stop ? read.stop->type : std::nullopt, c.stopType) << c.what;
    }
}

TEST(Mobi7Refs, HrefPlaceholdersAndImageNumbers) {
    const auto files = kf8::file_index_map({"text/a.xhtml", "text/b c.xhtml"});
    const std::string text =
        "<p><a href=\"b%20c.xhtml#n1\">1</a> <a href=\"a.xhtml\">2</a> <a href=\"http://x.org/\">3</a> "
        "<a href=\"missing.xhtml#q\">4</a></p>";
    // Links are resolved against the path of the document they stand in, so "b%20c.xhtml" finds
    // "text/b c.xhtml", index 1.
    auto rewritten = mobi::rewrite_hrefs(text, "text/a.xhtml", 0, files);
    EXPECT_EQ(rewritten.text,
              "<p><a filepos=XXXXXXXXXX>1</a> <a filepos=XXXXXXXXXX>2</a> <a href=\"http://x.org/\">3</a> "
              "<a filepos=XXXXXXXXXX>4</a></p>");
    // Four links give three references: the external one is left as it was. The link to a missing
    // file still gets a placeholder, and its reference is marked Unresolvable.
    ASSERT_EQ(rewritten.references.size(), 3u);
    EXPECT_EQ(rewritten.references[0].document, 1u);
    EXPECT_EQ(std::get<std::string>(rewritten.references[0].target), "n1");
    EXPECT_TRUE(std::holds_alternative<mobi::CrossReference::WholeDocument>(rewritten.references[1].target));
    EXPECT_TRUE(std::holds_alternative<mobi::CrossReference::Unresolvable>(rewritten.references[2].target));

    // This call turns image paths with their numbers, and the document paths, into the table that
    // rewrite_image_refs looks sources up in.
    const auto table = mobi::resolve_filepos_links({{"images/p%201.png", 1}, {"text/pic.jpg", 2}}, {"text/a.xhtml"});
    // A source matches whether its space is escaped or not. An image outside the table keeps its
    // src, and data-src is left alone because the whole attribute name has to match.
    EXPECT_EQ(mobi::rewrite_image_refs("<img src=\"../images/p 1.png\"/><img alt=\"x\" src=\"pic.jpg\"/>"
                                       "<img src=\"../images/p%201.png\"/><img src=\"other.png\"/><img data-src=\"pic.jpg\"/>",
                                       table),
              "<img recindex=\"00001\"/><img alt=\"x\" recindex=\"00002\"/><img recindex=\"00001\"/>"
              "<img src=\"other.png\"/><img data-src=\"pic.jpg\"/>");
}

TEST(Records, SelfCheckWarningAndDictionaryTitle) {
    // Capture has to start before the warning is printed; GetCapturedStderr ends it and returns
    // the text.
    testing::internal::CaptureStderr();
    mobi::warn_self_check_issues({"HTML parse: x", "tag balance: y"});
    const auto text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(text.starts_with("Warning: MOBI output self-check found issues:\n  - HTML parse: x\n  - tag balance: y\n"
                                 "These may indicate a flintmoor bug. Please report at "));
    EXPECT_TRUE(text.ends_with("\nThe MOBI will still be written; use --no-self-check to suppress these warnings.\n"));

    exth::Record0Fields f;
    f.dictionary = true;
    const auto r = exth::build_record0(f);
    // With no title set, a dictionary falls back to this name, found through the offset at 84 and
    // the length at 88.
    EXPECT_EQ(r.substr(mobi::bytes::get_u32(r, 84), mobi::bytes::get_u32(r, 88)), "Dictionary");
    EXPECT_EQ(mobi::bytes::get_u32(r, 20), 232u);  // MOBI7 header
}
