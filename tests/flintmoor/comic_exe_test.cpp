// The comic command end to end: folders, CBZ, CBR and EPUB input to AZW3 and dual MOBI, read back by mobitool.
#include <gtest/gtest.h>

#include <TestSupport.hpp>

#include "comic/comic.hpp"
#include "comic_support.hpp"
#include "epub_builder.hpp"
#include "mobi/mobi_rewrite.hpp"
#include "palmdb_builder.hpp"

using namespace comic_test;
namespace fs = std::filesystem;

namespace {

// n shifts the pattern, so neighbouring pages differ, though pages 1 and 10 look the same because
// the pattern repeats every 9. At x = 20, y = 20, n = 1 the sum is 5 + 3 + 1 = 9, which gives 0.
std::string page_png(int n) {
    // Four panels in a 2 x 2 grid on a white page with 20-pixel margins.
    return png_of(gray_raster(600, 800, [n](int x, int y) -> std::uint8_t {
        // The inner gutters are 9 pixels wide: abs(x - 300) < 5 holds from 296 to 304. Panel
        // pixels reach at most 8 * 25 = 200, so they stay darker than the white around them.
        bool white = x < 20 || x >= 580 || y < 20 || y >= 780 || std::abs(x - 300) < 5 || std::abs(y - 400) < 5;
        return white ? 255 : static_cast<std::uint8_t>(((x / 4 + y / 6 + n) % 9) * 25);
    }));
}

// The temporary folder lies inside work, so the recursive scan in expect_no_leftovers covers it
// too.
flintmoor_test::ProgramRun run_comic(const std::vector<std::string>& args, const fs::path& work) {
    std::vector<std::string> argv = {testsupport::builtProgram("flintmoor"), "comic"};
    argv.insert(argv.end(), args.begin(), args.end());
    return flintmoor_test::run_program(argv, work, work / "tmp");
}

// mobitool reads the file without complaint.
void expect_mobitool_opens(const fs::path& book, const fs::path& work) {
    auto run = flintmoor_test::run_program({"/usr/bin/mobitool", book.string()}, work);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Searching for "rror" matches both "Error" and "error", so a message fails the test even when
    // the exit status is 0.
    EXPECT_EQ(run.err.find("rror"), std::string::npos) << run.err;
}

// No temporary folder of ours is left beside the input, the output or in TMPDIR.
void expect_no_leftovers(const fs::path& work) {
    for (const auto& e : fs::recursive_directory_iterator(work)) {
        auto name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(".flintmoor_") || name.starts_with("flintmoor_webtoon")) << e.path();
    }
}

// The number of flows the file's FDST record lists (the text, then each stylesheet); 0 without one.
std::uint32_t flow_count(const std::string& file) {
    // The record count is a big-endian 16-bit number at bytes 76 and 77, so the file must hold at
    // least 78 bytes. Without the casts a byte of 0x80 or more could be sign-extended where char
    // is signed. Bytes 0x01 0x2C give 256 + 44 = 300.
    const std::size_t n = (static_cast<unsigned char>(file[76]) << 8) | static_cast<unsigned char>(file[77]);
    for (std::size_t j = 0; j < n; ++j)
        if (auto r = palmdb_builder::record_bytes(file, j); r.starts_with("FDST")) return palmdb_builder::get32(r, 8);
    return 0;
}

std::vector<std::string> exth_of(const std::string& file, std::uint32_t type) {
    // A file that does not parse yields a marker value, so a failed comparison shows
    // "<unreadable>" and is not mistaken for a missing entry.
    auto parsed = flintmoor::mobi_rewrite::parse_record0(file);
    if (!parsed) return {"<unreadable>"};
    // When the file has a KF8 header its values are used, otherwise those of record 0. For a dual
    // MOBI the checks therefore look at the KF8 half.
    return flintmoor::mobi_rewrite::exth_values(parsed->kf8 ? *parsed->kf8 : parsed->record0, type);
}

// GoogleTest constructs a new fixture object for each test, so output names such as book.azw3 can
// repeat between tests without meeting.
class ComicExe : public ::testing::Test {
protected:
    // run_comic hands this folder to the program, so it is made before the first run.
    void SetUp() override { fs::create_directories(tmp.path() / "tmp"); }
    testsupport::TempDir tmp;
};

}  // namespace

