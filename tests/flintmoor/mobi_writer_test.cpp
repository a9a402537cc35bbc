// The writer's HD image container, start-reading position and guide, and fixed-layout EXTH records, read
// back by our own check, dump and rewrite (and by mobitool where it is installed).
#include "TestSupport.hpp"
#include "comic/comic.hpp"
#include "comic_support.hpp"
#include "epub_builder.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_book.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_check.hpp"
#include "mobi/mobi_dump.hpp"
#include "mobi/mobi_guide.hpp"
#include "mobi/mobi_rewrite.hpp"
#include "epub/opf.hpp"
#include "mobi/palmdoc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace flintmoor;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> records_of(std::string_view file) {
    std::vector<std::string_view> out;
    const std::size_t n = get_u16(file, 76);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = get_u32(file, 78 + 8 * i);
        const std::size_t end = i + 1 < n ? get_u32(file, 78 + 8 * (i + 1)) : file.size();
        out.push_back(file.substr(start, end - start));
    }
    return out;
}

// The first EXTH value of a type in a record 0, if any.
std::optional<std::string> exth_value(std::string_view rec0, std::uint32_t type) {
    const std::size_t h = get_u32(rec0, 20);
    const std::size_t count = get_u32(rec0, 16 + h + 8);
    std::size_t p = 16 + h + 12;
    for (std::size_t k = 0; k < count; ++k) {
        const auto t = get_u32(rec0, p);
        const auto len = get_u32(rec0, p + 4);
        if (t == type) return std::string(rec0.substr(p + 8, len - 8));
        p += len;
    }
    return std::nullopt;
}

std::string xhtml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
           "</head><body>" + body + "</body></html>";
}

// Noise compresses badly: a PNG of this raster is far over the 128 KB a record may hold.
std::string noisy_png(int w, int h) {
    std::uint32_t seed = 7;
    return comic_test::png_of(comic_test::gray_raster(w, h, [&](int, int) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 24);
    }));
}

// An in-memory book: three chapters, a large cover image, a small image and a guide.
struct MemoryBook {
    std::map<std::string, std::string> files;
    mobi::BookSource src;

