// Books whose spine holds images or SVG pages, covers in image formats the cover record cannot carry, and the
// author records of books with other contributors.
#include "base64_support.hpp"
#include "epub_builder.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_build.hpp"
#include "mobi/mobi_check.hpp"
#include "mobi/mobi_dump.hpp"
#include "mobi/mobi_rewrite.hpp"
#include "epub/opf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <vips/vips8>

#include <map>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// A w x h picture with a gradient, encoded by its suffix (".jpg", ".png", ".gif").
std::string picture(int w, int h, const char* suffix) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((x * (c + 1) + y) % 256);
    auto img = vips::VImage::new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(suffix, &buf, &len);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

std::string item(const std::string& id, const std::string& href, const std::string& type, const std::string& extra = "") {
    return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\"" + extra + "/>";
}

struct Book {
    testsupport::TempDir dir;
    opf::Package package;
};

// A package in a folder: files by href, manifest items, spine idrefs.
std::unique_ptr<Book> make_book(const std::map<std::string, std::string>& files, const std::string& manifest,
                                const std::vector<std::string>& spine, const std::string& extra_meta = "") {
    auto book = std::make_unique<Book>();
    for (const auto& [href, data] : files) testsupport::writeFile(book->dir / "OEBPS" / href, data);
    std::string refs;
    for (const auto& id : spine) refs += "<itemref idref=\"" + id + "\"/>";
    testsupport::writeFile(book->dir / "OEBPS/content.opf",
                           flintmoor_test::opf_xml("<dc:identifier id=\"uid\">urn:x</dc:identifier><dc:title>Pictures</dc:title>"
                                                   "<dc:creator>Ann</dc:creator><dc:language>ja</dc:language>" + extra_meta,
                                                   manifest, refs));
    auto loaded = opf::load_package(book->dir / "OEBPS/content.opf");
    EXPECT_TRUE(loaded) << loaded.error();
    if (loaded) book->package = std::move(*loaded);
    return book;
}

// Builds KF8-only and dual; both must read back clean. Gives the KF8-only file's bytes.
std::string build_both(const Book& book) {
    std::string kf8;
    for (bool kf8_only : {true, false}) {
        const auto out = book.dir / (kf8_only ? "out.azw3" : "out.mobi");
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = kf8_only;
        testing::internal::CaptureStderr();
        auto built = mobi::build_mobi(book.package, out, inputs);
        const auto log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(built) << (built ? "" : built.error()) << log;
        if (!built) return {};
        mobi_check::ReadbackOptions expect;
        expect.expected_title = book.package.title;
        if (!book.package.creators.empty()) expect.expected_author = book.package.creators.front();
        auto report = mobi_check::self_check_mobi(out, expect);
        EXPECT_TRUE(report);
        if (!report) return {};
        EXPECT_TRUE(report->errors.empty()) << (kf8_only ? "azw3: " : "mobi: ") << report->errors.front();
        if (kf8_only) kf8 = testsupport::readFile(out);
    }
    return kf8;
}

// Entries of the KF8 skeleton index: one per content file.
std::size_t skeletons(const std::string& file) {
    auto dump = mobi_dump::dump_bytes(file);
    if (!dump) return 0;
    const auto at = dump->find("mobi.skeleton_index = ");
    if (at == std::string::npos) return 0;
    const std::string record = dump->substr(at + 22, dump->find('\n', at) - at - 22);
    const std::string key = "indx[" + record + "].total_entry_count = ";
    const auto count = dump->find(key);
    return count == std::string::npos ? 0 : std::stoul(dump->substr(count + key.size()));
}

// The cover image record of a built file; empty when the file has none.
std::string cover_of(const std::string& file) {
    auto parsed = mobi_rewrite::parse_record0(file);
    if (!parsed || !parsed->cover_record || *parsed->cover_record + 1 >= parsed->offsets.size()) return {};
    const auto at = parsed->offsets[*parsed->cover_record];
    return file.substr(at, parsed->offsets[*parsed->cover_record + 1] - at);
}

}  // namespace

