// Hostile books through the program: markup nested far deeper than any stack, attribute floods, archive bombs. Each run must end
// with an exit status (no crash) and a message that names the problem, leave nothing in TMPDIR, write no output
// when it fails, and stay within a bounded peak of memory.
#include "comic/comic.hpp"
#include "epub_builder.hpp"

#include <TestSupport.hpp>
#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using flintmoor_test::ZipEntry;
using flintmoor_test::repeat;

namespace {

// Peak memory any run may reach (also under the address sanitizer, which adds its own).
constexpr long kPeakLimitKb = 600 * 1024;

// A page of one even value, 200 for each of its 600 x 800 pixels. Even content compresses to very
// little, which helps the fixtures stay under the 64 KiB the tests demand. The width is widened to
// size_t before the multiplication.
std::string cover_png() {
    flintmoor::comic::Raster r;
    r.width = 600;
    r.height = 800;
    r.px.assign(static_cast<std::size_t>(r.width) * r.height, 200);
    return flintmoor::comic::encode_png(r).value();
}

// A small book that passes validation: its parts replaced where given.
struct BookParts {
    // Pasted as it is into the package metadata, after the required elements, so it can carry
    // markup of any depth.
    std::string metadata_extra;
    std::string chapter_body = "<p>Hello there.</p>";
    // Takes the place of the wrapped chapter_body, which is then ignored. This is how a case
    // supplies a chapter that is not well-formed XML.
    std::string chapter;  // the whole chapter file, when not empty
    std::string css = "p { margin: 0 }";
    std::string nav;  // the whole navigation document, when not empty
};

// The default parts with one of them replaced.
BookParts with(std::string BookParts::*part, std::string value) {
    BookParts p;
    // The pointer to member picks the field to replace, so each case names only the part it
    // attacks and the rest stays valid.
    p.*part = std::move(value);
    return p;
}

// Lists the files of the EPUB with "mimetype" first, as the container format requires. The same
// list is zipped for most commands and written to disk for validate.
std::vector<ZipEntry> book(const BookParts& parts) {
    using namespace flintmoor_test;
    const std::string nav = parts.nav.empty()
                                ? xhtml("<nav epub:type=\"toc\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><ol><li>"
                                        "<a href=\"c1.xhtml\">One</a></li></ol></nav>")
                                : parts.nav;
    return {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container_xml("OEBPS/content.opf")},
        {"OEBPS/content.opf",
         opf_xml("<dc:identifier id=\"uid\">urn:uuid:12345678-1234-1234-1234-1234567890ab</dc:identifier>"
                 "<dc:title>Hostile</dc:title><dc:creator>A. Writer</dc:creator><dc:language>en</dc:language>" +
                     parts.metadata_extra,
                 "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
                 "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                 "<item id=\"css\" href=\"s.css\" media-type=\"text/css\"/>"
                 "<item id=\"cover\" href=\"cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>",
                 "<itemref idref=\"c1\"/>")},
        {"OEBPS/c1.xhtml",
         parts.chapter.empty() ? xhtml(parts.chapter_body, "<link rel=\"stylesheet\" href=\"s.css\" type=\"text/css\"/>")
                               : parts.chapter},
        {"OEBPS/nav.xhtml", nav},
        {"OEBPS/s.css", parts.css},
        {"OEBPS/cover.png", cover_png()},
    };
}

// What one run leaves behind, gathered before its temporary directory is removed: the program's
// own result, whether the output file exists, and how many temporary entries remain.
struct Run {
    flintmoor_test::ProgramRun result;
    bool output_written = false;
    std::size_t temp_left = 0;
};

// Runs the program on `input` with `command` (the input path goes after it; "-o" and the output after that, unless
// the command is validate).
Run run(const fs::path& input, std::vector<std::string> command) {
    // A new directory for each run, so leftovers counted at the end can only come from this run.
    flintmoor_test::ScopedTmpDir tmp;
    const bool validate = command.front() == "validate";
    const auto output = tmp.work() / (command.front() == "epub2" || command.front() == "epub3" ? "out.epub" : "out.book");
    std::vector<std::string> args{testsupport::builtProgram("flintmoor")};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back(input.string());
    // validate produces no file, so it gets no output option and output_written stays false.
    if (!validate) {
        args.push_back("-o");
        args.push_back(output.string());
    }
    Run r;
    r.result = flintmoor_test::run_program(args, tmp.work(), tmp.work() / "tmp");
    r.output_written = fs::exists(output);
    // Counted after the program has ended and while tmp still exists; its destructor must not run
    // first.
    r.temp_left = tmp.entries();
    return r;
}

