/*
 * Builds a small KF8 book in memory, damages it and compares the readback findings with the
 * expected messages. simple_book supplies the fields and records, assemble turns them into PalmDB
 * bytes, and damage goes either into record 0 before assembly or straight into the finished file.
 * check_bytes then returns a report with errors, warnings and a pass count; errors fail the book,
 * warnings alone don't. check_exth_values and report_readback are also called directly with
 * hand-made data.
 */
#include "mobi/exth.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_check.hpp"

#include <gtest/gtest.h>

using namespace flintmoor;
using mobi_check::check_bytes;
using mobi_check::ReadbackOptions;

namespace {

// The length is passed explicitly because the data holds zero bytes; without it the string would
// end after the fourth byte.
const std::string kJpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);

// Record 0 is generated from fields, so records[i] becomes PalmDB record i + 1.
struct Book {
    exth::Record0Fields fields;
    std::vector<std::string> records;  // records after record 0
};

// The record numbers in the fields must match the order of b.records. Text is record 1 and
// first_image is 2, so cover ordinal 0 means record 2 and thumbnail ordinal 1 means record 3, both
// JPEGs.
Book simple_book() {
    Book b;
    b.fields.meta.title = "A Title";
    b.fields.meta.authors = {"An Author"};
    b.fields.meta.language = "en";
    b.fields.kf8 = true;
    // The text record has six bytes, but its trailing zero is not counted as text.
    b.fields.text_length = 5;
    b.fields.text_record_count = 1;
    b.fields.first_non_text = 2;
    b.fields.first_image = 2;
    b.fields.cover_ordinal = 0;
    b.fields.thumbnail_ordinal = 1;
    b.records = {std::string("hello\0", 6), kJpeg, kJpeg, mobi::flis_record(), mobi::fcis_record(5, 1), mobi::eof_record()};
    return b;
}

// Takes record 0 separately so that a test can patch its bytes and still get a record list with
// correct offsets.
std::string assemble(const Book& b, const std::string& record0) {
    std::vector<std::string> all{record0};
    all.insert(all.end(), b.records.begin(), b.records.end());
    return *mobi::write_palmdb("A_Title", all, 0);
}
std::string assemble(const Book& b) { return assemble(b, exth::build_record0(b.fields)); }

