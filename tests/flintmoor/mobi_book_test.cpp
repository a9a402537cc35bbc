// End-to-end builds of the sample books, read back by our own check and by libmobi's mobitool.
#include "TestSupport.hpp"
#include "epub_builder.hpp"
#include "mobi/mobi_build.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/kf8_html.hpp"
#include "mobi/mobi_check.hpp"
#include "mobi/mobi_dump.hpp"
#include "mobi/mobi_rewrite.hpp"
#include "mobi/palmdoc.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace flintmoor;
namespace fs = std::filesystem;

// POSIX leaves it to the program to declare this; run() hands it on, so the child gets the
// environment of the test.
extern char** environ;

namespace {

// Keeps the extracted EPUB together with the package read from its folder, since the tests go on
// reading the package's files after load() has returned.
struct Loaded {
    opf::ExtractedEpub epub;
    opf::Package package;
};

Loaded load(const std::string& name) {
    auto epub = opf::open_epub(testsupport::sampleBook(name));
    EXPECT_TRUE(epub) << name;
    auto package = opf::load_package(epub->opf_path(), epub->folder());
    EXPECT_TRUE(package) << name;
    return {std::move(*epub), std::move(*package)};
}

// Runs a program with arguments (no shell); gives its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args, const fs::path& out_file) {
    // The spawn call wants writable char pointers ended by a null one. They point into args, which
    // must stay unchanged until the call returns.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes straight to a file, so a long report cannot block the child on a full
    // pipe. Standard error is dropped, so callers see only what the program prints normally.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    // If the program cannot be started, status stays -1, which does not count as a normal exit, so
    // the result is -1, the same as for a child ended by a signal. Waiting here also means the
    // output file is complete before it is read.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(out_file)};
}

bool have_mobitool() { return fs::exists("/usr/bin/mobitool"); }

// Body text of XHTML with tags removed and white space collapsed.
std::string body_text(const std::string& xhtml) {
    auto at = xhtml.find("<body");
    std::string out;
    bool in_tag = false, space = false;
    // Starting at the body tag leaves out the title and styles in the head; without a body the
    // whole text is taken. Entities stay as written.
    for (std::size_t i = at == std::string::npos ? 0 : at; i < xhtml.size(); ++i) {
        const char c = xhtml[i];
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) {
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') space = true;
            else {
                // A space is written only once a further character follows, so white space at
                // either end disappears and a run of it becomes one space. Tags themselves add
                // none: "<b>a</b>b" gives "ab", while "<p>a</p> <p>b</p>" gives "a b".
                if (space && !out.empty()) out.push_back(' ');
                space = false;
                out.push_back(c);
            }
        }
    }
    return out;
}

std::size_t count_images(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // The ending is compared as it stands, so only lower-case ones count.
        const auto ext = e.path().extension().string();
        if (ext == ".jpg" || ext == ".png" || ext == ".gif" || ext == ".svg" || ext == ".bmp") ++n;
    }
    return n;
}

std::string field(const std::string& report, const std::string& key) {
    // The key must start a line, so that the same word further along in another line is not taken
    // for it. The second search covers the very first line, which has no line break before it.
    auto at = report.find("\n" + key + ":");
    if (at == std::string::npos) at = report.rfind(key + ":", 0) == 0 ? 0 : std::string::npos;
    // A marker instead of an empty string lets a test expect a field to be absent, as the title
    // check does for books without one.
    if (at == std::string::npos) return "<missing>";
    // The match may have begun at the line break, so the colon is looked up again from there
    // before the value is cut out.
    at = report.find(':', at) + 1;
    while (at < report.size() && report[at] == ' ') ++at;
    // On a last line without a line break the length comes out huge, and substr then stops at the
    // end of the report.
    return report.substr(at, report.find('\n', at) - at);
}

}  // namespace

// The parameter is the file name of a sample book; each name runs both of the tests below.
class SampleBooks : public testing::TestWithParam<const char*> {};