    MemoryBook() {
        files["big.png"] = noisy_png(640, 480);
        files["small.png"] = noisy_png(40, 30);
        files["c1.xhtml"] = xhtml("<h1>Cover page</h1><p><img src=\"big.png\" alt=\"\"/></p>");
        files["c2.xhtml"] = xhtml("<h1>Preface</h1><p>Before.</p><h2 id=\"start\">Chapter One</h2><p>Call me Ishmael."
                                  "<img src=\"small.png\" alt=\"\"/></p>");
        files["c3.xhtml"] = xhtml("<h1>Contents</h1><p><a href=\"c2.xhtml#start\">Chapter One</a></p>");
        src.meta.title = "Memory Book";
        src.meta.authors = {"A. Writer"};
        src.meta.language = "en";
        src.spine = {"c1.xhtml", "c2.xhtml", "c3.xhtml"};
        src.images = {{"big.png", "image/png"}, {"small.png", "image/png"}};
        src.cover_href = "big.png";
        src.toc = {{"Preface", "c2.xhtml", "", 0}, {"Chapter One", "c2.xhtml", "start", 0}};
        src.guide = {{"text", "Start here", "c2.xhtml", "start"}, {"toc", "Contents", "c3.xhtml", ""}};
        src.read = [this](const std::string& href) -> std::optional<std::string> {
            auto it = files.find(href);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
    }
    MemoryBook(const MemoryBook&) = delete;
};

std::string build(const mobi::BookSource& src, bool kf8_only, bool no_hd = false) {
    mobi::BookBuildOptions options;
    options.kf8_only = kf8_only;
    options.no_hd_images = no_hd;
    options.timestamp = 1700000000;
    testing::internal::CaptureStderr();
    auto bytes = mobi::build_book_bytes(src, options);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::string();
}

mobi_check::ReadbackReport read_back(const fs::path& path, std::string_view bytes, bool comic = false) {
    testsupport::writeFile(path, std::string(bytes));
    mobi_check::ReadbackOptions expect;
    expect.comic = comic;
    auto report = mobi_check::self_check_mobi(path, expect);
    EXPECT_TRUE(report);
    return report ? *report : mobi_check::ReadbackReport{};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Reduced images keep their full-size copies in a container after the book: CONT, one CRES per image,
// the kindle:embed mapping and the end marker. The book's own records are the same with or without it.
TEST(HdContainer, FullSizeCopiesFollowTheBook) {
    MemoryBook book;
    testsupport::TempDir dir;
    for (bool kf8_only : {true, false}) {
        SCOPED_TRACE(kf8_only ? "azw3" : "dual");
        const std::string file = build(book.src, kf8_only);
        const auto recs = records_of(file);
        std::size_t cont = 0;
        while (cont < recs.size() && !recs[cont].starts_with("CONT")) ++cont;
        ASSERT_LT(cont, recs.size());
        EXPECT_EQ(recs[cont - 1], "\xE9\x8E\x0D\x0A");  // the book's end marker
        ASSERT_EQ(recs.size(), cont + 4);              // CONT, one CRES, mapping, end marker
        EXPECT_EQ(get_u32(recs[cont], 8), 4u);
        EXPECT_EQ(get_u32(recs[cont], 16), 1u);
        ASSERT_TRUE(recs[cont + 1].starts_with("CRES"));
        EXPECT_EQ(recs[cont + 1].substr(12), book.files["big.png"]);
        EXPECT_EQ(recs[cont + 2], "kindle:embed:0001?mime=image/png");
        EXPECT_EQ(recs.back(), "\xE9\x8E\x0D\x0A");

        // The reduced copy the book shows: resource 1, a JPEG within the record limit.
        const auto first_image = get_u32(recs[0], 108);
        ASSERT_LT(first_image, recs.size());
        EXPECT_TRUE(recs[first_image].starts_with("\xFF\xD8\xFF"));
        EXPECT_LE(recs[first_image].size(), mobi::kMaxImageRecord);
        EXPECT_LE(recs[first_image + 1].size(), mobi::kMaxImageRecord);

        auto report = read_back(dir / "hd.bin", file);
        EXPECT_TRUE(report.errors.empty()) << joined(report.errors);
        EXPECT_TRUE(report.warnings.empty()) << joined(report.warnings);
        auto dump = mobi_dump::dump_bytes(file);
        ASSERT_TRUE(dump);
        EXPECT_NE(dump->find(fmt::format("record[{}].magic = \"CONT\"\n", cont)), std::string::npos);
        EXPECT_NE(dump->find(fmt::format("record[{}].magic = \"CRES\"\n", cont + 1)), std::string::npos);

        // --no-hd-images: no container, and every record of the book as before.
        const std::string plain = build(book.src, kf8_only, true);
        EXPECT_EQ(plain.find("CRES"), std::string::npos);
        EXPECT_EQ(plain.find("CONT"), std::string::npos);
        const auto plain_recs = records_of(plain);
        ASSERT_EQ(plain_recs.size(), cont);
        for (std::size_t i = 0; i < cont; ++i) EXPECT_EQ(plain_recs[i], recs[i]) << "record " << i;
    }
}

// An image within the record limit needs no full-size copy: no container at all.
TEST(HdContainer, NoneWhenNothingWasReduced) {
    MemoryBook book;
    book.src.images.erase(book.src.images.begin());
    book.src.cover_href = "small.png";
    for (bool kf8_only : {true, false}) {
        const std::string file = build(book.src, kf8_only);
        EXPECT_EQ(file.find("CONT"), std::string::npos);
        EXPECT_EQ(file.find("CRES"), std::string::npos);
    }
}

// rewrite-metadata keeps the container byte for byte, warns that the old cover's full-size copy stays, and
// its output reads back clean; a no-op leaves the file as it was.
TEST(HdContainer, RewriteKeepsTheContainer) {
    MemoryBook book;
    testsupport::TempDir dir;
    for (bool kf8_only : {true, false}) {
        const std::string file = build(book.src, kf8_only);
        const auto before = records_of(file);

        auto same = mobi_rewrite::rewrite_bytes(file, {});
        ASSERT_TRUE(same);
        EXPECT_TRUE(same->report.no_op);
        EXPECT_TRUE(same->bytes == file);

        mobi_rewrite::RewriteOptions options;
        options.title = "New Title";
        options.cover = book.files["small.png"];
        testing::internal::CaptureStderr();
        auto rewritten = mobi_rewrite::rewrite_bytes(file, options);
        const auto err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rewritten);
        EXPECT_NE(err.find("Warning: this book has an HD image container; the full-resolution copy of the old cover is "
                           "left in place. Rebuild from source to replace both.\n"),
                  std::string::npos);
        const auto after = records_of(rewritten->bytes);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = before.size() - 4; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "record " << i;

        auto report = read_back(dir / "rw.bin", rewritten->bytes);
        EXPECT_TRUE(report.errors.empty()) << joined(report.errors);
        auto dump = mobi_dump::dump_bytes(rewritten->bytes);
        ASSERT_TRUE(dump);
        EXPECT_NE(dump->find("exth[503].value = \"New Title\"\n"), std::string::npos);
    }
}

// Where reading starts: EXTH 116 in each record 0, the KF8 guide index, and the MOBI7 <guide>.
TEST(StartReading, KF8AndMobi7PointAtTheGuideTarget) {
    MemoryBook book;
    const std::string file = build(book.src, false);
    const auto recs = records_of(file);
    const auto boundary = exth_value(recs[0], 121);
    ASSERT_TRUE(boundary);
    const auto k8 = get_u32(*boundary, 0);

    // MOBI7: the guide lists both references, and EXTH 116 is the "text" reference's filepos, which falls on
    // the heading with the id.
    std::string html;
    for (std::size_t i = 1; i <= get_u16(recs[0], 8); ++i) {
        const auto rec = recs[i];
        const std::size_t trailing = (static_cast<unsigned char>(rec.back()) & 3) + 1;
        auto text = palmdoc::decompress(rec.substr(0, rec.size() - trailing));
        ASSERT_TRUE(text);
        html += *text;
    }
    const auto start7 = exth_value(recs[0], 116);
    ASSERT_TRUE(start7);
    const auto filepos = get_u32(*start7, 0);
    ASSERT_LT(filepos, html.size());
    EXPECT_TRUE(html.substr(filepos).starts_with("<h2")) << html.substr(filepos, 80);
    EXPECT_NE(html.substr(filepos, 40).find("Chapter One"), std::string::npos) << html.substr(filepos, 80);
    EXPECT_NE(html.find(fmt::format("<guide><reference type=\"text\" title=\"Start here\" filepos=\"{:010}\" />"
                                    "<reference type=\"toc\" title=\"Contents\" filepos=\"",
                                    filepos)),
              std::string::npos)
        << html.substr(0, 300);

    // KF8: the guide index names the fragment and offset; EXTH 116 is that position in the book's text.
    const auto rec8 = recs[k8];
    const auto start8 = exth_value(rec8, 116);
    ASSERT_TRUE(start8);
    const auto guide = get_u32(rec8, 260);
    const auto fragments = get_u32(rec8, 248);
    ASSERT_NE(guide, 0xFFFFFFFFu);
    auto dump = mobi_dump::dump_bytes(file);
    ASSERT_TRUE(dump);
    std::smatch m;
    const std::regex text_ref(fmt::format(R"(indx\[{}\]\.entries\[\d+\] = \{{ label = "text", .*tag\[1\] = \[\d+\], tag\[6\] = \[(\d+), (\d+)\] \}})",
                                          k8 + guide + 1));
    ASSERT_TRUE(std::regex_search(*dump, m, text_ref)) << *dump;
    const auto fid = std::stoul(m[1]);
    const auto off = std::stoul(m[2]);
    const std::regex frag(fmt::format(R"re(indx\[{}\]\.entries\[{}\] = \{{ label = "(\d+)")re", k8 + fragments + 1, fid));
    ASSERT_TRUE(std::regex_search(*dump, m, frag));
    EXPECT_EQ(get_u32(*start8, 0), std::stoul(m[1]) + off);
    EXPECT_NE(dump->find(fmt::format(R"(label = "toc")")), std::string::npos);

    // An independent reader finds the same guide: its EPUB export names the second chapter as the start.
    if (fs::exists("/usr/bin/mobitool")) {
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "book.mobi", file);
        auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-e", "-o", dir.path().string(), (dir / "book.mobi").string()},
                                               dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        auto epub = opf::open_epub(dir / "book.epub");
        ASSERT_TRUE(epub) << epub.error();
        const auto opf_text = testsupport::readFile(epub->opf_path());
        EXPECT_NE(opf_text.find("<reference type=\"text\" title=\"Start here\" href=\"part00001.html"), std::string::npos) << opf_text;
        EXPECT_NE(opf_text.find("<reference type=\"toc\" title=\"Contents\" href=\"part00002.html"), std::string::npos) << opf_text;
    }

