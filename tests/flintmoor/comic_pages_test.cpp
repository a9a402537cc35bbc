// Comic building blocks: page order, page geometry, crops, webtoon cuts, panels, package texts, archives.
#include <gtest/gtest.h>

#include <TestSupport.hpp>

#include "comic/comic.hpp"
#include "comic_support.hpp"
#include "epub_builder.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <unistd.h>

using namespace flintmoor;
using namespace comic_test;
namespace fs = std::filesystem;

namespace {

const comic::DeviceProfile kPaperwhite = *comic::find_device("paperwhite");

Raster decoded(const comic::PagePart& part) { return comic::decode_image(part.jpeg).value(); }

// A spread: left half dark, right half light, with a dark block in the bottom-left corner of the light side.
fs::path write_spread(const fs::path& dir) {
    auto img = gray_raster(1600, 1200, [](int x, int y) -> std::uint8_t {
        if (x < 800) return 40;
        if (x < 900 && y > 1100) return 0;
        return 220;
    });
    auto path = dir / "spread.png";
    testsupport::writeFile(path, png_of(img));
    return path;
}

// A w x h GIF with a pattern that does not compress away.
std::string gif_of(int w, int h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((x / 3 * (c + 1) + y / 2 * 7) % 256);
    auto img = vips::VImage::new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(".gif", &buf, &len);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

TEST(ComicInput, NaturalOrderAndImageNames) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    };
    const std::vector<Case> cases = {
        {{"page2.jpg", "page10.jpg", "page1.jpg"}, {"page1.jpg", "page2.jpg", "page10.jpg"}},
        {{"page1.jpg", "Page1.jpg"}, {"Page1.jpg", "page1.jpg"}},
        {{"a/02.png", "b/01.png"}, {"b/01.png", "a/02.png"}},
        {{"a/01.png", "b/01.png"}, {"a/01.png", "b/01.png"}},  // equal names keep their order
        {{"x.png", "1.png"}, {"1.png", "x.png"}},                // numbers before text
        {{"p99999999999999999999999.png", "p3.png"}, {"p3.png", "p99999999999999999999999.png"}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> paths(c.names.begin(), c.names.end());
        std::stable_sort(paths.begin(), paths.end(), comic::natural_name_less);
        std::vector<std::string> got;
        for (const auto& p : paths) got.push_back(p.string());
        EXPECT_EQ(got, c.sorted);
    }
    for (const char* yes : {"cover.JPG", "scan.TIFF", "a.webp", "b.jpeg"}) EXPECT_TRUE(comic::is_comic_image(yes)) << yes;
    for (const char* no : {".jpg", "notes.txt", "jpg", "a.pdf"}) EXPECT_FALSE(comic::is_comic_image(no)) << no;
    for (const char* bad : {"/etc/x.jpg", "../x.jpg", "a/../../x.jpg", "a\\..\\x.jpg", ""})
        EXPECT_FALSE(comic::is_safe_entry_name(bad)) << bad;
    for (const char* good : {"a/b.jpg", "a..b.jpg", "..x/b.jpg"}) EXPECT_TRUE(comic::is_safe_entry_name(good)) << good;
}

TEST(ComicInput, ComicInfoFieldsAndTitles) {
    testsupport::TempDir tmp;
    auto path = tmp / "ComicInfo.xml";
    testsupport::writeFile(path, "<?xml version=\"1.0\"?><ComicInfo><Series>Saga</Series><Number>3</Number>"
                                 "<Writer>Ann  Bob ,</Writer><Writer>Cy</Writer><Penciller>Dee</Penciller>"
                                 "<Manga> yes </Manga><LanguageISO>ja</LanguageISO></ComicInfo>");
    auto info = comic::read_comic_info(path).value();
    EXPECT_EQ(info.writers, (std::vector<std::string>{"Ann  Bob", "Cy"}));
    EXPECT_EQ(info.pencillers, std::vector<std::string>{"Dee"});
    EXPECT_TRUE(info.manga);
    EXPECT_EQ(info.language, "ja");
    EXPECT_EQ(comic::compose_comic_title(info), "Saga #3");
    info.title = "Dawn";
    EXPECT_EQ(comic::compose_comic_title(info), "Saga #3 - Dawn");
    info.number.reset();
    EXPECT_EQ(comic::compose_comic_title(info), "Saga - Dawn");
    info.series.reset();
    EXPECT_EQ(comic::compose_comic_title(info), "Dawn");

    for (auto [value, manga] : std::vector<std::pair<std::string, bool>>{{"YesAndRightToLeft", true}, {"No", false}}) {
        testsupport::writeFile(path, "<ComicInfo><Manga>" + value + "</Manga></ComicInfo>");
        EXPECT_EQ(comic::read_comic_info(path).value().manga, manga) << value;
    }
    // A malformed file keeps what came before the error.
    testsupport::writeFile(path, "<ComicInfo><Title>Kept</Title><Series>Broken</Seris></ComicInfo>");
    EXPECT_EQ(comic::read_comic_info(path).value().title, "Kept");

    // Invalid UTF-8 becomes U+FFFD; a UTF-16 file (with its byte order mark) is read as UTF-16.
    testsupport::writeFile(path, "<ComicInfo><Title>Caf\xE9</Title><Writer>\xC3\x28nn, Bob</Writer>"
                                 "<Summary>\xF0\x9F\x98</Summary></ComicInfo>");
    info = comic::read_comic_info(path).value();
    EXPECT_EQ(info.title, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(info.writers, (std::vector<std::string>{"\xEF\xBF\xBD(nn", "Bob"}));
    EXPECT_EQ(info.summary, "\xEF\xBF\xBD");
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<ComicInfo><Title>Wide</Title></ComicInfo>")) utf16 += std::string{c, '\0'};
    testsupport::writeFile(path, utf16);
    EXPECT_EQ(comic::read_comic_info(path).value().title, "Wide");
    // A declared single-byte encoding is converted, not replaced.
    testsupport::writeFile(path, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ComicInfo><Title>Caf\xE9</Title></ComicInfo>");
    EXPECT_EQ(comic::read_comic_info(path).value().title, "Caf\xC3\xA9");
}

TEST(ComicInput, InputKindsAndErrors) {
    testsupport::TempDir tmp;
    struct Case {
        std::string name;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{"book.pdf", "PDF support coming soon"},
                                           {"notes.txt", "Unsupported input format: .txt"},
                                           {"noext", "Cannot determine input type (not a directory and has no extension)"}}) {
        testsupport::writeFile(tmp / c.name, "x");
        auto r = comic::read_comic_input(tmp / c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    fs::create_directories(tmp / "empty");
    EXPECT_EQ(comic::read_comic_input(tmp / "empty").error(), "No image files found in " + (tmp / "empty").string());
}

TEST(ComicInput, ZipEntriesStayInsideAndEmptyArchivesLeaveNothing) {
    testsupport::TempDir tmp;
    const std::string png = png_of(gray_raster(30, 40, [](int, int) { return 100; }));
    flintmoor_test::write_zip(tmp / "hidden.cbz", {{"__MACOSX/._001.jpg", png}, {"folder/", ""}, {"sub/.hidden.png", png}});
    auto none = comic::read_comic_input(tmp / "hidden.cbz");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No image files found in CBZ archive");

    flintmoor_test::write_zip(tmp / "evil.zip", {{"../escape.png", png},
                                                 {"/abs.png", png},
                                                 {"ch/page10.png", png},
                                                 {"ch/page2.png", png},
                                                 {"comicinfo.xml", "<ComicInfo/>"}});
    {
        auto in = comic::read_comic_input(tmp / "evil.zip").value();
        ASSERT_EQ(in.pages.size(), 2u);
        EXPECT_EQ(in.pages[0].filename(), "page2.png");
        EXPECT_EQ(in.pages[1].filename(), "page10.png");
        EXPECT_TRUE(fs::exists(in.extraction.path() / "comicinfo.xml"));
        EXPECT_EQ(fs::status(in.extraction.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape.png"));
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".flintmoor_")) << e.path();

    // Bounds: an archive past the byte limit is refused.
    comic::ExtractLimits small;
    small.max_total_bytes = 100;
    EXPECT_FALSE(comic::read_comic_input(tmp / "evil.zip", small));
    small = {};
    small.max_entries = 2;
    EXPECT_FALSE(comic::read_comic_input(tmp / "evil.zip", small));
}

TEST(ComicInput, RarArchivesThroughBsdtar) {
    testsupport::TempDir tmp;
    const std::string png = png_of(gray_raster(30, 40, [](int, int) { return 100; }));
    testsupport::writeFile(tmp / "book.cbr", rar4_stored({{"p10.png", png},
                                                          {"p2.png", png},
                                                          {"x[1].png", png},
                                                          {"-rf.png", png},
                                                          {"../up.png", png},
                                                          {"sub/ComicInfo.xml", "<ComicInfo><Title>T</Title></ComicInfo>"}}));
    {
        auto in = comic::read_comic_input(tmp / "book.cbr");
        ASSERT_TRUE(in) << in.error();
        std::vector<std::string> names;
        for (const auto& p : in->pages) {
            names.push_back(p.filename().string());
            EXPECT_EQ(testsupport::readFile(p), png) << p;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"-rf.png", "p2.png", "p10.png", "x[1].png"}));
        EXPECT_TRUE(fs::exists(in->extraction.path() / "ComicInfo.xml"));
    }
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "up.png"));

    testsupport::writeFile(tmp / "broken.rar", "Rar!\x1a\x07\x00garbage");
    auto bad = comic::read_comic_input(tmp / "broken.rar");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("corrupted or unreadable CBR archive: ") ||
                bad.error().starts_with("bsdtar failed to list CBR contents: "))
        << bad.error();
}