TEST_P(SampleBooks, BuildReadBackAndOpenInMobitool) {
    TOMERY_REQUIRE_FIXTURES();
    auto book = load(GetParam());
    testsupport::TempDir dir;
    // The KF8-only file comes first, then the dual one that also carries a MOBI7 part; all the
    // checks run on both.
    for (bool kf8_only : {true, false}) {
        const auto out = dir / (std::string("book") + (kf8_only ? ".azw3" : ".mobi"));
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = kf8_only;
        testing::internal::CaptureStderr();
        auto built = mobi::build_mobi(book.package, out, inputs);
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built) << built.error();
        // A build can succeed and still complain on standard error, so the captured log has to be
        // searched as well.
        EXPECT_EQ(log.find("self-check found issues"), std::string::npos) << log;

        // Writing mode and page progression reach the KF8 header (vertical Japanese reads right to left).
        const auto bytes = testsupport::readFile(out);
        auto parsed = mobi_rewrite::parse_record0(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        // In a dual file the KF8 part has a header of its own; in a KF8-only file the first record
        // is that header.
        const auto& kf8 = parsed->kf8 ? *parsed->kf8 : parsed->record0;
        // This goes by the file name, so renaming the sample would change which writing mode is
        // expected.
        const bool vertical = std::string_view(GetParam()).starts_with("kusamakura");
        // Pages that turn right to left go with lines written right to left, unless they are vertical.
        const bool rtl = book.package.page_progression_direction == "rtl";
        // Comparing whole lists also catches a value written twice. The vertical book turns its
        // pages right to left too, so vertical has to be tested before rtl, or horizontal-rl would
        // be expected for it.
        EXPECT_EQ(mobi_rewrite::exth_values(kf8, 525),
                  std::vector<std::string>{vertical ? "vertical-rl" : rtl ? "horizontal-rl" : "horizontal-lr"});
        if (book.package.page_progression_direction.empty()) {
            // A book that states no direction must get no record at all, not one holding a
            // default.
            EXPECT_TRUE(mobi_rewrite::exth_values(kf8, 527).empty());
        } else {
            EXPECT_EQ(mobi_rewrite::exth_values(kf8, 527), std::vector<std::string>{book.package.page_progression_direction});
        }
        if (vertical) {
            EXPECT_EQ(book.package.page_progression_direction, "rtl");
        }

        mobi_check::ReadbackOptions expect;
        // Title and author are asked for only when the book has them, and of several creators only
        // the first is compared here; the mobitool part below compares them all.
        if (!book.package.title.empty()) expect.expected_title = book.package.title;
        if (!book.package.creators.empty()) expect.expected_author = book.package.creators.front();
        auto report = mobi_check::self_check_mobi(out, expect);
        ASSERT_TRUE(report);
        // front() is reached only when the expectation fails, and then the list has an entry.
        EXPECT_TRUE(report->errors.empty()) << report->errors.front();
        EXPECT_TRUE(report->warnings.empty()) << report->warnings.front();

        if (!have_mobitool()) continue;
        // Metadata as an independent reader sees it, for the KF8 part and (dual) the MOBI7 part.
        for (bool kf7 : {false, true}) {
            // A KF8-only file has no MOBI7 part to ask about.
            if (kf7 && kf8_only) continue;
            std::vector<std::string> args{"mobitool"};
            if (kf7) args.push_back("-7");
            args.push_back(out.string());
            auto [status, meta] = run(args, dir / "meta.txt");
            EXPECT_EQ(status, 0) << meta;
            // Leaving off the first letter finds both "Error" and "error".
            EXPECT_EQ(meta.find("rror"), std::string::npos) << meta;
            EXPECT_EQ(field(meta, "Title"), book.package.title.empty() ? "<missing>" : book.package.title) << meta;
            // One author record per creator, which the reader lists with "; ".
            std::string authors;
            for (const auto& c : book.package.creators) authors += (authors.empty() ? "" : "; ") + c;
            EXPECT_EQ(field(meta, "Author"), authors.empty() ? "Unknown" : authors) << meta;
            // Only as many characters as the package's language has are compared, so the reader
            // may print more after the code.
            EXPECT_EQ(field(meta, "Language").substr(0, book.package.language.size()), book.package.language) << meta;
        }
        // The cover, when the book declares one.
        const auto cover_dir = dir / "cover";
        // Both formats use the same folder, so a cover left by the first would make the second
        // seem to have one.
        fs::remove_all(cover_dir);
        fs::create_directories(cover_dir);
        run({"mobitool", "-c", "-o", cover_dir.string(), out.string()}, dir / "cover.txt");
        const bool has_cover = opf::find_cover_image(book.package).has_value();
        // Whether a cover came out is judged by the folder alone; the exit status of the
        // extraction is not looked at.
        EXPECT_EQ(!fs::is_empty(cover_dir), has_cover);

        // The EPUB export of the KF8 part holds every chapter's text and every image.
        const auto export_dir = dir / "export";
        fs::remove_all(export_dir);
        fs::create_directories(export_dir);
        auto [export_status, export_log] = run({"mobitool", "-e", "-o", export_dir.string(), out.string()}, dir / "export.txt");
        ASSERT_EQ(export_status, 0) << export_log;
        // The export is named after the input without its ending: book.azw3 and book.mobi both
        // give book.epub.
        const auto epub_path = export_dir / (out.stem().string() + ".epub");
        auto exported = opf::open_epub(epub_path);
        ASSERT_TRUE(exported) << exported.error();
        std::string all_text;
        for (const auto& e : fs::recursive_directory_iterator(exported->folder()))
            if (e.path().extension() == ".html") {
                const auto html = testsupport::readFile(e.path());
                EXPECT_EQ(html.find("kindle:pos"), std::string::npos) << e.path() << ": unresolved internal link";
                // The files come in no fixed order. That does no harm, as each chapter is searched
                // for by itself, and the space keeps the texts of two files from running together.
                all_text += body_text(html) + " ";
            }
        for (const auto& path : opf::spine_paths(book.package)) {
            const auto text = body_text(testsupport::readFile(path));
            EXPECT_NE(all_text.find(text), std::string::npos) << path << " text missing: " << text.substr(0, 200);
        }
        std::size_t images = 0;
        // Images that the manifest lists but whose file cannot be found are not expected in the
        // export.
        for (const auto& item : book.package.manifest_items)
            if (item.media_type.starts_with("image/") && opf::resolve_file(book.package, item.href)) ++images;
        EXPECT_EQ(count_images(exported->folder()), images + (has_cover ? 1 : 0));  // + the thumbnail
    }
}