// Each bitmap in the spine is one page: the XHTML item its fallback chain reaches, else a page made to hold it.
TEST(SpineImages, OnePagePerImage) {
    const std::string jpg = picture(600, 800, ".jpg");
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string manifest;
        std::vector<std::string> spine;
        std::vector<std::string> pages;          // the book's spine as built
        std::map<std::string, std::string> made;  // made page -> its image
    };
    const std::vector<Case> cases = {
        {"JPEGs, the first with an XHTML fallback",
         {{"images/01.jpg", jpg}, {"images/02.jpg", jpg}, {"images/03.jpg", jpg},
          {"text/p1.xhtml", flintmoor_test::xhtml("<p>First page.</p><img src=\"../images/01.jpg\" alt=\"\"/>")}},
         item("i1", "images/01.jpg", "image/jpeg", " fallback=\"p1\"") + item("i2", "images/02.jpg", "image/jpeg") +
             item("i3", "images/03.jpg", "image/jpeg") + item("p1", "text/p1.xhtml", "application/xhtml+xml"),
         {"i1", "i2", "i3"},
         {"text/p1.xhtml", "images/02.jpg.xhtml", "images/03.jpg.xhtml"},
         {{"images/02.jpg.xhtml", "images/02.jpg"}, {"images/03.jpg.xhtml", "images/03.jpg"}}},
        {"XHTML and bitmaps mixed, a chain through another image",
         {{"a.xhtml", flintmoor_test::xhtml("<h1>Start</h1><p>Words before the pictures.</p>")},
          {"pics/b.png", picture(300, 200, ".png")},
          {"pics/c.gif", picture(200, 300, ".gif")},
          {"pics/c2.jpg", jpg},
          {"c.xhtml", flintmoor_test::xhtml("<p>The third picture, described.</p>")},
          {"d.xhtml", flintmoor_test::xhtml("<p>Words after.</p>")}},
         item("a", "a.xhtml", "application/xhtml+xml") + item("b", "pics/b.png", "image/png") +
             item("c", "pics/c.gif", "image/gif", " fallback=\"c2\"") +
             item("c2", "pics/c2.jpg", "image/jpeg", " fallback=\"cx\"") + item("cx", "c.xhtml", "application/xhtml+xml") +
             item("d", "d.xhtml", "application/xhtml+xml"),
         {"a", "b", "c", "d"},
         {"a.xhtml", "pics/b.png.xhtml", "c.xhtml", "d.xhtml"},
         {{"pics/b.png.xhtml", "pics/b.png"}}},
        {"a fallback shared by several images stands for none of them; a looping chain; a missing image",
         {{"1.jpg", jpg}, {"2.jpg", jpg}, {"3.jpg", jpg}, {"none.xhtml", flintmoor_test::xhtml("<p>No pictures here.</p>")}},
         item("a", "1.jpg", "image/jpeg", " fallback=\"n\"") + item("b", "2.jpg", "image/jpeg", " fallback=\"n\"") +
             item("c", "3.jpg", "image/jpeg", " fallback=\"c\"") + item("m", "gone.jpg", "image/jpeg") +
             item("n", "none.xhtml", "application/xhtml+xml"),
         {"a", "m", "b", "c"},
         {"1.jpg.xhtml", "2.jpg.xhtml", "3.jpg.xhtml"},
         {{"1.jpg.xhtml", "1.jpg"}, {"2.jpg.xhtml", "2.jpg"}, {"3.jpg.xhtml", "3.jpg"}}},
        {"a made page's name already taken; a name that needs escaping",
         {{"x&y%.jpg", jpg}, {"x&y%.jpg.xhtml", flintmoor_test::xhtml("<p>Unrelated.</p>")}},
         item("i", "x&amp;y%25.jpg", "image/jpeg") + item("t", "x&amp;y%25.jpg.xhtml", "application/xhtml+xml"),
         {"i", "t"},
         {"x&y%.jpg-2.xhtml", "x&y%.jpg.xhtml"},
         {{"x&y%.jpg-2.xhtml", "x&y%.jpg"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto book = make_book(c.files, c.manifest, c.spine);
        const auto src = mobi::book_source(book->package).value();
        EXPECT_EQ(src.spine, c.pages);
        for (const auto& [page, image] : c.made) {
            // A made page holds the image at its size, with a viewport of that size, like a comic page.
            auto text = src.read(page);
            ASSERT_TRUE(text) << page;
            const auto size = mobi::image_size(c.files.at(image));
            ASSERT_TRUE(size);
            const auto w = std::to_string(size->first), h = std::to_string(size->second);
            EXPECT_NE(text->find("<meta name=\"viewport\" content=\"width=" + w + ", height=" + h + "\"/>"), std::string::npos)
                << *text;
            EXPECT_NE(text->find("<img width=\"" + w + "\" height=\"" + h + "\" src=\""), std::string::npos) << *text;
        }
        const auto kf8 = build_both(*book);
        ASSERT_FALSE(kf8.empty());
        EXPECT_EQ(skeletons(kf8), c.pages.size());
    }
}

// An SVG content document in the spine becomes an XHTML page holding the SVG inline: an independent reader
// opens both files, finds the SVG as a page of the KF8 part, and the MOBI7 part keeps its text.
TEST(SpineSvg, PageHoldsTheSvgAndOtherReadersOpenIt) {
    const std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
                            "<!-- page one -->\n"
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" "
                            "viewBox=\"0 0 600 800\"><image width=\"600\" height=\"400\" xlink:href=\"pic.jpg\"/>"
                            "<text x=\"50\" y=\"500\">Vellichor lanterns drift</text></svg>\n";
    auto book = make_book({{"pages/one.svg", svg},
                           {"pages/pic.jpg", picture(60, 40, ".jpg")},
                           {"ch1.xhtml", flintmoor_test::xhtml("<p>Chapter text quillwort.</p>")}},
                          item("s", "pages/one.svg", "image/svg+xml") + item("p", "pages/pic.jpg", "image/jpeg") +
                              item("c", "ch1.xhtml", "application/xhtml+xml"),
                          {"s", "c"});
    const auto src = mobi::book_source(book->package);
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->spine, (std::vector<std::string>{"pages/one.svg.xhtml", "ch1.xhtml"}));
    const auto kf8 = build_both(*book);
    ASSERT_FALSE(kf8.empty());
    EXPECT_EQ(skeletons(kf8), 2u);

    if (!fs::exists("/usr/bin/mobitool")) GTEST_SKIP() << "mobitool is not installed";
    for (const char* name : {"out.azw3", "out.mobi"}) {
        SCOPED_TRACE(name);
        testsupport::TempDir dir;
        auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-e", "-o", dir.path().string(), (book->dir / name).string()},
                                               dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        auto epub = opf::open_epub(dir / "out.epub");
        ASSERT_TRUE(epub) << epub.error();
        // The first page is an XHTML document with the SVG inline, its picture resolved to a resource of the book.
        const auto page = testsupport::readFile(epub->opf_path().parent_path() / "part00000.html");
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(page.c_str())) << page;
        const auto html = doc.document_element();
        EXPECT_STREQ(html.name(), "html");
        EXPECT_STREQ(html.attribute("xmlns").value(), "http://www.w3.org/1999/xhtml");
        const auto root = html.child("body").child("svg");
        ASSERT_TRUE(root) << page;
        EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
        EXPECT_STREQ(root.child("text").child_value(), "Vellichor lanterns drift");
        const std::string picture_ref = root.child("image").attribute("xlink:href").value();
        EXPECT_FALSE(picture_ref.empty());
        EXPECT_NE(picture_ref, "pic.jpg");
        EXPECT_TRUE(fs::exists(epub->opf_path().parent_path() / picture_ref)) << picture_ref;
    }
    // The MOBI7 part of the dual file keeps the SVG page's text before the chapter's.
    testsupport::TempDir dir;
    auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-7", "-d", "-o", dir.path().string(), (book->dir / "out.mobi").string()},
                                           dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto text7 = testsupport::readFile(dir / "out.rawml");
    const auto svg_text = text7.find("Vellichor lanterns drift");
    ASSERT_NE(svg_text, std::string::npos) << text7;
    EXPECT_LT(svg_text, text7.find("Chapter text quillwort."));
}