// An archive is read by what it holds, whatever its name says: a ".cbr" ZIP goes through the ZIP reader (not
// the slower archive tool), a ".cbz" RAR through the archive tool.
TEST(ComicInput, ArchivesAreReadByWhatTheyHold) {
    testsupport::TempDir tmp;
    const std::string png = png_of(gray_raster(30, 40, [](int, int) { return 100; }));
    flintmoor_test::write_zip(tmp / "zip.cbr", {{"p2.png", png}, {"p1.png", png}});
    testsupport::writeFile(tmp / "rar.cbz", rar4_stored({{"p1.png", png}, {"p2.png", png}}));
    for (const char* name : {"zip.cbr", "rar.cbz"}) {
        SCOPED_TRACE(name);
        auto in = comic::read_comic_input(tmp / name);
        ASSERT_TRUE(in) << in.error();
        ASSERT_EQ(in->pages.size(), 2u);
        EXPECT_EQ(in->pages[0].filename(), "p1.png");
        EXPECT_EQ(testsupport::readFile(in->pages[1]), png);
        const std::string folder = in->extraction.path().filename().string();
        EXPECT_TRUE(folder.starts_with(std::string(name) == "zip.cbr" ? "flintmoor-cbz-" : "flintmoor-cbr-")) << folder;
    }
}