// Matches on part of a message, so a test needn't spell out the whole warning or its position in
// the list.
bool has(const std::vector<std::string>& list, std::string_view needle) {
    for (const auto& s : list)
        if (s.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(Readback, WrittenBookPasses) {
    const auto file = assemble(simple_book());
    // The book's author is "An Author"; expecting just "Author" shows that the author is matched
    // by containment.
    ReadbackOptions opts{"A Title", "Author", false, false};
    const auto report = check_bytes(file, "book.azw3", opts);
    // front() is evaluated only when the expectation fails, which means the list has an element.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    EXPECT_GT(report.passed, 15u);
    // A KF8-only file named .mobi is flagged; a mismatched title and author are warnings.
    ReadbackOptions other{"Other", "Nobody", false, false};
    const auto mobi = check_bytes(file, "book.MOBI", other);
    EXPECT_TRUE(mobi.errors.empty());
    EXPECT_FALSE(has(mobi.warnings, "dual format expected"));  // version 8 has no such warning
    EXPECT_TRUE(has(mobi.warnings, "EXTH 503 is \"A Title\", expected \"Other\""));
    EXPECT_TRUE(has(mobi.warnings, "does not contain expected author \"Nobody\""));
}

TEST(Readback, ContainerDamage) {
    // One byte short of the 78-byte PalmDB header, so the check stops before anything passes.
    auto report = check_bytes(std::string(77, '\0'), "x.azw3", {});
    EXPECT_EQ(report.errors, std::vector<std::string>{"PalmDB header truncated: file is 77 bytes, need >= 78"});
    EXPECT_EQ(report.passed, 0u);

    auto file = assemble(simple_book());
    auto text_type = file;
    // Type (offset 60) and creator (offset 64) both change, yet only the type is reported.
    text_type.replace(60, 8, "TEXtREAd");
    EXPECT_EQ(check_bytes(text_type, "x", {}).errors, std::vector<std::string>{"PalmDB type is \"TEXt\", expected BOOK"});

    auto same = file;  // record 2 starts where record 1 does
    // List entries are 8 bytes from offset 78 and begin with the record's offset. Equal offsets
    // count as not monotonic, just like falling ones.
    same.replace(78 + 16, 4, file.substr(78 + 8, 4));
    EXPECT_TRUE(check_bytes(same, "x", {}).errors.front().starts_with("PalmDB record offsets not monotonic: "));

    // 70,000 list entries with a header count of 4,464.
    std::string wrapped(78, '\0');
    wrapped.replace(60, 8, "BOOKMOBI");
    // The count field has 16 bits: 70000 - 65536 = 4464.
    mobi::bytes::set_u16(wrapped, 76, 4464);
    // The header takes 78 bytes and the list 8 per record, followed by 2 bytes of padding, so
    // record 0 starts at 560080.
    const std::uint32_t first = 80 + 8 * 70000;
    std::string list;
    for (std::uint32_t k = 0; k < 70000; ++k) {
        // Offsets rise by one, giving one-byte records. The list is therefore valid in itself and
        // the count is the only finding.
        mobi::bytes::put_u32(list, first + k);
        mobi::bytes::put_u32(list, 0);
    }
    wrapped += list + std::string(2 + 70000, 'x');
    EXPECT_EQ(check_bytes(wrapped, "x", {}).errors,
              std::vector<std::string>{"PalmDB record count wrapped: the header says 4464 but the record list holds "
                                       "70000. A Kindle reads only the first 4464 records and cannot open the rest of "
                                       "the book."});
}

TEST(Readback, Record0AndExthValues) {
    auto book = simple_book();
    auto r0 = exth::build_record0(book.fields);

    auto huff = r0;
    mobi::bytes::set_u16(huff, 0, 17480);
    // 17480 is accepted as a compression type even though this book carries no tables for it.
    EXPECT_TRUE(check_bytes(assemble(book, huff), "x.azw3", {}).errors.empty());
    auto bad = r0;
    mobi::bytes::set_u16(bad, 0, 3);
    EXPECT_EQ(check_bytes(assemble(book, bad), "x.azw3", {}).errors,
              std::vector<std::string>{"Record 0: unknown PalmDOC compression type 3 (expected 1, 2, or 17480)"});

    auto flags = r0;
    // Offset 128 in record 0 is 0x70 in the MOBI header, which starts after the 16-byte PalmDOC
    // header. 0x10 leaves bit 0x40 clear.
    mobi::bytes::set_u32(flags, 128, 0x10);
    EXPECT_EQ(check_bytes(assemble(book, flags), "x.azw3", {}).errors,
              std::vector<std::string>{"Record 0: EXTH flag bit 0x40 not set at header offset 0x70 (raw=0x10)"});

    // An empty author counts as missing, and the 501 value is compared case-sensitively, so "pdoc"
    // fails where "PDOC" passes below.
    std::vector<mobi_check::ExthRecord> recs = {{100, ""}, {524, "en"}, {501, "pdoc"}};
    mobi_check::ReadbackReport report;
    mobi_check::check_exth_values("KF8 section", recs, {}, report);
    EXPECT_EQ(report.errors,
              (std::vector<std::string>{"KF8 section: EXTH 100 (author) missing or empty. Kindle silently drops library "
                                        "entries with no author.",
                                        "KF8 section: EXTH 501 is \"pdoc\", expected EBOK or PDOC"}));
    EXPECT_EQ(report.warnings.size(), 1u);  // 503 missing is only a warning
    mobi_check::ReadbackReport ok;
    mobi_check::check_exth_values("KF7 section", {{100, "A"}, {503, "T"}, {524, "en"}, {501, "PDOC"}}, {}, ok);
    EXPECT_TRUE(ok.errors.empty());
    // Four records give five passes, so passed counts checks, not records.
    EXPECT_EQ(ok.passed, 5u);
}

TEST(Readback, ThumbnailUri) {
    auto book = simple_book();
    // Puts uri into EXTH 129 and returns the errors; thumb sets the ordinal it has to agree with.
    auto check_uri = [&](const std::string& uri, std::uint32_t thumb) {
        auto f = book.fields;
        f.thumbnail_ordinal = thumb;
        auto r0 = exth::build_record0(f);
        // Rewrite the 129 value in place (same length as the generated one).
        const auto at = r0.find("kindle:embed:");
        // The generated value is 17 characters, 13 for "kindle:embed:" and 4 digits.
        std::string fixed = r0.substr(0, at) + uri + r0.substr(at + 17);
        // Another length would make the lengths stored in the EXTH block wrong, and the test would
        // then see that damage instead of the bad URI.
        if (uri.size() != 17) {
            // rebuild with a different length through the EXTH block builder
            auto records = exth::exth_records(f);
            for (auto& rec : records)
                if (rec.type == 129) rec.data = uri;
            // Keeps the 16-byte PalmDOC header and the 264 bytes after it, then appends the new
            // EXTH block at offset 280.
            fixed = r0.substr(0, 280) + exth::build_block(records);
        }
        return check_bytes(assemble(book, fixed), "x.azw3", {}).errors;
    };
    // The digits are compared with the thumbnail ordinal as they stand: 0001 matches ordinal 1,
    // while 0000 below is resource 0.
    EXPECT_TRUE(check_uri("kindle:embed:0001", 1).empty());
    EXPECT_EQ(check_uri("kindle:embed:000a", 1),
              std::vector<std::string>{"EXTH 129 has invalid value \"kindle:embed:000a\" (expected \"kindle:embed:XXXX\")"});
    EXPECT_EQ(check_uri("kindle:embed:0001?mime=image/jpg", 1).size(), 1u);
    EXPECT_EQ(check_uri("kindle:embed:0000", 1),
              std::vector<std::string>{"EXTH 129 points at resource 0 but EXTH 202 (thumbnail) is resource 1; 129 is the "
                                       "thumbnail URI and must match"});
}

TEST(Readback, RecordsAndImages) {
    auto book = simple_book();
    book.records[1] = "GIF89a";  // the cover record is not a JPEG or PNG
    // Inserting before the last record keeps the EOF record at the end and leaves the cover and
    // thumbnail numbers unchanged. This becomes record 6, with 8 signature bytes plus 200000.
    book.records.insert(book.records.end() - 1, "\x89PNG\r\n\x1A\n" + std::string(200000, 'p'));
    // Becomes record 7. It declares 9 sections of 8 bytes after a 12-byte header, 12 + 9 * 8 = 84,
    // but ends after the header.
    book.records.insert(book.records.end() - 1, "FDST" + std::string("\0\0\0\x0C\0\0\0\x09", 8));
    const auto report = check_bytes(assemble(book), "x.azw3", {});
    EXPECT_EQ(report.errors, std::vector<std::string>{"EXTH 201: cover/thumb record 2 is not a JPEG or PNG (first bytes "
                                                      "[47, 49, 46, 38])"});
    EXPECT_TRUE(has(report.warnings, "image record 6 is 200008 bytes, over the 128 KB per-record limit"));
    EXPECT_TRUE(has(report.warnings, "FDST record 7 declares 9 sections (needs 84 bytes) but record is 12 bytes"));
}

TEST(Readback, ReportLines) {
    mobi_check::ReadbackReport report;
    report.passed = 31;
    report.warnings = {"first", "second"};
    testing::internal::CaptureStderr();
    // Warnings alone still give success, on a single summary line.
    EXPECT_TRUE(mobi_check::report_readback("b.azw3", report));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MOBI check: 31 P0 checks passed, 2 P1 warnings (first; second)\n");
    report.errors = {"bad"};
    testing::internal::CaptureStderr();
    // The result is kept so that stderr is collected before the ASSERT, which could otherwise
    // leave the test with the capture still open.
    auto failed = mobi_check::report_readback("b.azw3", report);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MOBI check FAILED (b.azw3):\n  [P0] bad\n  [P1] first\n  [P1] second\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MOBI readback check failed: 1 P0 errors. Built MOBI at b.azw3 may be corrupted, not shipping.");
}

TEST(Readback, DamagedFilesNeverReadOutside) {
    auto book = simple_book();
    book.fields.kf8_boundary = 2;  // a boundary that points at a JPEG, not a header
    const auto file = assemble(book);
    // Every truncation and a sweep of corrupted bytes give findings, never a crash.
    for (std::size_t n = 0; n <= file.size(); ++n) {
        const auto report = check_bytes(file.substr(0, n), "x.mobi", {"A Title", "An Author", true, true});
        // Each shorter prefix must give at least one finding; the full length is run too, without
        // that demand.
        if (n < file.size()) {
            EXPECT_FALSE(report.errors.empty() && report.warnings.empty()) << n;
        }
    }
    // These bytes cover the 78-byte header, the 56-byte list of seven records and the beginning of
    // record 0.
    for (std::size_t at = 0; at < 400 && at < file.size(); ++at) {
        for (unsigned char v : {0x00, 0x7F, 0xFF}) {
            auto damaged = file;
            damaged[at] = static_cast<char>(v);
            // The report is ignored because a changed byte may be harmless or equal to the old
            // one; the call only has to return.
            check_bytes(damaged, "x.mobi", {std::nullopt, std::nullopt, true, false});
        }
    }
    const auto report = check_bytes(file, "x.mobi", {});
    EXPECT_TRUE(has(report.errors, "KF8 boundary record 2 does not start with PalmDOC+MOBI"));
}