// The MOBI7 part of a dual file shows a picture wrapped in SVG as the picture, the SVG's drawn text as its
// alternative text and a line after it; an SVG drawing without a picture is left as it is.
TEST(SpineSvg, Mobi7ShowsSvgWrappedPicturesAsImages) {
    const std::string wrapped =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 60 40\">"
        "<title>Not drawn</title><image width=\"60\" height=\"40\" xlink:href=\"pic.jpg\"/>"
        "<text x=\"5\" y=\"30\">Gloaming <tspan>orchard</tspan></text></svg>";
    const std::string drawing = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"5\" height=\"5\"/>"
                                "<text>Bare sketch</text></svg>";
    auto book = make_book({{"ch1.xhtml", flintmoor_test::xhtml("<p>Before.</p><div>" + wrapped + "</div><p>Inline " + wrapped +
                                                              "</p>" + drawing + "<p>After marram.</p>")},
                           {"pic.jpg", picture(60, 40, ".jpg")}},
                          item("c", "ch1.xhtml", "application/xhtml+xml") + item("p", "pic.jpg", "image/jpeg"), {"c"});
    ASSERT_FALSE(build_both(*book).empty());
    if (!fs::exists("/usr/bin/mobitool")) GTEST_SKIP() << "mobitool is not installed";
    testsupport::TempDir dir;
    auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-7", "-d", "-o", dir.path().string(), (book->dir / "out.mobi").string()},
                                           dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto text7 = testsupport::readFile(dir / "out.rawml");
    const std::string img = "<img recindex=\"00001\" alt=\"Gloaming orchard\"/>";
    const auto first = text7.find(img + "<div>Gloaming orchard</div>");
    ASSERT_NE(first, std::string::npos) << text7;
    EXPECT_NE(text7.find("<p>Inline " + img + "<span>Gloaming orchard</span></p>"), std::string::npos) << text7;
    EXPECT_EQ(text7.find("xlink:href"), std::string::npos) << text7;
    EXPECT_EQ(text7.find("Not drawn"), std::string::npos) << text7;
    // The drawing without a picture keeps its markup and text.
    const auto sketch = text7.find("<svg");
    ASSERT_NE(sketch, std::string::npos) << text7;
    EXPECT_NE(text7.find("Bare sketch", sketch), std::string::npos) << text7;
    EXPECT_LT(first, text7.find("After marram."));
}

