// EPUB output: identifiers, escaping, images, content documents, the two book packages and the
// EPUB3 dictionary layer.
#include "epub/epub_build.hpp"

#include "epubout_support.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>

namespace fs = std::filesystem;
using namespace flintmoor::epub_build;

namespace {

// A package folder: "book.opf" plus the given files.
struct SourceBook {
    testsupport::TempDir tmp;
    fs::path opf;

    // The three XML fragments are pasted in unescaped, so a caller must escape them itself and can
    // also put in invalid bytes on purpose. The files are keyed by their real names relative to
    // the package folder: a manifest href of "pic%20one.png" goes with the key "pic one.png".
    SourceBook(const std::string& metadata, const std::string& manifest, const std::string& spine,
               const std::map<std::string, std::string>& files) {
        opf = tmp / "src" / "book.opf";
        fs::create_directories(opf.parent_path());
        testsupport::writeFile(
            opf, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                 "version=\"2.0\" unique-identifier=\"uid\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                 "xmlns:opf=\"http://www.idpf.org/2007/opf\">" +
                     metadata + "</metadata>\n<manifest>" + manifest + "</manifest>\n<spine>" + spine +
                     "</spine>\n</package>\n");
        for (const auto& [name, data] : files) {
            auto path = opf.parent_path() / name;
            // A name may contain folders, as in "Text/ch1.xhtml", and only the folder of book.opf
            // exists at this point.
            fs::create_directories(path.parent_path());
            testsupport::writeFile(path, data);
        }
    }
    // Loads the package from disk again on each call. A load error is thrown, which fails the test
    // with the loader's message instead of dereferencing a result that holds no package.
    flintmoor::opf::Package package() const {
        auto p = flintmoor::opf::load_package(opf);
        if (!p) throw std::runtime_error(p.error());
        return *p;
    }
    // Output goes beside the "src" folder and not into it, so a written EPUB does not end up among
    // the files of the book it was made from.
    fs::path out(const std::string& name) const { return tmp / name; }
};

// The href is inserted as it stands, so it must already be percent-encoded and XML-escaped. Text
// passed as extra has to begin with a space, because it directly follows the closing quote of
// media-type.
std::string item(const std::string& id, const std::string& href, const std::string& type = "application/xhtml+xml",
                 const std::string& extra = "") {
    return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\"" + extra + "/>";
}
std::string ref(const std::string& id) { return "<itemref idref=\"" + id + "\"/>"; }
// The title matters beyond the head element: the writers use it as the content document's title
// and as its label in the table of contents.
std::string page(const std::string& body, const std::string& title = "t") {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title + "</title></head><body>" + body +
           "</body></html>";
}

// Keeps the order in which read_zip returns the entries, since the tests compare the sequence and
// not just the set of names.
std::vector<std::string> entry_names(const fs::path& epub) {
    std::vector<std::string> names;
    for (const auto& e : epubout_test::read_zip(epub)) names.push_back(e.name);
    return names;
}

// An absent entry gives a placeholder with its name instead of stopping the test, so a failed
// comparison shows which file was not there. The placeholder is an unclosed tag and therefore
// fails parses_as_xml too.
std::string entry(const fs::path& epub, const std::string& name) {
    auto entries = epubout_test::read_zip(epub);
    auto* e = epubout_test::find_entry(entries, name);
    return e ? e->data : "<missing " + name + ">";
}

// This tests well-formedness, not validity against a schema. The encoding is given so that pugixml
// does not guess it. Text without any element is an error for pugixml, which is why callers exempt
// the mimetype entry.
bool parses_as_xml(const std::string& text) {
    pugi::xml_document doc;
    return doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
}

// The text between the "<div>" line and the "</div>" line of a content document.
std::string body_of(const std::string& xhtml) {
    auto b = xhtml.find("<body>\n<div>\n");
    // Searching from the end finds the wrapper's own closing div, even when the converted body
    // contains div elements itself.
    auto e = xhtml.rfind("\n</div>\n</body>");
    if (b == std::string::npos || e == std::string::npos) return "<no body>";
    // 13 is the length of the opening marker: 6 for the body tag, 5 for the div tag and 2 line
    // breaks.
    return xhtml.substr(b + 13, e - b - 13);
}

}  // namespace