std::string describe(const std::vector<std::string>& command) {
    std::string out;
    for (const auto& c : command) out += c + " ";
    return out;
}

// One book and the commands it is tried with. All commands of a case share the expected status and
// message, so a book that they treat differently needs separate cases.
struct Case {
    const char* name;
    BookParts parts;
    std::vector<std::vector<std::string>> commands;
    int status;                 // every command ends with this
    // Null where the run should succeed and no message is looked for.
    const char* message;  // found in what each run prints
};

}  // namespace

TEST(HostileInput, DeepNestingAndAttributeFloodsEndCleanly) {
    const std::vector<std::string> build{"build"}, plain{"build", "--no-validate"},
        dual{"build", "--no-validate", "--legacy-mobi"}, epub2{"epub2"}, epub3{"epub3"}, validate{"validate"};
    // Two outcomes are covered. Nesting or attributes beyond a limit end with status 1 and a
    // message naming the limit, also with validation turned off. Input that can be read without
    // harm, such as braces inside a CSS value, must succeed with status 0 despite its depth.
    const Case cases[] = {
        {"package metadata nested 60,000 deep",
         with(&BookParts::metadata_extra, repeat("<x>", 60000) + "v" + repeat("</x>", 60000)),
         {build, plain, epub3},
         1,
         "the package document nests elements deeper than 256 levels"},
        {"stylesheet blocks nested 100,000 deep",
         with(&BookParts::css, repeat("@media screen {", 100000) + "p{color:red}" + repeat("}", 100000)),
         {build, validate},
         1,
         "blocks nested deeper than 256 levels"},
        {"stylesheet braces inside values nested 100,000 deep",
         with(&BookParts::css, "p{x:" + repeat("{", 100000) + repeat("}", 100000) + "}"),
         {build, validate},
         0,
         nullptr},
        {"chapter divs nested 20,000 deep",
         with(&BookParts::chapter_body, repeat("<div>", 20000) + "x" + repeat("</div>", 20000)),
         {build, plain, dual, epub2, epub3},
         1,
         "content document c1.xhtml nests elements deeper than 1000 levels"},
        {"HTML chapter (not XML) nested 200,000 deep",
         with(&BookParts::chapter, "<html><body>" + repeat("<div>", 200000) + "x<p>unclosed</body></html>"),
         {plain, epub3},
         1,
         "content document c1.xhtml nests elements deeper than 1000 levels"},
        {"HTML chapter with 50,000 attributes on one element",
         with(&BookParts::chapter, "<html><body><p " + repeat("a=v ", 50000) + ">x<br></body></html>"),
         {plain, epub2},
         1,
         "content document c1.xhtml has an element with more than 1024 attributes"},
        {"XHTML chapter with 50,000 attributes on one element",
         with(&BookParts::chapter_body, [] {
             std::string attrs;
             // Each attribute adds 6 characters, so the element grows to about 300,000, yet the
             // repetition lets it shrink to a small archive entry.
             for (int i = 0; i < 50000; ++i) attrs += " a=\"v\"";  // an XML reader that takes repeats
             return "<p" + attrs + ">x</p>";
         }()),
         {plain},
         0,
         nullptr},
        {"navigation nested 100,000 deep (read as no navigation)",
         with(&BookParts::nav, flintmoor_test::xhtml("<nav epub:type=\"toc\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><ol>" +
                                          repeat("<li><a href=\"c1.xhtml\">x</a><ol>", 100000) +
                                          repeat("</ol></li>", 100000) + "</ol></nav>")),
         {build, plain},
         0,
         nullptr},
    };
    testsupport::TempDir books;
    for (const auto& c : cases) {
        // The first 20 characters of each name differ, so every case gets its own file, for
        // instance "package metadata nes.epub".
        const auto input = books / (std::string(c.name).substr(0, 20) + ".epub");
        const auto entries = book(c.parts);
        flintmoor_test::write_zip(input, entries);
        EXPECT_LT(fs::file_size(input), 64u * 1024) << c.name;  // small fixtures
        // validate reads a package document on disk.
        const auto unpacked = books / "unpacked";
        // Cleared for each case so that no file of the previous book can be read in place of this
        // one's.
        fs::remove_all(unpacked);
        for (const auto& e : entries) testsupport::writeFile(unpacked / e.name, e.data);
        for (const auto& command : c.commands) {
            const bool validating = command.front() == "validate";
            const auto r = run(validating ? unpacked / "OEBPS/content.opf" : input, command);
            const auto what = std::string(c.name) + ": " + describe(command);
            // The error text is cut to 2000 characters, as a message about such input could itself
            // be huge.
            EXPECT_EQ(r.result.status, c.status) << what << "\n" << r.result.err.substr(0, 2000);
            EXPECT_EQ(r.temp_left, 0u) << what;
            EXPECT_LT(r.result.peak_kb, kPeakLimitKb) << what;
            // Both streams are searched, since the commands need not report on the same one.
            if (c.message) EXPECT_THAT(r.result.err + r.result.out, HasSubstr(c.message)) << what;
            // Output must exist exactly when the run succeeds, so a failed run that leaves a
            // partial file is caught too. validate is left out because it never writes one.
            if (!validating) EXPECT_EQ(r.output_written, c.status == 0) << what;
        }
    }
}