    // Without a "text" reference no start position is written.
    book.src.guide.clear();
    const std::string plain = build(book.src, false);
    const auto plain_recs = records_of(plain);
    EXPECT_FALSE(exth_value(plain_recs[0], 116));
    const auto k8_plain = get_u32(*exth_value(plain_recs[0], 121), 0);
    EXPECT_FALSE(exth_value(plain_recs[k8_plain], 116));
    EXPECT_EQ(get_u32(plain_recs[k8_plain], 260), 0xFFFFFFFFu);
}

TEST(StartReading, GuideReferencesFromThePackageAndTheLandmarks) {
    const auto opf = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><guide>
        <reference type="cover" href="cover.xhtml" title="Cover"/>
        <reference type="toc" href="text/toc.xhtml" title="Table of   Contents"/>
        <reference type="Text" href="text/ch%201.xhtml#go" title="Begin"/>
        <reference type="start" href="text/other.xhtml" title="Second start"/>
        <reference type="text" href="http://example.com/x.xhtml" title="Remote"/>
        </guide></package>)";
    auto refs = mobi::parse_opf_guide(opf);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].type, "toc");
    EXPECT_EQ(refs[0].title, "Table of Contents");
    EXPECT_EQ(refs[0].target, "text/toc.xhtml");
    EXPECT_EQ(refs[1].type, "text");
    EXPECT_EQ(refs[1].target, "text/ch 1.xhtml");
    EXPECT_EQ(refs[1].fragment, "go");

    const auto nav = R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body>
        <nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a></li></ol></nav>
        <nav epub:type="landmarks"><ol>
          <li><a epub:type="cover" href="cover.xhtml">Cover</a></li>
          <li><a epub:type="bodymatter" href="../text/c1.xhtml#s">Start <b>of</b> Book</a></li>
          <li><a epub:type="toc" href="nav.xhtml">Contents</a></li>
        </ol></nav></body></html>)";
    refs = mobi::parse_landmarks(nav, "xhtml/nav.xhtml");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].type, "text");
    EXPECT_EQ(refs[0].title, "Start of Book");
    EXPECT_EQ(refs[0].target, "text/c1.xhtml");
    EXPECT_EQ(refs[0].fragment, "s");
    EXPECT_EQ(refs[1].type, "toc");
    EXPECT_EQ(refs[1].target, "xhtml/nav.xhtml");

    EXPECT_TRUE(mobi::parse_opf_guide("<package><guide>").empty());

    // The writer takes the guide of the package as it was read; the package document is not read again.
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.path() / "content.opf", opf);
    auto package = opf::load_package(tmp.path() / "content.opf");
    ASSERT_TRUE(package) << package.error();
    fs::remove(tmp.path() / "content.opf");
    refs = mobi::book_guide(*package);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[1].target, "text/ch 1.xhtml");
}

