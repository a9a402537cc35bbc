// Checks of content files: parse and encoding, cross references, stylesheets and fixed-layout pages.
#include "validate_support.hpp"

using namespace flintmoor::checks;
using namespace validate_test;

// Each row pairs the bytes of one file with the exact findings expected: rule, detail, file and
// line, where none stands for no line. The comparison is for equality, so an extra finding or a
// changed order fails as well, and an empty list means that nothing may be reported.
TEST(ParseEncodingCheck, XhtmlFiles) {
    // A UTF-8 BOM before the XML declaration is accepted, and a declaration after a comment is not
    // looked at. The UTF-16 row gives its length, 6, because the text contains zero bytes that
    // would otherwise end it early. An external entity raises R6.7 when ENTITY and SYSTEM share a
    // line; with a newline between them only R6.8 is expected. In "&a&eacute; &foo;" the one
    // finding names &eacute;, and the unfinished &a is passed over.
    const struct {
        std::string bytes;
        V expected;
    } cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><html/>", {}},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html/>", {{"R6.11", "XML declaration encoding is \"ISO-8859-1\".", "a.xhtml", none}}},
        {std::string("\xFF\xFE<\0?\0", 6), {{"R6.11", "File begins with a UTF-16 BOM.", "a.xhtml", none}}},
        {"<?xml version='1.1'?>", {{"R6.6", "XML declaration sets version=\"1.1\".", "a.xhtml", none}}},
        {"<?xml version=\"1\"?>", {{"R6.6", "XML declaration sets version=\"1\".", "a.xhtml", none}}},
        {"<!-- c --><?xml version=\"1.1\"?>", {}},
        {"<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x/>",
         {{"R6.7", "", "a.xhtml", none}, {"R6.8", "Found: <!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]...", "a.xhtml", none}}},
        {"<!DOCTYPE x [<!ENTITY e\nSYSTEM \"f\">]>", {{"R6.8", "Found: <!DOCTYPE x [<!ENTITY e\nSYSTEM \"f\">]...", "a.xhtml", none}}},
        {"<!DOCTYPE html>", {}},
        {"<!doctype HTML >", {}},
        {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">", {}},
        {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">",
         {{"R6.8", "Found: <!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\"...", "a.xhtml", none}}},
        {"<html xmlns:epub=\"http://www.idpf.org/2007/ops\">", {}},
        {"<html xmlns:epub=\"http://www.idpf.org/2007/ops/\">", {{"R6.9", "Found xmlns:epub=\"http://www.idpf.org/2007/ops/\".", "a.xhtml", none}}},
        {"<html xmlns:epub='HTTP://www.idpf.org/2007/ops'>", {{"R6.9", "Found xmlns:epub=\"HTTP://www.idpf.org/2007/ops\".", "a.xhtml", none}}},
        {"<html xmlns:epub=\"\">", {{"R6.9", "Found xmlns:epub=\"\".", "a.xhtml", none}}},
        {"&nbsp;&hellip;&#160;&#x2014;& &amp", {}},
        {"&a&eacute; &foo;", {{"R6.10", "Entity: &eacute;", "a.xhtml", none}}},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps files and manifest items of one case out of the next.
        Fx fx;
        fx.item("a", "a.xhtml", XHTML).file("a.xhtml", c.bytes);
        EXPECT_EQ(fx.run(check_parse_encoding), c.expected) << c.bytes;
    }
    // At most 120 characters of a long DOCTYPE.
    Fx fx;
    // The 120 are counted after the word DOCTYPE: one space and 119 of the 200 x characters. The
    // upper-case media type shows that types are matched without regard to case.
    fx.item("a", "a.xhtml", "TEXT/HTML").file("a.xhtml", "<!DOCTYPE " + std::string(200, 'x') + ">");
    EXPECT_EQ(fx.run(check_parse_encoding), (V{{"R6.8", "Found: <!DOCTYPE " + std::string(119, 'x') + "...", "a.xhtml", none}}));
}

