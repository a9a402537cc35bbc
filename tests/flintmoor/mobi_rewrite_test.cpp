// Metadata rewrite of built files: the record-0 reader's refusals, the planning rules, the rebuilt records and
// the reports.
#include "mobi/exth.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_dump.hpp"
#include "mobi/mobi_rewrite.hpp"
#include "palmdb_builder.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <random>
#include <sstream>

using namespace flintmoor::mobi_rewrite;
namespace pb = palmdb_builder;

namespace {

// Gives the first four raw bytes of the MD5 digest, the value the tests expect in EXTH 542 for a
// title. The string is built with an explicit length because a digest may hold a zero byte.
std::string md5_4(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 4);
}

// Encodes a flat grey three-band image as a real JPEG, so the cover tests have bytes that can be
// decoded and scaled. The cast comes first so that the whole product is computed as size_t.
std::string jpeg(int w, int h) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3, 0x80);
    // new_from_memory refers to the pixels without copying them, so the vector has to outlive the
    // encoding below.
    auto img = vips::VImage::new_from_memory(pixels.data(), pixels.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    // libvips allocates the output buffer and hands it over, hence the copy into a string and the
    // g_free afterwards.
    img.write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

// A KF8-only book: record 0, a text record, the cover (image 0) and the thumbnail (image 1).
std::string book(std::vector<std::pair<std::uint32_t, std::string>> exth, std::string full_name = "Book",
                 std::string text = std::string(100, 't'), std::uint32_t encoding = 65001) {
    // Image indexes in EXTH 201 and 202 count from first_image. With 2 here, index 0 is record 2
    // (the cover) and index 1 is record 3 (the thumbnail).
    pb::Record0 r;
    r.first_image = 2;
    r.exth = std::move(exth);
    r.full_name = std::move(full_name);
    r.encoding = encoding;
    return pb::palmdb({pb::record0(r), std::move(text), "COVERBYTES", "THUMBBYTES"});
}

// Reads the full name as the header describes it. Its offset counts from the start of record 0, so
// the record's own file position is added. An unreadable file gives a marker text that fails the
// comparison instead of an access to a missing result.
std::string full_name_of(const std::string& file) {
    auto parsed = parse_record0(file);
    if (!parsed) return "<unreadable>";
    const auto& r = parsed->record0;
    return file.substr(r.start + r.full_name_offset, r.full_name_length);
}

// Flattens the changes to one line in report order, so a single string comparison checks kinds,
// types, values and order together. A replaced 101 reads "~101(Old>P) ", an added one "+101(>P) "
// and a removed one "-101(Old>) ", each with its trailing space.
std::string changes_text(const RewriteReport& report) {
    std::string out;
    for (const auto& c : report.changes) {
        const char* kind = c.kind == ExthChange::Kind::Added ? "+" : c.kind == ExthChange::Kind::Removed ? "-" : "~";
        out += kind + std::to_string(c.type) + "(" + c.old_value + ">" + c.new_value + ") ";
    }
    return out;
}

// Collects the values of one EXTH type from record 0; a KF8 half is not looked at here. A parse
// failure is recorded as a test failure and gives an empty list, so callers can go on without a
// check of their own.
std::vector<std::string> values(const std::string& file, std::uint32_t type) {
    auto parsed = parse_record0(file);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? exth_values(parsed->record0, type) : std::vector<std::string>{};
}

}  // namespace