// A comic's file names its page size (EXTH 538) and writing mode (EXTH 525) in every record 0, so the
// readback has nothing to warn about for either format.
TEST(FixedLayout, ComicsReadBackWithoutWarnings) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "tmp");
    for (int i = 1; i <= 3; ++i)
        testsupport::writeFile(tmp / "pages" / fmt::format("p{}.png", i),
                               comic_test::png_of(comic_test::gray_raster(600, 800, [i](int x, int y) {
                                   return static_cast<std::uint8_t>(((x / 5 + y / 7 + i) % 9) * 25);
                               })));
    for (const std::string name : {"comic.azw3", "comic.mobi"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {testsupport::builtProgram("flintmoor"), "comic", (tmp / "pages").string(),
                                         "-o", (tmp / name).string()};
        if (name.ends_with(".mobi")) args.push_back("--legacy-mobi");
        auto run = flintmoor_test::run_program(args, tmp.path(), tmp / "tmp");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::regex_search(run.err, std::regex("MOBI check: \\d+ P0 checks passed, 0 P1 warnings\n"))) << run.err;

        const auto file = testsupport::readFile(tmp / name);
        const auto recs = records_of(file);
        std::vector<std::string_view> headers{recs[0]};
        if (auto b = exth_value(recs[0], 121)) headers.push_back(recs[get_u32(*b, 0)]);
        EXPECT_EQ(headers.size(), name.ends_with(".mobi") ? 2u : 1u);
        for (auto rec0 : headers) {
            EXPECT_EQ(exth_value(rec0, 538), exth_value(rec0, 126));
            EXPECT_TRUE(std::regex_match(exth_value(rec0, 538).value_or(""), std::regex("\\d+x\\d+")));
            EXPECT_TRUE(exth_value(rec0, 525));
        }
    }
}