TEST(ParseEncodingCheck, StylesheetsAndTheOpf) {
    // Leading spaces and single quotes are accepted around the charset rule, but the upper-case
    // keyword and the unquoted name are not taken for one and give no finding. As above, the
    // UTF-16 row needs its explicit length of 4 because of the zero byte.
    const struct {
        std::string bytes;
        V expected;
    } cases[] = {
        {"@charset \"UTF-8\";", {}},
        {"  @charset 'latin1';", {{"R6.12", "@charset is \"latin1\".", "s.css", none}}},
        {"@CHARSET \"latin1\";", {}},
        {"@charset latin1;", {}},
        {std::string("\xFE\xFF\0@", 4), {{"R6.12", "File begins with a UTF-16 BOM.", "s.css", none}}},
    };
    for (const auto& c : cases) {
        Fx fx;
        fx.item("s", "s.css", "text/css").file("s.css", c.bytes);
        EXPECT_EQ(fx.run(check_parse_encoding), c.expected) << c.bytes;
    }
    Fx fx;
    // The package document goes through the external entity check too, and PUBLIC counts like
    // SYSTEM. Its DOCTYPE is not held to the forms allowed for content files, so no R6.8 follows.
    fx.opf("<!DOCTYPE package [<!ENTITY x PUBLIC \"p\" \"u\">]><package/>");
    EXPECT_EQ(fx.run(check_parse_encoding), (V{{"R6.7", "", "content.opf", none}}));
}

TEST(CrossRefsCheck, ManifestHrefsAndDocumentReferences) {
    Fx fx;
    // An href with a fragment raises R9.11. "#top" has no path besides, so it raises R9.12 as
    // well.
    fx.item("m1", "chapter1.xhtml#top", XHTML).item("m2", "#top", XHTML);
    // The only id here is s1, so a link to #s1 resolves and one to #s2 does not.
    fx.item("b", "Text/b.xhtml", XHTML).file("Text/b.xhtml", "<p id=\"s1\"/>");
    fx.item("css", "style.css", "text/css").file("style.css", "p{}");
    // Declared without a file on disk; this check says nothing about that.
    fx.item("pic", "Text/pic.png", "image/png");
    // Links resolve against the folder Text. An xml:id is a valid target, so #note3 passes, while
    // the name attribute is not, so #note4 fails. The commented-out link and the unquoted href are
    // skipped, but the single-quoted one is read. HTTP: and Mailto: are left alone in any case,
    // and pic.SVG#frag may carry a fragment where pic.png#frag may not. "../../x.html" climbs one
    // level above the root.
    fx.doc("a", "Text/a.xhtml",
           "<p xml:id=\"note3\"/><a name=\"note4\"/>\n"
           "<img src=\"pic.png#frag\"/><img src=\"pic.SVG#frag\"/><img src=\"#frag\"/>\n"
           "<a href=\"b.xhtml#s2\">x</a><link href=\"b.xhtml\"/><A href=\"b.xhtml\"/>\n"
           "<a href=\"#note3\"/><a href=\"#note4\"/><a href=\"../style.css#x\"/><a href=\"../../x.html\"/>\n"
           "<a href=\"chapter 2.xhtml\"/><a href=\"data:" + std::string(100, 'A') + "\"/>\n"
           "<a href=\"HTTP://x\"/><a href=\"Mailto:x\"/><a href=\"file:///x\"/><a href=\"b.xhtml?x=1#s1\"/>\n"
           "<a href=\"?x=1\"/><!-- <a href=\"#nowhere\"/> --><a href=noquote/><a href='#sq'/>\n");
    // A use element that points into another file raises R9.5. The reference to #icon within the
    // same file gives no finding, although no such id exists.
    fx.doc("svg", "Text/s.svg", "<svg><use xlink:href=\"sprites.svg\"/><svg:use href=\"#icon\"/></svg>", "image/svg+xml");
    const std::string opf = fx.book.opf_path.string();
    const std::string a = "Text/a.xhtml";
    // Manifest findings come first, then each document's. One reference can break several rules:
    // b.xhtml#s2 gives R9.2 with the href as written and R9.3 with the resolved path Text/b.xhtml.
    // In b.xhtml?x=1#s1 the query is reported, but it is cut off before the lookup, so s1 is
    // found. Long values are cut at 80 characters: "data:" takes 5, which leaves 75 of the 100
    // letters.
    EXPECT_EQ(fx.run(check_cross_refs),
              (V{{"R9.11", "Manifest item href is 'chapter1.xhtml#top'.", opf, none},
                 {"R9.11", "Manifest item href is '#top'.", opf, none},
                 {"R9.12", "Manifest item href is '#top'.", opf, none},
                 {"R9.1", "src=\"pic.png#frag\"", a, none},
                 {"R9.1", "src=\"#frag\"", a, none},
                 {"R9.4", "src=\"Text/pic.png#frag\"", a, none},
                 {"R9.3", "src=\"Text/a.xhtml#frag\"", a, none},
                 {"R9.2", "href=\"b.xhtml#s2\"", a, none},
                 {"R9.3", "href=\"Text/b.xhtml#s2\"", a, none},
                 {"R9.3", "href=\"Text/a.xhtml#note4\"", a, none},
                 {"R9.4", "href=\"style.css#x\"", a, none},
                 {"R9.7", "href=\"../../x.html\"", a, none},
                 {"R9.6", "Value 'chapter 2.xhtml' contains whitespace or a control char.", a, none},
                 {"R9.8", "href=\"data:" + std::string(75, 'A') + "...\"", a, none},
                 {"R9.9", "href=\"file:///x\"", a, none},
                 {"R9.10", "href=\"b.xhtml?x=1#s1\"", a, none},
                 {"R9.2", "href=\"b.xhtml?x=1#s1\"", a, none},
                 {"R9.10", "href=\"?x=1\"", a, none},
                 {"R9.3", "href=\"Text/a.xhtml#sq\"", a, none},
                 {"R9.5", "xlink:href=\"sprites.svg\"", "Text/s.svg", none}}));
}

