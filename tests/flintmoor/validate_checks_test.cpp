// Each check against small packages: what triggers each rule, with the exact detail, file and line.
#include "validate_support.hpp"

using namespace flintmoor::checks;
using namespace validate_test;

TEST(CoverCheck, DeclaredPresentLargeEnoughAndNoCoverPage) {
    {
        Fx fx;
        // The page looks like a cover page, yet only the missing declaration is reported: the
        // cover page rule stays silent while no cover image is declared.
        fx.doc("cover", "cover.xhtml", "<img src=\"cover.jpg\"/>");
        EXPECT_EQ(fx.run(check_cover), (V{{"R4.2.1", "", none, none}}));
    }
    {
        Fx fx;
        // A declared image that is absent from disk does not end the check; the spine is still
        // searched for a cover page, so two findings come back.
        fx.book.cover_href = "Images/missing.jpg";
        fx.doc("Cover", "Text/title.xhtml", "<img src=\"../Images/missing.jpg\"/>");
        EXPECT_EQ(fx.run(check_cover),
                  (V{{"R4.2.2", "File: Images/missing.jpg", "Images/missing.jpg", none},
                     {"R4.2.4", "Spine entry 'Cover' (Text/title.xhtml) matches the cover page pattern.", "Text/title.xhtml",
                      none}}));
    }
    {
        Fx fx;
        fx.book.cover_href = "c.jpg";
        // The limit applies to the shorter side and is inclusive: 499 fails even with a height of
        // 800, while the 500x500 file written over it below passes.
        fx.file("c.jpg", jpeg(499, 800));
        EXPECT_EQ(fx.run(check_cover), (V{{"R4.2.3", "Image is 499x800 px (shortest side 499 px).", "c.jpg", none}}));
        fx.file("c.jpg", jpeg(500, 500));
        EXPECT_EQ(fx.run(check_cover), V{});
        fx.book.cover_href = "c.jpeg2";  // no decoder for the extension
        fx.file("c.jpeg2", jpeg(10, 10));
        EXPECT_EQ(fx.run(check_cover), V{});
    }
    {
        // Candidates: names with cover; a page without <img>, .svg entries and unrelated names are not cover pages.
        Fx fx;
        fx.book.cover_href = "img/cover.jpg";
        fx.file("img/cover.jpg", jpeg(600, 800));
        fx.doc("a", "coverpage.xhtml", "<p>Cover text only</p>");
        fx.doc("b", "cover.svg", "<svg><image href=\"img/cover.jpg\"/></svg>", "image/svg+xml");
        fx.doc("c", "ch1.xhtml", "<img src=\"img/cover.jpg\"/>");
        fx.doc("cover2", "CH2.HTM", "<img src=\"img/COVER.JPG\"/>");
        // Listed in manifest and spine but never written to disk. With no content to look at, the
        // name alone is enough for a finding, unlike coverpage.xhtml, which is cleared because it
        // can be read and has no image.
        fx.item("gone", "cover-missing.xhtml", XHTML).spine("gone");
        EXPECT_EQ(fx.run(check_cover),
                  (V{{"R4.2.4", "Spine entry 'gone' (cover-missing.xhtml) matches the cover page pattern.",
                      "cover-missing.xhtml", none}}));
    }
}

TEST(NcxCheck, NcxPresenceSpineReferenceAndLength) {
    {
        Fx fx;
        fx.opf("<package><spine></spine></package>");
        // One character below the length limit. The spine has no toc attribute either, but that is
        // not reported here, since R5.2.2 comes up only once an NCX item exists.
        std::string text(37799, 'a');
        fx.doc("a", "a.xhtml", "<p>" + text + "</p>");
        EXPECT_EQ(fx.run(check_ncx), (V{{"R5.2.1", "", none, none}}));
        // The added "b" brings the text to 37800 characters, which the check reports as 21 pages.
        // The surrounding tags are not part of the count, or the first run would already have
        // crossed the limit.
        fx.file("a.xhtml", "<p>" + text + "b</p>");
        EXPECT_EQ(fx.run(check_ncx), (V{{"R5.2.1", "", none, none}, {"R5.1", "Approximately 21 pages.", none, none}}));
        // Text in a stray "<" ... ">" is not counted; neither is a file that cannot be read.
        fx.file("a.xhtml", "<p>" + text + "b < c > </p>");
        EXPECT_EQ(fx.run(check_ncx).size(), 2u);
        // The media type is compared as a whole, so the charset parameter makes it a different
        // type and the missing-NCX finding stays.
        fx.item("n", "toc.ncx", NCX + ";charset=utf-8");
        EXPECT_EQ(fx.run(check_ncx).size(), 2u);  // not an NCX to this check
    }
    {
        Fx fx;
        // The NCX file is never written, so its presence is judged by the manifest item and not by
        // the disk.
        fx.item("ncx", "toc.ncx", NCX);
        // The toc attribute sits on the line after "<spine", and the check reports it as absent.
        // Below, with both on one line, it is found.
        fx.opf("<package>\n<spine\n toc=\"ncx\">\n</spine></package>");
        EXPECT_EQ(fx.run(check_ncx), (V{{"R5.2.2", "NCX id: 'ncx'.", none, none}}));
        // Only the presence of toc matters to this check; the value "whatever" passes although the
        // item's id is "ncx". The CRLF line endings make no difference.
        fx.opf("<package>\r\n<spine toc=\"whatever\">\r\n</spine></package>");
        EXPECT_EQ(fx.run(check_ncx), V{});
    }
}