TEST(RewriteReader, MalformedFilesGiveTheirMessages) {
    pb::Record0 good;
    const std::string rec0 = pb::record0(good);
    auto with_rec0 = [](std::string r) { return pb::palmdb({std::move(r), "text"}); };
    // Overwrites one 32-bit field of an otherwise good record 0; the position counts from the
    // start of the record, not of the file.
    auto patched = [&](std::size_t at, std::uint32_t v) {
        std::string r = rec0;
        pb::set32(r, at, v);
        return with_rec0(r);
    };
    // The 78-byte header and one 8-byte list entry make 86 bytes. Byte 77 is the low half of the
    // record count, so announcing five records asks for 78 + 5 * 8 = 118 bytes.
    std::string bad_list = pb::palmdb({rec0}).substr(0, 86);
    bad_list[77] = 5;  // five records announced
    std::string past_end = pb::palmdb({rec0, "x"});
    // A record ends where the next one starts, so moving the second list entry past the end of the
    // file is what breaks the bounds of record 0.
    pb::set32(past_end, 78 + 8, static_cast<std::uint32_t>(past_end.size() + 10));
    pb::Record0 dual;
    dual.exth = {{121, pb::u32(1)}};
    // EXTH 121 names record 1 as the KF8 header, and that record is empty. The third record is
    // there so that the end of record 1 comes from a list entry equal to its start.
    std::string empty_kf8 = pb::palmdb({pb::record0(dual), std::string(), "tail"});
    // The EXTH block starts at 16 + 264 = 280, so a cut at 290 leaves 10 bytes, fewer than its
    // 12-byte header.
    std::string short_exth = rec0.substr(0, 290);

    // The patched positions follow from the default record 0: header length at 20, full name
    // offset at 84, EXTH magic at 280, block length at 284, record count at 288 and first EXTH
    // record at 292. A change to the builder's header length shifts all the EXTH positions and the
    // messages that quote them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "malformed MOBI header: file is 5 bytes, need at least 78 for PalmDB header"},
        {pb::palmdb({rec0}, "TEXt", "REAd"), "not a MOBI file: PalmDB type/creator is TEXt/REAd, expected BOOK/MOBI"},
        // Bytes of the file never reach the message raw: controls, NUL and DEL escaped, bad UTF-8 replaced.
        {pb::palmdb({rec0}, std::string("\x01\0\x1b[", 4), std::string("\x7f\\\xff\n", 4)),
         "not a MOBI file: PalmDB type/creator is \\u{1}\\0\\u{1b}[/\\u{7f}\\\\\xEF\xBF\xBD\\n, expected BOOK/MOBI"},
        {[&] { std::string r = rec0; r.replace(16, 4, std::string("MO\0\x07", 4)); return with_rec0(r); }(),
         "malformed MOBI header: expected MOBI magic at record 0 offset 16, got MO\\0\\u{7}"},
        {pb::palmdb({}), "malformed MOBI header: PalmDB record count is 0"},
        {bad_list, "malformed MOBI header: PalmDB record list truncated: need 118 bytes, file is " +
                       std::to_string(bad_list.size())},
        {past_end, "malformed MOBI header: record 0 bounds [96.." + std::to_string(past_end.size() + 10) +
                       "] invalid against file length " + std::to_string(past_end.size())},
        {with_rec0(std::string(30, 'x')), "malformed MOBI header: record 0 is 30 bytes, too small for PalmDOC + MOBI header"},
        {[&] { std::string r = rec0; r.replace(16, 4, "MOBX"); return with_rec0(r); }(),
         "malformed MOBI header: expected MOBI magic at record 0 offset 16, got MOBX"},
        {patched(20, 100), "malformed MOBI header: MOBI header length 100 is too short (expected >= 232)"},
        {with_rec0(short_exth), "malformed MOBI header: EXTH block would start at 280 but record 0 is only 290 bytes"},
        {[&] { std::string r = rec0; r.replace(280, 4, "EXTX"); return with_rec0(r); }(),
         "malformed MOBI header: expected EXTH magic at record0 offset 280, got EXTX"},
        {patched(284, 100000), "malformed MOBI header: EXTH block padded length 100000 exceeds record 0 bound"},
        {patched(288, 3), "malformed MOBI header: EXTH record 0 header truncated at pos 292"},
        {patched(84, 5000), "malformed MOBI header: full_name range [5000..5004] exceeds record 0 length " +
                                std::to_string(rec0.size())},
        {empty_kf8, "malformed MOBI header: KF8 boundary record 1 has invalid bounds [" +
                        std::to_string(pb::record_offset(empty_kf8, 1)) + ".." +
                        std::to_string(pb::record_offset(empty_kf8, 1)) + "]"},
    };
    // Whole messages are compared, so the wording and the numbers in them are part of what the
    // reader has to keep.
    for (const auto& [file, message] : cases) {
        auto parsed = parse_record0(file);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error().message(), message);
    }

    // An EXTH record whose length runs past the block.
    pb::Record0 one;
    one.exth = {{100, "Author"}};
    std::string r = pb::record0(one);
    // Skips the 16 bytes before the MOBI header, its 264 bytes, the 12-byte EXTH header and the
    // 4-byte type to reach the record's length. The true length is 8 + 6 = 14 for "Author".
    pb::set32(r, 16 + 264 + 12 + 4, 400);
    auto parsed = parse_record0(with_rec0(r));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "malformed MOBI header: EXTH record 0 (type 100) has invalid length 400");
}