// An SVG page that cannot be put in an XHTML page refuses the book with its reason; no file is written.
TEST(SpineSvg, RefusesWhatCannotBeAPage) {
    struct Case {
        const char* name;
        std::string svg;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"entities declared in the doctype",
         "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY w \"Word\">]><svg xmlns=\"http://www.w3.org/2000/svg\"><text>&w;</text></svg>",
         "declares entities"},
        {"another root element", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body/></html>",
         "has no <svg> root element"},
        {"a prefixed root", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:text>Hi</s:text></s:svg>", "has no <svg> root element"},
        {"an unfinished prolog", "<?xml version=\"1.0\"", "has no <svg> root element"},
        {"not UTF-8", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"><text>caf\xe9</text></svg>"), "is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto book = make_book({{"one.svg", c.svg}, {"ch1.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}},
                              item("s", "one.svg", "image/svg+xml") + item("c", "ch1.xhtml", "application/xhtml+xml"), {"c", "s"});
        const auto out = book->dir / "out.azw3";
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = true;
        testing::internal::CaptureStderr();
        auto built = mobi::build_mobi(book->package, out, inputs);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(built);
        EXPECT_NE(built.error().find("SVG page one.svg " + std::string(c.reason)), std::string::npos) << built.error();
        EXPECT_FALSE(fs::exists(out));
    }
}

// Through the whole build: a made page's image shows in the book, and the pages are as many as the images.
TEST(SpineImages, MangaBuildsWithEveryPicture) {
    const std::string jpg = picture(400, 600, ".jpg");
    std::map<std::string, std::string> files;
    std::string manifest;
    std::vector<std::string> spine;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "img/" + std::to_string(i) + ".jpg";
        files[name] = jpg;
        manifest += item("p" + std::to_string(i), name, "image/jpeg", i == 1 ? " properties=\"cover-image\"" : "");
        spine.push_back("p" + std::to_string(i));
    }
    auto book = make_book(files, manifest, spine,
                          "<meta property=\"rendition:layout\">pre-paginated</meta>");
    ASSERT_EQ(mobi::book_source(book->package)->spine.size(), 5u);
    const auto kf8 = build_both(*book);
    ASSERT_FALSE(kf8.empty());
    EXPECT_EQ(skeletons(kf8), 5u);
    auto parsed = mobi_rewrite::parse_record0(kf8);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->cover_record);
}