TEST(ComicPages, SpreadsSplitRotateOrStay) {
    testsupport::TempDir tmp;
    auto spread = write_spread(tmp.path());
    comic::PageSettings s;
    s.crop_level = 0;
    s.enhance = false;

    auto ltr = comic::process_page(0, 1, spread, kPaperwhite, s);
    ASSERT_EQ(ltr.parts.size(), 2u);
    for (const auto& p : ltr.parts) {
        EXPECT_EQ(p.width, 800);
        EXPECT_EQ(p.height, 1200);
    }
    EXPECT_LT(mean_of(decoded(ltr.parts[0]), 0, 0, 800, 1200), 60);
    EXPECT_GT(mean_of(decoded(ltr.parts[1]), 200, 0, 600, 1000), 200);

    s.rtl = true;
    auto rtl = comic::process_page(0, 1, spread, kPaperwhite, s);
    ASSERT_EQ(rtl.parts.size(), 2u);
    EXPECT_GT(mean_of(decoded(rtl.parts[0]), 200, 0, 600, 1000), 200);

    s.rtl = false;
    s.rotate_spreads = true;
    auto rotated = comic::process_page(0, 1, spread, kPaperwhite, s);
    ASSERT_EQ(rotated.parts.size(), 1u);
    EXPECT_EQ(rotated.parts[0].width, 1072);
    EXPECT_EQ(rotated.parts[0].height, 1429);
    // Clockwise: the dark left half is now on top, the dark bottom-left block at the top-left.
    auto r = decoded(rotated.parts[0]);
    EXPECT_LT(mean_of(r, 0, 0, 1072, 600), 60);
    EXPECT_LT(mean_of(r, 10, 720, 60, 60), 30);
    EXPECT_GT(mean_of(r, 1000, 720, 60, 60), 200);

    s.rotate_spreads = false;
    s.split_spreads = false;
    auto whole = comic::process_page(0, 1, spread, kPaperwhite, s);
    ASSERT_EQ(whole.parts.size(), 1u);
    EXPECT_EQ(whole.parts[0].width, 1072);
    EXPECT_EQ(whole.parts[0].height, 804);

    s.split_spreads = true;
    s.webtoon = true;  // webtoon slices are never split
    EXPECT_EQ(comic::process_page(0, 1, spread, kPaperwhite, s).parts.size(), 1u);
}

TEST(ComicPages, CropLevels) {
    // 30-pixel white borders around a dark drawing go at level 1; a 10-pixel border on a 1000-pixel side stays.
    auto bordered = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        return (x >= 30 && x < 770 && y >= 30 && y < 970) ? static_cast<std::uint8_t>((x + y) % 50) : 255;
    });
    auto cropped = comic::crop_margins(bordered);
    EXPECT_EQ(cropped.width, 740);
    EXPECT_EQ(cropped.height, 940);
    auto thin = gray_raster(1000, 1000, [](int x, int y) -> std::uint8_t {
        return (x >= 10 && x < 990 && y >= 10 && y < 990) ? 20 : 255;
    });
    EXPECT_EQ(comic::crop_margins(thin).width, 1000);
    EXPECT_EQ(comic::crop_margins(gray_raster(9, 50, [](int x, int) -> std::uint8_t { return x < 3 ? 255 : 0; })).width, 9);

    // A page number in the bottom band: b = round(0.06 * 1000) = 60 rows removed.
    auto numbered = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        if (y >= 100 && y < 850 && x >= 100 && x < 700) return static_cast<std::uint8_t>((x * 7 + y * 3) % 200);
        if (y >= 960 && y < 975 && x >= 395 && x < 405) return 0;  // the number
        return 255;
    });
    auto no_number = comic::crop_page_numbers(numbered);
    EXPECT_EQ(no_number.height, 940);
    EXPECT_EQ(no_number.width, 800);
    // Wide text in the band is no page number.
    auto caption = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        if (y >= 960 && y < 965 && x >= 100 && x < 700) return 0;
        return 255;
    });
    EXPECT_EQ(comic::crop_page_numbers(caption).height, 1000);

    // Both steps through process_page: a light page body (too faint to count as ink next to the number) with
    // 40-pixel white borders left, right and top, a drawing, and a page number near the bottom edge.
    testsupport::TempDir tmp;
    auto page = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        if (x < 40 || x >= 760 || y < 40 || y >= 990) return 255;  // the bottom border is under 2 %: it stays
        if (y >= 950 && y < 965 && x >= 395 && x < 405) return 0;
        if (y >= 100 && y < 700 && x >= 100 && x < 700 && (x + y) % 40 < 2) return 0;  // line art
        return 228;
    });
    testsupport::writeFile(tmp / "p.png", png_of(page));
    comic::PageSettings s;
    s.enhance = false;
    for (auto [level, w, h] : std::vector<std::tuple<int, int, int>>{{0, 800, 1000}, {1, 720, 960}, {2, 720, 902}}) {
        s.crop_level = static_cast<std::uint8_t>(level);
        auto r = comic::process_page(0, 1, tmp / "p.png", kPaperwhite, s);
        ASSERT_EQ(r.parts.size(), 1u) << level;
        EXPECT_EQ(r.parts[0].width, w) << level;
        EXPECT_EQ(r.parts[0].height, h) << level;
    }
}