TEST(EpubFoundations, IdentifierTitleAuthorAndEscaping) {
    // Fixed literals catch a change in how the identifier is derived. Such a change would give an
    // existing book a new identity when it is built again.
    EXPECT_EQ(uuid_from_source("abc"), "urn:uuid:e71fa219-0541-474b-b5d9-02190cdc4623");
    EXPECT_EQ(uuid_from_source("Dictionary"), "urn:uuid:2e498936-822d-4eb5-b875-3f7c6270f96d");

    // An option that is set but empty counts as not given. The title then falls back to the
    // package's and after that to "Dictionary", and the author falls back to "flintmoor". A
    // non-empty option wins over the package.
    EpubWriterOptions empty_title{std::string(), std::string(), std::nullopt};
    EXPECT_EQ(resolve_title(empty_title, "Pkg"), "Pkg");
    EXPECT_EQ(resolve_title(empty_title, ""), "Dictionary");
    EXPECT_EQ(resolve_title({std::string("Over"), std::nullopt, std::nullopt}, "Pkg"), "Over");
    EXPECT_EQ(resolve_author(empty_title, ""), "flintmoor");
    EXPECT_EQ(resolve_author({std::nullopt, std::string("A"), std::nullopt}, "B"), "A");

    // With no option, identifier or title to go by, the UUID comes from the text "Dictionary", the
    // same value as in the second literal above. The third writer option replaces that source
    // text, so "abc" gives the first literal.
    SourceBook none("", item("c", "c.xhtml"), ref("c"), {{"c.xhtml", page("<p>x</p>")}});
    EXPECT_EQ(book_uuid({}, none.package()), "urn:uuid:2e498936-822d-4eb5-b875-3f7c6270f96d");
    EXPECT_EQ(book_uuid({std::nullopt, std::nullopt, std::string("abc")}, none.package()),
              "urn:uuid:e71fa219-0541-474b-b5d9-02190cdc4623");

    // Text content keeps both kinds of quotes. The attribute form also escapes the double quote
    // but not the apostrophe, so its result belongs between double quotes only.
    EXPECT_EQ(flintmoor::text::escape_text("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
    EXPECT_EQ(flintmoor::text::escape_attribute("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
    // Two digits are a minimum width, not a limit, so numbers from 100 on keep all their digits.
    EXPECT_EQ(number2(1), "01");
    EXPECT_EQ(number2(100), "100");
}

TEST(EpubFoundations, ImagesAreNumberedOnceWithTheirExtensions) {
    // Manifest images are numbered first, in manifest order, and images found only through a
    // page's links follow. The listed file gone.png does not exist and uses up no number, so the
    // next image gets 05. The page links to "pic one.png" as well, but that image is already
    // numbered and is not copied twice.
    SourceBook book("<meta name=\"cover\" content=\"a2\"/>",
                    item("a1", "cover", "image/png") + item("a2", "images/cover", "image/jpeg") +
                        item("a3", "Photo.JPEG", "image/jpeg") + item("a4", "x.", "image/gif") +
                        item("a5", "gone.png", "image/png") + item("a6", "pic%20one.png", "image/x-png") +
                        item("c", "Text/c.xhtml"),
                    ref("c"),
                    {{"cover", "1"},
                     {"images/cover", "2"},
                     {"Photo.JPEG", "3"},
                     {"x.", "4"},
                     {"pic one.png", "6"},
                     {"extra.png", "7"},
                     {"Text/c.xhtml", page("<img src=\"../pic%20one.png\"/><img src=\"../extra.png\"/>")}});
    auto copied = copy_images(book.package());
    std::vector<std::string> hrefs;
    for (const auto& i : copied.images) hrefs.push_back(i.href + " " + i.media_type + " " + i.bytes);
    // The extension is the lower-cased text after the last dot. With no dot, the bare name "cover"
    // serves as the extension itself, while "images/cover", which has a slash, gives "img". A
    // trailing dot leaves it empty, hence "img_04.". The media type is taken from the manifest
    // unchanged, even image/x-png; the unlisted extra.png gets image/png.
    EXPECT_EQ(hrefs, (std::vector<std::string>{"images/img_01.cover image/png 1", "images/img_02.img image/jpeg 2",
                                               "images/img_03.jpeg image/jpeg 3", "images/img_04. image/gif 4",
                                               "images/img_05.png image/x-png 6", "images/img_06.png image/png 7"}));
    // Stops the test here if the count is wrong, since the checks below index into the vector.
    ASSERT_EQ(copied.images.size(), 6u);
    // The cover is found through the item id in the metadata, not through the file name: item a1
    // is the one whose file is called "cover", yet a2 is marked.
    EXPECT_TRUE(copied.images[1].is_cover);
    EXPECT_EQ(copied.images[1].entry_name, "OEBPS/images/img_02.img");
    EXPECT_EQ(copied.images[1].id, "img_02");
    // The map goes from the decoded path inside the package to a zero-based index into images, so
    // img_05 is found at 4.
    EXPECT_EQ(copied.map.at("pic one.png"), 4u);
    // The flag selects the EPUB 3 form, where the cover is marked by a manifest property. EPUB 2
    // names it in a metadata element instead, so the plain item must come out without the
    // property.
    EXPECT_EQ(write_manifest_items({copied.images[1]}, true),
              "    <item id=\"img_02\" href=\"images/img_02.img\" media-type=\"image/jpeg\" properties=\"cover-image\"/>\n");
    EXPECT_EQ(write_manifest_items({copied.images[1]}, false),
              "    <item id=\"img_02\" href=\"images/img_02.img\" media-type=\"image/jpeg\"/>\n");
}

TEST(EpubContent, ConversionOfBodiesLinksAndImages) {
    // The first spine document is not valid UTF-8. It is left out without taking a number, so
    // ch1.xhtml becomes content_01 and chapter2.xhtml becomes content_02.
    SourceBook book(
        "<dc:title>Book</dc:title>",
        item("bad", "Text/bad.xhtml") + item("c1", "Text/ch1.xhtml") + item("c2", "Text/chapter2.xhtml") +
            item("i", "Images/a.jpg", "image/jpeg"),
        ref("bad") + ref("c1") + ref("c2"),
        {{"Text/bad.xhtml", "<html><body>\xff\xfe</body></html>"},
         {"Images/a.jpg", "jpg"},
         {"Text/ch1.xhtml",
          "<html><head><title>\n   A\n     Tale </title></head><BODY class=\"x\"><p>one<br>two &nbsp;3 < 4"
          "<span epub:type=\"t\" xml:lang=\"de\" lang=\"de\">s</span>"
          "<a href=\"chapter2.xhtml#sec\">a</a><a href=\"chapter2.xhtml#nope\">b</a><a href=\"#note\">c</a>"
          "<a href=\"#gone\">d</a><a href=\"notes.html\">e</a><a href=\"../Images/a.jpg\">f</a>"
          "<a href=\"https://x.org/\">g</a><a href=\"mailto:a@b\">h</a>"
          "<img src=\"../Images/a.jpg\" alt=\"\"><img src=\"missing.png\"><img alt=\"no src\"></p>"
          "<p id=\"note\">n</p><idx:entry><idx:orth>hw</idx:orth>kept<mbp:pagebreak/></idx:entry>"
          "<a href=\"content_3.html#hw_x\">hw</a></BODY></html>"},
         {"Text/chapter2.xhtml", "<html><head></head><body><h1 id=\"sec\">S</h1></body></html>"}});
    // Images have to be copied before the content is written, because the writer looks up the new
    // name for each picture link in this result.
    auto copied = copy_images(book.package());
    auto written = write_epub_content(book.package(), "Book", "de-AT", copied.images, copied.map);
    ASSERT_TRUE(written) << written.error();
    const auto& docs = *written;
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].href, "content_01.xhtml");
    EXPECT_EQ(docs[0].id, "content_01");
    // Line breaks and runs of spaces in a title shrink to single spaces. A document without a
    // title gets the book title passed to the writer.
    EXPECT_EQ(docs[0].title, "A Tale");
    EXPECT_EQ(docs[1].title, "Book");
    // A link to an existing anchor gets the new file name and keeps its fragment. If the anchor
    // does not exist the fragment is dropped, so "#gone" points to the start of its own document.
    // Links to files that are not content documents lose their href but keep their text, while web
    // and mail links stay. Images with no file or no src disappear. The index markup goes together
    // with the headword inside it. The string is split before the 3 because a hex escape would
    // otherwise take that digit in.
    EXPECT_EQ(body_of(docs[0].xhtml),
              "<p>one<br/>two \xC2\xA0" "3 &lt; 4<span lang=\"de\">s</span>"
              "<a href=\"content_02.xhtml#sec\">a</a><a href=\"content_02.xhtml\">b</a><a href=\"#note\">c</a>"
              "<a href=\"content_01.xhtml\">d</a><a>e</a><a>f</a>"
              "<a href=\"https://x.org/\">g</a><a href=\"mailto:a@b\">h</a>"
              "<img src=\"images/img_01.jpg\" alt=\"\"/></p><p id=\"note\">n</p>kept<a>hw</a>");
    // The language argument reaches both language attributes unchanged, region included.
    EXPECT_TRUE(docs[0].xhtml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de-AT\" lang=\"de-AT\">\n"
                                          "<head><title>A Tale</title></head>\n<body>\n<div>\n"));
    EXPECT_TRUE(docs[0].xhtml.ends_with("\n</div>\n</body>\n</html>\n"));
    EXPECT_TRUE(parses_as_xml(docs[0].xhtml));

    // A document without a body tag is wrapped whole.
    SourceBook bare("", item("c", "c.xhtml"), ref("c"), {{"c.xhtml", "<title>T</title><p>x"}});
    // An empty image list and map are valid input for a book without pictures.
    auto bare_written = write_epub_content(bare.package(), "Book", "en", {}, {});
    ASSERT_TRUE(bare_written) << bare_written.error();
    const auto& bare_docs = *bare_written;
    ASSERT_EQ(bare_docs.size(), 1u);
    EXPECT_EQ(bare_docs[0].title, "T");
    // With no head or body to separate them, the title element supplies the document title and
    // still stays in the body. The open paragraph is closed so that the result is XML.
    EXPECT_EQ(body_of(bare_docs[0].xhtml), "<title>T</title><p>x</p>");
}

// XHTML pages read as XHTML: self-closed elements end where they are closed, SVG and MathML keep their
// namespaces and the pictures an SVG links to; EPUB 2 gets XHTML 1.1 in place of HTML5's new elements.
TEST(EpubContent, XhtmlMarkupSurvives) {
    // Names such as viewBox and linearGradient are case-sensitive in SVG, and an HTML reading that
    // lower-cases names would break them. The image link is also the sole reference to pic.png in
    // this book.
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 10 10\">"
        "<image xlink:href=\"../Images/pic.png\" width=\"10\" height=\"10\"/><linearGradient id=\"g\"/></svg>";
    const std::string math = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>x</mi><mspace/></math>";
    SourceBook book("<dc:title>Book</dc:title>", item("c1", "Text/ch1.xhtml"), ref("c1"),
                    {{"Text/ch1.xhtml",
                      page("<p>before<a id=\"x\"/>after <span class=\"c\"/>tail<br/></p><p>next</p>" + svg + math +
                           "<section id=\"s\" class=\"k\"><p data-n=\"1\" role=\"note\" lang=\"fr\">t</p></section>"
                           "<p><mark>m</mark></p><script src=\"a.js\"/><p>after script</p>")},
                     {"Images/pic.png", "png"}});
    auto copied = copy_images(book.package());
    ASSERT_EQ(copied.images.size(), 1u);  // linked from the SVG only, not in the manifest
    EXPECT_EQ(copied.images[0].bytes, "png");
    // Of the whole drawing only the image link changes, to the copied file's name. Empty elements
    // come out as a start and an end tag here, unlike br, which stays self-closed.
    const std::string svg_out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 10 10\">"
        "<image xlink:href=\"images/img_01.png\" width=\"10\" height=\"10\"></image><linearGradient id=\"g\">"
        "</linearGradient></svg>";
    const std::string math_out = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>x</mi><mspace></mspace></math>";
    // An HTML reader ignores the slash in a self-closed a or span and would take the following
    // text into the element. The words "after" and "tail" must therefore stand outside them.
    const std::string head = "<p>before<a id=\"x\"></a>after <span class=\"c\"></span>tail<br/></p><p>next</p>" +
                             svg_out + math_out;
    const std::string tail = "<script src=\"a.js\"></script><p>after script</p>";

    auto epub3 = write_epub_content(book.package(), "Book", "en", copied.images, copied.map);
    ASSERT_TRUE(epub3) << epub3.error();
    EXPECT_EQ(body_of((*epub3)[0].xhtml),
              head + "<section id=\"s\" class=\"k\"><p data-n=\"1\" role=\"note\" lang=\"fr\">t</p></section>"
                     "<p><mark>m</mark></p>" + tail);
    EXPECT_TRUE(parses_as_xml((*epub3)[0].xhtml));

    // The value lists what this one page contains, in alphabetical order with single spaces. EPUB
    // 3 requires these properties on the manifest item of a page that uses such features.
    EXPECT_EQ((*epub3)[0].properties, "mathml scripted svg");

    // EPUB 2: no MathML (the formula's text stays), no script, HTML5's elements as XHTML 1.1 ones.
    auto epub2 = write_epub_content(book.package(), "Book", "en", copied.images, copied.map, true);
    ASSERT_TRUE(epub2) << epub2.error();
    // A replaced element leaves its name as a class, placed before existing ones, so section with
    // class k becomes a div with "section k". The data and role attributes are dropped, lang
    // becomes xml:lang, and the script element goes with its tags. The SVG is the same as in the
    // EPUB 3 output.
    EXPECT_EQ(body_of((*epub2)[0].xhtml),
              "<p>before<a id=\"x\"></a>after <span class=\"c\"></span>tail<br/></p><p>next</p>" + svg_out +
                  "<span class=\"math\">x</span><div id=\"s\" class=\"section k\"><p xml:lang=\"fr\">t</p></div>"
                  "<p><span class=\"mark\">m</span></p><p>after script</p>");
    // The EPUB 2 root element carries xml:lang alone, since XHTML 1.1 has no lang attribute.
    EXPECT_TRUE((*epub2)[0].xhtml.find("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n") != std::string::npos);

    // Prefixed MathML, and an epub:switch that shows its fallback.
    SourceBook prefixed("<dc:title>Book</dc:title>", item("c1", "c1.xhtml"), ref("c1"),
                        {{"c1.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:m=\"http://www.w3.org/1998/Math/MathML\" "
                                      "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>t</title></head><body>"
                                      "<m:math><m:mi>y</m:mi></m:math><epub:switch><epub:case required-namespace=\"x\">"
                                      "<x/></epub:case><epub:default><p>plain</p></epub:default></epub:switch></body></html>"}});
    auto unprefixed = write_epub_content(prefixed.package(), "Book", "en", {}, {});
    ASSERT_TRUE(unprefixed) << unprefixed.error();
    // The prefix is removed and the namespace is declared on the math element itself, because the
    // source's root element and its declarations are not copied. Of the switch only the content of
    // its default branch remains.
    EXPECT_EQ(body_of((*unprefixed)[0].xhtml), "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>y</mi></math><p>plain</p>");

    // Void elements such as img are left exactly as written, quotes included. A slash and bracket
    // inside an attribute value, a comment or style text does not end a tag, so only b and i are
    // expanded here.
    EXPECT_EQ(expand_self_closing("<p><b/><img src='a'/><i title=\"/>\"/><!-- <u/> --><style>a/>b{}</style></p>"),
              "<p><b></b><img src='a'/><i title=\"/>\"></i><!-- <u/> --><style>a/>b{}</style></p>");
}

// A book whose spine holds pictures only gets a page for each.
TEST(EpubBook, ImageOnlySpine) {
    // The spine refers directly to image items. With no XHTML document to convert, each picture
    // needs a page of its own or the book would have no content.
    SourceBook book("<dc:title>Pictures</dc:title>",
                    item("a", "img/a.jpg", "image/jpeg") + item("b", "img/b%20c.png", "image/png"), ref("a") + ref("b"),
                    {{"img/a.jpg", "jpg"}, {"img/b c.png", "png"}});
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        // The version is part of the name so that the second pass does not write over the first
        // file.
        const auto out = book.out("pictures" + std::to_string(version) + ".epub");
        auto written = write_epub_book(book.package(), out, {}, version);
        ASSERT_TRUE(written) << written.error();
        // The generated page goes through the same wrapper as converted pages, so body_of can read
        // it. The empty alt attribute is there because XHTML requires alt on an image.
        EXPECT_EQ(body_of(entry(out, "OEBPS/content_01.xhtml")), "<img src=\"images/img_01.jpg\" alt=\"\"/>");
        EXPECT_EQ(body_of(entry(out, "OEBPS/content_02.xhtml")), "<img src=\"images/img_02.png\" alt=\"\"/>");
        EXPECT_EQ(entry(out, "OEBPS/images/img_02.png"), "png");
    }
}