// A headword makes the target "hw_" plus the word, taken from the value attribute or, without one,
// from the element's text with inner tags dropped. An empty value makes plain "hw_" a target. Only
// plum has no headword.
TEST(CrossRefsCheck, DictionaryHeadwordsCountAsIds) {
    Fx fx(BookKind::Dictionary);
    fx.doc("d", "d.xhtml",
           "<idx:orth value=\"apple\"/><idx:orth><b>pear</b></idx:orth><idx:orth value=\"\"/>\n"
           "<a href=\"#hw_apple\"/><a href=\"#hw_pear\"/><a href=\"#hw_\"/><a href=\"#hw_plum\"/>");
    EXPECT_EQ(fx.run(check_cross_refs), (V{{"R9.3", "href=\"d.xhtml#hw_plum\"", "d.xhtml", none}}));
    // Two of the three ".." steps use up a/b and the third stays in front. That leading ".." has
    // to survive, since it is what marks a path as leaving the package.
    EXPECT_EQ(cross_refs::normalize_path("a/b", "../../../c"), "../c");
    EXPECT_TRUE(cross_refs::escapes_root("../c"));
    // A leading slash starts again from the package root, so the base "a" is dropped, and the "."
    // step disappears.
    EXPECT_EQ(cross_refs::normalize_path("a", "/x/./y"), "x/y");
    // A delimiter with nothing after it still counts: query and fragment are present and empty,
    // which is not the same as being absent.
    const auto parts = cross_refs::split_url("p?#");
    EXPECT_EQ(parts.path, "p");
    EXPECT_EQ(parts.query, O(""));
    EXPECT_EQ(parts.fragment, O(""));
}