TEST(RewriteReader, DrmAndImageRecords) {
    pb::Record0 enc;
    enc.encryption = 2;
    pb::Record0 exth_drm;
    exth_drm.exth = {{402, pb::u32(1)}};
    // The encryption field and EXTH 402 are tried in separate files, since either one alone has to
    // stop the rewrite.
    for (const auto& r : {enc, exth_drm}) {
        auto result = rewrite_bytes(pb::palmdb({pb::record0(r), "text"}), RewriteOptions{.title = "T"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "file is DRM-encrypted; refusing to rewrite");
    }
    auto parsed = parse_record0(book({{201, pb::u32(0)}, {202, pb::u32(1)}}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->cover_record, 2u);
    EXPECT_EQ(parsed->thumbnail_record, 3u);
    // A 3-byte EXTH 201 and an index past the records name nothing.
    parsed = parse_record0(book({{201, "abc"}, {202, pb::u32(7)}}));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->cover_record);
    EXPECT_FALSE(parsed->thumbnail_record);
    // The index is still reported as 2 + 7 = 9, although the book ends at record 3 and the record
    // itself stays unset.
    EXPECT_EQ(parsed->thumbnail_index, 9u);
}

TEST(RewritePlan, SingleValueListTitleAndIdentifierRules) {
    // Setting a title also sets EXTH 542 to this hash. The rows below expect it after 503.
    const std::string h = md5_4("New");
    // One row of the table: the EXTH records of the input, the options of the run and the expected
    // changes in the form changes_text gives.
    struct Case {
        std::vector<std::pair<std::uint32_t, std::string>> exth;
        RewriteOptions options;
        std::string changes;
    };
    // A single-valued field is added, replaced in place of one old value, or, where several exist,
    // cleared and added once; an empty option removes it. Lists are compared in order with empty
    // entries ignored, and any difference replaces the whole list. A stored title that already
    // matches leaves a missing 542 alone. An existing 113 survives a document type of EBOK, even
    // with an empty identifier.
    const std::vector<Case> cases = {
        {{}, {.publisher = "P"}, "+101(>P) "},
        {{{101, "P"}}, {.publisher = "P"}, ""},
        {{{101, "Old"}}, {.publisher = "P"}, "~101(Old>P) "},
        {{{101, "A"}, {101, "B"}}, {.publisher = "P"}, "-101(A>) -101(B>) +101(>P) "},
        {{{101, "A"}, {101, "B"}}, {.publisher = ""}, "-101(A>) -101(B>) "},
        {{}, {.publisher = ""}, ""},
        {{{100, "A"}, {100, "B"}}, {.authors = std::vector<std::string>{"B", "A"}}, "-100(A>) -100(B>) +100(>B) +100(>A) "},
        {{{100, "A"}, {100, "B"}}, {.authors = std::vector<std::string>{"A", "", "B"}}, ""},
        {{{100, "A"}}, {.authors = std::vector<std::string>{""}}, "-100(A>) "},
        {{{105, "x"}}, {.subjects = std::vector<std::string>{"y"}}, "-105(x>) +105(>y) "},
        {{}, {.title = "New"}, "+503(>New) +542(>" + h + ") "},
        {{{503, "Old"}, {542, "abcd"}}, {.title = "New"}, "~503(Old>New) ~542(abcd>" + h + ") "},
        {{{503, "Old"}, {542, h}}, {.title = "New"}, "~503(Old>New) "},
        {{{503, "New"}}, {.title = "New"}, ""},
        {{{503, "Old"}, {542, "abcd"}}, {.title = ""}, "-503(Old>) -542(abcd>) "},
        {{}, {.title = ""}, ""},
        {{{113, "keep-me"}}, {.doc_type = "EBOK"}, "+501(>EBOK) "},
        {{}, {.doc_type = "PDOC", .identifier = "given"}, "+501(>PDOC) +113(>given) "},
        {{{113, "old"}}, {.identifier = ""}, "-113(old>) "},
        {{{113, "old"}, {501, "EBOK"}}, {.doc_type = "EBOK", .identifier = ""}, ""},
        {{{524, "en"}}, {.language = "de", .isbn = "1", .asin = "B0", .publication_date = "2020"},
         "~524(en>de) +104(>1) +504(>B0) +106(>2020) "},
    };
    for (const auto& c : cases) {
        auto result = rewrite_bytes(book(c.exth), c.options);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(changes_text(result->report), c.changes);
        // No row sets a cover, so an empty change list and no_op must agree. With a cover they
        // differ, as the cover test shows.
        EXPECT_EQ(result->report.no_op, c.changes.empty());
    }
}

// Without an identifier of its own, --doc-type ebok gives each book its own EXTH 113: the title and author alone
// are shared by many books, and often absent.
TEST(RewritePlan, DerivedIdentifierTellsBooksApart) {
    // Runs the rewrite with the EBOK type and returns the one EXTH 113 it leaves. The options are
    // taken by value, so setting the type does not touch the caller's. On failure it returns an
    // empty string after recording the error.
    auto id_of = [](const std::string& file, RewriteOptions options) {
        options.doc_type = "EBOK";
        auto r = rewrite_bytes(file, options);
        EXPECT_TRUE(r) << r.error().message();
        auto ids = r ? values(r->bytes, 113) : std::vector<std::string>{};
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? std::string() : ids[0];
    };
    const std::string plain = book({{100, "Unknown"}}, "Book", std::string(100, 'a'));
    const std::string other_text = book({{100, "Unknown"}}, "Book", std::string(100, 'b'));
    // Two stored authors let the checks below tell the first author from the rest.
    const std::string titled = book({{503, "Stored"}, {100, "First"}, {100, "Second"}}, "Book", std::string(100, 'a'));
    const auto a = id_of(plain, {});
    // 36 characters is the hyphenated form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, id_of(other_text, {}));  // no title, same author: still two books
    EXPECT_EQ(a, id_of(plain, {}));       // and the same book keeps its identifier
    // The title counts (--title wins, even empty), and so does the first author, never --author.
    const auto stored = id_of(titled, {.authors = std::vector<std::string>{"Other"}});
    EXPECT_NE(stored, id_of(titled, {.title = ""}));
    // This book lacks the second author and its run names no author, yet the identifier has to
    // match. That shows that neither "Second" nor the option value "Other" goes into it.
    EXPECT_EQ(stored, id_of(book({{503, "Stored"}, {100, "First"}}, "Book", std::string(100, 'a')), {}));
    EXPECT_NE(stored, id_of(book({{503, "Stored"}, {100, "Second"}}, "Book", std::string(100, 'a')), {}));
}

// A Windows-1252 file gets its new texts in Windows-1252, a UTF-8 one in UTF-8 whatever they hold; a character
// Windows-1252 lacks is written as "?" and named in a warning of the report, never dropped unsaid.
TEST(RewritePlan, TextsFollowTheFileEncoding) {
    // The texts mix characters Windows-1252 has (ë, Å, ö, ó, €) with ones it lacks, and "Who?"
    // holds a genuine question mark that must not be taken for a loss.
    const RewriteOptions options{.title = "Zoë ☃",
                                 .authors = std::vector<std::string>{"Zoë Ångström €", "李白 李", "Who?"},
                                 .subjects = std::vector<std::string>{"Łódź"}};
    auto cp1252 = rewrite_bytes(book({{100, "Old"}}, "Old", std::string(100, 't'), 1252), options);
    ASSERT_TRUE(cp1252) << cp1252.error().message();
    EXPECT_EQ(values(cp1252->bytes, 503), std::vector<std::string>{"Zo\xEB ?"});
    EXPECT_EQ(values(cp1252->bytes, 100), (std::vector<std::string>{"Zo\xEB \xC5ngstr\xF6m \x80", "?? ?", "Who?"}));
    // The literal is split because a hex escape takes every hex digit that follows, and the "d"
    // would otherwise become part of it.
    EXPECT_EQ(values(cp1252->bytes, 105), std::vector<std::string>{"?\xF3" "d?"});
    EXPECT_EQ(full_name_of(cp1252->bytes), "Zo\xEB ?");
    const std::string note = "the book's text encoding, Windows-1252, has no ";
    // There is one warning for each value that lost something, and a repeated character is named
    // once: 李 occurs twice in the author but is listed a single time. The author "Who?" brings no
    // warning.
    EXPECT_EQ(cp1252->report.warnings,
              (std::vector<std::string>{"Warning: EXTH 503 \"Zoë ☃\": " + note + "☃; written as \"?\"",
                                        "Warning: EXTH 100 \"李白 李\": " + note + "李, 白; written as \"?\"",
                                        "Warning: EXTH 105 \"Łódź\": " + note + "Ł, ź; written as \"?\""}));
    // The same run again changes nothing, and still says what the book can't hold.
    auto again = rewrite_bytes(cp1252->bytes, options);
    ASSERT_TRUE(again);
    // This holds only if the wanted texts are compared in their encoded form: "Zo\xEB ?" is what
    // the file stores, and the UTF-8 option would never equal it.
    EXPECT_TRUE(again->report.no_op);
    EXPECT_EQ(again->report.warnings, cp1252->report.warnings);

    // The book helper defaults to encoding 65001, which is UTF-8, so all the characters fit and no
    // warning is due.
    auto utf8 = rewrite_bytes(book({{100, "Old"}}, "Old"), options);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(values(utf8->bytes, 503), std::vector<std::string>{"Zoë ☃"});
    EXPECT_EQ(values(utf8->bytes, 100), (std::vector<std::string>{"Zoë Ångström €", "李白 李", "Who?"}));
    EXPECT_EQ(full_name_of(utf8->bytes), "Zoë ☃");
    EXPECT_TRUE(utf8->report.warnings.empty());
}

TEST(RewriteBuild, RecordsKeepTheirBytesAndOffsetsFollow) {
    const std::string file = book({{100, "Author"}, {503, "Old title"}, {201, pb::u32(0)}}, "Old title");
    // Longer record 0: every later record moves.
    auto grown = rewrite_bytes(file, {.title = std::string(300, 'x')});
    ASSERT_TRUE(grown);
    const auto in = parse_record0(file);
    const auto out = parse_record0(grown->bytes);
    ASSERT_TRUE(in && out);
    // The first 76 bytes lie before the record count and the record list, so moving records must
    // not alter them.
    EXPECT_EQ(grown->bytes.substr(0, 76), file.substr(0, 76));
    for (std::size_t j = 1; j < 4; ++j) EXPECT_EQ(pb::record_bytes(grown->bytes, j), pb::record_bytes(file, j)) << j;
    EXPECT_GT(out->offsets[1], in->offsets[1]);
    const std::string r0 = pb::record_bytes(grown->bytes, 0);
    // Fields 84 and 88 hold the offset and length of the full name, which has to follow the new
    // title along with EXTH 503.
    EXPECT_EQ(r0.substr(pb::get32(r0, 84), pb::get32(r0, 88)), std::string(300, 'x'));
    EXPECT_EQ(r0.size() % 4, 0u);
    // Untouched records keep their order; planned ones are appended.
    std::vector<std::uint32_t> order;
    for (const auto& e : out->record0.exth) order.push_back(e.type);
    // EXTH 503 stood before 201 in the input. It is reported as replaced, but its new record goes
    // to the end, followed by the added 542.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{100, 201, 503, 542}));

    // Shorter record 0: zero-filled to the old length, so no offset moves.
    auto shrunk = rewrite_bytes(file, {.title = "T", .authors = std::vector<std::string>{""}});
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->bytes.size(), file.size());
    EXPECT_EQ(parse_record0(shrunk->bytes)->offsets, in->offsets);

    // Running the same options on the output changes nothing, byte for byte.
    auto again = rewrite_bytes(grown->bytes, {.title = std::string(300, 'x')});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->report.no_op);
    // Comparing the bytes as well as the flag shows that a run without changes does not even lay
    // the file out anew.
    EXPECT_EQ(again->bytes, grown->bytes);
}