// Every sample builds to the same bytes on one thread and on eight, run after run, in both formats.
TEST_P(SampleBooks, SameBytesAtAnyThreadCountOnEveryRun) {
    TOMERY_REQUIRE_FIXTURES();
    auto book = load(GetParam());
    const auto source = testsupport::readFile(testsupport::sampleBook(GetParam()));
    testsupport::TempDir dir;
    // Fixes the time written into the book; otherwise builds made in different seconds could
    // differ.
    flintmoor_test::ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
    for (bool kf8_only : {true, false}) {
        SCOPED_TRACE(kf8_only ? "azw3" : "mobi");
        std::optional<std::string> first;
        // The first build sets the bytes to match, the second compares thread counts, and the
        // third repeats eight threads to catch differences between runs.
        for (int threads : {1, 8, 8}) {
            const auto out = dir / "book.bin";
            flintmoor::BuildOptions inputs;
            inputs.kf8_only = kf8_only;
            std::expected<void, std::string> built;
            testing::internal::CaptureStderr();
            // The arena caps how many threads the build may use. The result is assigned from
            // inside it, so built has to be declared outside.
            tbb::task_arena(threads).execute([&] { built = mobi::build_mobi(book.package, out, inputs, source); });
            // The text is not needed, but the capture has to be ended before the next round starts
            // another.
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(built) << built.error();
            const auto bytes = testsupport::readFile(out);
            if (!first) first = bytes;
            else EXPECT_TRUE(bytes == *first) << threads << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, SampleBooks,
                         testing::Values("childrens-literature.epub", "georgia-cfi.epub", "hefty-water.epub",
                                         "internallinks.epub", "kusamakura-japanese-vertical-writing.epub",
                                         "linear-algebra.epub", "moby-dick.epub", "page-blanche.epub",
                                         "regime-anticancer-arabic.epub", "trees.epub", "wasteland-otf-obf.epub",
                                         "wasteland.epub"));

// Every index is one header record (kind 0 at offset 12, 2 at offset 16) followed by its data records (1, 0),
// and the dump decodes the data entries with the header's tag table.
TEST(BookBuild, IndexRecordsMarkHeaderAndData) {
    TOMERY_REQUIRE_FIXTURES();
    auto book = load("wasteland.epub");
    const auto src = mobi::book_source(book.package).value();
    for (bool kf8_only : {true, false}) {
        mobi::BookBuildOptions options;
        options.kf8_only = kf8_only;
        testing::internal::CaptureStderr();
        auto bytes = mobi::build_book_bytes(src, options);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(bytes) << bytes.error();
        const std::string_view file = *bytes;
        // The record count is at byte 76 and the record table starts at 78 with 8 bytes an entry,
        // the first four being the record's start. A record ends where the next begins, and the
        // last one at the end of the file.
        const std::size_t n = mobi::bytes::get_u16(file, 76);
        auto record = [&](std::size_t i) {
            const std::size_t start = mobi::bytes::get_u32(file, 78 + 8 * i);
            const std::size_t end = i + 1 < n ? mobi::bytes::get_u32(file, 78 + 8 * (i + 1)) : file.size();
            return file.substr(start, end - start);
        };
        std::size_t headers = 0, data = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto rec = record(i);
            // A non-zero value at offset 180 picks out header records. Data records have zero
            // there and are passed over here, to be checked through the header they follow.
            if (!rec.starts_with("INDX") || mobi::bytes::get_u32(rec, 180) == 0) continue;
            ++headers;
            EXPECT_EQ(mobi::bytes::get_u32(rec, 12), 0u) << "record " << i;
            EXPECT_EQ(mobi::bytes::get_u32(rec, 16), 2u) << "record " << i;
            const std::uint32_t count = mobi::bytes::get_u32(rec, 24);
            // Stops before a count that runs past the table: with 100 records, a header at 97 can
            // have at most 2 data records.
            ASSERT_LE(i + count, n - 1);
            for (std::uint32_t k = 1; k <= count; ++k) {
                const auto d = record(i + k);
                ASSERT_TRUE(d.starts_with("INDX")) << "record " << i + k;
                EXPECT_EQ(mobi::bytes::get_u32(d, 180), 0u) << "record " << i + k;
                EXPECT_EQ(mobi::bytes::get_u32(d, 12), 1u) << "record " << i + k;
                EXPECT_EQ(mobi::bytes::get_u32(d, 16), 0u) << "record " << i + k;
                ++data;
            }
        }
        EXPECT_GE(headers, 3u);  // skeletons, fragments, table of contents
        EXPECT_GE(data, headers);

        auto dump = mobi_dump::dump_bytes(file);
        ASSERT_TRUE(dump) << dump.error();
        // These two remarks in the dump would mean an index whose entries could not be decoded
        // with its tags.
        EXPECT_EQ(dump->find("# no_schema"), std::string::npos);
        EXPECT_EQ(dump->find("# decode_failed"), std::string::npos);
        EXPECT_NE(dump->find(".generation = 1\n"), std::string::npos);
        EXPECT_NE(dump->find(", tag[1] = ["), std::string::npos);
    }
}

// A book written to a file record by record (a dual file's KF8 part set aside in a temporary file meanwhile) holds
// the bytes of the same book built in memory, and the temporary file leaves nothing behind.
TEST(BookBuild, WrittenFileMatchesTheBookBuiltInMemory) {
    TOMERY_REQUIRE_FIXTURES();
    auto book = load("wasteland-otf-obf.epub");
    const auto src = mobi::book_source(book.package).value();
    const std::string source = testsupport::readFile(testsupport::sampleBook("wasteland-otf-obf.epub"));
    testsupport::TempDir dir;
    fs::create_directories(dir / "tmp");
    const char* old_tmpdir = std::getenv("TMPDIR");
    // The old value is copied, because the pointer from getenv may no longer hold it once the
    // variable is set.
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    for (bool kf8_only : {true, false}) {
        mobi::BookBuildOptions options;
        options.kf8_only = kf8_only;
        // Both builds need the same time, as they run one after the other and their bytes are
        // compared.
        options.timestamp = 1700000000;
        // The options keep only a pointer, so source has to outlive both builds.
        options.source_bytes = &source;
        testing::internal::CaptureStderr();
        auto bytes = mobi::build_book_bytes(src, options);
        auto written = mobi::build_book(src, options, dir / "book.bin");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(testsupport::readFile(dir / "book.bin") == *bytes) << (kf8_only ? "AZW3" : "dual MOBI");
        // The folder was made for this test alone, so anything found in it was left by the build.
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
    // A variable that was not set before is removed again, since an empty TMPDIR is not the same
    // as none.
    if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(BookBuild, RefusesConflictsAndDictionaries) {
    TOMERY_REQUIRE_FIXTURES();
    auto book = load("hefty-water.epub");
    testsupport::TempDir dir;
    fonts::FontFace face;
    face.family = "X";
    face.data = {1, 2, 3};
    std::vector<fonts::FontFace> faces{face};
    flintmoor::BuildOptions inputs;
    inputs.force_user_fonts = true;
    testing::internal::CaptureStderr();
    auto refused = mobi::build_mobi(book.package, dir / "x.azw3", inputs, std::nullopt, &faces);
    // The options do not ask for KF8-only here. The log shows the format being chosen from the
    // content found, before the build is refused.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Detected book content, building KF8-only (.azw3)\n");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(dir / "x.azw3"));

    // A book with idx:entry markup is a dictionary, which is never KF8-only.
    const auto opf = dir / "dict.opf";
    testsupport::writeFile(dir / "d.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><idx:entry>a</idx:entry></body></html>");
    testsupport::writeFile(opf, R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>D</dc:title><dc:identifier id="id">x</dc:identifier><dc:language>en</dc:language></metadata>
<manifest><item id="d" href="d.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="d"/></spine></package>)");
    auto dict = opf::load_package(opf);
    ASSERT_TRUE(dict);
    testing::internal::CaptureStderr();
    auto kf8 = mobi::build_mobi(*dict, dir / "d.azw3", flintmoor::BuildOptions{});
    // The same default options now lead to a refusal, because the idx:entry element alone marks
    // the content as a dictionary.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Detected dictionary content\n");
    ASSERT_FALSE(kf8);
    EXPECT_NE(kf8.error().find("KF8-only"), std::string::npos);
}

TEST(BookBuild, FontFamilyStrip) {
    // The semicolon inside "A;B" does not end the value, and the one before a removed last
    // declaration stays. Names match in either case but only as a whole, so my-font-family is
    // kept. Text without braces works too, as in a style attribute.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"p { font-family: serif; color: red }", "p { color: red }"},
        {"p{color:red;font-family:\"A;B\", x}", "p{color:red;}"},
        {"/* font-family: x; */ h1 { FONT-FAMILY : y ; margin: 0 }", "/* font-family: x; */ h1 { margin: 0 }"},
        {"font-family: a; color: blue", "color: blue"},
        {"p { font-size: 1em; my-font-family: z }", "p { font-size: 1em; my-font-family: z }"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kf8::strip_font_family(in), out) << in;
}

TEST(BookBuild, EmbedsUserFontsAndSelectsThem) {
    TOMERY_REQUIRE_FIXTURES();
    if (!have_mobitool()) GTEST_SKIP() << "mobitool is not installed";
    auto book = load("hefty-water.epub");
    auto fonts_book = load("kusamakura-japanese-vertical-writing.epub");
    // The font is borrowed from another sample and given a family name of its own, so finding that
    // name in the exported styles shows that it came from this build.
    auto faces = fonts::inspect_embed_font({fonts_book.epub.folder() / "OPS/fonts/foobar.ttf"}, std::string("Flint Face"));
    ASSERT_TRUE(faces) << faces.error();
    testsupport::TempDir dir;
    const auto out = dir / "fonts.azw3";
    testing::internal::CaptureStderr();
    auto built = mobi::build_mobi(book.package, out, flintmoor::BuildOptions{}, std::nullopt, &*faces);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << built.error();
    run({"mobitool", "-e", "-o", dir.path().string(), out.string()}, dir / "log.txt");
    auto exported = opf::open_epub(dir / "fonts.epub");
    ASSERT_TRUE(exported) << exported.error();
    std::string css;
    std::size_t font_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(exported->folder())) {
        if (e.path().extension() == ".css") css += testsupport::readFile(e.path());
        if (e.path().extension() == ".ttf") ++font_files;
    }
    // Exactly one font file means the borrowed face was stored once and nothing else came along.
    EXPECT_EQ(font_files, 1u);
    EXPECT_NE(css.find("font-family: \"Flint Face\"; font-weight: 400; font-style: normal; src: url("), std::string::npos) << css;
    // Embedding the font is not enough: a rule must also apply it to the text. All style sheets
    // are joined first, so it does not matter which one holds the rule.
    EXPECT_NE(css.find("body, p { font-family: \"Flint Face\"; }"), std::string::npos) << css;
}

TEST(BookBuild, EmbeddedSourceIsFoundByAnotherReader) {
    TOMERY_REQUIRE_FIXTURES();
    if (!have_mobitool()) GTEST_SKIP() << "mobitool is not installed";
    auto book = load("trees.epub");
    const auto source = testsupport::readFile(testsupport::sampleBook("trees.epub"));
    testsupport::TempDir dir;
    for (bool kf8_only : {true, false}) {
        const auto out = dir / (kf8_only ? "t.azw3" : "t.mobi");
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = kf8_only;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(mobi::build_mobi(book.package, out, inputs, source));
        testing::internal::GetCapturedStderr();
        // Each format gets its own folder, so the second cannot pass on files extracted from the
        // first.
        const auto x = dir / (kf8_only ? "x8" : "x7");
        fs::create_directories(x);
        run({"mobitool", "-x", "-o", x.string(), out.string()}, dir / "log.txt");
        // Both files have the stem t, so the extracted source has the same name for either format.
        ASSERT_TRUE(fs::exists(x / "t_source" / "t_source.epub"));
        EXPECT_TRUE(testsupport::readFile(x / "t_source" / "t_source.epub") == source);
    }
}