TEST(CssCheck, FactsAgainstTheManifest) {
    Fx fx;
    // Selected by media type in any case. plain.css below contains position:fixed but is declared
    // as text/plain, so it isn't checked.
    fx.item("s", "styles/main.css", "TEXT/CSS");
    fx.item("o", "styles/Other.css", "text/css").file("styles/Other.css", "p{}");
    fx.item("bg", "images/bg.png", "image/png");
    fx.item("font", "fonts/ok.otf", "font/otf");
    fx.item("plain", "styles/plain.css", "text/plain").file("styles/plain.css", "p{position:fixed}");
    fx.file("images/disk.png", "x");
    fx.file("styles/main.css",
            "@import \"other.css\";\n"                                   // 1: resolves (case-insensitive)
            "@import url(http://x/y.css);\n"                             // 2
            "@import 'gone.css';\n"                                      // 3
            "@namespace epub \"http://www.idpf.org/2007/ops\";\n"         // 4
            "p { position: sticky; background: url(../images/bg.png); }\n"  // 5
            "q { background: url(../images/disk.png) url(#clip) url(?x) url(//cdn/x.png) }\n"  // 6
            "r { background: url(\"missing.png\") }\n"                   // 7
            "@font-face { font-family: A; src: url(../fonts/ok.otf), url(../fonts/gone.otf) }\n"  // 8
            "@font-face { font-family: B; }\n"                            // 9
            "s { src: url(../fonts/gone.otf) }\n"                         // 10
            "@media (hover: hover) { t { position: relative } }\n"        // 11
            "@namespace x \"y\";\n");                                     // 12
    const std::string f = "styles/main.css";
    EXPECT_EQ(fx.run(check_css),
              (V{{"R6.14", "Found 'position: sticky'.", f, 5u},
                 {"R6.15", "@import \"http://x/y.css\" is an external URL.", f, 2u},
                 {"R6.15", "@import \"gone.css\" is not in the manifest.", f, 3u},
                 {"R6.16", "url(\"//cdn/x.png\") is an external URL.", f, 6u},
                 {"R6.16", "url(\"missing.png\") is not in the manifest.", f, 7u},
                 {"R6.17", "@font-face src url(\"../fonts/gone.otf\") not in manifest; Kindle will drop the font.", f, 8u},
                 {"R6.17", "@font-face block has no src descriptor; Kindle will drop it.", f, 9u},
                 {"R6.e1", "", f, 4u},
                 {"R6.e1", "", f, 12u},
                 {"R6.e2", "Feature 'hover' not supported by Kindle readers.", f, 11u}}));
    // The same fixture with the file overwritten. A stylesheet that can't be parsed gives this one
    // finding only, and its line is part of the message rather than the line field.
    fx.file("styles/main.css", "p { color: red;\n");
    EXPECT_EQ(fx.run(check_css), (V{{"R6.13", "flintmoor-css error: unclosed block at line 1", f, none}}));
}

