/*
 * Builds small Kindle files in memory, byte by byte, and checks which metadata MOBIFile gets out
 * of them. mobi() lays out a complete file from a name and a list of EXTH records, and tests that
 * need damage overwrite single fields of the result through be32. Most cases go through read(),
 * which parses the bytes directly; those about pipes, folders, file size and sample books use the
 * overload that takes a path. The offsets in the tests are absolute and rest on record 0 starting
 * at 100, so changing the builder's layout means changing them too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Metadata/MOBIFile.hpp"
#include "TestSupport.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::metadata::MOBIFile;

namespace {

// Writes big-endian, the byte order of these files, over whatever is there, and fills with zeros
// when the string is too short. 100 written at 78 gives the bytes 00 00 00 64.
void be32(std::string& out, std::size_t at, std::uint32_t v) {
    if (out.size() < at + 4) out.resize(at + 4, '\0');
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
}

// One EXTH entry. Its stored length counts the 8 bytes of type and length too, so "Kept" is stored
// as 12; setting `length` replaces that number and leaves the value as it is.
struct Record {
    std::uint32_t type;
    std::string value;
    std::optional<std::uint32_t> length = std::nullopt;  // a lying length
};

// A PalmDB file with record 0 at 100: MOBI header of 232 bytes, then EXTH, then the full name.
std::string mobi(std::string_view fullName, const std::vector<Record>& records, bool exthFlag = true,
                 std::uint32_t encoding = 65001, std::size_t exthPadding = 0) {
    std::string out(100, '\0');
    out.replace(0, 4, "Book");
    out.replace(60, 8, "BOOKMOBI");
    be32(out, 76, 1);
    be32(out, 78, 100);
    const std::size_t r = 100;
    // Record 0 opens with 16 bytes of PalmDOC header, so the MOBI header begins at 116 and the
    // EXTH block, without padding, at 100 + 16 + 232 = 348.
    out.resize(r + 16 + 232, '\0');
    out.replace(r + 16, 4, "MOBI");
    // The padding has to count as part of the header, because a reader finds EXTH by adding this
    // length to the header's start.
    be32(out, r + 20, static_cast<std::uint32_t>(232 + exthPadding));
    be32(out, r + 28, encoding);
    // The two values differ in the bit 0x40, which says whether an EXTH block follows. The block
    // itself is written in both cases.
    be32(out, r + 128, exthFlag ? 0x50 : 0x10);
    out.resize(out.size() + exthPadding, '\0');
    const std::size_t e = out.size();
    std::string exth = "EXTH";
    be32(exth, 4, 0);
    be32(exth, 8, static_cast<std::uint32_t>(records.size()));
    for (const auto& record : records) {
        const std::size_t at = exth.size();
        be32(exth, at, record.type);
        be32(exth, at + 4, record.length.value_or(static_cast<std::uint32_t>(record.value.size() + 8)));
        exth += record.value;
    }
    // The length written above was only a placeholder; it is known once all records are in.
    be32(exth, 4, static_cast<std::uint32_t>(exth.size()));
    out += exth;
    // Counted from the start of record 0, not of the file. Without records the EXTH block is 12
    // bytes, so the offset is 360 - 100 = 260.
    const std::size_t nameOffset = out.size() - r;
    out += fullName;
    be32(out, r + 84, static_cast<std::uint32_t>(nameOffset));
    be32(out, r + 88, static_cast<std::uint32_t>(fullName.size()));
    (void)e;
    out.resize(out.size() + 8, '\0');
    return out;
}

std::optional<BookMetadata> read(const std::string& bytes) { return MOBIFile::readMetadata(std::string_view(bytes)); }

}  // namespace

TEST(MOBIFile, NotMobiFiles) {
    EXPECT_FALSE(read(std::string(86, 'x')));
    std::string palmDoc = mobi("Name", {});
    palmDoc.replace(60, 8, "TEXtREAd");
    EXPECT_FALSE(read(palmDoc));
    std::string noMobi = mobi("Name", {});
    noMobi.replace(116, 4, "JUNK");
    EXPECT_FALSE(read(noMobi));
    // Record 0 claimed far beyond the data (the sum is taken in 64 bits).
    std::string wild = mobi("Name", {});
    // In 32 bits 0xFFFFFFF0 + 16 wraps round to 0 and would pass a check against the file's size.
    be32(wild, 78, 0xFFFFFFF0u);
    EXPECT_FALSE(read(wild));
    EXPECT_FALSE(MOBIFile::readMetadata(std::filesystem::path("/nonexistent/book.mobi")));
    // A pipe with a book's name is not waited on.
    testsupport::TempDir dir;
    // Opening a pipe that has no writer blocks, so a reader that didn't look at the file type
    // first would hang the test here.
    ASSERT_EQ(mkfifo((dir / "pipe.mobi").c_str(), 0600), 0);
    EXPECT_FALSE(MOBIFile::readMetadata(dir / "pipe.mobi"));
    EXPECT_FALSE(MOBIFile::readMetadata(dir.path()));
}

TEST(MOBIFile, FullNameWithoutEXTH) {
    // An author record is present but the flag is off: the flag decides, not the bytes that
    // follow. The name's outer blanks are trimmed.
    auto m = read(mobi("  The Name  ", {{100, "Ignored"}}, /*exthFlag=*/false));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "The Name");
    EXPECT_TRUE(m->authors.empty());
    EXPECT_TRUE(m->tags.empty());

    // A full name that runs past the data is no name.
    std::string cut = mobi("Name", {});
    be32(cut, 100 + 88, 0x7FFFFFFF);
    ASSERT_TRUE(read(cut));
    // Only the title is lost; the file still counts as readable, with an empty record.
    EXPECT_FALSE(read(cut)->title);
}