TEST_F(ComicExe, FolderOfTwelvePagesAzw3AndDualMobi) {
    for (int i = 1; i <= 12; ++i) testsupport::writeFile(tmp / "pages" / ("p" + std::to_string(i) + ".png"), page_png(i));
    auto run = run_comic({(tmp / "pages").string(), "-o", (tmp / "book.azw3").string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> in_order = {"Found 12 images\n",
                                               "Processing images for paperwhite (1072x1448, grayscale)...\n",
                                               "Processed into 12 pages (",
                                               "Detecting panels for Panel View...\n",
                                               "Panel View: detected panels on 12/12 pages\n",
                                               "Building MOBI...\n",
                                               "Comic AZW3 built successfully: "};
    // Each search starts where the previous line was found, which enforces the order while
    // allowing other output in between. The ASSERT stops the test before pos could become npos.
    std::size_t pos = 0;
    for (const auto& line : in_order) {
        auto at = run.err.find(line, pos);
        ASSERT_NE(at, std::string::npos) << line << "\n" << run.err;
        pos = at;
    }
    // These are searched from the start of the output, so their place among the ordered lines
    // above does not matter.
    for (const char* progress : {"Processing image 1/12...", "Processing image 11/12...", "Processing image 12/12..."})
        EXPECT_NE(run.err.find(progress), std::string::npos) << progress;
    expect_mobitool_opens(tmp / "book.azw3", tmp.path());
    expect_no_leftovers(tmp.path());
    // The pages' stylesheet is a flow of the file, as their links say.
    const auto book = testsupport::readFile(tmp / "book.azw3");
    // Two flows are the text and one stylesheet.
    EXPECT_EQ(flow_count(book), 2u);
    EXPECT_EQ(exth_of(book, 525), std::vector<std::string>{"horizontal-lr"});

    // Without --embed-source no source archive is stored; with it the packed build folder is.
    EXPECT_EQ(testsupport::readFile(tmp / "book.azw3").find("images/page_0011.jpg"), std::string::npos);
    // Page files are numbered from 0, so page_0011.jpg is the twelfth page. A ZIP stores entry
    // names uncompressed, which is why a plain search of the book's bytes can find it.
    run = run_comic({(tmp / "pages").string(), "-o", (tmp / "src.azw3").string(), "--embed-source"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(testsupport::readFile(tmp / "src.azw3").find("images/page_0011.jpg"), std::string::npos);

    // With no -o the book lands beside the input under the folder's own name, here pages.mobi.
    run = run_comic({(tmp / "pages").string(), "--legacy-mobi", "--no-panel-view"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Comic MOBI built successfully: "), std::string::npos);
    EXPECT_TRUE(fs::exists(tmp / "pages.mobi"));
    expect_mobitool_opens(tmp / "pages.mobi", tmp.path());
    expect_no_leftovers(tmp.path());
}

TEST_F(ComicExe, MangaCbzAndCbr) {
    std::vector<flintmoor_test::ZipEntry> entries = {
        {"ComicInfo.xml", "<ComicInfo><Series>Saga</Series><Number>3</Number><Writer>A, B</Writer>"
                          "<Penciller>C</Penciller><Manga>Yes</Manga></ComicInfo>"}};
    // The RAR gets the same three pages but no ComicInfo.xml, so the CBR runs have no such
    // metadata to read.
    std::vector<std::pair<std::string, std::string>> rar_files;
    for (int i = 1; i <= 3; ++i) {
        entries.push_back({"ch1/" + std::to_string(i) + ".png", page_png(i)});
        rar_files.push_back({"ch1/" + std::to_string(i) + ".png", page_png(i)});
    }
    flintmoor_test::write_zip(tmp / "manga.cbz", entries);
    // No option asks for right to left; the direction can only come from the Manga field in
    // ComicInfo.xml.
    auto run = run_comic({(tmp / "manga.cbz").string(), "--legacy-mobi"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Parsed ComicInfo.xml: Saga #3\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ComicInfo.xml specifies manga (RTL) reading direction\n"), std::string::npos);
    EXPECT_NE(run.err.find("RTL (manga) mode enabled\n"), std::string::npos);
    EXPECT_NE(run.err.find("Panel View: sorting panels in horizontal-rl order\n"), std::string::npos);
    expect_mobitool_opens(tmp / "manga.mobi", tmp.path());
    expect_no_leftovers(tmp.path());
    // Right to left: the page progression and the writing mode say so.
    const auto manga = testsupport::readFile(tmp / "manga.mobi");
    EXPECT_EQ(exth_of(manga, 527), std::vector<std::string>{"rtl"});
    EXPECT_EQ(exth_of(manga, 525), std::vector<std::string>{"horizontal-rl"});

    testsupport::writeFile(tmp / "book.cbr", rar4_stored(rar_files));
    // Without --legacy-mobi the default output is AZW3, so book.cbr becomes book.azw3.
    run = run_comic({(tmp / "book.cbr").string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Found 3 images\n"), std::string::npos);
    expect_mobitool_opens(tmp / "book.azw3", tmp.path());
    run = run_comic({(tmp / "book.cbr").string(), "--legacy-mobi", "-o", (tmp / "cbr.mobi").string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    expect_mobitool_opens(tmp / "cbr.mobi", tmp.path());
    expect_no_leftovers(tmp.path());
}

TEST_F(ComicExe, ComicEpubInSpineOrder) {
    std::string manifest, spine;
    std::vector<flintmoor_test::ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                                     {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/content.opf")}};
    // Spine order differs from name order: pages come out in spine order.
    const std::vector<std::string> images = {"z.png", "a.png", "m.png"};
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The page document gets the id p0 and its image ip0, since ids must be unique within the
        // manifest.
        auto id = "p" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"text/" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>"
                    "<item id=\"i" + id + "\" href=\"img/" + images[i] + "\" media-type=\"image/png\"/>";
        // The spine lists only the page documents; an image gets its place in the book through the
        // document that shows it. Here z.png comes first because p0 shows it.
        spine += "<itemref idref=\"" + id + "\"/>";
        // The image path starts with ../ because it is relative to the document in OEBPS/text,
        // while the manifest's paths are relative to the package file in OEBPS.
        entries.push_back({"OEBPS/text/" + id + ".xhtml", flintmoor_test::xhtml("<img src=\"../img/" + images[i] + "\"/>")});
        entries.push_back({"OEBPS/img/" + images[i], page_png(static_cast<int>(i))});
    }
    // The package file is added after the loop because its manifest and spine are complete only
    // then.
    entries.push_back({"OEBPS/content.opf",
                       flintmoor_test::opf_xml("<dc:identifier id=\"uid\">x</dc:identifier><dc:title>E</dc:title>"
                                               "<dc:language>en</dc:language>",
                                               manifest, spine)});
    flintmoor_test::write_zip(tmp / "comic.epub", entries);
    auto run = run_comic({(tmp / "comic.epub").string(), "--title", "Epub Comic"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("EPUB: found 3 images in spine order\n"), std::string::npos) << run.err;
    expect_mobitool_opens(tmp / "comic.azw3", tmp.path());
    run = run_comic({(tmp / "comic.epub").string(), "--legacy-mobi"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    expect_mobitool_opens(tmp / "comic.mobi", tmp.path());
    expect_no_leftovers(tmp.path());
}

// An EPUB comic keeps what its package says: title, authors, language, cover and reading direction.
TEST_F(ComicExe, ComicEpubKeepsItsPackageMetadata) {
    std::string manifest, spine;
    std::vector<flintmoor_test::ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                                     {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/content.opf")}};
    for (int i = 0; i < 3; ++i) {
        const auto id = "p" + std::to_string(i), image = "img" + std::to_string(i) + ".png";
        // The cover is deliberately not the first image, so a book that simply took its first page
        // as cover would fail the EXTH 201 check below. The conditional needs its parentheses
        // because + binds more tightly than ?:.
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>"
                    "<item id=\"i" + id + "\" href=\"" + image + "\" media-type=\"image/png\"" +
                    (i == 1 ? " properties=\"cover-image\"" : "") + "/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        entries.push_back({"OEBPS/" + id + ".xhtml", flintmoor_test::xhtml("<img src=\"" + image + "\"/>")});
        entries.push_back({"OEBPS/" + image, page_png(i)});
    }
    // The reading direction is an attribute of the spine, passed as the last argument.
    entries.push_back({"OEBPS/content.opf",
                       flintmoor_test::opf_xml("<dc:identifier id=\"uid\">x</dc:identifier><dc:title>Kaze no Tani</dc:title>"
                                               "<dc:creator>Ann One</dc:creator><dc:creator>Bob Two</dc:creator>"
                                               "<dc:language>ja</dc:language>",
                                               manifest, spine, " page-progression-direction=\"rtl\"")});
    flintmoor_test::write_zip(tmp / "kaze.epub", entries);
    // No options are given, so the title, authors, language and direction checked below must come
    // from the package.
    auto run = run_comic({(tmp / "kaze.epub").string()}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("RTL (manga) mode enabled\n"), std::string::npos) << run.err;
    const auto book = testsupport::readFile(tmp / "kaze.azw3");
    EXPECT_EQ(exth_of(book, 503), std::vector<std::string>{"Kaze no Tani"});
    // Both creators must appear as separate values, in package order. The outer parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(exth_of(book, 100), (std::vector<std::string>{"Ann One", "Bob Two"}));
    EXPECT_EQ(exth_of(book, 524), std::vector<std::string>{"ja"});
    EXPECT_EQ(exth_of(book, 527), std::vector<std::string>{"rtl"});
    EXPECT_EQ(exth_of(book, 525), std::vector<std::string>{"horizontal-rl"});
    // The cover is the second page's image (EXTH 201 counts from the first image record).
    auto cover = exth_of(book, 201);
    // This must be an ASSERT, as the next check reads cover[0].
    ASSERT_EQ(cover.size(), 1u);
    // The value is a 32-bit binary number rather than text and counts from 0, so 1 means the
    // second image.
    EXPECT_EQ(palmdb_builder::get32(cover[0], 0), 1u);
    expect_mobitool_opens(tmp / "kaze.azw3", tmp.path());

    // The options still win.
    run = run_comic({(tmp / "kaze.epub").string(), "-o", (tmp / "o.azw3").string(), "--title", "T", "--author", "A",
                     "--language", "fr"},
                    tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto own = testsupport::readFile(tmp / "o.azw3");
    EXPECT_EQ(exth_of(own, 503), std::vector<std::string>{"T"});
    // The single --author replaces both creators of the package; it is not added to them.
    EXPECT_EQ(exth_of(own, 100), std::vector<std::string>{"A"});
    EXPECT_EQ(exth_of(own, 524), std::vector<std::string>{"fr"});
    expect_no_leftovers(tmp.path());
}

TEST_F(ComicExe, FailuresLeaveNothingBehind) {
    // The names carry image extensions, so the files are picked up as pages and fail only when
    // they are decoded.
    testsupport::writeFile(tmp / "bad" / "1.png", "not a png");
    testsupport::writeFile(tmp / "bad" / "2.jpg", "nor a jpeg");
    auto run = run_comic({(tmp / "bad").string()}, tmp.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: All images failed to load - no valid images to process\n"), std::string::npos) << run.err;

    flintmoor_test::write_zip(tmp / "bad.cbz", {{"1.png", "broken"}});
    // The same failure through an archive, where an extracted copy of the pages has to be cleaned
    // up as well.
    run = run_comic({(tmp / "bad.cbz").string()}, tmp.path());
    EXPECT_EQ(run.status, 1);

    // A webtoon whose pages are all broken.
    run = run_comic({(tmp / "bad").string(), "--webtoon"}, tmp.path());
    EXPECT_EQ(run.status, 1);
    // The mode message shows that the run got as far as webtoon handling before it failed.
    EXPECT_NE(run.err.find("Webtoon mode enabled\n"), std::string::npos);
    // The three runs above share one work folder, so a single scan covers them all.
    expect_no_leftovers(tmp.path());

    run = run_comic({(tmp / "bad").string(), "-d", "Kindle9"}, tmp.path());
    EXPECT_EQ(run.status, 1);
    // Only the start of the device list is compared, so devices added further down do not break
    // this check.
    EXPECT_NE(run.err.find("Error: unknown device 'Kindle9'. Valid devices: paperwhite, "), std::string::npos);
}

TEST_F(ComicExe, WebtoonStripsBuild) {
    for (int i = 0; i < 2; ++i)
        testsupport::writeFile(tmp / "wt" / ("s" + std::to_string(i) + ".png"),
                               png_of(gray_raster(400, 1800, [](int x, int y) -> std::uint8_t {
                                   // White bands cover rows 0 to 29 and 900 to 929 of each strip;
                                   // everywhere else the value is at most 199.
                                   return (y % 900) < 30 ? 255 : static_cast<std::uint8_t>((x * 5 + y * 3) % 200);
                               })));
    // No --webtoon is given: at 1800 / 400 = 4.5 times their width, the images must be recognised
    // by shape.
    auto run = run_comic({(tmp / "wt").string(), "-d", "Touch", "--legacy-mobi"}, tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Detected webtoon format\n"), std::string::npos);
    // Two strips of 1800 rows are joined end to end, 2 * 1800 = 3600, and the width stays 400.
    EXPECT_NE(run.err.find("Merged webtoon strip: 400x3600\n"), std::string::npos);
    expect_mobitool_opens(tmp / "wt.mobi", tmp.path());
    expect_no_leftovers(tmp.path());
}