TEST(RewriteBuild, DualFileRewritesBothHalvesAndListsSharedChangesOnce) {
    pb::Record0 k7;
    k7.file_version = 6;
    // EXTH 121 holds the record number of the KF8 header, here record 2, right after the text of
    // the first half.
    k7.exth = {{121, pb::u32(2)}, {100, "A"}};
    pb::Record0 k8;
    // Only this half has a title record. The two halves therefore plan different changes for 503,
    // while the added 542 is the same in both and is listed once.
    k8.exth = {{100, "A"}, {503, "Old"}};
    const std::string file = pb::palmdb({pb::record0(k7), "text7", pb::record0(k8), "text8"});
    auto result = rewrite_bytes(file, {.title = "New", .authors = std::vector<std::string>{"B"}});
    ASSERT_TRUE(result);
    // Record 0 adds 503; the KF8 half replaces it; the author change is the same in both.
    EXPECT_EQ(changes_text(result->report),
              "+503(>New) +542(>" + md5_4("New") + ") -100(A>) +100(>B) ~503(Old>New) ");
    auto parsed = parse_record0(result->bytes);
    ASSERT_TRUE(parsed && parsed->kf8);
    EXPECT_EQ(exth_values(*parsed->kf8, 503), std::vector<std::string>{"New"});
    EXPECT_EQ(exth_values(parsed->record0, 100), std::vector<std::string>{"B"});
    // Records 0 and 2 are the two headers; each carries a full name of its own that has to be
    // updated.
    for (const std::size_t j : {0u, 2u}) {
        const std::string r = pb::record_bytes(result->bytes, j);
        EXPECT_EQ(r.substr(pb::get32(r, 84), pb::get32(r, 88)), "New") << j;
    }
    EXPECT_EQ(pb::record_bytes(result->bytes, 3), "text8");
}