TEST(MOBIFile, EXTHRules) {
    auto m = read(mobi("Full", {
                                   {100, "First Author"},
                                   {101, "   "},
                                   {101, "Publisher"},
                                   {101, "Second Publisher"},
                                   {100, "Second Author"},
                                   {100, "First Author"},
                                   {103, "Summary"},
                                   {104, "978-0-441-01359-3"},
                                   {105, "tag"},
                                   {105, "tag"},
                                   {106, "2018-08-07T00:00:00+00:00"},
                                   {113, "0441013597"},
                                   {504, "b00abc1234"},
                                   {113, "B00ZZZZZZZ"},
                                   {524, "en-us"},
                                   {503, "Updated Title"},
                                   {999, "unknown type"},
                               }));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Updated Title");
    // Authors stay in file order, and a repeated one isn't merged.
    EXPECT_EQ(m->authors, (std::vector<BookAuthor>{BookAuthor("First Author"), BookAuthor("Second Author"),
                                                   BookAuthor("First Author")}));
    // The blank publisher is passed over, then the first real one holds against the later one.
    EXPECT_EQ(m->publisher, "Publisher");
    EXPECT_EQ(m->summary, "Summary");
    // Kept as written, hyphens included; OPFParser strips them.
    EXPECT_EQ(m->isbn, "978-0-441-01359-3");
    EXPECT_EQ(m->tags, (std::vector<std::string>{"tag", "tag"}));
    EXPECT_EQ(m->published, "2018-08-07");
    // The first 113 value, all digits, is passed over. The next one in line is taken and put in
    // upper case, and the later B00ZZZZZZZ no longer replaces it.
    EXPECT_EQ(m->asin, "B00ABC1234");
    EXPECT_EQ(m->language, "en-us");
    EXPECT_FALSE(m->seriesName);

    auto blankTitle = read(mobi("Full", {{503, "Early"}, {503, " "}}));
    ASSERT_TRUE(blankTitle);
    // Here the last 503 record counts even when blank, so the title falls back to the full name
    // and not to "Early".
    EXPECT_EQ(blankTitle->title, "Full");
}