namespace {

// A text page: ragged lines of dark "words" on white, 60-pixel margins, a short last line.
Raster text_page(int w, int h) {
    return gray_raster(w, h, [=](int x, int y) -> std::uint8_t {
        if (x < 60 || x >= w - 60 || y < 60 || y >= h - 60) return 255;
        const int line = (y - 60) / 24, in_line = (y - 60) % 24;
        if (in_line >= 14) return 255;
        const int last = (h - 120) / 24 - 1;
        if (line > last) return 255;
        const int end = line == last ? 60 + w / 5 : w - 60 - (line * 37) % 140;  // ragged right
        if (x >= end) return 255;
        if ((x / 9) % 6 == 5) return 255;                // word gaps
        return (x + 2 * in_line) % 5 < 3 ? 30 : 255;      // strokes
    });
}

// A painting: shading from top to bottom and a texture all the way to every edge.
Raster painting(int w, int h) {
    return gray_raster(w, h, [=](int x, int y) {
        return static_cast<std::uint8_t>(20 + y * 150 / h + (x * 37 + y * 11) % 60);
    });
}

std::size_t dark_pixels(const Raster& r) {
    auto g = comic::to_gray(r);
    return static_cast<std::size_t>(std::count_if(g.px.begin(), g.px.end(), [](std::uint8_t v) { return v < 128; }));
}

}  // namespace

namespace {

// Block letters E, N, D, each 5 units wide and 7 tall with a gap of 2 units between them, their top left corner at
// (x0, y0): true where a letter has ink.
bool end_lettering(int x, int y, int x0, int y0, int unit) {
    static constexpr const char* kGlyphs[3][7] = {
        {"#####", "#....", "#....", "####.", "#....", "#....", "#####"},
        {"#...#", "##..#", "#.#.#", "#.#.#", "#..##", "#...#", "#...#"},
        {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}};
    if (x < x0 || y < y0) return false;
    const int col = (x - x0) / unit, row = (y - y0) / unit;
    if (row >= 7 || col >= 3 * 7 - 2) return false;
    if (col % 7 >= 5) return false;
    return kGlyphs[col / 7][row][col % 7] == '#';
}

}  // namespace

// The page-number trim takes a small mark near the top or bottom edge, never lettering of the picture's own: an
// "END" under a webtoon's last panel stays at the default crop as it does at --crop 1.
TEST(ComicPages, PageNumberTrimTakesOnlyPageNumbers) {
    // A last strip: line art down to 900, then white with "END" drawn 56 pixels tall near the bottom edge.
    auto art = [](int x, int y) -> std::uint8_t { return (x + y) % 40 >= 20 && (x + y) % 40 < 22 ? 0 : 255; };
    auto strip = [=](int w, int h, auto&& mark) {
        return gray_raster(w, h, [=](int x, int y) -> std::uint8_t {
            if (y < 900) return art(x, y);
            return mark(x, y) ? 0 : 255;
        });
    };
    const auto ended = strip(800, 1200, [](int x, int y) { return end_lettering(x, y, 324, 1128, 8); });
    const auto numbered = strip(800, 1200, [](int x, int y) { return y >= 1160 && y < 1178 && x >= 392 && x < 408; });
    // On a tall strip a mark of number size 100 pixels above the edge is deeper than a margin of a page this wide.
    const auto tall = gray_raster(800, 6000, [=](int x, int y) -> std::uint8_t {
        if (y < 5000) return art(x, y);
        return y >= 5900 && y < 5918 && x >= 392 && x < 408 ? 0 : 255;
    });
    const struct {
        const char* name;
        const Raster& page;
        int height;
    } cases[] = {{"END lettering", ended, 1200}, {"page number", numbered, 1200 - 72}, {"deep in a tall strip", tall, 6000}};
    for (const auto& c : cases) EXPECT_EQ(comic::crop_page_numbers(comic::crop_margins(c.page)).height, c.height) << c.name;

    // Through process_page in webtoon mode: --crop 1 and --crop 2 keep the same strip.
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp / "last.png", png_of(ended));
    comic::PageSettings s;
    s.enhance = false;
    s.webtoon = true;
    for (int level : {1, 2}) {
        s.crop_level = static_cast<std::uint8_t>(level);
        const auto r = comic::process_page(0, 1, tmp / "last.png", kPaperwhite, s);
        ASSERT_EQ(r.parts.size(), 1u) << level;
        EXPECT_EQ(r.parts[0].height, 1200) << level;
    }
}