TEST(RewriteCover, ReplacesCoverAndRegeneratesThumbnail) {
    // 600 by 900 is larger than the thumbnail limits in both directions, so storing the cover
    // itself as the thumbnail would fail the size checks below.
    const std::string cover = jpeg(600, 900);
    const std::string with_cover = book({{201, pb::u32(0)}, {202, pb::u32(1)}});
    auto result = rewrite_bytes(with_cover, {.cover = cover});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->report.cover_updated);
    // A new cover replaces image records and leaves the EXTH values alone, so it shows up in
    // cover_updated and not in the change list.
    EXPECT_TRUE(result->report.changes.empty());
    const std::string new_cover = pb::record_bytes(result->bytes, 2);
    const std::string thumb = pb::record_bytes(result->bytes, 3);
    // FF D8 FF is how a JPEG begins; the placeholder texts of the book helper do not start that
    // way.
    EXPECT_TRUE(new_cover.starts_with("\xFF\xD8\xFF"));
    EXPECT_TRUE(thumb.starts_with("\xFF\xD8\xFF"));
    const auto size = flintmoor::mobi::image_size(thumb);
    ASSERT_TRUE(size);
    EXPECT_LE(size->first, 330);
    EXPECT_LE(size->second, 470);
    // The cover is replaced again on every run.
    auto again = rewrite_bytes(result->bytes, {.cover = cover});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->report.no_op);

    const std::vector<std::pair<std::string, RewriteOptions>> refusals = {
        {"cannot update cover: input has no existing cover record (EXTH 201)", {.cover = cover}},
        {"cover image bytes are not a recognized JPEG, PNG, or GIF", {.cover = std::string("BM not an image")}},
    };
    // The two refusals need different books, so they are run one by one. This book does hold bytes
    // at the first image record, but without EXTH 201 nothing marks them as the cover.
    EXPECT_EQ(rewrite_bytes(book({}), refusals[0].second).error().message(), refusals[0].first);
    EXPECT_EQ(rewrite_bytes(with_cover, refusals[1].second).error().message(), refusals[1].first);
}

