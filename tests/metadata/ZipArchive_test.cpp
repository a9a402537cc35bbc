/*
 * Assembles archives with ZipBuilder, often with deliberately wrong fields, and checks what
 * ZipArchive returns or which Failure it reports. Damage to the end record or central directory
 * must make opening fail, whereas damage to one entry must show only when that entry is read.
 * Archives are opened both from memory and from files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Metadata/ZipArchive.hpp"
#include "TestSupport.hpp"
#include "ZipBuilder.hpp"

using tomery::metadata::ZipArchive;
using Failure = ZipArchive::Failure;
using metadatatest::ZipBuilder;

namespace {

std::string emptyEndRecord() {
    return ZipBuilder().build();
}

// Returns the reason an archive did not open. If it does open, the EXPECT marks the test as failed
// and corrupt() is only a filler, since there is no error to read.
Failure openFailure(std::string_view bytes) {
    auto archive = ZipArchive::fromBytes(bytes);
    EXPECT_FALSE(archive);
    return archive ? Failure::corrupt() : archive.error();
}

}  // namespace

TEST(ZipArchive, EndRecordSearch) {
    // An end record takes at least 22 bytes, so 21 can never hold one.
    EXPECT_EQ(openFailure(std::string(21, 'P')), Failure::notAZip());
    EXPECT_EQ(openFailure(std::string(4096, 'x')), Failure::notAZip());

    auto empty = ZipArchive::fromBytes(emptyEndRecord());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->names().empty());
    EXPECT_EQ(empty->read("a").error(), Failure::missingEntry("a"));

    ZipBuilder withComment;
    withComment.stored("a.txt", "hello");
    // The longest comment its 16-bit length field can state, which puts the end record as far from
    // the end as a valid file allows.
    withComment.comment = std::string(65'535, 'c');
    auto commented = ZipArchive::fromBytes(withComment.build());
    ASSERT_TRUE(commented);
    EXPECT_EQ(commented->read("a.txt").value(), "hello");

    // An end record 65,558 bytes before the end lies outside the searched window.
    std::string far = emptyEndRecord() + std::string(65'536, 'z');
    EXPECT_EQ(openFailure(far), Failure::notAZip());
    // 22 + 65,535 = 65,557 bytes, so the record starts exactly at the edge of the window. One more
    // byte, as above, and it is not found.
    std::string near = emptyEndRecord() + std::string(65'535, 'z');
    EXPECT_TRUE(ZipArchive::fromBytes(near));
}

TEST(ZipArchive, DamagedCentralDirectory) {
    ZipBuilder tooMany;
    tooMany.stored("a", "x");
    tooMany.count = 2;  // promises a record that isn't there
    EXPECT_EQ(openFailure(tooMany.build()), Failure::corrupt());

    std::string bytes = ZipBuilder().stored("a", "x").build();
    // Changes the last byte of the first central directory signature, leaving the end record
    // intact. The result is therefore corrupt and not notAZip.
    bytes[bytes.find("PK\x01\x02") + 3] = 9;  // broken signature
    EXPECT_EQ(openFailure(bytes), Failure::corrupt());

    // The central directory's offset points far beyond the data; the sum is taken in 64 bits.
    std::string wild = ZipBuilder().stored("a", "x").build();
    const std::size_t end = wild.rfind("PK\x05\x06");
    // Bytes 16 to 19 of the end record hold the central directory's offset, so this sets it to
    // 0xFFFFFFFF.
    for (int k = 0; k < 4; ++k) wild[end + 16 + k] = '\xFF';
    EXPECT_EQ(openFailure(wild), Failure::corrupt());
}

TEST(ZipArchive, ReadingEntries) {
    const std::string text(5000, 'q');
    // last() refers to the entry added just before, so each override has to follow its own stored
    // or deflated call.
    ZipBuilder zip;
    zip.stored("stored.txt", "plain").deflated("deflated.txt", text);
    zip.stored("sizes.txt", "abcdef");
    zip.last().uncompressedSize = 2;  // stored entries return compressedSize bytes
    zip.deflated("empty.bin", "");
    // With a declared size of 0 the entry reads as empty, although its payload is no deflate
    // stream.
    zip.last().payload = "not deflate at all";
    zip.last().compressedSize = static_cast<std::uint32_t>(zip.last().payload.size());
    zip.last().uncompressedSize = 0;
    zip.deflated("short.txt", "abc");
    zip.last().uncompressedSize = 10;  // the stream ends early
    zip.deflated("method12", "x");
    zip.last().method = 12;
    zip.stored("extra.txt", "local extra");
    // Extra bytes in the local header push the data 40 bytes further on. A reader that took the
    // lengths from the central directory alone would start too early.
    zip.last().localExtra = std::string(40, '\0');
    // Of two entries with the same name, the later one wins.
    zip.stored("dup", "first").stored("dup", "second");
    // Each invalid byte in a name becomes U+FFFD, and the entry is then found under that repaired
    // name.
    zip.stored(std::string("bad\xFF\xFEname"), "odd");
    zip.stored("broken-offset", "x");
    // Points far past the data. The archive still opens, and only reading this entry fails.
    zip.last().headerOffset = 0xFFFFFFF0u;

    auto archive = ZipArchive::fromBytes(zip.build());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->read("stored.txt").value(), "plain");
    EXPECT_EQ(archive->read("deflated.txt").value(), text);
    EXPECT_EQ(archive->read("sizes.txt").value(), "abcdef");
    EXPECT_EQ(archive->read("empty.bin").value(), "");
    EXPECT_EQ(archive->read("short.txt").error(), Failure::corrupt());
    EXPECT_EQ(archive->read("method12").error(), Failure::unsupportedMethod(12));
    EXPECT_EQ(archive->read("extra.txt").value(), "local extra");
    EXPECT_EQ(archive->read("dup").value(), "second");
    EXPECT_TRUE(archive->contains("bad\xEF\xBF\xBD\xEF\xBF\xBDname"));
    EXPECT_EQ(archive->read("bad\xEF\xBF\xBD\xEF\xBF\xBDname").value(), "odd");
    EXPECT_EQ(archive->read("broken-offset").error(), Failure::corrupt());
    // Names are matched in exact case.
    EXPECT_FALSE(archive->contains("Stored.txt"));
    EXPECT_EQ(archive->read("stored.txt").value(), "plain");  // still usable after failures
}

TEST(ZipArchive, AnEntryThatDoesNotMatchItsChecksumIsCorrupt) {
    const std::string text(3000, 'w');
    ZipBuilder zip;
    zip.stored("stored", "plain text").deflated("deflated", text).deflated("empty", "");
    zip.stored("stored-flipped", "plain text");
    // Turns "plain text" into "plaIn text". The length stays the same, so only the checksum can
    // reveal it.
    zip.last().payload[3] ^= 0x20;  // the bytes changed, the checksum not
    zip.deflated("deflated-wrong-crc", text);
    zip.last().crc ^= 1;
    zip.deflated("empty-wrong-crc", "");
    // The checksum of no bytes is 0, so an empty entry is checked as well and not waved through.
    zip.last().crc = 7;
    auto archive = ZipArchive::fromBytes(zip.build());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->read("stored").value(), "plain text");
    EXPECT_EQ(archive->read("deflated").value(), text);
    EXPECT_EQ(archive->read("empty").value(), "");
    for (const char* name : {"stored-flipped", "deflated-wrong-crc", "empty-wrong-crc"})
        EXPECT_EQ(archive->read(name).error(), Failure::corrupt()) << name;
}

TEST(ZipArchive, SizeLimits) {
    ZipBuilder zip;
    zip.deflated("limit", "x");
    // One byte more than 2^28, the largest size allowed.
    zip.last().uncompressedSize = 268'435'457;
    zip.last().headerOffset = 0xFFFFFFF0u;  // tooLarge comes before any header is looked at
    zip.deflated("fits", "x");
    // Getting corrupt here and not tooLarge shows that the limit itself is included.
    zip.last().uncompressedSize = 268'435'456;  // allowed, but this stream gives one byte only
    auto archive = ZipArchive::fromBytes(zip.build());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->read("limit").error(), Failure::tooLarge());
    EXPECT_EQ(archive->read("fits").error(), Failure::corrupt());
}

TEST(ZipArchive, LargestEntryAndSharedBudget) {
    ZipBuilder zip;
    // An entry of exactly the largest size must still be read in full.
    zip.zeros("big", ZipArchive::maxEntrySize);
    auto archive = ZipArchive::fromBytes(zip.build());
    ASSERT_TRUE(archive);
    auto read = archive->read("big");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), ZipArchive::maxEntrySize);

    // Reads that are given the same budget draw on it together. The first leaves 10 bytes, so the
    // second is refused although the entry alone is within the limit.
    ZipArchive::Budget budget{ZipArchive::maxEntrySize + 10};
    EXPECT_TRUE(archive->read("big", &budget));
    EXPECT_EQ(budget.remaining, 10u);
    EXPECT_EQ(archive->read("big", &budget).error(), Failure::tooLarge());
}

TEST(ZipArchive, NamesEscapingTheRootAreNotListed) {
    ZipBuilder zip;
    // A ".." component rules a name out even where the path would stay inside, as in "a\..\b", and
    // a backslash counts as a separator. "..hidden" merely begins with dots and is kept, and
    // "ok/./fine.txt" is listed as written.
    for (const char* name : {"../evil", "/etc/passwd", "a/../../b", "a\\..\\b", "ok/./fine.txt", "..hidden"})
        zip.stored(name, "x");
    auto archive = ZipArchive::fromBytes(zip.build());
    ASSERT_TRUE(archive);
    auto names = archive->names();
    // Sorted so that the test does not depend on the order in which names are returned.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..hidden", "ok/./fine.txt"}));
    EXPECT_EQ(archive->read("../evil").error(), Failure::missingEntry("../evil"));
}

TEST(ZipArchive, SliceAndFileOpenTheSame) {
    const std::string archiveBytes = ZipBuilder().stored("a", "alpha").deflated("b", "beta beta beta").build();
    const std::string padded = "prefix" + archiveBytes;
    // Offsets inside the archive count from the start of the slice, not of the string around it.
    auto slice = ZipArchive::fromBytes(std::string_view(padded).substr(6));
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->read("b").value(), "beta beta beta");

    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.zip", archiveBytes);
    auto file = ZipArchive::open(dir / "a.zip");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read("a").value(), "alpha");

    auto missing = ZipArchive::open(dir / "none.zip");
    ASSERT_FALSE(missing);
    // The error of open is a variant: a std::error_code when the file can't be opened, and a
    // Failure when its content is no archive, as with the empty file below.
    EXPECT_TRUE(std::holds_alternative<std::error_code>(missing.error()));

    testsupport::writeFile(dir / "empty.zip", "");
    auto empty = ZipArchive::open(dir / "empty.zip");
    ASSERT_FALSE(empty);
    EXPECT_EQ(std::get<Failure>(empty.error()), Failure::notAZip());
}

// Opened from a file, an archive is read where its parts lie: an end record behind a long comment, a central
// directory larger than the tail first looked at, entries far from the end.
TEST(ZipArchive, FilesAreReadWhereTheirPartsLie) {
    testsupport::TempDir dir;
    ZipBuilder many;
    for (int i = 0; i < 80; ++i) many.deflated("chapter-" + std::to_string(i) + ".xhtml", std::string(3000, 'a' + i % 26));
    // Added last, so its 300,000 stored bytes lie between the chapters and the central directory.
    many.stored("cover.jpg", std::string(300'000, '\x7f'));
    many.comment = std::string(5000, 'c');
    testsupport::writeFile(dir / "many.zip", many.build());
    auto archive = ZipArchive::open(dir / "many.zip");
    ASSERT_TRUE(archive);
    // 80 chapters and the cover.
    EXPECT_EQ(archive->names().size(), 81u);
    EXPECT_EQ(archive->read("chapter-0.xhtml").value(), std::string(3000, 'a'));
    // 79 % 26 is 1, so this chapter is filled with "b", which tells it apart from chapter 0.
    EXPECT_EQ(archive->read("chapter-79.xhtml").value(), std::string(3000, 'a' + 79 % 26));
    EXPECT_EQ(archive->read("cover.jpg").value().size(), 300'000u);
}

// A book cut short while it is open (another program rewriting it) gives a damaged entry, not a crash.
TEST(ZipArchive, AFileCutShortWhileOpenIsDamagedNotACrash) {
    testsupport::TempDir dir;
    const std::string bytes =
        ZipBuilder().stored("first.bin", std::string(200'000, '1')).deflated("last.txt", "the end").build();
    testsupport::writeFile(dir / "book.epub", bytes);
    auto archive = ZipArchive::open(dir / "book.epub");
    ASSERT_TRUE(archive);
    // Must come after open, which has already taken in the directory. The cut keeps the start of
    // first.bin but loses most of its 200,000 bytes, and last.txt, which lay behind it, is gone
    // entirely.
    std::filesystem::resize_file(dir / "book.epub", 4096);
    auto first = archive->read("first.bin");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), Failure::corrupt());
    EXPECT_FALSE(archive->read("last.txt"));
}