// The default crop (margins, then page numbers) takes only plain borders: a painting keeps every pixel, a text
// page every line of its text; a plain band wider than a scanner's border is part of the page.
TEST(ComicPages, DefaultCropKeepsPaintingsAndTextPagesWhole) {
    auto default_crop = [](const Raster& r) { return comic::crop_page_numbers(comic::crop_margins(r)); };
    const auto art = painting(1024, 698);
    const auto art_cropped = default_crop(art);
    EXPECT_EQ(art_cropped.width, 1024);
    EXPECT_EQ(art_cropped.height, 698);

    const auto text = text_page(800, 1000);
    const auto text_cropped = default_crop(text);
    EXPECT_EQ(dark_pixels(text_cropped), dark_pixels(text));
    EXPECT_EQ(text_cropped.width, 680);  // only the white margins went

    // A picture on a wide white ground (a quarter of the page below it) keeps its ground.
    const auto vignette = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        return y < 750 ? static_cast<std::uint8_t>((x * 7 + y * 3) % 200) : 255;
    });
    EXPECT_EQ(comic::crop_margins(vignette).height, 1000);
    // A border with one dark speck in it is not plain: that side stays.
    const auto specked = gray_raster(800, 1000, [](int x, int y) -> std::uint8_t {
        if (x == 400 && y == 5) return 0;
        return (x >= 30 && x < 770 && y >= 30 && y < 970) ? static_cast<std::uint8_t>((x + y) % 50) : 255;
    });
    const auto specked_cropped = comic::crop_margins(specked);
    EXPECT_EQ(specked_cropped.width, 740);
    EXPECT_EQ(specked_cropped.height, 970);

    // Through process_page at the default level.
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp / "text.png", png_of(text_page(800, 1000)));
    comic::PageSettings s;
    s.enhance = false;
    s.jpeg_quality = 40;  // under the record cap, so that the page is not scaled down
    auto r = comic::process_page(0, 1, tmp / "text.png", kPaperwhite, s);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].width, 680);
    EXPECT_EQ(r.parts[0].height, 854);  // down to the last line's ink
}

TEST(ComicPages, PixelRules) {
    // Transparency flattens onto white with integer arithmetic.
    Raster rgba{2, 1, 4, {200, 100, 0, 0, 200, 100, 0, 128}};
    auto flat = comic::flatten_alpha_onto_white(rgba);
    EXPECT_EQ(flat.bands, 3);
    EXPECT_EQ((std::vector<std::uint8_t>(flat.px.begin(), flat.px.end())),
              (std::vector<std::uint8_t>{255, 255, 255, (200 * 128 + 255 * 127) / 255, (100 * 128 + 255 * 127) / 255,
                                         (255 * 127) / 255}));
    // A flat page passes the contrast pass unchanged; a dull one is stretched to full range.
    auto flat_gray = gray_raster(50, 50, [](int, int) { return 128; });
    EXPECT_EQ(comic::stretch_contrast(flat_gray).px, flat_gray.px);
    auto dull = comic::stretch_contrast(gray_raster(100, 100, [](int x, int) { return static_cast<std::uint8_t>(100 + x / 2); }));
    EXPECT_EQ(*std::min_element(dull.px.begin(), dull.px.end()), 0);
    EXPECT_EQ(*std::max_element(dull.px.begin(), dull.px.end()), 255);
    // Small images are never enlarged; colour shows in a small logo only on colour screens.
    EXPECT_EQ(comic::fit_within(flat_gray, 1072, 1448).width, 50);
    Raster logo = comic::to_rgb(gray_raster(320, 320, [](int, int) { return 200; }));
    EXPECT_FALSE(comic::has_colour(logo));
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) logo.row(y)[x * 3] = 255, logo.row(y)[x * 3 + 1] = 0;
    EXPECT_TRUE(comic::has_colour(logo));
    // Cover fill crops to the screen's aspect.
    auto wide = comic::center_crop_to_aspect(gray_raster(2000, 1448, [](int, int) { return 0; }), kPaperwhite);
    EXPECT_EQ(wide.width, 1072);
    EXPECT_EQ(wide.height, 1448);
}