TEST(RewriteSource, IdentifierFromTheEmbeddedSource) {
    // A stored ZIP with one OPF entry, as the SRCS record carries it.
    auto zip_with = [](const std::string& name, const std::string& data) {
        std::string z;
        // ZIP numbers are little-endian, unlike the big-endian fields of the book around them.
        auto le16 = [&](std::uint16_t v) { z.push_back(char(v & 0xFF)); z.push_back(char(v >> 8)); };
        auto le32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) z.push_back(char((v >> (8 * k)) & 0xFF)); };
        unsigned long crc = 0;
        {
            // CRC-32 of the entry.
            std::uint32_t c = 0xFFFFFFFF;
            for (unsigned char b : data) {
                c ^= b;
                // Bitwise CRC-32 with the reflected polynomial: 0 - (c & 1) is all ones when the
                // low bit is set and zero otherwise, which applies the polynomial without a
                // branch. The register starts as all ones and is inverted at the end.
                for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
            }
            crc = ~c;
        }
        le32(0x04034b50); le16(20); le16(0); le16(0); le16(0); le16(0);
        // The entry is stored uncompressed, so the compressed and uncompressed sizes are the same
        // number.
        le32(static_cast<std::uint32_t>(crc)); le32(data.size()); le32(data.size()); le16(name.size()); le16(0);
        z += name + data;
        const std::uint32_t cd = z.size();
        le32(0x02014b50); le16(20); le16(20); le16(0); le16(0); le16(0); le16(0);
        le32(static_cast<std::uint32_t>(crc)); le32(data.size()); le32(data.size()); le16(name.size());
        // The last field is the offset of the local header, zero because the single entry begins
        // the archive.
        le16(0); le16(0); le16(0); le16(0); le32(0); le32(0);
        z += name;
        // Must be measured before the end record is appended, or the directory would appear to
        // include it.
        const std::uint32_t cd_size = z.size() - cd;
        le32(0x06054b50); le16(0); le16(0); le16(1); le16(1); le32(cd_size); le32(cd); le16(0);
        return z;
    };
    // The first identifier is not a UUID and has to be passed over. The second needs its blanks
    // and "urn:uuid:" prefix removed and its letters put in lower case before it matches the
    // expected value.
    const std::string opf = "<package><dc:identifier id=\"x\">not a uuid</dc:identifier>"
                            "<dc:identifier> urn:uuid:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 </dc:identifier></package>";
    // The archive starts 16 bytes into the record, after the four letters and twelve more bytes.
    std::string srcs = "SRCS" + std::string(12, '\0') + zip_with("OEBPS/content.opf", opf);
    pb::Record0 r;
    const std::string file = pb::palmdb({pb::record0(r), "text", srcs});
    const auto parsed = parse_record0(file);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(source_identifier(file, parsed->offsets), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // With the EBOK type and no identifier given, the UUID found in the source is used for EXTH
    // 113.
    auto result = rewrite_bytes(file, {.doc_type = "EBOK"});
    ASSERT_TRUE(result);
    EXPECT_EQ(values(result->bytes, 113), std::vector<std::string>{"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"});
    // A damaged archive is passed over.
    std::string broken = srcs;
    // The end record is 22 bytes long, so losing 10 leaves a reader without a complete one to find
    // the directory by.
    broken.resize(broken.size() - 10);
    const std::string file2 = pb::palmdb({pb::record0(r), "text", broken});
    EXPECT_FALSE(source_identifier(file2, parse_record0(file2)->offsets));
}