TEST(EpubBook, PackageTextsAndEntryOrder) {
    // The metadata is escaped once in the source, read as plain text and escaped again on output.
    // A second escaping would show up as a doubled amp in the expected texts below. The quote in
    // the identifier and the two creators are there for the identifier and author checks.
    SourceBook book("<dc:title>Tom &amp; &lt;Jerry&gt;</dc:title><dc:creator>A</dc:creator><dc:creator>B</dc:creator>"
                    "<dc:identifier id=\"uid\">id\"1</dc:identifier><meta name=\"cover\" content=\"cov\"/>",
                    item("cov", "cover.png", "image/png") + item("c1", "c1.xhtml") + item("c2", "c2.xhtml") +
                        item("c3", "c3.xhtml"),
                    ref("c1") + ref("c2") + ref("c3"),
                    {{"cover.png", "png"},
                     {"c1.xhtml", page("<p>1</p>", "One")},
                     {"c2.xhtml", page("<p>2</p>", "Two")},
                     {"c3.xhtml", page("<p>3</p>", "Three")}});
    const auto pkg = book.package();
    // The package identifier is not copied into the output but serves as source text for the UUID,
    // unescaped and ahead of the title.
    const std::string id = uuid_from_source("id\"1");
    ASSERT_TRUE(write_epub_book(pkg, book.out("b2.epub"), {}, 2));
    ASSERT_TRUE(write_epub_book(pkg, book.out("b3.epub"), {}, 3));

    // The container format requires mimetype to be the first entry. EPUB 2 then has the package
    // document followed by the NCX, while EPUB 3 puts the navigation page before the package
    // document. Contents and images follow in number order.
    EXPECT_EQ(entry_names(book.out("b2.epub")),
              (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf", "OEBPS/toc.ncx",
                                        "OEBPS/content_01.xhtml", "OEBPS/content_02.xhtml", "OEBPS/content_03.xhtml",
                                        "OEBPS/images/img_01.png"}));
    EXPECT_EQ(entry_names(book.out("b3.epub")),
              (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/nav.xhtml", "OEBPS/content.opf",
                                        "OEBPS/content_01.xhtml", "OEBPS/content_02.xhtml", "OEBPS/content_03.xhtml",
                                        "OEBPS/images/img_01.png"}));
    auto entries = epubout_test::read_zip(book.out("b3.epub"));
    // Readers recognise an EPUB by finding this text uncompressed near the start of the file, so
    // the entry must be stored and must not end in a line break.
    EXPECT_TRUE(entries[0].stored);
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    EXPECT_EQ(entries[1].data.size(), 252u);
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_FALSE(entries[i].stored);
    // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day in the
    // low bits, so this value is 1 January 1980. A fixed date keeps the build time out of the
    // archive.
    for (const auto& e : entries) EXPECT_EQ(e.dos_date, (1 << 5) | 1);

    // The cover element refers to the new id img_01, not to the source id "cov". The package names
    // no language, so "en" is used, and the two creators are joined into one element by an escaped
    // ampersand.
    EXPECT_EQ(entry(book.out("b2.epub"), "OEBPS/content.opf"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"bookid\">\n"
              "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:opf=\"http://www.idpf.org/2007/opf\">\n"
              "    <dc:identifier id=\"bookid\">" + id + "</dc:identifier>\n"
              "    <dc:title>Tom &amp; &lt;Jerry&gt;</dc:title>\n"
              "    <dc:language>en</dc:language>\n"
              "    <dc:creator opf:role=\"aut\">A &amp; B</dc:creator>\n"
              "    <meta name=\"cover\" content=\"img_01\"/>\n"
              "  </metadata>\n  <manifest>\n"
              "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
              "    <item id=\"content_01\" href=\"content_01.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"content_02\" href=\"content_02.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"content_03\" href=\"content_03.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"img_01\" href=\"images/img_01.png\" media-type=\"image/png\"/>\n"
              "  </manifest>\n  <spine toc=\"ncx\">\n"
              "    <itemref idref=\"content_01\"/>\n    <itemref idref=\"content_02\"/>\n    <itemref idref=\"content_03\"/>\n"
              "  </spine>\n</package>\n");
    // The uid in the NCX head has to equal the identifier in the package document, so the expected
    // text uses the same id string.
    const std::string ncx = entry(book.out("b2.epub"), "OEBPS/toc.ncx");
    EXPECT_TRUE(ncx.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">\n  <head>\n"
                                "    <meta name=\"dtb:uid\" content=\"" + id + "\"/>\n"
                                "    <meta name=\"dtb:depth\" content=\"1\"/>\n"
                                "    <meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
                                "    <meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n  </head>\n"
                                "  <docTitle><text>Tom &amp; &lt;Jerry&gt;</text></docTitle>\n  <navMap>\n"
                                "    <navPoint id=\"nav1\" playOrder=\"1\">\n"
                                "      <navLabel><text>One</text></navLabel>\n"
                                "      <content src=\"content_01.xhtml\"/>\n    </navPoint>\n"))
        << ncx;
    // Together with the first point above, this shows that navigation ids and the play order both
    // count from 1 in spine order.
    EXPECT_NE(ncx.find("    <navPoint id=\"nav3\" playOrder=\"3\">\n      <navLabel><text>Three</text>"), std::string::npos);
    EXPECT_TRUE(ncx.ends_with("    </navPoint>\n  </navMap>\n</ncx>\n"));

    EXPECT_EQ(entry(book.out("b3.epub"), "OEBPS/nav.xhtml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"en\" lang=\"en\">\n"
              "<head><title>Tom &amp; &lt;Jerry&gt;</title></head>\n<body>\n  <nav epub:type=\"toc\" id=\"toc\">\n    <ol>\n"
              "      <li><a href=\"content_01.xhtml\">One</a></li>\n      <li><a href=\"content_02.xhtml\">Two</a></li>\n"
              "      <li><a href=\"content_03.xhtml\">Three</a></li>\n    </ol>\n  </nav>\n</body>\n</html>\n");
    const std::string opf3 = entry(book.out("b3.epub"), "OEBPS/content.opf");
    // The EPUB 3 creator has no role attribute, and the opf prefix is not declared because nothing
    // uses it. The modification time is mandatory in EPUB 3, and a fixed value is written so that
    // builds can be repeated.
    EXPECT_TRUE(opf3.starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"en\">\n"
        "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "    <dc:identifier id=\"bookid\">" + id + "</dc:identifier>\n"
        "    <dc:title>Tom &amp; &lt;Jerry&gt;</dc:title>\n    <dc:language>en</dc:language>\n"
        "    <dc:creator>A &amp; B</dc:creator>\n"
        "    <meta property=\"dcterms:modified\">2026-06-20T00:00:00Z</meta>\n  </metadata>\n  <manifest>\n"
        "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"))
        << opf3;
    EXPECT_NE(opf3.find("    <item id=\"img_01\" href=\"images/img_01.png\" media-type=\"image/png\" "
                        "properties=\"cover-image\"/>\n  </manifest>\n  <spine>\n    <itemref idref=\"content_01\"/>\n"),
              std::string::npos);
    // The manifest property replaces the EPUB 2 cover element, so it must not be written here as
    // well.
    EXPECT_EQ(opf3.find("name=\"cover\""), std::string::npos);

    // Same input, same bytes.
    ASSERT_TRUE(write_epub_book(pkg, book.out("again.epub"), {}, 3));
    // Compares the complete archives, so compression, entry order and time stamps have to be
    // repeatable and not just the texts.
    EXPECT_EQ(testsupport::readFile(book.out("again.epub")), testsupport::readFile(book.out("b3.epub")));

    // Nothing readable: an error, and no file.
    SourceBook empty("", item("c", "c.xhtml"), ref("c"), {{"c.xhtml", "\xff"}});
    auto failed = write_epub_book(empty.package(), empty.out("x.epub"), {}, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No content documents found for EPUB output");
    // A failed build must leave nothing at the output path that could be taken for a finished
    // book.
    EXPECT_FALSE(fs::exists(empty.out("x.epub")));
}