TEST(ComicPages, NoOptimizeKeepsJpegBytes) {
    testsupport::TempDir tmp;
    auto img = gray_raster(300, 400, [](int x, int y) { return static_cast<std::uint8_t>((x + y) % 256); });
    auto jpeg = comic::encode_jpeg(img, 70).value();
    testsupport::writeFile(tmp / "a.jpg", jpeg);
    testsupport::writeFile(tmp / "b.png", png_of(img));
    comic::PageSettings s;
    s.optimize = false;
    auto a = comic::process_page(0, 2, tmp / "a.jpg", kPaperwhite, s);
    ASSERT_EQ(a.parts.size(), 1u);
    EXPECT_EQ(a.parts[0].jpeg, jpeg);
    auto b = comic::process_page(1, 2, tmp / "b.png", kPaperwhite, s);
    ASSERT_EQ(b.parts.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(b.parts[0].jpeg[0]), 0xFF);
    testsupport::writeFile(tmp / "c.png", "not an image");
    auto c = comic::process_page(0, 1, tmp / "c.png", kPaperwhite, s);
    EXPECT_TRUE(c.parts.empty());
    EXPECT_TRUE(c.skip_reason);
}

TEST(ComicWebtoon, DetectMergeAndCut) {
    testsupport::TempDir tmp;
    auto tall = gray_raster(80, 300, [](int, int) { return 10; });
    auto square = gray_raster(80, 240, [](int, int) { return 10; });  // exactly 3 x width
    testsupport::writeFile(tmp / "a.png", png_of(tall));
    testsupport::writeFile(tmp / "b.png", png_of(square));
    EXPECT_TRUE(comic::detect_webtoon({tmp / "a.png", tmp / "a.png"}));
    EXPECT_FALSE(comic::detect_webtoon({tmp / "a.png", tmp / "b.png"}));

    // Busy artwork everywhere: cut every 1448 rows with 144 rows repeated.
    auto busy = gray_raster(100, 4000, [](int x, int y) { return static_cast<std::uint8_t>(((x * 37) ^ (y * 11)) & 0xFF); });
    auto pages = comic::split_strip(busy, 1448);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].height, 1448);
    EXPECT_EQ(pages[1].height, 1448);
    EXPECT_EQ(pages[2].height, 4000 - 2 * (1448 - 144));
    EXPECT_EQ(std::vector<std::uint8_t>(pages[1].row(0), pages[1].row(0) + 100),
              std::vector<std::uint8_t>(busy.row(1448 - 144), busy.row(1448 - 144) + 100));

    // A quiet gutter inside the cut window is where the cut falls.
    auto gutter = gray_raster(100, 3000, [](int x, int y) -> std::uint8_t {
        if (y >= 1300 && y < 1320) return 255;
        return static_cast<std::uint8_t>(((x * 37) ^ (y * 11)) & 0xFF);
    });
    auto cut = comic::split_strip(gutter, 1448);
    ASSERT_GE(cut.size(), 2u);
    EXPECT_GE(cut[0].height, 1300);
    EXPECT_LE(cut[0].height, 1320);
    EXPECT_EQ(comic::split_strip(gray_raster(10, 1737, [](int, int) { return 1; }), 1448).size(), 1u);

    // Merging centres narrower images on a light background.
    auto strip = comic::merge_strip({gray_raster(70, 10, [](int, int) { return 250; }), gray_raster(80, 10, [](int, int) { return 0; })});
    EXPECT_EQ(strip.width, 80);
    EXPECT_EQ(strip.height, 20);
    EXPECT_EQ(strip.row(0)[0], 255);   // background
    EXPECT_EQ(strip.row(0)[5 * 3], 250);  // image placed at x = 5
}

TEST(ComicWebtoon, ChunksAndPageFiles) {
    testsupport::TempDir tmp;
    std::vector<fs::path> sources;
    for (int i = 0; i < 3; ++i) {
        auto p = tmp / ("s" + std::to_string(i) + ".png");
        testsupport::writeFile(p, png_of(gray_raster(60, 1000, [](int x, int y) { return static_cast<std::uint8_t>((x * y) & 0xFF); })));
        sources.push_back(p);
    }
    fs::create_directories(tmp / "out");
    auto pages = comic::prepare_webtoon(sources, kPaperwhite, 2000, tmp / "out").value();
    // 2 chunks: 2000 rows (cut into 2 pages) and 1000 rows (one page).
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].filename(), "page_0000.png");
    EXPECT_EQ(pages[2].filename(), "page_0002.png");
}