TEST(RewriteReport, JsonAndTextRenderings) {
    RewriteReport report;
    report.input_path = "in \"q\"\\\t\x01.azw3";
    report.output_path = "out.azw3";
    // The three kinds use different JSON keys: old and new value for a replacement, "value" for an
    // addition and "old_value" for a removal. The four hash bytes are not valid UTF-8, so JSON
    // gives them as hex and the text form gives their count.
    report.changes = {
        {ExthChange::Kind::Replaced, 503, "Old", "Ünïcode"},
        {ExthChange::Kind::Added, 542, {}, std::string("\xFF\x00\x10\x20", 4)},
        {ExthChange::Kind::Removed, 100, "line\nbreak", {}},
    };
    report.cover_updated = true;
    EXPECT_EQ(report_json(report),
              "{\"input_path\":\"in \\\"q\\\"\\\\\\t\\u0001.azw3\",\"output_path\":\"out.azw3\",\"no_op\":false,"
              "\"cover_updated\":true,\"changes\":[{\"kind\":\"replaced\",\"exth_type\":503,\"old_value\":\"Old\","
              "\"new_value\":\"Ünïcode\"},{\"kind\":\"added\",\"exth_type\":542,\"value\":{\"hex\":\"ff001020\"}},"
              "{\"kind\":\"removed\",\"exth_type\":100,\"old_value\":\"line\\nbreak\"}]}\n");
    report.input_path = "in.azw3";
    // The total is 4 because the replaced cover counts as a field beside the three changes.
    EXPECT_EQ(report_text(report, false),
              "replaced EXTH 503 (\"Old\" -> \"Ünïcode\")\n"
              "added EXTH 542 (4 bytes)\n"
              "removed EXTH 100 (\"line\\nbreak\")\n"
              "Replaced cover image record\n"
              "Rewrote 4 metadata fields in in.azw3\n"
              "Output written to out.azw3\n");
    report.changes.resize(1);
    report.cover_updated = false;
    // A dry run marks each line and leaves out the line about the written output. A count of one
    // takes the singular "field".
    EXPECT_EQ(report_text(report, true),
              "(dry-run) replaced EXTH 503 (\"Old\" -> \"Ünïcode\")\n(dry-run) Rewrote 1 metadata field in in.azw3\n");
    // One change is still in the list: the text form goes by no_op and does not print it, while
    // the JSON further down still includes it.
    report.no_op = true;
    EXPECT_EQ(report_text(report, false), "No metadata changes needed for in.azw3\nOutput written to out.azw3\n");
    // Warnings come first in the text lines and last in the JSON; a report without any has no warnings key.
    report.warnings = {"Warning: EXTH 503 \"李\": no 李"};
    EXPECT_EQ(report_text(report, true),
              "(dry-run) Warning: EXTH 503 \"李\": no 李\n(dry-run) No metadata changes needed for in.azw3\n");
    EXPECT_TRUE(report_json(report).ends_with("\"changes\":[{\"kind\":\"replaced\",\"exth_type\":503,\"old_value\":"
                                              "\"Old\",\"new_value\":\"Ünïcode\"}],\"warnings\":[\"Warning: EXTH 503 "
                                              "\\\"李\\\": no 李\"]}\n"));

    // A tab is escaped and the text still shown, but a carriage return, a C1 control or bad UTF-8
    // turns the whole value into a byte count. Long text is cut at 80 bytes without splitting a
    // character: after 79 letters the two-byte é would end at 81, so it is left out.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"plain", "\"plain\""},
        {"tab\there \"q\" \\", "\"tab\\there \\\"q\\\" \\\\\""},
        {"cr\r", "3 bytes"},
        {std::string("\xC2\x85", 2), "2 bytes"},
        {"nb\xC2\xA0sp\xE2\x80\x8B", "\"nb\\u{a0}sp\\u{200b}\""},
        {std::string(200, 'a'), "\"" + std::string(80, 'a') + "\"..."},
        {std::string(79, 'a') + "\xC3\xA9xyz", "\"" + std::string(79, 'a') + "\"..."},
        {std::string("\xFF"), "1 bytes"},
    };
    for (const auto& [value, text] : shown) EXPECT_EQ(display_value(value), text) << value;
}