namespace {

// ZIP fields are little-endian, the reverse of the font formats: the low byte goes first and bits
// above 16 are dropped.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so the signature 0x04034b50 is written as 50 4B 03 04, the familiar "PK" start.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A ZIP of the `plain` entries (stored) and then `shared` names whose central-directory records all point at one
// deflated block of `inflated` zero bytes: the overlapping-entry bomb.
std::string shared_data_zip(const std::vector<ZipEntry>& plain, const std::vector<std::string>& shared,
                            std::size_t inflated) {
    const std::string zeros(inflated, '\0');
    std::string block(compressBound(static_cast<uLong>(zeros.size())), '\0');
    z_stream z{};
    // The negative window size asks for raw deflate without a zlib header and trailer, the form
    // ZIP entries hold.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    deflate(&z, Z_FINISH);
    // Cut to the bytes really produced, because the block's size becomes the entry's compressed
    // size.
    block.resize(z.total_out);
    deflateEnd(&z);

    // What a central-directory record repeats from the local header, plus the offset at which that
    // header starts.
    struct Record {
        std::string name;
        unsigned method;
        std::uint32_t crc, compressed, size, offset;
    };
    std::string out;
    std::vector<Record> records;
    // Appends a local header with its data and returns the matching directory record. The offset
    // is out.size() before anything is written. Data is given as stored and size is the inflated
    // length; the two agree only for uncompressed entries.
    auto local = [&](const std::string& name, unsigned method, std::uint32_t crc, const std::string& data, std::uint32_t size) {
        Record r{name, method, crc, static_cast<std::uint32_t>(data.size()), size, static_cast<std::uint32_t>(out.size())};
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, method);
        put16(out, 0);
        // The DOS date of 1 January 1980: year 0, month 1 << 5, day 1, which makes 33 or 0x21.
        put16(out, 0x21);
        put32(out, crc);
        put32(out, r.compressed);
        put32(out, size);
        put16(out, static_cast<unsigned>(name.size()));
        put16(out, 0);
        out += name + data;
        return r;
    };
    auto crc_of = [](const std::string& data) {
        return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    };
    for (const auto& e : plain) records.push_back(local(e.name, 0, crc_of(e.data), e.data, static_cast<std::uint32_t>(e.data.size())));
    // The block is written once, behind a single local header carrying the first shared name;
    // method 8 is deflate.
    const Record first = local(shared.front(), 8, crc_of(zeros), block, static_cast<std::uint32_t>(zeros.size()));
    for (const auto& name : shared) {
        // Copying the record keeps sizes, checksum and offset, so only the name differs. With 30
        // names and 2 MiB each, the directory promises 60 MiB from one small block.
        Record r = first;
        r.name = name;
        records.push_back(r);
    }
    // The directory starts right after the last entry's data; the end record needs this offset and
    // the size taken below.
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (const auto& r : records) {
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        put16(out, 0);
        put16(out, r.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, r.crc);
        put32(out, r.compressed);
        put32(out, r.size);
        put16(out, static_cast<unsigned>(r.name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, r.offset);
        out += r.name;
    }
    // Must be computed before the end record is appended, or that record would be counted as part
    // of the directory.
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive, which are the same in a
    // single-file ZIP.
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, static_cast<unsigned>(records.size()));
    put32(out, directory_size);
    put32(out, directory);
    put16(out, 0);
    return out;
}