TEST(EpubBook, AttributeValuesNeverBreakTheMarkup) {
    // A source image whose extension holds a quote and an ampersand.
    SourceBook book("<dc:title>T</dc:title>", item("i", "a.&quot;&amp;", "image/png") + item("c", "c.xhtml"), ref("c"),
                    {{"a.\"&", "x"}, {"c.xhtml", page("<img src=\"a.%22%26\"/>")}});
    // The extension is carried over from the source name, so the quote and the ampersand end up in
    // the output file name and in the href attributes. The page refers to the same file in
    // percent-encoded form.
    ASSERT_TRUE(write_epub_book(book.package(), book.out("b.epub"), {}, 3));
    ASSERT_TRUE(write_epub_book(book.package(), book.out("b2.epub"), {}, 2));
    for (const auto& name : {"OEBPS/content.opf", "OEBPS/nav.xhtml", "OEBPS/content_01.xhtml"})
        EXPECT_TRUE(parses_as_xml(entry(book.out("b.epub"), name))) << name;
    EXPECT_TRUE(parses_as_xml(entry(book.out("b2.epub"), "OEBPS/content.opf")));
    // Well-formed XML alone would also pass if the characters had been dropped, so this checks
    // that they are present in escaped form.
    EXPECT_NE(entry(book.out("b.epub"), "OEBPS/content.opf").find("href=\"images/img_01.&quot;&amp;\""), std::string::npos);
}