TEST(RewriteFiles, OutputIsReplacedWholeAndFailuresLeaveNothing) {
    testsupport::TempDir tmp;
    const auto in = tmp / "in.azw3";
    testsupport::writeFile(in, book({{503, "Old"}}));
    // The output may be the input itself.
    auto report = rewrite_mobi(in, in, {.title = "New"});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(values(testsupport::readFile(in), 503), std::vector<std::string>{"New"});
    // A failed run writes nothing.
    const auto out = tmp / "out.azw3";
    // The book has no EXTH 201, so asking for a cover is refused, and the output path must not
    // exist afterwards.
    auto failed = rewrite_mobi(in, out, {.cover = std::string("GIF89a")});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(std::filesystem::exists(out));
    auto missing = rewrite_mobi(tmp / "absent.azw3", out, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
    // Opening a folder can succeed on some systems and fail at the read, so a folder as input is
    // checked apart from a missing file.
    EXPECT_EQ(rewrite_mobi(tmp.path(), out, {}).error().message(), "I/O error: Is a directory");
    // Nothing but the output is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    // The one entry is in.azw3, input and output of the first run. A temporary file left by any of
    // the runs would raise the count.
    EXPECT_EQ(entries, 1u);
}

TEST(RewriteSamples, RealFilesRoundTrip) {
    TOMERY_REQUIRE_FIXTURES();
    for (const char* name : {"sample-cp1252.mobi", "sample-ncx.mobi", "sample-unicode-uncompressed.mobi",
                             "sample-obfuscated-fonts.mobi"}) {
        const std::string file = testsupport::readFile(testsupport::sampleKindleFile(name));
        const RewriteOptions options{.title = "Renamed", .authors = std::vector<std::string>{"Someone"}, .doc_type = "EBOK"};
        auto first = rewrite_bytes(file, options);
        ASSERT_TRUE(first) << name << ": " << first.error().message();
        EXPECT_FALSE(first->report.no_op);
        auto second = rewrite_bytes(first->bytes, options);
        ASSERT_TRUE(second);
        // The second run passes only if the values written by the first, the identifier included,
        // are found again and accepted as they are.
        EXPECT_TRUE(second->report.no_op) << name;
        // The dumps differ only in record 0's lines and the record sizes and offsets that follow from them.
        auto before = flintmoor::mobi_dump::dump_bytes(file);
        auto after = flintmoor::mobi_dump::dump_bytes(first->bytes);
        ASSERT_TRUE(before && after);
        const auto kf8 = parse_record0(file)->kf8;
        // The header of a KF8 half is rebuilt too, so its length may change like that of record 0.
        // Without such a half the prefix just repeats record 0's.
        const std::string kf8_length = kf8 ? "record[" + std::to_string(kf8->number) + "].length" : "record[0].length";
        // Keeps the dump lines a metadata rewrite must not change, in their order, so the
        // comparison also notices a line that was lost, added or moved.
        auto structural = [&](const std::string& text) {
            std::vector<std::string> kept;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                // Record 0 lines, and header fields past a short MOBI header that read EXTH bytes.
                if (line.starts_with("exth") || line.starts_with("mobi.full_name") ||
                    line.starts_with("record[0].length") || line.starts_with(kf8_length) ||
                    line.starts_with("mobi.fragment_index") || line.starts_with("mobi.skeleton_index") ||
                    line.starts_with("mobi.datp_index") || line.starts_with("mobi.oth_index"))
                    continue;
                kept.push_back(line);
            }
            return kept;
        };
        EXPECT_EQ(structural(*before), structural(*after)) << name;
    }
}

TEST(RewriteSamples, DamagedCopiesFailCleanlyOrRewriteIdempotently) {
    TOMERY_REQUIRE_FIXTURES();
    // The fixed seed makes the damage the same on every run, so the name and number in a failure
    // message are enough to reproduce it.
    std::mt19937 rng(46);
    const RewriteOptions options{.title = "T", .authors = std::vector<std::string>{"A"}, .doc_type = "PDOC"};
    for (const char* name : {"sample-ncx.mobi", "sample-obfuscated-fonts.mobi"}) {
        const std::string file = testsupport::readFile(testsupport::sampleKindleFile(name));
        for (int k = 0; k < 300; ++k) {
            // Scribble over record 0 and the record list most of the time, where the reader looks.
            std::string copy = k % 3 == 0 ? file.substr(0, rng() % file.size()) : file;
            // Writes stay within the first 2000 bytes. A copy cut to nothing gives a span of zero,
            // and the loop's check then prevents a remainder by zero.
            const std::size_t span = std::min<std::size_t>(copy.size(), 2000);
            for (int m = 0; m < 4 && span > 0; ++m) copy[rng() % span] = static_cast<char>(rng());
            auto first = rewrite_bytes(copy, options);
            // A refusal is a valid outcome for a damaged copy. What is tested is the copies that
            // are accepted: their output must be readable again and need no further change.
            if (!first) continue;
            auto second = rewrite_bytes(first->bytes, options);
            ASSERT_TRUE(second) << name << " " << k << ": " << second.error().message();
            EXPECT_TRUE(second->report.no_op) << name << " " << k;
        }
    }
}