TEST(NavLinksCheck, NcxAndGuideTargets) {
    Fx fx;
    // None of the three items is written as a document. Links are matched against the manifest, so
    // adding files to disk would not change the result.
    fx.item("ncx", "toc/toc.ncx", NCX).item("c1", "text/ch1.xhtml", XHTML).item("c2", "ch 1.xhtml", XHTML);
    // Targets resolve from the folder of the NCX after the fragment is cut and percent escapes are
    // decoded: "../ch%201.xhtml" from toc/ becomes "ch 1.xhtml". A bare fragment is skipped and a
    // single-quoted src is not read. "../../x.xhtml" climbs out of the package and is reported, as
    // is the unlisted missing.xhtml.
    fx.file("toc/toc.ncx",
            "<navMap><content src=\"../text/ch1.xhtml#p3\"/><content src=\"../ch%201.xhtml\"/>"
            "<content src=\"#nav1\"/><content src='x.xhtml'/><content src=\"../../x.xhtml\"/>"
            "<content src=\"missing.xhtml\"/></navMap>");
    // Guide targets resolve from the package document, and the comparison is case-sensitive, so
    // "Text/ch1.xhtml" does not match the item "text/ch1.xhtml".
    fx.opf("<package><guide><reference type=\"cover\" href=\"text/ch1.xhtml#start\"/>"
           "<reference href=\"Text/ch1.xhtml\"/></guide></package>");
    // Findings of this check carry the full path on disk, unlike the other checks here, which give
    // the href from the manifest.
    const std::string ncx_path = (fx.dir.path() / "toc/toc.ncx").string();
    const std::string opf_path = fx.book.opf_path.string();
    EXPECT_EQ(fx.run(check_nav_links),
              (V{{"R5.2.3", "NCX references '../../x.xhtml'.", ncx_path, none},
                 {"R5.2.3", "NCX references 'missing.xhtml'.", ncx_path, none},
                 {"R5.3.1", "Guide references 'Text/ch1.xhtml'.", opf_path, none}}));
}