// A ZIP of `entries` with the one named `bzip2_name` compressed by bzip2 (which grows far past deflate's ratio).
void write_zip_with_bzip2(const fs::path& path, const std::vector<ZipEntry>& entries, const std::string& bzip2_name) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        // The final 0 tells libzip not to free the buffer. It reads the bytes only in zip_close,
        // so entries must stay alive until then, which the caller's reference ensures.
        auto idx = zip_file_add(za, e.name.c_str(), zip_source_buffer(za, e.data.data(), e.data.size(), 0), ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.name == bzip2_name ? ZIP_CM_BZIP2 : ZIP_CM_DEFLATE, 0);
    }
    // Compression and writing happen here, so a failing method shows up at this point and not when
    // it is set.
    ASSERT_EQ(zip_close(za), 0);
}

}  // namespace

// Archives built to exhaust memory (a bzip2 entry of 64 MiB of zeros in a few hundred bytes, directory records that
// share one block) are refused early by repair and comic: nothing written, nothing left in TMPDIR, bounded memory.
TEST(HostileInput, ArchiveBombsAreRefusedEarly) {
    // The second argument asks whether libzip can compress with bzip2, not merely read it, since
    // the fixtures are made here.
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip without bzip2";
    testsupport::TempDir books;
    const std::string zeros(64u << 20, '\0');
    auto epub_entries = book(BookParts{});
    // A genuine first page for the comic archives, so that the entries after it are what gets them
    // refused.
    const auto page = cover_png();

    const auto bzip2_epub = books / "bzip2.epub";
    auto with_bomb = epub_entries;
    // The package document does not mention this entry, so it has to be caught by going through
    // the archive itself.
    with_bomb.push_back({"OEBPS/bomb.bin", zeros});
    write_zip_with_bzip2(bzip2_epub, with_bomb, "OEBPS/bomb.bin");
    const auto bzip2_cbz = books / "bzip2.cbz";
    write_zip_with_bzip2(bzip2_cbz, {{"001.png", page}, {"002.png", zeros}}, "002.png");

    std::vector<std::string> shared_pages, shared_texts;
    // Gives 002.png to 031.png, following the genuine 001.png, and OEBPS/p00.xhtml to
    // OEBPS/p29.xhtml.
    for (int i = 0; i < 30; ++i) {
        shared_pages.push_back(fmt::format("{:03}.png", i + 2));
        shared_texts.push_back(fmt::format("OEBPS/p{:02}.xhtml", i));
    }
    const auto shared_epub = books / "shared.epub";
    testsupport::writeFile(shared_epub, shared_data_zip(epub_entries, shared_texts, 2u << 20));
    const auto shared_cbz = books / "shared.cbz";
    testsupport::writeFile(shared_cbz, shared_data_zip({{"001.png", page}}, shared_pages, 2u << 20));

    const struct {
        fs::path input;
        const char* command;
        const char* output;
        const char* message;
    } cases[] = {
        {bzip2_epub, "repair", "out.epub", "entry OEBPS/bomb.bin inflates past what its compressed size allows"},
        {shared_epub, "repair", "out.epub", "entries of the archive share their data"},
        {bzip2_cbz, "comic", "out.azw3", "CBZ entry 002.png inflates past what its compressed size allows"},
        {shared_cbz, "comic", "out.azw3", "CBZ archive is damaged: its entries share their data"},
    };
    for (const auto& c : cases) {
        const auto what = c.input.filename().string() + " " + c.command;
        // Confirms that the fixture is small on disk, so memory use would come from inflating it
        // and not from its own size.
        EXPECT_LT(fs::file_size(c.input), 64u * 1024) << what;
        flintmoor_test::ScopedTmpDir tmp;
        const auto output = tmp.work() / c.output;
        const auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), c.command,
                                                    c.input.string(), "-o", output.string()},
                                                   tmp.work(), tmp.work() / "tmp");
        // Status 1 is an orderly refusal; a crash or a success would give something else.
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << what;
        EXPECT_FALSE(fs::exists(output)) << what;
        EXPECT_EQ(tmp.entries(), 0u) << what;
        // The bzip2 entry inflates to 64 MiB, far below this limit, so the messages checked above,
        // not this bound, show that it was refused early.
        EXPECT_LT(r.peak_kb, kPeakLimitKb) << what;
    }
}