TEST(ComicPanels, GridDetectionAndOrder) {
    auto page = comic::encode_jpeg(grid_page(1000, 1000, 10), 90).value();
    auto panels = comic::detect_panels(page);
    ASSERT_TRUE(panels);
    ASSERT_EQ(panels->size(), 4u);
    comic::sort_panels(*panels, "horizontal-lr");
    const std::vector<std::pair<double, double>> lr = {{0, 0}, {50, 0}, {0, 50}, {50, 50}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR((*panels)[i].x, lr[i].first, 1.0) << i;
        EXPECT_NEAR((*panels)[i].y, lr[i].second, 1.0) << i;
        EXPECT_NEAR((*panels)[i].width, 49.5, 1.0);
        EXPECT_NEAR((*panels)[i].height, 49.5, 1.0);
    }
    comic::sort_panels(*panels, comic::resolve_panel_order(std::nullopt, true));
    EXPECT_NEAR((*panels)[0].x, 50, 1.0);
    EXPECT_NEAR((*panels)[0].y, 0, 1.0);
    EXPECT_EQ(comic::resolve_panel_order("Horizontal-LR", false), "horizontal-lr");
    EXPECT_EQ(comic::resolve_panel_order("vertical-rl", false), "vertical-rl");

    std::vector<comic::Panel> col = {{4.9, 60, 10, 10}, {3.0, 10, 10, 10}};
    comic::sort_panels(col, "vertical-lr");
    EXPECT_EQ(col[0].y, 10);

    auto splash = gray_raster(500, 700, [](int x, int y) { return static_cast<std::uint8_t>((x * 13 + y * 7) % 251); });
    EXPECT_FALSE(comic::detect_panels(comic::encode_jpeg(splash, 90).value()));
    EXPECT_FALSE(comic::detect_panels(comic::encode_jpeg(gray_raster(19, 1000, [](int, int) { return 0; }), 90).value()));
    auto strips = gray_raster(400, 600, [](int x, int y) -> std::uint8_t {
        return (y >= 295 && y < 305) ? 255 : static_cast<std::uint8_t>((x * 13 + y * 7) % 251);
    });
    auto two = comic::detect_panels(comic::encode_jpeg(strips, 95).value());
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_NEAR((*two)[0].width, 100, 0.01);

    // A text page is no grid of panels: its lines and words are too small to be panels.
    const auto text_panels = comic::detect_panels(comic::encode_jpeg(text_page(1072, 1448), 90).value());
    EXPECT_FALSE(text_panels) << text_panels->size();

    std::vector<comic::Panel> one = {{0, 0, 50, 100}};
    EXPECT_EQ(comic::panel_markup(one, false),
              "  <div id=\"panels\" style=\"position:absolute;top:0;left:0;width:100%;height:100%\">\n"
              "    <div class=\"panel\" style=\"position:absolute;left:0.0%;top:0.0%;width:50.0%;height:100.0%\"></div>\n"
              "  </div>\n");
    EXPECT_EQ(comic::panel_markup(one, true).find('\n'), std::string::npos);
}