TEST(MOBIFile, LyingRecordsEndTheWalk) {
    // A length of 7 is less than the record's own 8-byte header. The next record's place is worked
    // out from it, so the walk can't go on, and "Never" isn't reached.
    auto m = read(mobi("Full", {{100, "Kept"}, {100, "Bad", 7u}, {100, "Never"}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->authors, std::vector<BookAuthor>{BookAuthor("Kept")});

    auto tooLong = read(mobi("Full", {{100, "Kept"}, {100, "Huge", 0xFFFFFFF0u}}));
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->authors, std::vector<BookAuthor>{BookAuthor("Kept")});

    // A record count far above the records present stops at the data's end.
    std::string many = mobi("Full", {{100, "Only"}});
    const std::size_t exth = many.find("EXTH");
    be32(many, exth + 8, 0xFFFFFFFFu);
    ASSERT_TRUE(read(many));
    EXPECT_EQ(read(many)->authors.size(), 1u);
}

TEST(MOBIFile, EncodingsAndTheHeadLimit) {
    auto cp1252 = read(mobi("Caf\xE9 \x93quoted\x94", {{100, "M\xFCller"}, {101, "\x81undefined"}}, true, 1252));
    ASSERT_TRUE(cp1252);
    EXPECT_EQ(cp1252->title, "Caf\u00E9 \u201Cquoted\u201D");
    EXPECT_EQ(cp1252->authors, std::vector<BookAuthor>{BookAuthor("M\u00FCller")});
    // 0x81 has no character in Windows-1252, so the whole value is dropped instead of being kept
    // in part.
    EXPECT_FALSE(cp1252->publisher);

    auto badUTF8 = read(mobi("Name", {{100, "bad \xFF bytes"}}));
    ASSERT_TRUE(badUTF8);
    EXPECT_TRUE(badUTF8->authors.empty());

    // An EXTH header beyond the first 256 KiB is not seen; the full name lies within.
    testsupport::TempDir dir;
    // Puts EXTH at 348 + 300,000 = 300,348, past the 262,144 bytes that are read.
    std::string far = mobi("", {{100, "Far Author"}}, true, 65001, 300'000);
    const std::string name = "Near Name";
    // Position 400 is record 0's 100 plus the offset 300 set below, inside the padding and well
    // within the part that is read.
    far.replace(400, name.size(), name);
    be32(far, 100 + 84, 300);
    be32(far, 100 + 88, static_cast<std::uint32_t>(name.size()));
    testsupport::writeFile(dir / "far.mobi", far);
    auto m = MOBIFile::readMetadata(dir / "far.mobi");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Near Name");
    EXPECT_TRUE(m->authors.empty());
}

TEST(MOBIFile, SampleKindleFiles) {
    TOMERY_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        std::optional<std::string> title;
        std::vector<BookAuthor> authors;
        std::optional<std::string> publisher;
        std::optional<std::string> language;
        std::optional<std::string> published;
    };
    const Case cases[] = {
        // No type-524 record here: the language in its MOBI header's locale is not read.
        {"sample-cp1252.mobi", "Libmobi test sample", {BookAuthor("Bartek Fabiszewski")}, "Libmobi project",
         std::nullopt, std::nullopt},
        {"sample-ncx.mobi", "libmobi ncx test", {}, std::nullopt, "en", "2018-08-07"},
        {"sample-obfuscated-fonts.mobi", "font", {BookAuthor("Unknown")}, std::nullopt, "en", "0101-01-01"},
        {"sample-unicode-uncompressed.mobi", "Libmobi test sample", {BookAuthor("Bartek Fabiszewski")},
         "Libmobi project", "en-us", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = MOBIFile::readMetadata(testsupport::sampleKindleFile(c.file));
        ASSERT_TRUE(m) << c.file;
        EXPECT_EQ(m->title, c.title) << c.file;
        EXPECT_EQ(m->authors, c.authors) << c.file;
        EXPECT_EQ(m->publisher, c.publisher) << c.file;
        EXPECT_EQ(m->language, c.language) << c.file;
        // The date in the year 101 is passed on as found, whereas OPFParser skips it.
        EXPECT_EQ(m->published, c.published) << c.file;
        EXPECT_FALSE(m->asin) << c.file;  // the obfuscated sample's 113 record is a UUID, not an ASIN
    }
}