TEST(XhtmlCheck, ContentTests) {
    {
        Fx fx;
        // Both documents have the same mismatched tags. The doctype spelled exactly "<!DOCTYPE
        // html>" spares a file the XML parse, while the upper-case spelling in the second does
        // not, so only b.xhtml is reported.
        fx.doc("a", "a.xhtml", "<!DOCTYPE html>\n<html><body><p>x</div></body></html>");
        fx.doc("b", "b.xhtml", "<!DOCTYPE HTML>\n<html><body><p>x</div></body></html>");
        const V got = fx.run(check_xhtml);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rule, "R6.1");
        EXPECT_TRUE(got[0].detail.starts_with("Parse error: ")) << got[0].detail;
        EXPECT_EQ(got[0].file, O("b.xhtml"));
    }
    {
        Fx fx;
        fx.doc("a", "a.xhtml",
               "<!DOCTYPE html>\n<p>a\n<SCRIPT>x</SCRIPT>\n<scripts/>\n<p>a<p>b</p></p>\n"
               "<div style=\"margin:0 -2px\"/>\n<div style=\"margin-left: -1em\"/>\n<p style=\"text-indent: -1em\"/>\n"
               "<p style=\"margin: 0; left: -3px\"/>\n<b style=\"margin:-0.5em\"/>\n<form><input/><iframe/>\n<script");
        EXPECT_EQ(fx.run(check_xhtml),
                  (V{{"R6.3", "", "a.xhtml", 3u},
                     {"R6.3", "", "a.xhtml", 12u},
                     {"R6.4", "", "a.xhtml", 5u},
                     {"R6.2", "", "a.xhtml", 6u},
                     {"R6.2", "", "a.xhtml", 7u},
                     {"R6.2", "", "a.xhtml", 10u},
                     {"R17.1", "Tag: <script>.", "a.xhtml", 3u},
                     {"R17.1", "Tag: <form>.", "a.xhtml", 11u},
                     {"R17.1", "Tag: <input>.", "a.xhtml", 11u},
                     {"R17.1", "Tag: <iframe>.", "a.xhtml", 11u},
                     {"R17.1", "Tag: <script>.", "a.xhtml", 12u}}));
    }
    {
        Fx fx;
        std::string rows;
        for (int i = 0; i < 100; ++i) rows += "<tr><td>x</td></tr>";
        // A row is 19 characters long, so substr(19) drops one and leaves the second table with
        // 99, just under the limit. The last table has 100 rows but no closing tag and is not
        // reported. The "<p/>" counts as an opening tag, so the paragraph after it is seen as
        // nested.
        fx.doc("a", "a.xhtml",
               "<!DOCTYPE html><table>" + rows + "</table><table>" + rows.substr(19) + "</table><table>" + rows +
                   "</table><p/><p>ok</p><pre><p>x</p></pre><table>" + rows);
        // Table numbers count every table in the document, not only the long ones, hence #1 and
        // #3.
        EXPECT_EQ(fx.run(check_xhtml), (V{{"R6.4", "", "a.xhtml", 1u},
                                          {"R10.5.1", "Table #1 has 100 rows.", "a.xhtml", none},
                                          {"R10.5.1", "Table #3 has 100 rows.", "a.xhtml", none}}));
    }
    // The helper takes the text of a tag without its angle brackets and reads only double-quoted
    // values, as the single-quoted case below shows.
    EXPECT_EQ(helpers::attr_value("img id=\"a\" src=\"b.png\"", "src"), O("b.png"));
    EXPECT_EQ(helpers::attr_value("img data-id=\"x\" id=\"y\"", "id"), O("x"));
    EXPECT_EQ(helpers::attr_value("img src='c.png'", "src"), none);
    // The name must be followed by something that ends it, so "frame" is not found inside
    // "frameset".
    EXPECT_TRUE(helpers::has_tag("<frame>", "frame"));
    EXPECT_FALSE(helpers::has_tag("<frameset>", "frame"));
    EXPECT_FALSE(helpers::has_tag("<script\r>", "script"));
}