// Invalid UTF-8 in the package metadata (and in navigation labels) never reaches the written files: each
// bad byte becomes U+FFFD.
TEST(EpubBook, InvalidUtf8InMetadataBecomesReplacementCharacters) {
    // Three kinds of damage: a lead byte followed by an ordinary bracket, a lone Latin-1 letter,
    // and a four-byte sequence cut off after two bytes.
    const std::string bad = "\xC3\x28 caf\xE9 \xF0\x9F";
    SourceBook book("<dc:identifier id=\"uid\">id-" + bad + "</dc:identifier><dc:title>T " + bad + "</dc:title>"
                    "<dc:creator>A " + bad + "</dc:creator><dc:language>en" + bad + "</dc:language>"
                    "<dc:description>D " + bad + "</dc:description><dc:subject>S " + bad + "</dc:subject>"
                    "<dc:publisher>P " + bad + "</dc:publisher><dc:date>2020" + bad + "</dc:date>",
                    item("c", "c.xhtml") + item("ncx", "toc.ncx", "application/x-dtbncx+xml"), ref("c"),
                    {{"c.xhtml", page("<h1 id=\"h\">Heading</h1><p>Text.</p>")},
                     {"toc.ncx", "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\"><navMap><navPoint id=\"n\">"
                                 "<navLabel><text>L " + bad + "</text></navLabel><content src=\"c.xhtml#h\"/></navPoint>"
                                 "</navMap></ncx>"}});
    const auto package = book.package();
    // The bracket after the broken lead byte survives, because only the lead byte itself is
    // replaced. The two bytes of the cut-off sequence at the end give a single replacement
    // character.
    EXPECT_EQ(package.title, "T \xEF\xBF\xBD( caf\xEF\xBF\xBD \xEF\xBF\xBD");
    for (const auto* field : {&package.title, &package.creator, &package.identifier, &package.language, &package.description,
                              &package.publisher, &package.date, &package.subjects.front()})
        EXPECT_TRUE(flintmoor::text::is_valid_utf8(*field)) << *field;
    // Running the command covers loading, conversion and writing in one go, for both the NCX and
    // the navigation page.
    for (const std::string word : {"epub2", "epub3"}) {
        SCOPED_TRACE(word);
        const auto out = book.out(word + ".epub");
        auto run = epubout_test::run_flintmoor({word, book.opf.string(), "-o", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        // The checks in the loop would also pass if the title had been left out altogether. This
        // flag proves that the repaired text did reach at least one written file.
        bool saw_title = false;
        for (const auto& e : epubout_test::read_zip(out)) {
            if (e.name.starts_with("OEBPS/images/")) continue;
            EXPECT_TRUE(flintmoor::text::is_valid_utf8(e.data)) << e.name;
            EXPECT_TRUE(parses_as_xml(e.data) || e.name == "mimetype") << e.name;
            saw_title = saw_title || e.data.find("T \xEF\xBF\xBD( caf\xEF\xBF\xBD") != std::string::npos;
        }
        EXPECT_TRUE(saw_title);
    }
}

TEST(EpubBook, SampleBooksThroughTheCommand) {
    TOMERY_REQUIRE_FIXTURES();
    testsupport::TempDir tmp;
    for (const auto& source : fs::directory_iterator(testsupport::fixturesDir() / "books")) {
        if (source.path().extension() != ".epub") continue;
        const auto stem = source.path().stem().string();
        SCOPED_TRACE(stem);
        for (const std::string word : {"epub2", "epub3"}) {
            const auto out = tmp / (stem + "." + word + ".epub");
            auto run = epubout_test::run_flintmoor({word, source.path().string(), "-o", out.string()});
            ASSERT_EQ(run.status, 0) << run.err;
            // Compares only the end of the error stream, so messages printed earlier during the
            // conversion do not matter here.
            EXPECT_TRUE(run.err.ends_with("Wrote " + std::string(word == "epub2" ? "EPUB2" : "EPUB3") + " to " +
                                          out.string() + "\n"));
            auto entries = epubout_test::read_zip(out);
            // Five is the smallest possible book: mimetype, container, two package files and one
            // content document. The indexed checks below depend on the first four.
            ASSERT_GE(entries.size(), 5u);
            EXPECT_EQ(entries[0].name, "mimetype");
            EXPECT_EQ(entries[1].name, "META-INF/container.xml");
            EXPECT_EQ(entries[2].name, word == "epub2" ? "OEBPS/content.opf" : "OEBPS/nav.xhtml");
            EXPECT_EQ(entries[3].name, word == "epub2" ? "OEBPS/toc.ncx" : "OEBPS/content.opf");
            // i walks through the archive while n is the next expected document number. The loop
            // stops at the first entry that is not a content document, and by then n is one more
            // than the number of documents.
            std::size_t i = 4, n = 1;
            for (; i < entries.size() && entries[i].name.starts_with("OEBPS/content_"); ++i, ++n)
                EXPECT_EQ(entries[i].name, "OEBPS/content_" + number2(n) + ".xhtml");
            EXPECT_GT(n, 1u);
            // i carries on where the documents ended and k starts again at 1. Whatever is left
            // must be an image, numbered without gaps, so a stray file or a document after the
            // images fails here.
            for (std::size_t k = 1; i < entries.size(); ++i, ++k)
                EXPECT_TRUE(entries[i].name.starts_with("OEBPS/images/img_" + number2(k) + ".")) << entries[i].name;
            for (const auto& e : entries)
                if (!e.name.starts_with("OEBPS/images/") && e.name != "mimetype")
                    EXPECT_TRUE(parses_as_xml(e.data)) << e.name;
            // The result opens as a book again.
            auto opened = flintmoor::opf::open_epub(out);
            ASSERT_TRUE(opened) << opened.error();
            auto pkg = flintmoor::opf::load_package(opened->opf_path(), opened->folder());
            ASSERT_TRUE(pkg) << pkg.error();
            // n - 1 is the number of content documents counted above, so the reopened spine must
            // refer to exactly as many.
            EXPECT_EQ(flintmoor::opf::spine_documents(*pkg).size(), n - 1);
            // A second run gives the same bytes.
            const auto again = tmp / "again.epub";
            // The command may write over an existing file: again.epub is used anew for each book
            // and format.
            ASSERT_EQ(epubout_test::run_flintmoor({word, source.path().string(), "-o", again.string()}).status, 0);
            EXPECT_EQ(testsupport::readFile(again), testsupport::readFile(out));
        }
    }
}

TEST(EpubDictionary, HeadwordIds) {
    // The set carries the ids already given out from one call to the next. That is what makes the
    // second and third "bank" end in _2 and _3.
    std::unordered_set<std::string> used;
    EXPECT_EQ(headword_id("bank", used), "hw_bank");
    EXPECT_EQ(headword_id("bank", used), "hw_bank_2");
    EXPECT_EQ(headword_id("bank", used), "hw_bank_3");
    EXPECT_EQ(headword_id("New York", used), "hw_New_20York");
    EXPECT_EQ(headword_id("café", used), "hw_café");
    // A character that cannot stay is written as an underscore and its two-digit hex code: the
    // apostrophe gives _27, the slash _2f and the quote _22. An underscore in the headword stays,
    // which explains the two in a row before 22.
    EXPECT_EQ(headword_id("o'k/x-1.2_\"", used), "hw_o_27k_2fx-1.2__22");
    // Letters and digits outside ASCII are kept as they are, including the Arabic digit at the
    // end.
    EXPECT_EQ(headword_id("日本語٣", used), "hw_日本語٣");
}

namespace {

// The entries cover a repeated headword, duplicate inflected forms, a form equal to its headword,
// and a headword given as text instead of a value attribute. The links hold the headword after
// "hw_", partly with outdated file names and with a plain space in "New York".
const std::string kEntries =
    "<html xmlns:idx=\"www.mobipocket.com\"><body>"
    "<idx:entry><idx:orth value=\"bank\"/><idx:infl><idx:iform value=\"banks\"/><idx:iform value=\"bank\"/>"
    "<idx:iform value=\"banks\"/></idx:infl><p>first <a href=\"#hw_bank\">self</a> <a href=\"content_7.html#hw_unknown\">x</a>"
    "<a href=\"content_2.html#hw_New York\">ny</a></p></idx:entry>"
    "<idx:entry><idx:orth value=\"bank\"/><p>second <img src=\"pic.png\"/></p></idx:entry>"
    "<idx:entry><idx:orth>New York</idx:orth></idx:entry>"
    "</body></html>";

}  // namespace

TEST(EpubDictionary, ArticlesSearchKeysAndPackage) {
    // front.html has no entries and should be missing from the result, so the dictionary page
    // becomes content_01 although it is second in the spine.
    SourceBook book("<dc:title>Lex</dc:title><dc:type>Dictionary</dc:type>",
                    item("front", "front.html") + item("d", "d.html") + item("p", "pic.png", "image/png"),
                    ref("front") + ref("d"),
                    {{"front.html", page("<h1>About</h1>")}, {"d.html", kEntries}, {"pic.png", "png"}});
    ASSERT_TRUE(write_epub3_dictionary(book.package(), book.out("d.epub"), {}, "el", "en"));
    const auto out = book.out("d.epub");
    EXPECT_EQ(entry_names(out), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/nav.xhtml",
                                                          "OEBPS/skm.xml", "OEBPS/content.opf", "OEBPS/content_01.xhtml",
                                                          "OEBPS/images/img_01.png"}));
    // Links are resolved by headword and not by the file they name, so content_2.html leads to
    // content_01.xhtml. For a repeated headword the first article is the target. An unknown
    // headword costs the link its href, and the space before that attribute stays behind in the
    // tag. An entry with no text of its own gets its headword as a paragraph. The page title is
    // the first headword.
    EXPECT_EQ(entry(out, "OEBPS/content_01.xhtml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"el\" lang=\"el\">\n"
              "<head><title>bank</title></head>\n<body epub:type=\"dictionary\">\n"
              "    <article epub:type=\"dictentry\" id=\"hw_bank\"><dfn>bank</dfn><p>first <a href=\"content_01.xhtml#hw_bank\">self</a> "
              "<a >x</a><a href=\"content_01.xhtml#hw_New_20York\">ny</a></p></article>\n"
              "    <article epub:type=\"dictentry\" id=\"hw_bank_2\"><dfn>bank</dfn><p>second <img src=\"images/img_01.png\"/></p></article>\n"
              "    <article epub:type=\"dictentry\" id=\"hw_New_20York\"><dfn>New York</dfn><p>New York</p></article>\n"
              "</body>\n</html>\n");
    // Each article has its own group, even when two share a headword. The headword comes first and
    // the inflected forms follow without repeats, so banks, bank, banks adds just one match. The
    // href values must equal the article ids, including the _2 suffix and the escaped space.
    EXPECT_EQ(entry(out, "OEBPS/skm.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<search-key-map xmlns=\"http://www.idpf.org/2007/ops\" xml:lang=\"el\">\n"
              "  <search-key-group href=\"content_01.xhtml#hw_bank\">\n    <match value=\"bank\"/>\n"
              "    <match value=\"banks\"/>\n  </search-key-group>\n"
              "  <search-key-group href=\"content_01.xhtml#hw_bank_2\">\n    <match value=\"bank\"/>\n  </search-key-group>\n"
              "  <search-key-group href=\"content_01.xhtml#hw_New_20York\">\n    <match value=\"New York\"/>\n"
              "  </search-key-group>\n</search-key-map>\n");
    // Both languages are listed, source first, and the source is also the language of the package.
    // There is no identifier in this book, so the UUID comes from the title "Lex". The type is
    // written in lower case whatever the source used.
    EXPECT_EQ(entry(out, "OEBPS/content.opf"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"el\">\n"
              "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
              "    <dc:identifier id=\"bookid\">" + uuid_from_source("Lex") + "</dc:identifier>\n"
              "    <dc:title>Lex</dc:title>\n    <dc:language>el</dc:language>\n    <dc:language>en</dc:language>\n"
              "    <dc:creator>flintmoor</dc:creator>\n    <dc:type>dictionary</dc:type>\n"
              "    <meta property=\"dcterms:modified\">2026-06-20T00:00:00Z</meta>\n"
              "    <meta property=\"source-language\">el</meta>\n    <meta property=\"target-language\">en</meta>\n"
              "  </metadata>\n  <manifest>\n"
              "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
              "    <item id=\"content_01\" href=\"content_01.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"skm\" href=\"skm.xml\" media-type=\"application/vnd.epub.search-key-map+xml\" "
              "properties=\"search-key-map dictionary\"/>\n"
              "    <item id=\"img_01\" href=\"images/img_01.png\" media-type=\"image/png\"/>\n"
              "  </manifest>\n  <spine>\n    <itemref idref=\"content_01\"/>\n  </spine>\n</package>\n");
    // The label in the table of contents is the page title, which is the first headword on that
    // page.
    EXPECT_NE(entry(out, "OEBPS/nav.xhtml").find("      <li><a href=\"content_01.xhtml\">bank</a></li>\n"), std::string::npos);

    SourceBook none("<dc:title>Lex</dc:title>", item("front", "front.html"), ref("front"),
                    {{"front.html", page("<h1>About</h1>")}});
    // Without a single entry the writer reports an error and does not fall back to a plain book.
    // That choice is made by the command, as the next test shows.
    auto failed = write_epub3_dictionary(none.package(), none.out("n.epub"), {}, "", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No dictionary entries found in HTML content files");
    EXPECT_FALSE(fs::exists(none.out("n.epub")));
}

TEST(EpubDictionary, CommandChoosesBookOrDictionaryAndLanguages) {
    struct Case {
        const char* name;
        std::string metadata;
        std::vector<std::string> flags;
        std::string source, target;  // empty source: a plain book
    };
    // Codes on the command line win over the package. With only an input language, it serves as
    // the target too. With only an output language, the source comes from dc:language. With none
    // of them, both are "en". The --book flag overrides the dictionary type, and a package with no
    // sign of a dictionary is built as a plain book.
    const std::vector<Case> cases = {
        {"explicit codes override the package", "<dc:language>fr</dc:language><x-metadata><DictionaryInLanguage>de"
                                                "</DictionaryInLanguage></x-metadata>", {"--dictionary", "el", "en"}, "el", "en"},
        {"in-language alone", "<x-metadata><DictionaryInLanguage>de</DictionaryInLanguage></x-metadata>", {}, "de", "de"},
        {"out-language alone", "<dc:language>fr</dc:language><x-metadata><DictionaryOutLanguage>it"
                               "</DictionaryOutLanguage></x-metadata>", {}, "fr", "it"},
        {"dc:type only, no language", "<dc:type>DICTIONARY</dc:type>", {}, "en", "en"},
        {"--book wins", "<dc:type>dictionary</dc:type>", {"--book"}, "", ""},
        {"plain book", "<dc:language>fr</dc:language>", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceBook book(c.metadata, item("d", "d.html"), ref("d"), {{"d.html", kEntries}});
        std::vector<std::string> args = {"epub3", book.opf.string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto run = epubout_test::run_flintmoor(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Without -o the output goes beside the package file, under its stem followed by the
        // format name.
        const auto out = book.opf.parent_path() / "book.epub3.epub";
        // The whole error stream is compared, so an additional warning would fail the case.
        EXPECT_EQ(run.err, "Wrote EPUB3 to " + out.string() + "\n");
        const auto opf = entry(out, "OEBPS/content.opf");
        if (c.source.empty()) {
            // Only the dictionary writer adds a dc:type element, so its absence shows that the
            // plain book path was taken.
            EXPECT_EQ(opf.find("dc:type"), std::string::npos);
            continue;
        }
        // The two elements must be adjacent and in this order. When source and target are the same
        // language, it is therefore still written twice.
        EXPECT_NE(opf.find("<dc:language>" + c.source + "</dc:language>\n    <dc:language>" + c.target + "</dc:language>"),
                  std::string::npos)
            << opf;
        EXPECT_NE(opf.find("xml:lang=\"" + c.source + "\""), std::string::npos);
        EXPECT_NE(opf.find("<meta property=\"target-language\">" + c.target + "</meta>"), std::string::npos);
    }
    // EPUB2 of a dictionary is a plain book without headword links.
    const std::string entries =
        "<html><body><idx:entry><idx:orth>bank<idx:infl><idx:iform value=\"banks\"/></idx:infl></idx:orth>"
        "<p>first <a href=\"#hw_bank\">self</a> <a href=\"content_7.html#hw_unknown\">x</a></p></idx:entry>"
        "<idx:entry><idx:orth>New York</idx:orth><p>second</p></idx:entry></body></html>";
    SourceBook book("<dc:type>dictionary</dc:type>", item("d", "d.html"), ref("d"), {{"d.html", entries}});
    auto run = epubout_test::run_flintmoor({"epub2", book.opf.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = book.opf.parent_path() / "book.epub2.epub";
    const auto doc = entry(out, "OEBPS/content_01.xhtml");
    // The headword goes together with the inflections nested inside it. No article ids exist in
    // EPUB 2 output, so links to headwords lose their href whether or not the headword is in the
    // book, and their text stays readable.
    EXPECT_EQ(body_of(doc), "<p>first <a>self</a> <a>x</a></p><p>second</p>");
    EXPECT_EQ(entry(out, "OEBPS/content.opf").find("dc:type"), std::string::npos);
}