TEST(FixedLayoutCheck, DeclarationsAndPages) {
    Fx reflowable;
    // The same value "Both" raises R11.4 in the fixed-layout book below; here the whole check
    // stays silent.
    reflowable.opf("<package><metadata><meta property=\"rendition:spread\">Both</meta></metadata></package>");
    EXPECT_EQ(reflowable.run(check_fixed_layout), V{});

    Fx fx(BookKind::FixedLayout);
    // Values are compared with case, so "Both" fails and "both" passes. They are read from the
    // element's text, not from the content attribute, so the two metas with content="x" count as
    // empty and are reported with "". The unknown property rendition:flow is ignored.
    fx.opf("<package><metadata>\n<meta property=\"rendition:layout\">pre-paginated</meta>\n"
           "<meta property=\"rendition:spread\">Both</meta><meta property=\"rendition:spread\">both</meta>\n"
           "<meta property=\"rendition:orientation\" content=\"x\"/><meta property=\"rendition:layout\" content=\"x\"/>\n"
           "<metadata-x/><meta property=\"rendition:flow\">whatever</meta></metadata></package>");
    // Marks the layout as declared by the package. The two books at the end leave this unset and
    // get no viewport findings.
    fx.book.fixed_layout = true;
    // The page that passes: width and height are both given, and the upper-case IMG counts as an
    // image.
    fx.doc("p1", "p1.xhtml", "<meta name=\"viewport\" content=\"width=1024, height=768\"/><IMG SRC=\"a.png\">");
    // The viewport is matched in any case, but an svg element without an image inside is not
    // enough to avoid R11.8.
    fx.doc("p2", "p2.xhtml", "<META name=\"VIEWPORT\" content=\"WIDTH=1024,HEIGHT=768\"><svg:svg/>");
    fx.doc("p3", "p3.xhtml", "<meta name='viewport' content=\"width=1024\"/><img\nsrc=\"x\"/>");
    // A viewport meta without content is treated as present but empty, so it raises R11.3 and not
    // R11.2. The image element satisfies R11.8.
    fx.doc("p4", "p4.xhtml", "<meta name=\"viewport\"/><image href=\"x\"/>");
    // Without a viewport meta the page raises R11.2 and R11.7 together, and no R11.8 is expected
    // although it has no image.
    fx.doc("p5", "p5.xhtml", "<p>no viewport</p><svg>");
    // The spine entry overrides the book's layout, so this page is exempt: it has neither viewport
    // nor image and gives no finding.
    fx.item("r", "r.xhtml", XHTML).spine("r", "", "rendition:layout-reflowable").file("r.xhtml", "<p/>");
    // A spine entry that matches no manifest item is skipped without a finding.
    fx.spine("nothing");
    const std::string opf = "content.opf";
    EXPECT_EQ(fx.run(check_fixed_layout),
              (V{{"R11.4", "rendition:spread=\"Both\" is not one of none, landscape, portrait, both, auto.", opf, none},
                 {"R11.5", "rendition:orientation=\"\" is not one of auto, landscape, portrait.", opf, none},
                 {"R11.6", "rendition:layout=\"\" is not one of pre-paginated, reflowable.", opf, none},
                 {"R11.9", "Fixed-layout OPF has no <meta name=\"original-resolution\" content=\"WxH\"/>.", opf, none},
                 {"R11.8", "Fixed-layout page has no <img>, <image>, or <svg image>; Kindle comic readers render it blank.",
                  "p2.xhtml", none},
                 {"R11.3", "Viewport meta is \"width=1024\"; must include both width= and height=.", "p3.xhtml", none},
                 {"R11.8", "Fixed-layout page has no <img>, <image>, or <svg image>; Kindle comic readers render it blank.",
                  "p3.xhtml", none},
                 {"R11.3", "Viewport meta is \"\"; must include both width= and height=.", "p4.xhtml", none},
                 {"R11.2", "No <meta name=\"viewport\" ...> in this fixed-layout content document.", "p5.xhtml", none},
                 {"R11.7", "OPF declares rendition:layout=pre-paginated but this content has no viewport meta.", "p5.xhtml",
                  none}}));
    // Fixed layout only from the pages' viewport: R11.1, and no viewport findings without the declaration.
    Fx inferred(BookKind::FixedLayout);
    inferred.opf("<package><metadata><meta name=\"fixed-layout\" content=\"true\"/></metadata></package>");
    // Given here so that R11.9, which the book above raises for lack of it, stays out of the
    // expected list.
    inferred.book.original_resolution = "1024x768";
    inferred.doc("p", "p.xhtml", "<p>text</p><img src=\"a\"/>");
    EXPECT_EQ(inferred.run(check_fixed_layout),
              (V{{"R11.1", "Viewport meta present but OPF lacks <meta property=\"rendition:layout\">pre-paginated</meta>.",
                  "content.opf", none}}));
    // The layout set only on the itemrefs is no package declaration: R11.1 still, and no viewport findings.
    Fx per_page(BookKind::FixedLayout);
    per_page.opf("<package><metadata/></package>");
    per_page.book.original_resolution = "1024x768";
    // The page has a full viewport and an image, so the missing package declaration is the only
    // thing left to report.
    per_page.item("p", "p.xhtml", "application/xhtml+xml")
        .spine("p", "", "rendition:layout-pre-paginated")
        .file("p.xhtml", "<meta name=\"viewport\" content=\"width=1024, height=768\"/><img src=\"a\"/>");
    EXPECT_EQ(per_page.run(check_fixed_layout),
              (V{{"R11.1", "Viewport meta present but OPF lacks <meta property=\"rendition:layout\">pre-paginated</meta>.",
                  "content.opf", none}}));
}