// The nested-paragraph test is a plain text scan, not a parse: a "<p" that an XML reader sees as no paragraph at
// all, or a paragraph closed in a form the scan does not know, still counts. Well-formed documents all.
TEST(XhtmlCheck, NestedParagraphScanSeesText) {
    // The commented-out paragraph in the first case is balanced, so it leaves the scan where it
    // was; an unbalanced "<p>" in a comment or CDATA section does not. In the fourth, "</p >" is
    // not taken as a closing tag and the first paragraph stays open. The last shows that pre and
    // param are not mistaken for p.
    const std::pair<const char*, bool> cases[] = {
        {"<p>a</p><!-- <p>old</p> --><p>b</p>", false},
        {"<p>a <!-- <p> --></p>", true},
        {"<p>a<![CDATA[ <p> ]]></p>", true},
        {"<p>a</p ><p>b</p>", true},
        {"<p>a</p><pre>b</pre><param/><p>c</p>", false},
    };
    for (const auto& [body, nested] : cases) {
        Fx fx;
        fx.doc("a", "a.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + std::string(body) + "</body></html>");
        const auto got = fx.run(check_xhtml);
        const V want = nested ? V{{"R6.4", "", "a.xhtml", 1u}} : V{};
        EXPECT_EQ(got, want) << body;
    }
}

TEST(ImagesCheck, TypesPresenceSizeAndPixels) {
    Fx fx;
    // Media types are compared with case, so "image/PNG" is reported, whereas "image/jpg" on the
    // next line is accepted beside "image/jpeg".
    fx.item("a", "a.png", "image/PNG").file("a.png", png(10, 10));
    fx.item("b", "b.jpg", "image/jpg").file("b.jpg", jpeg(2500, 2000));
    // The pixel limit is inclusive: 2500x2000 is exactly 5,000,000 and passes, while one more row
    // makes 5,002,500 and fails, although the message still rounds it to 5 MP.
    fx.item("c", "c.jpg", "image/jpeg").file("c.jpg", jpeg(2500, 2001));
    fx.item("d", "d.gif", "image/gif");
    fx.item("e", "e.svg", "image/svg+xml").file("e.svg", "<svg/>" + std::string(130044, ' '));
    // Padded to exactly 130048 bytes, which passes. The SVG above is 6 + 130044 = 130050 bytes and
    // fails, so the size limit lies between the two.
    fx.item("f", "f.png", "image/png").file("f.png", png(1, 1) + std::string(130048 - png(1, 1).size(), '\0'));
    fx.item("g", "g.webp", "image/webp").file("g.webp", "RIFF0000WEBP");
    EXPECT_EQ(fx.run(check_images),
              (V{{"R10.4.1", "a.png has media-type 'image/PNG'.", "a.png", none},
                 {"R10.4.2b", "c.jpg is 2500x2001 (5 MP).", "c.jpg", none},
                 {"R4.2.2", "Image d.gif referenced in manifest but file is missing.", "d.gif", none},
                 {"R10.4.2a", "e.svg is 130050 bytes.", "e.svg", none},
                 {"R10.4.1", "g.webp has media-type 'image/webp'.", "g.webp", none}}));
    // The same files are checked again as a dictionary, where SVG itself draws a warning. The
    // check is called directly because the severity is needed, and the compared tuples hold only
    // rule, detail, file and line.
    fx.book.kind = BookKind::Dictionary;
    Findings findings;
    check_images(fx.book, findings);
    ASSERT_GE(findings.size(), 4u);
    // Findings follow manifest order: a.png, c.jpg and d.gif give one each, so the first one for
    // e.svg is at index 3.
    EXPECT_EQ(findings[3].rule_id, "R10.4.1");
    EXPECT_EQ(findings[3].severity, flintmoor::kdp_rules::Severity::Warning);
    EXPECT_EQ(got({findings[3]})[0].detail,
              "e.svg is SVG, which a dictionary cannot show: dictionaries are Mobi 7, and Mobi 7 has no SVG.");
}

TEST(ImageIntegrityCheck, MagicBytesTrailersAndExtensions) {
    Fx fx;
    std::string cut_jpeg = jpeg(10, 10);
    // Cuts off the two-byte end marker and leaves the header intact, so the bytes are still
    // recognised as JPEG.
    cut_jpeg.resize(cut_jpeg.size() - 2);
    fx.item("a", "a.jpg", "image/jpeg").file("a.jpg", "abc");
    fx.item("b", "b.jpg", "image/jpeg").file("b.jpg", cut_jpeg);
    // The length is given explicitly because the literal contains NUL bytes, at which a plain C
    // string would end. The signature is complete but too little follows it, which is a different
    // failure from the missing IHDR in png.png.
    fx.item("c", "c.png", "image/png").file("c.png", std::string("\x89PNG\r\n\x1A\n\0\0", 10));
    fx.item("d", "d.gif", "image/gif").file("d.gif", std::string("GIF89a\x01\x00\x01\x00\x00", 11));
    fx.item("e", "photo.jpg", "image/jpeg").file("photo.jpg", png(1, 1));
    // The extension is compared without case and ".jpeg" is as good as ".jpg". The next item has
    // no extension at all, so there is nothing to contradict its bytes.
    fx.item("f", "PHOTO.JPEG", "image/jpeg").file("PHOTO.JPEG", jpeg(1, 1));
    fx.item("g", "photo", "image/jpeg").file("photo", jpeg(1, 1));
    // The format is decided by the bytes, not the name, so this file gets two findings: a JPEG
    // trailer error and then the extension mismatch.
    fx.item("h", "x.png", "image/png").file("x.png", cut_jpeg);
    // A byte order mark and blanks before the XML declaration are skipped. A leading comment, as
    // in t.svg, is not recognised as the start of an SVG.
    fx.item("i", "s.svg", "image/svg+xml").file("s.svg", "\xEF\xBB\xBF  <?xml version=\"1.0\"?><svg/>");
    fx.item("j", "t.svg", "image/svg+xml").file("t.svg", "<!-- c --><svg/>");
    fx.item("k", "w.webp", "image/webp").file("w.webp", "RIFF0000WEBPVP8 ");
    fx.item("l", "png.png", "image/png").file("png.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(60, 'x'));
    EXPECT_EQ(fx.run(check_image_integrity),
              (V{{"R10.4.4", "No known image magic bytes detected in a.jpg.", "a.jpg", none},
                 {"R10.4.3", "JPEG header/trailer is corrupt: missing FF D9 EOI marker.", "b.jpg", none},
                 {"R10.4.3", "PNG header/trailer is corrupt: file is too short.", "c.png", none},
                 {"R10.4.3", "GIF header/trailer is corrupt: missing 3B trailer byte.", "d.gif", none},
                 {"R10.4.5", "photo.jpg has extension .jpg but bytes are PNG.", "photo.jpg", none},
                 {"R10.4.3", "JPEG header/trailer is corrupt: missing FF D9 EOI marker.", "x.png", none},
                 {"R10.4.5", "x.png has extension .png but bytes are JPEG.", "x.png", none},
                 {"R10.4.4", "No known image magic bytes detected in t.svg.", "t.svg", none},
                 {"R10.4.3", "PNG header/trailer is corrupt: missing IHDR chunk.", "png.png", none}}));
}

TEST(HrefNamingCheck, CaseOnDiskAndForbiddenCharacters) {
    {
        Fx fx;
        fx.item("a", "text/Ch1.xhtml", XHTML).file("text/ch1.xhtml", "x");
        // When the exact name exists, a sibling that differs only by case is ignored. Both files
        // can exist side by side only on a case-sensitive file system.
        fx.item("b", "text/ch2.xhtml", XHTML).file("text/ch2.xhtml", "x").file("text/CH2.xhtml", "x");
        fx.item("c", "Images/Cover.JPG", "image/jpeg").file("images/cover.jpg", "x");  // directory case: not reported
        EXPECT_EQ(fx.run(check_file_reference_case),
                  (V{{"R6.5", "Manifest references 'Ch1.xhtml' but file on disk is 'ch1.xhtml'.", "text/Ch1.xhtml", none}}));
    }
    {
        Fx fx;
        // Only the first illegal character of an href is reported, so the "?" after the ":" adds
        // nothing. Control characters are shown as a code point, and a percent-encoded space is
        // accepted where a literal one is not.
        fx.item("a", "a:b?.html", XHTML).item("b", "t\tab.html", XHTML).item("c", "my file.html", XHTML);
        fx.item("d", "chapter.", XHTML).item("e", "café.html", XHTML).item("f", "my%20file.html", XHTML);
        fx.item("g", "Text/A.html", XHTML).item("h", "text/a.html", XHTML).item("i", "TEXT/a.html", XHTML);
        // The last item breaks four rules at once and gets one finding for each, in rule order.
        fx.item("j", "text/a.html", XHTML).item("k", "x: é .", XHTML);
        // Findings per href come first and collisions last. Three spellings of one path give two
        // collisions, not three, and the exact repeat of "text/a.html" adds none. Each pair is
        // written in byte order, capitals first, and the finding is filed under the second name.
        EXPECT_EQ(fx.run(check_href_naming),
                  (V{{"R13.1", "Illegal character ':' in href 'a:b?.html'.", "a:b?.html", none},
                     {"R13.1", "Illegal character U+0009 in href 't\tab.html'.", "t\tab.html", none},
                     {"R13.2", "Space in href 'my file.html'.", "my file.html", none},
                     {"R13.3", "Href 'chapter.' ends with '.'.", "chapter.", none},
                     {"R13.4", "Non-ASCII character in href 'café.html'.", "café.html", none},
                     {"R13.1", "Illegal character ':' in href 'x: é .'.", "x: é .", none},
                     {"R13.2", "Space in href 'x: é .'.", "x: é .", none},
                     {"R13.3", "Href 'x: é .' ends with '.'.", "x: é .", none},
                     {"R13.4", "Non-ASCII character in href 'x: é .'.", "x: é .", none},
                     {"R13.5", "Manifest hrefs 'Text/A.html' and 'text/a.html' are equal after case-folding.",
                      "text/a.html", none},
                     {"R13.5", "Manifest hrefs 'TEXT/a.html' and 'Text/A.html' are equal after case-folding.",
                      "Text/A.html", none}}));
    }
}