TEST(ComicPackage, Texts) {
    comic::BookMeta meta;
    meta.title = "A & <B>";
    meta.identifier = "flintmoor-comic-7";
    meta.resolution = {1072, 1448};
    meta.cover_id = "img0000";
    auto opf = comic::comic_opf_text(meta, 3);
    EXPECT_NE(opf.find("    <dc:title>A &amp; &lt;B&gt;</dc:title>\n"), std::string::npos);
    EXPECT_NE(opf.find("    <dc:creator>flintmoor</dc:creator>\n"), std::string::npos);
    EXPECT_NE(opf.find("    <dc:language>en</dc:language>\n"), std::string::npos);
    EXPECT_NE(opf.find("  <meta name=\"cover\" content=\"img0000\"/>\n"), std::string::npos);
    EXPECT_NE(opf.find("<meta name=\"original-resolution\" content=\"1072x1448\"/>"), std::string::npos);
    EXPECT_NE(opf.find("  <spine toc=\"ncx\" page-progression-direction=\"ltr\">\n"), std::string::npos);
    EXPECT_NE(opf.find("    <itemref idref=\"page0002\"/>\n  </spine>\n</package>\n"), std::string::npos);
    EXPECT_EQ(opf.find("writing-mode"), std::string::npos);
    EXPECT_EQ(opf.find("book-type"), std::string::npos);
    meta.rtl = meta.has_panels = true;
    opf = comic::comic_opf_text(meta, 1);
    EXPECT_NE(opf.find("    <meta name=\"writing-mode\" content=\"horizontal-rl\"/>\n    <meta name=\"book-type\" "
                       "content=\"comic\"/>\n    <meta name=\"region-mag\" content=\"true\"/>\n"),
              std::string::npos);
    EXPECT_NE(opf.find("page-progression-direction=\"rtl\""), std::string::npos);

    auto ncx = comic::comic_ncx_text("id-1", 2);
    EXPECT_NE(ncx.find("  <docTitle><text>Comic</text></docTitle>\n"), std::string::npos);
    EXPECT_NE(ncx.find("    <navPoint id=\"page0001\" playOrder=\"2\">\n      <navLabel><text>Page 2</text></navLabel>\n"
                       "      <content src=\"page_0001.xhtml\"/>\n    </navPoint>\n"),
              std::string::npos);

    comic::PagePart part{"", 800, 1200};
    auto page = comic::comic_page_text(4, part, "", false);
    EXPECT_EQ(page,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>\n"
              "<title>Page 5</title>\n"
              "<link href=\"comic.css\" type=\"text/css\" rel=\"stylesheet\"/>\n"
              "<meta name=\"viewport\" content=\"width=800, height=1200\"/>\n"
              "</head><body style=\"background-color:#000000;\">\n<div style=\"text-align:center;\">\n"
              "<img width=\"800\" height=\"1200\" src=\"images/page_0004.jpg\"/>\n</div>\n</body></html>\n");
    EXPECT_EQ(comic::comic_page_text(0, part, "", true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Page "
              "1</title></head><body><div><img src=\"images/page_0000.jpg\" alt=\"page 1\" width=\"800\" "
              "height=\"1200\"/></div></body></html>");
}

TEST(ComicDevices, LookupAndAliases) {
    EXPECT_EQ(comic::find_device("PAPERWHITE")->width, 1072u);
    EXPECT_EQ(comic::find_device("Touch")->name, "k34");
    EXPECT_EQ(comic::find_device("DX")->name, "kdx");
    EXPECT_FALSE(comic::find_device("k3"));
    EXPECT_FALSE(comic::find_device("colorsoft")->grayscale);
    EXPECT_EQ(comic::valid_device_names(),
              "paperwhite, oasis, scribe, basic, colorsoft, kpw6, fire-hd-10, kpw5, scribe2025, scribe-colorsoft, "
              "kindle2024, k34, k57, k810, kpw1, kdx");
}

// A folder with damaged GIFs beside good pages gives one result: the same pages skipped for the same reasons
// and the same book bytes, on one thread or eight, run after run.
TEST(ComicPipeline, DamagedImagesGiveOneResultAtAnyThreadCount) {
    testsupport::TempDir tmp;
    flintmoor_test::ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
    const auto pages = tmp / "pages";
    const std::string wide = gif_of(400, 300), tall = gif_of(300, 400);
    std::string scrambled = tall;
    std::fill_n(scrambled.begin() + static_cast<std::ptrdiff_t>(scrambled.size() / 3), 300, '\xFF');
    testsupport::writeFile(pages / "01.png", png_of(grid_page(600, 800, 20)));
    testsupport::writeFile(pages / "02.gif", wide.substr(0, wide.size() * 3 / 5));  // cut short
    testsupport::writeFile(pages / "03.gif", scrambled);                            // broken image data
    testsupport::writeFile(pages / "04.gif", tall.substr(0, 40));                   // a header and nothing else
    testsupport::writeFile(pages / "05.gif", tall);
    testsupport::writeFile(pages / "06.png", png_of(grid_page(600, 800, 30)));
    testsupport::writeFile(pages / "07.gif", scrambled);
    std::optional<std::string> first_book, first_report;
    for (int threads : {1, 8, 8, 1, 8}) {
        SCOPED_TRACE(threads);
        const auto out = tmp / "book.azw3";
        std::expected<void, std::string> built;
        testing::internal::CaptureStderr();
        tbb::task_arena(threads).execute([&] { built = comic::build_comic(pages, out, kPaperwhite, {}); });
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built) << built.error() << log;
        // The skipped pages with their reasons (printed as each worker finishes), and the page count.
        std::vector<std::string> report;
        for (const auto& line : flintmoor::text::split_lines(log))
            if (line.starts_with("Warning: skipping") || line.starts_with("Processed into")) report.emplace_back(line);
        std::sort(report.begin(), report.end());
        std::string joined;
        for (const auto& line : report) joined += line + "\n";
        EXPECT_EQ(log.find("(image error)"), std::string::npos) << log;
        EXPECT_NE(joined.find("Warning: skipping " + (pages / "03.gif").string() + " ("), std::string::npos) << joined;
        EXPECT_NE(joined.find("Warning: skipping " + (pages / "04.gif").string() + " ("), std::string::npos) << joined;
        const auto book = testsupport::readFile(out);
        if (!first_book) {
            first_book = book;
            first_report = joined;
            continue;
        }
        EXPECT_EQ(joined, *first_report);
        EXPECT_TRUE(book == *first_book);
    }
}

// Pages over the record size are fitted by parallel work while the image lock is held, and a page that fails to
// decode is read again holding the lock alone. A thread waiting inside the fitting must not take up another page
// meanwhile: if that page fails, it waits for the lock it holds itself. Run in a child with an alarm, so that a
// hang fails the test instead of stopping the suite.
TEST(ComicPipeline, ManyLargeAndDamagedPagesFinishAtAFewThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir tmp;
    const auto pages = tmp / "pages";
    std::string scrambled = gif_of(300, 400);
    std::fill_n(scrambled.begin() + static_cast<std::ptrdiff_t>(scrambled.size() / 3), 300, '\xFF');
    const std::string large = png_of(grid_page(600, 800, 20));  // over the record size as a page
    for (int i = 0; i < 48; ++i)
        testsupport::writeFile(pages / fmt::format("{:02}.{}", i, i % 2 ? "gif" : "png"), i % 2 ? scrambled : large);
    const auto build = [&] {
        alarm(120);
        bool built = true;
        for (int threads : {2, 3, 4})
            tbb::task_arena(threads).execute([&] { built = built && comic::build_comic(pages, tmp / "book.azw3", kPaperwhite, {}); });
        std::exit(built ? 0 : 1);
    };
    EXPECT_EXIT(build(), testing::ExitedWithCode(0), "Processed into 24 pages");
}