// A GIF (or other non-JPEG/PNG) cover is stored as a JPEG, so the cover and thumbnail records read back.
TEST(Covers, GifCoverBecomesJpeg) {
    for (const char* suffix : {".gif", ".jpg", ".png"}) {
        SCOPED_TRACE(suffix);
        const std::string cover = std::string("cover") + suffix;
        const std::string type = std::string(suffix) == ".gif" ? "image/gif" : std::string(suffix) == ".png" ? "image/png" : "image/jpeg";
        // Small enough to be stored as it is, unless its kind must change.
        auto book = make_book({{cover, picture(60, 80, suffix)}, {"c.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}},
                              item("cv", cover, type, " properties=\"cover-image\"") + item("c", "c.xhtml", "application/xhtml+xml"),
                              {"c"});
        const auto cover_record = cover_of(build_both(*book));
        ASSERT_FALSE(cover_record.empty());
        const auto kind = mobi::sniff_image(cover_record);
        if (std::string(suffix) == ".png") EXPECT_EQ(kind, mobi::ImageKind::Png);
        else EXPECT_EQ(kind, mobi::ImageKind::Jpeg);
    }
}

// An SVG cover whose picture can't be decoded names the picture; one that comes out blank is no cover, and the
// next cover rule's picture is the cover instead.
TEST(Covers, BlankSvgCoverIsNoCover) {
    const std::string jpg = picture(300, 400, ".jpg");
    auto svg_of = [](const std::string& embedded) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"300\" "
               "height=\"400\" viewBox=\"0 0 300 400\"><image width=\"300\" height=\"400\" xlink:href=\"data:image/jpeg;base64," +
               flintmoor_test::base64(embedded) + "\"/></svg>";
    };
    const std::string fallback = picture(60, 80, ".jpg");
    // Cut inside the picture data, past the start of the scan: libjpeg reads what is there, the rest grey.
    const std::string cut_data = jpg.substr(0, jpg.find("\xFF\xDA") + (jpg.size() - jpg.find("\xFF\xDA")) / 2);
    const std::string damaged = fmt::format("Warning: SVG cover front.svg: picture 1 (image/jpeg, {} bytes) is damaged "
                                            "and decodes only in part: Premature end of JPEG file\n",
                                            cut_data.size());
    const std::string undecodable = "Warning: SVG cover front.svg: picture 1 (image/jpeg, 120 bytes) cannot be decoded: ";
    const struct {
        const char* name;
        std::string embedded;
        bool fallback;
        const char* cover;  // "drawn", "fallback" or "" (none)
        std::string warning;  // the picture's
    } cases[] = {
        {"whole picture", jpg, true, "drawn", ""},
        {"cut picture, another cover named", jpg.substr(0, 120), true, "fallback", undecodable},
        {"cut picture alone", jpg.substr(0, 120), false, "", undecodable},
        {"picture cut inside its data", cut_data, true, "drawn", damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> files = {{"front.svg", svg_of(c.embedded)},
                                                    {"c.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}};
        std::string manifest = item("cv", "front.svg", "image/svg+xml", " properties=\"cover-image\"") +
                               item("c", "c.xhtml", "application/xhtml+xml");
        if (c.fallback) {
            files["art/cover-art.jpg"] = fallback;
            manifest += item("art", "art/cover-art.jpg", "image/jpeg");
        }
        auto book = make_book(files, manifest, {"c"});
        for (bool kf8_only : {true, false}) {
            SCOPED_TRACE(kf8_only ? "azw3" : "mobi");
            const auto out = book->dir / (kf8_only ? "out.azw3" : "out.mobi");
            flintmoor::BuildOptions inputs;
            inputs.kf8_only = kf8_only;
            testing::internal::CaptureStderr();
            auto built = mobi::build_mobi(book->package, out, inputs);
            const auto log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(built) << built.error() << log;
            const bool cut = c.embedded.size() == 120;
            EXPECT_EQ(log.find("Warning: SVG cover front.svg: picture 1") != std::string::npos, !c.warning.empty()) << log;
            if (!c.warning.empty()) EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            EXPECT_EQ(log.find("Warning: SVG cover front.svg comes out blank; it is not the book's cover") != std::string::npos, cut)
                << log;
            const auto record = cover_of(testsupport::readFile(out));
            if (std::string(c.cover).empty()) {
                EXPECT_TRUE(record.empty());
            } else if (std::string(c.cover) == "fallback") {
                // The same picture (a JFIF header may be put in front)
                EXPECT_TRUE(record.ends_with(fallback.substr(fallback.find("\xFF\xDB")))) << record.size();
            } else {
                EXPECT_EQ(mobi::sniff_image(record), mobi::ImageKind::Jpeg);
                EXPECT_NE(record, fallback);
            }
        }
    }
}

// An illustrator and a translator (by role attribute and by a refining role) are not authors of the built book.
TEST(Authors, OnlyTheAuthorInTheAuthorRecords) {
    auto book = make_book({{"c.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}}, item("c", "c.xhtml", "application/xhtml+xml"), {"c"},
                          "<dc:creator opf:role=\"ill\">Drawer</dc:creator><dc:creator id=\"t\">Translator</dc:creator>"
                          "<meta refines=\"#t\" property=\"role\" scheme=\"marc:relators\">trl</meta>");
    const auto kf8 = build_both(*book);
    ASSERT_FALSE(kf8.empty());
    auto parsed = mobi_rewrite::parse_record0(kf8);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(mobi_rewrite::exth_values(parsed->record0, 100), std::vector<std::string>{"Ann"});
}

// Each author has an author record of its own, and an ISBN reaches its record whichever way the package gives it.
TEST(Authors, OneRecordPerAuthorAndTheIsbn) {
    const struct {
        const char* identifier;
        const char* isbn;
    } cases[] = {
        {"<dc:identifier opf:scheme=\"ISBN\">978-0-14-143951-8</dc:identifier>", "9780141439518"},
        {"<dc:identifier>urn:isbn:0141439513</dc:identifier>", "0141439513"},
        // Schemes as pandoc and other tools write them
        {"<dc:identifier opf:scheme=\"ISBN-13\">9780141439518</dc:identifier>", "9780141439518"},
        {"<dc:identifier opf:scheme=\"ISBN-10\">0-14-143951-3</dc:identifier>", "0141439513"},
        {"<dc:identifier opf:scheme=\"isbn13\">978 0 14 143951 8</dc:identifier>", "9780141439518"},
        {"<dc:identifier opf:scheme=\"DOI\">10.1000/182</dc:identifier>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto book = make_book({{"c.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}}, item("c", "c.xhtml", "application/xhtml+xml"),
                              {"c"}, std::string("<dc:creator>Bob</dc:creator>") + c.identifier);
        const auto kf8 = build_both(*book);
        ASSERT_FALSE(kf8.empty());
        auto parsed = mobi_rewrite::parse_record0(kf8);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(mobi_rewrite::exth_values(parsed->record0, 100), (std::vector<std::string>{"Ann", "Bob"}));
        EXPECT_EQ(mobi_rewrite::exth_values(parsed->record0, 104),
                  c.isbn ? std::vector<std::string>{c.isbn} : std::vector<std::string>{});
    }
}

// An SVG illustration too large for a record is stored drawn, as a JPEG under the cap; a dual file (whose MOBI7
// part reads no SVG) stores a small one drawn too.
TEST(Images, SvgIllustrationsBecomeBitmapsUnderTheCap) {
    std::string big = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400 300\">";
    for (int i = 0; big.size() < 300 * 1024; ++i)
        big += "<circle cx=\"" + std::to_string(i % 400) + "\" cy=\"" + std::to_string((i * 7) % 300) +
               "\" r=\"3\" fill=\"#" + std::to_string(100000 + i % 800000) + "\"/>";
    big += "</svg>";
    const std::string small = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"5\" height=\"5\"/></svg>";
    auto book = make_book({{"c.xhtml", flintmoor_test::xhtml("<p>Text.</p><img src=\"big.svg\"/><img src=\"small.svg\"/>")},
                           {"big.svg", big},
                           {"small.svg", small}},
                          item("c", "c.xhtml", "application/xhtml+xml") + item("b", "big.svg", "image/svg+xml") +
                              item("s", "small.svg", "image/svg+xml"),
                          {"c"});
    build_both(*book);
    for (const char* name : {"out.azw3", "out.mobi"}) {
        SCOPED_TRACE(name);
        const auto file = testsupport::readFile(book->dir / name);
        auto parsed = mobi_rewrite::parse_record0(file);
        ASSERT_TRUE(parsed);
        std::size_t jpegs = 0, svgs = 0;
        for (std::size_t j = 0; j + 1 < parsed->offsets.size(); ++j) {
            const auto record = std::string_view(file).substr(parsed->offsets[j], parsed->offsets[j + 1] - parsed->offsets[j]);
            EXPECT_LE(record.size(), mobi::kMaxImageRecord) << j;
            if (record.starts_with("\xFF\xD8")) ++jpegs;
            if (record.starts_with("<svg")) ++svgs;
        }
        const bool dual = std::string_view(name) == "out.mobi";
        EXPECT_EQ(jpegs, dual ? 2u : 1u);
        EXPECT_EQ(svgs, dual ? 0u : 1u);
    }
}

// An SVG cover, small or over a record, is drawn as a JPEG inside the cover box and becomes the cover record.
TEST(Covers, SvgCoverIsDrawnAsJpeg) {
    std::string shapes;
    for (int i = 0; i < 6000; ++i) shapes += "<rect x=\"" + std::to_string(i % 600) + "\" y=\"" + std::to_string(i % 900) + "\" width=\"3\" height=\"5\" fill=\"#" + std::to_string(100000 + i) + "\"/>";
    for (const std::string& body : {std::string("<rect width=\"600\" height=\"900\" fill=\"#246\"/>"), shapes}) {
        SCOPED_TRACE(body.size());
        const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"900\" "
                                "viewBox=\"0 0 600 900\">" + body + "<text x=\"40\" y=\"400\">Title</text></svg>\n";
        auto book = make_book({{"images/cover.svg", svg}, {"c.xhtml", flintmoor_test::xhtml("<p>Text.</p>")}},
                              item("cv", "images/cover.svg", "image/svg+xml", " properties=\"cover-image\"") +
                                  item("c", "c.xhtml", "application/xhtml+xml"),
                              {"c"});
        const auto cover = cover_of(build_both(*book));
        ASSERT_FALSE(cover.empty());
        EXPECT_EQ(mobi::sniff_image(cover), mobi::ImageKind::Jpeg);
        EXPECT_LE(cover.size(), mobi::kMaxImageRecord);
        // Read back with the test's own libvips, which the converter no longer starts for an SVG.
        ASSERT_EQ(VIPS_INIT("flintmoor-test"), 0);
        auto img = vips::VImage::new_from_buffer(cover.data(), cover.size(), "");
        EXPECT_LE(img.width(), mobi::kCoverMaxWidth);
        EXPECT_LE(img.height(), mobi::kCoverMaxHeight);
        if (body.size() < 100) EXPECT_EQ(img.height(), 2400);  // drawn for the cover box, not at the declared 600 x 900
    }
}

// The text is made while an SVG cover is drawn, for the record the drawing is expected to give: a cover that cannot
// be drawn stays an SVG record, and the text's reference to it says so, as it says JPEG for one that is drawn.
TEST(Covers, TextRefersToTheCoverRecordItGets) {
    for (const bool drawable : {true, false}) {
        SCOPED_TRACE(drawable);
        const std::string svg = drawable ? "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"900\"><rect "
                                           "width=\"600\" height=\"900\" fill=\"#246\"/></svg>"
                                         : "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"900\"><rect";
        auto book = make_book({{"images/cover.svg", svg},
                               {"c.xhtml", flintmoor_test::xhtml("<p><img src=\"images/cover.svg\" alt=\"\"/>Text.</p>")}},
                              item("cv", "images/cover.svg", "image/svg+xml", " properties=\"cover-image\"") +
                                  item("c", "c.xhtml", "application/xhtml+xml"),
                              {"c"});
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = true;
        inputs.no_compress = true;
        testing::internal::CaptureStderr();
        auto built = mobi::build_mobi(book->package, book->dir / "out.azw3", inputs);
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built) << built.error() << log;
        EXPECT_EQ(log.find("could not be drawn") == std::string::npos, drawable) << log;
        const auto file = testsupport::readFile(book->dir / "out.azw3");
        EXPECT_EQ(file.find("kindle:embed:0001?mime=image/jpeg") != std::string::npos, drawable);
        EXPECT_EQ(file.find("kindle:embed:0001?mime=image/svg+xml") != std::string::npos, !drawable);
    }
}
