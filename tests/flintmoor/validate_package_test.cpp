// Package-level checks: manifest and spine, OPF grammar, metadata, navigation extras, dictionary and fixed layout.
#include "validate_support.hpp"

using namespace flintmoor::checks;
using namespace validate_test;

TEST(ManifestSpineCheck, UndeclaredFiles) {
    Fx fx;
    fx.opf("<package/>");
    fx.item("a", "a.xhtml", XHTML).file("a.xhtml", "<html/>");
    fx.file("notes.txt", "x").file("META-INF/x.txt", "x").file(".git/y", "x").file(".DS_Store", "x");
    fx.file("mimetype", "x").file("book.epub", "x").file("sub/notes v2.txt", "x");
    // The manifest entry has the percent-encoded spelling while the file on disk has a real space,
    // and the file is still expected as undeclared. Items made by this helper reach the check with
    // the href exactly as typed here.
    fx.item("n2", "sub/notes%20v2.txt", "text/plain");
    // A symbolic link back to the package folder is walked once, not forever.
    std::filesystem::create_directory_symlink(fx.dir.path(), fx.dir.path() / "sub" / "loop");
    V result = fx.run(check_kdp_rules);
    // A directory walk gives no fixed order, so the findings are sorted by detail before the exact
    // comparison. Here "notes.txt" sorts before "sub/notes v2.txt".
    std::sort(result.begin(), result.end(), [](const Got& a, const Got& b) { return a.detail < b.detail; });
    EXPECT_EQ(result,
              (V{{"R7.1", "File \"notes.txt\" is under the content root but not declared in the manifest.", "notes.txt", none},
                 {"R7.1", "File \"sub/notes v2.txt\" is under the content root but not declared in the manifest.",
                  "sub/notes v2.txt", none}}));
}

// One package trips most of the R7 rules at once, so a new item here can add rows for more than
// one rule. The expected list is compared in order: manifest rows come grouped by rule, while
// R7.10 and R7.11 alternate because they follow the spine.
TEST(ManifestSpineCheck, ContentTypesSpineFallbacksAndDuplicates) {
    Fx fx;
    fx.opf("<package/>");
    // PNG bytes behind a JPEG type give R7.2, with the type found in the bytes and not in the file
    // name.
    fx.item("p", "p.jpg", "image/jpeg").file("p.jpg", png(1, 1));
    fx.item("x", "x.css", "text/css").file("x.css", "<?xml version=\"1.0\"?><html/>");
    // A stylesheet declared as text/plain goes to R7.3, while markup declared as text/css in the
    // row above goes to R7.2. The two rules stay apart although both compare the declared type
    // with the content.
    fx.item("c", "c.txt", "text/plain").file("c.txt", "@charset \"utf-8\";");
    // An OpenType signature under this font type adds no row, and neither does the HTML text in
    // the SVG item below.
    fx.item("f", "f.otf", "application/vnd.ms-opentype").file("f.otf", "OTTO");
    fx.item("s", "s.svg", "image/svg+xml").file("s.svg", "<!DOCTYPE html><html/>");
    fx.item("h", "ch1.htm", "text/html").file("ch1.htm", "<html/>");
    fx.item("h2", "ch1.html#top", "TEXT/HTML");
    // Neither item has a file on disk, and both are still reported. R7.7 and R7.8 depend on the
    // manifest entry alone.
    fx.item("j", "j.jpg", "image/jpg").item("img", "img.png", "image/png", "img2");
    // The fourth argument is the fallback and the fifth the fallback-style, so none has to hold
    // the fallback's place. Without it "nope" would be tested as a fallback and give R7.8 instead
    // of R7.9.
    fx.item("fs", "fs.css", "text/css", none, "nope");
    // The chain from png2 goes to png3 and ends there, still on a PNG, which gives R7.11. With no
    // fallback at all, png1 gets R7.10 instead.
    fx.item("png1", "a.png", "image/png").item("png2", "b.png", "image/png", "png3");
    fx.item("png3", "c.png", "image/png");
    // These two items point at each other, so the walk along the fallbacks has to notice an item
    // it has already seen. The expected result is a single R7.11 for loop1, the only one of the
    // pair in the spine.
    fx.item("loop1", "l1.png", "image/png", "loop2").item("loop2", "l2.png", "image/png", "loop1");
    // Three items now share the href ch1.htm, yet R7.12 is expected once, naming the first two ids
    // "h" and "dup". The third holder adds nothing.
    fx.item("dup", "ch1.htm", XHTML).item("dup2", "ch1.htm", XHTML);
    // The package file on disk is content.opf, so R7.13 has to match the name without regard to
    // case.
    fx.item("self", "CONTENT.OPF", "application/oebps-package+xml");
    // Five itemrefs with "no" in three spellings count as all non-linear, hence "5 itemref(s)" in
    // R7.4. The id png1 stands in the spine three times: R7.5 names it once, but R7.10 is repeated
    // for each of its itemrefs.
    fx.spine("png1", "NO").spine("png2", "no").spine("loop1", "no").spine("png1", "No").spine("png1", "no");
    V result = fx.run(check_kdp_rules);
    // Any R7.1 row is dropped, so this list says nothing about undeclared files, which the test
    // before it covers.
    std::erase_if(result, [](const Got& g) { return g.rule == "R7.1"; });
    EXPECT_EQ(result,
              (V{{"R7.2", "Item id=\"p\" href=\"p.jpg\" declares media-type \"image/jpeg\" but file bytes look like PNG.",
                  "p.jpg", none},
                 {"R7.2", "Item id=\"x\" href=\"x.css\" declares media-type \"text/css\" but file bytes look like XHTML/HTML.",
                  "x.css", none},
                 {"R7.3", "Item id=\"c\" href=\"c.txt\" has declared media-type \"text/plain\" that does not match detected content \"CSS\".",
                  "c.txt", none},
                 {"R7.4", "Spine has 5 itemref(s), all with linear=\"no\".", none, none},
                 {"R7.5", "Duplicate itemref idref=\"png1\".", none, none},
                 {"R7.6", "Item id=\"h\" href=\"ch1.htm\" uses text/html.", "ch1.htm", none},
                 {"R7.7", "Item id=\"j\" href=\"j.jpg\" uses deprecated media-type \"image/jpg\" (prefer \"image/jpeg\").",
                  "j.jpg", none},
                 {"R7.8", "Item id=\"img\" has fallback=\"img2\" but no manifest item with that id.", "img.png", none},
                 {"R7.9", "Item id=\"fs\" has fallback-style=\"nope\" but no manifest item with that id.", "fs.css", none},
                 {"R7.10", "Spine item id=\"png1\" has non-permissible media-type \"image/png\" and no fallback.", "a.png", none},
                 {"R7.11", "Spine item id=\"png2\" fallback chain never reaches an xhtml/svg resource.", "b.png", none},
                 {"R7.11", "Spine item id=\"loop1\" fallback chain never reaches an xhtml/svg resource.", "l1.png", none},
                 {"R7.10", "Spine item id=\"png1\" has non-permissible media-type \"image/png\" and no fallback.", "a.png", none},
                 {"R7.10", "Spine item id=\"png1\" has non-permissible media-type \"image/png\" and no fallback.", "a.png", none},
                 {"R7.12", "Manifest href \"ch1.htm\" is declared twice (ids \"h\" and \"dup\").", "ch1.htm", none},
                 {"R7.13", "Item id=\"self\" href=\"CONTENT.OPF\" points at the OPF package file itself.", "CONTENT.OPF",
                  none}}));
}

// Each row pairs one prefix attribute with the exact findings it must give, and an empty list
// means the value is accepted.
TEST(OpfGrammarCheck, PrefixAttribute) {
    // Tokens are read in pairs of name and URI. The first row has three, so it gets the odd-count
    // finding alone. In "a: urn b: :x c: foo:" each URI lacks one part: the colon, the text before
    // it or the text after it. In the row with three "a:" the repeat is reported once, yet the
    // third URI is still checked. Reserved prefixes may be declared with their own URI; for schema
    // a missing final slash is already a rebinding.
    const struct {
        std::string_view prefix;
        V expected;
    } cases[] = {
        {"foaf: http://xmlns.com/foaf/spec/ dc:", {{"R8.1", "prefix=\"foaf: http://xmlns.com/foaf/spec/ dc:\" has an odd number of tokens.", none, none}}},
        {"foaf http://x/", {{"R8.1", "'foaf' is not a valid prefix name (expected 'name:').", none, none}}},
        {"1foaf: http://x/", {{"R8.1", "'1foaf' is not a valid NCName for a prefix.", none, none}}},
        {"a: urn b: :x c: foo:", {{"R8.4", "Prefix 'a' maps to malformed URI 'urn'.", none, none},
                                  {"R8.4", "Prefix 'b' maps to malformed URI ':x'.", none, none},
                                  {"R8.4", "Prefix 'c' maps to malformed URI 'foo:'.", none, none}}},
        {"a: http://x/ a: http://y/ a: bad", {{"R8.2", "Prefix 'a' is declared more than once.", none, none},
                                              {"R8.4", "Prefix 'a' maps to malformed URI 'bad'.", none, none}}},
        {"rendition: http://www.idpf.org/vocab/rendition/#", {}},
        {"schema: http://schema.org", {{"R8.3", "Reserved prefix 'schema' rebound to 'http://schema.org'; canonical is 'http://schema.org/'.", none, none}}},
    };
    // A new fixture for each row gives it a folder and package file of its own. The prefix is
    // streamed into the assertion because the loop would otherwise not show which row failed.
    for (const auto& c : cases) {
        Fx fx;
        fx.opf("<package version=\"3.0\" prefix=\"" + std::string(c.prefix) + "\"><manifest></manifest></package>");
        EXPECT_EQ(fx.run(check_opf_grammar), c.expected) << c.prefix;
    }
    // The single prefix token and the unknown property would both be findings in the cases above.
    // With package version 3.0.1 and no version attribute on the package element, the check stays
    // silent.
    Fx old(BookKind::Reflowable, "3.0.1");
    old.opf("<package prefix=\"foaf\"><manifest><item id=\"a\" href=\"a\" properties=\"bogus\"/></manifest></package>");
    EXPECT_EQ(old.run(check_opf_grammar), V{});
}

// Two kinds of finding are tested together: property names judged from the manifest text, and
// properties compared with what the spine documents contain. Only d1, d2 and img are also given to
// the book as items, since the first kind needs nothing but the package text.
TEST(OpfGrammarCheck, PropertiesAndFeatures) {
    Fx fx;
    // Media types match without regard to case, so "nav" is accepted on the first item, while an
    // item with no type is reported with an empty one. On cv, foo is declared and rendition is
    // reserved, which leaves bar:baz as its only finding. The single quotes on cx must be read
    // like double ones. The itemref and the bare item add no row.
    fx.opf("<package version=\"3.0\" prefix=\"foo: http://foo/\"><manifest>\n"
           "<item id=\"n\" href=\"nav.xhtml\" media-type=\"Application/XHTML+XML\" properties=\"nav\"/>\n"
           "<item id=\"css\" href=\"s.css\" media-type=\"text/css\" properties=\"nav\"/>\n"
           "<item id=\"nt\" href=\"nt\" properties=\"nav\"/>\n"
           "<item id=\"cv\" href=\"c.png\" media-type=\"image/png\" properties=\"coverimage foo:bar bar:baz rendition:layout-pre-paginated\"/>\n"
           "<item id=\"cx\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\" properties='coverimage :bar foo: foo:1bar bogus'/>\n"
           "<itemref idref=\"n\"/><item/>\n"
           "<item id=\"d1\" href=\"d1.xhtml\" media-type=\"application/xhtml+xml\" properties=\"svg\"/>\n"
           "<item id=\"d2\" href=\"d2.html\" media-type=\"text/html\"/>\n"
           "<item id=\"img\" href=\"i.png\" media-type=\"image/png\"/>\n"
           "</manifest></package>");
    // Element names are case-sensitive in XHTML, so the capital SVG does not count and d1 is
    // reported for declaring a property it does not use.
    fx.doc("d1", "d1.xhtml", "<SVG></SVG>");
    // One document shows all four undeclared features: a prefixed svg element, MathML, a script
    // and a remote image. They are reported in the fixed order MathML, SVG, scripts, remote
    // resources, not in the order of the markup.
    fx.doc("d2", "d2.html", "<svg:svg/><math><script>x</script><img src=\"https://x/y.png\"/>");
    // The text holds an svg element, but the item is declared as PNG and gets no finding, even
    // though it is in the spine.
    fx.doc("img", "i.png", "<svg/>", "image/png");
    EXPECT_EQ(fx.run(check_opf_grammar),
              (V{{"R8.5", "Property 'nav' not permitted on media-type 'text/css' (item 'css').", "s.css", none},
                 {"R8.5", "Property 'nav' not permitted on media-type '' (item 'nt').", "nt", none},
                 {"R8.10", "Property 'bar:baz' uses undeclared prefix 'bar' on item 'cv'.", "c.png", none},
                 {"R8.5", "Property 'coverimage' not permitted on media-type 'application/xhtml+xml' (item 'cx').", "c.xhtml", none},
                 {"R8.8", "Property ':bar' on item 'cx' is malformed.", "c.xhtml", none},
                 {"R8.8", "Property 'foo:' on item 'cx' is malformed.", "c.xhtml", none},
                 {"R8.8", "Property 'foo:1bar' on item 'cx' is malformed.", "c.xhtml", none},
                 {"R8.9", "Unknown property 'bogus' on item 'cx' has no declared prefix.", "c.xhtml", none},
                 {"R8.7", "Item 'd1' declares properties=\"svg\" but no <svg> is present.", "d1.xhtml", none},
                 {"R8.6", "Item 'd2' uses MathML but does not declare properties=\"mathml\".", "d2.html", none},
                 {"R8.6", "Item 'd2' uses SVG but does not declare properties=\"svg\".", "d2.html", none},
                 {"R8.6", "Item 'd2' contains scripts but does not declare properties=\"scripted\".", "d2.html", none},
                 {"R8.6", "Item 'd2' references remote resources but does not declare properties=\"remote-resources\".",
                  "d2.html", none}}));
}

// One metadata block mixes good and bad values, so each accepted value is tested by its absence
// from the expected list. Findings come grouped by kind, and inside a group in document order,
// which is why R16.3 and R16.4 alternate.
TEST(MetadataCheck, IdentifierDatesEmptiesUuidsAndLanguages) {
    Fx fx;
    // The ids "bookid" and "BookId" differ only in case and must not match. Leap years follow the
    // Gregorian rule: 2024 and 2000 have a 29 February, 1900 and 2023 do not. A time needs a zone,
    // so "2024-01-01T10:20" is a syntax error, while "+25:00" has the right form and an impossible
    // value. The UUID may be in capitals with its urn prefix but needs its hyphens. "en-us" passes
    // and "EN" fails.
    fx.opf("<?xml version=\"1.0\"?>\n<package unique-identifier=\"bookid\">\n<metadata>\n"
           "<dc:identifier id=\"BookId\">x</dc:identifier>\n"
           "<dc:date>2024</dc:date><dc:date>2024-02</dc:date><dc:date>2024-02-29</dc:date>\n"
           "<dc:date>2024-02-29T10:20Z</dc:date><dc:date>2024-02-29T10:20:30.5+01:00</dc:date>\n"
           "<dc:date>2023-02-29</dc:date><dc:date>2024-13-01</dc:date><dc:date>2024-01-01T24:00Z</dc:date>\n"
           "<dc:date>2024-01-01T10:20:60Z</dc:date><dc:date>2024-01-01T10:20+25:00</dc:date>\n"
           "<dc:date>2024-01-01T10:20</dc:date><dc:date>24-01-01</dc:date><dc:date>1900-02-29</dc:date>\n"
           "<dc:date>2000-02-29</dc:date><dc:date>  </dc:date>\n"
           "<dc:title/><meta name=\"cover\" content=\"c\"/><meta property=\"x\"></meta><meta/><x-metadata></x-metadata>\n"
           "<dc:identifier opf:scheme=\"UUID\">urn:uuid:0f4c6e9a-3b9d-4f6e-8a3c-1d2e3f4a5b6c</dc:identifier>\n"
           "<dc:identifier opf:scheme=\"uuid\">URN:UUID:0F4C6E9A-3B9D-4F6E-8A3C-1D2E3F4A5B6C</dc:identifier>\n"
           "<dc:identifier opf:scheme=\"UUID\">0f4c6e9a3b9d4f6e8a3c1d2e3f4a5b6c</dc:identifier>\n"
           "<dc:identifier opf:scheme=\"UUID\"></dc:identifier><dc:identifier opf:scheme=\"ISBN\">1</dc:identifier>\n"
           "<dc:language>zh-Hant</dc:language><dc:language>en-us</dc:language><dc:language>EN</dc:language>\n"
           "<dc:language>en_US</dc:language><dc:language>e</dc:language>\n"
           "</metadata></package>\n");
    // The empty UUID identifier appears twice, as an empty element under R16.5 and as a bad value
    // under R16.7. A date of blanks is only called empty and gets no syntax finding. Empty dc
    // elements fall under R16.5 and the other elements under R16.6.
    EXPECT_EQ(fx.run(check_metadata),
              (V{{"R16.1", "unique-identifier=\"bookid\" has no matching <dc:identifier id=\"bookid\">.", "content.opf", none},
                 {"R16.4", "Value \"2023-02-29\" names an impossible calendar date.", "content.opf", none},
                 {"R16.4", "Value \"2024-13-01\" names an impossible calendar date.", "content.opf", none},
                 {"R16.4", "Value \"2024-01-01T24:00Z\" names an impossible time of day.", "content.opf", none},
                 {"R16.4", "Value \"2024-01-01T10:20:60Z\" names an impossible time of day.", "content.opf", none},
                 {"R16.4", "Value \"2024-01-01T10:20+25:00\" names an impossible time zone.", "content.opf", none},
                 {"R16.3", "Value \"2024-01-01T10:20\" is not W3CDTF syntax.", "content.opf", none},
                 {"R16.3", "Value \"24-01-01\" is not W3CDTF syntax.", "content.opf", none},
                 {"R16.4", "Value \"1900-02-29\" names an impossible calendar date.", "content.opf", none},
                 {"R16.5", "Element <dc:date> is empty.", "content.opf", none},
                 {"R16.5", "Element <dc:title> is empty.", "content.opf", none},
                 {"R16.5", "Element <dc:identifier> is empty.", "content.opf", none},
                 {"R16.6", "Element <meta> is empty.", "content.opf", none},
                 {"R16.6", "Element <x-metadata> is empty.", "content.opf", none},
                 {"R16.7", "Value \"0f4c6e9a3b9d4f6e8a3c1d2e3f4a5b6c\" is not a UUID.", "content.opf", none},
                 {"R16.7", "Value \"\" is not a UUID.", "content.opf", none},
                 {"R16.8", "Value \"EN\" is not a BCP47 language tag.", "content.opf", none},
                 {"R16.8", "Value \"en_US\" is not a BCP47 language tag.", "content.opf", none},
                 {"R16.8", "Value \"e\" is not a BCP47 language tag.", "content.opf", none}}));
    // The same fixture gets a new package file with no unique-identifier and no dc:identifier, and
    // with an end tag in different case. R16.2 must be the only finding, so the empty dc:creator
    // after that tag gives no R16.5.
    fx.opf("<package><metadata><dc:title>T</DC:TITLE><dc:creator/></metadata></package>");
    EXPECT_EQ(fx.run(check_metadata), (V{{"R16.2", "", "content.opf", none}}));
}

// The navigation document, the NCX, the guide and the spine's toc attribute are tested in one
// package, because several of these rules compare one of them with another. The findings must come
// in the order listed, where R5.8 stands before R5.7.
TEST(TocExtrasCheck, NavigationExtras) {
    Fx fx;
    // The fragment in "img.png#x" must be dropped to find the manifest item, although the message
    // keeps it. The references to toc.ncx and to the undeclared gone.xhtml give no R5.10.
    fx.opf("<package unique-identifier=\"uid\"><metadata><dc:identifier id=\"uid\">urn:x:1</dc:identifier></metadata>\n"
           "<manifest><item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/></manifest>\n"
           "<spine toc=\"nav\"></spine><guide><reference href=\"img.png#x\"/><reference href=\"toc.ncx\"/>"
           "<reference href=\"gone.xhtml\"/></guide></package>");
    fx.item("nav", "nav.xhtml", XHTML).item("ncx", "toc.ncx", NCX).item("img", "img.png", "image/png");
    // The epub:type value is a list of words: "pagebreak noteref" contains the word pagebreak,
    // while "x-pagebreak" is a different word.
    fx.doc("ch1", "ch1.xhtml", "<span epub:type='x-pagebreak'/><span epub:type='pagebreak noteref'/>");
    fx.doc("ch2", "ch2.xhtml", "<p/>");
    // The link to ch2, at spine position 1, comes before the links to ch1 at position 0, which
    // gives R5.6. Two links to ch1 follow, but the pair is reported once and without the fragment.
    // Remote addresses are found in both href and src.
    fx.file("nav.xhtml", "<nav epub:type='page-list'></nav><nav epub:type=\"toc\"><ol><li><a href=\"ch2.xhtml\">2</a>"
                         "<a href=\"ch1.xhtml#s1\">1</a><a href=\"ch1.xhtml\">1</a><a href=\"https://x/\">r</a>"
                         "<a src=\"http://y\">r</a></li></ol></nav>");
    fx.file("toc.ncx", "<ncx><head><meta name=\"dtb:uid\" content=\" URN:X:1\"/></head><navMap>\n"
                       "<navPoint id=\"a\"><navLabel><text>One</text></navLabel></navPoint>\n"
                       "<navPoint id=\"b\"><navLabel></navLabel></navPoint>\n"
                       "<navPoint id=\"c\"><navLabel>\n<text/></navLabel></navPoint>\n"
                       "<navPoint id=\"d\"><navLabel><text> </text></navLabel><content src=\"https://z\"/></navPoint>\n"
                       "</navMap></ncx>");
    // This check reports full paths, unlike the metadata check with its bare "content.opf", so the
    // expected values are built from the temporary folder.
    const std::string nav = (fx.dir.path() / "nav.xhtml").string(), ncx = (fx.dir.path() / "toc.ncx").string();
    const std::string opf = fx.book.opf_path.string();
    EXPECT_EQ(fx.run(check_toc_extras),
              (V{{"R5.4", "", nav, none},
                 {"R5.5", "Nav document references 'https://x/'.", nav, none},
                 {"R5.5", "Nav document references 'http://y'.", nav, none},
                 {"R5.5", "NCX references 'https://z'.", ncx, none},
                 {"R5.6", "Nav TOC entry 'ch2.xhtml' (spine pos 1) precedes 'ch1.xhtml' (spine pos 0).", nav, none},
                 {"R5.8", "dtb:uid is ' URN:X:1'.", ncx, none},
                 {"R5.7", "NCX dtb:uid 'URN:X:1' does not match OPF dc:identifier 'urn:x:1'.", ncx, none},
                 {"R5.9", "", ncx, 3u},
                 {"R5.9", "", ncx, 5u},
                 {"R5.9", "", ncx, 6u},
                 {"R5.10", "Guide reference 'img.png#x' has media-type 'image/png', not application/xhtml+xml.", opf, none},
                 {"R5.11", "spine toc='nav' targets manifest item with media-type 'application/xhtml+xml'.", opf, none}}));
    // The navigation document and the NCX are still in the folder and still give their findings,
    // so only the last one is compared. It has to be R5.11, which comes at the end of the check.
    fx.opf("<package><spine toc=\"nope\"/></package>");
    EXPECT_EQ(fx.run(check_toc_extras).back(), (Got{"R5.11", "spine toc='nope' does not match any manifest item.", opf, none}));
}

TEST(DictionaryCheck, DeclarationsEntriesAndCollections) {
    // The language value is not a valid code, yet nothing is reported, because the check acts only
    // on books of the dictionary kind.
    Fx reflowable;
    reflowable.book.dictionary_in_language = "english";
    EXPECT_EQ(reflowable.run(check_dictionary_metadata), V{});

    Fx fx(BookKind::Dictionary, "3.0");
    fx.book.dictionary_in_language = "en_US";
    // An empty index name is treated as "default". The only named entry is "main", so R15.3
    // reports that the default index is not there.
    fx.book.default_lookup_index = "";
    // A link counts as a Search Key Map by its media type or by its .xml extension. So skm counts
    // by both, skm2 by extension and skm3 by type, which makes the 3 in R15.e5. The unknown "zzz"
    // is not reported, because it stands in a collection with the role index.
    fx.opf("<package><guide><reference type='Index' href='d.xhtml'/></guide>\n"
           "<collection role=\"dictionary\"><link href=\"d.xhtml\"/><link href=\"skm.xml\"/><link href=\"skm2.xml\"/>"
           "<link href=\"nope.xhtml\"/><link href=\"skm3\"/><link href=\"x.html\"/></collection>\n"
           "<collection role=\"index\"><link href=\"zzz\"/></collection>\n"
           "<collection role=\"DICTIONARY\"></collection></package>");
    fx.item("skm", "skm.xml", "application/vnd.epub.search-key-map+xml");
    fx.item("skm2", "skm2.xml", "application/xml").item("skm3", "skm3", "application/vnd.epub.search-key-map+xml");
    fx.item("x", "x.html", "text/html");
    fx.doc("d", "d.xhtml",
           "<idx:entry name=\"main\"><idx:orth value=\"cat\"/></idx:entry>\n"
           "<idx:entry><idx:orth value=\"\"/>\n<idx:orth>  <b>dog</b></idx:orth>\n<idx:orth><b></b></idx:orth>\n"
           "<idx:orth value='x'>   </idx:orth></idx:entry>");
    EXPECT_EQ(fx.run(check_dictionary_metadata),
              (V{{"R15.1", "Value 'en_US' is not a valid BCP47 code.", none, none},
                 {"R15.2", "Missing or empty <DictionaryOutLanguage>.", none, none},
                 {"R15.3", "DefaultLookupIndex is 'default' but no <idx:entry name=\"default\"> was found in spine content.",
                  none, none},
                 {"R15.5", "", "d.xhtml", none},
                 {"R15.6", "", "d.xhtml", 2u},
                 {"R15.6", "", "d.xhtml", 4u},
                 {"R15.6", "", "d.xhtml", 5u},
                 {"R15.e1", "", none, none},
                 {"R15.e2", "", none, none},
                 {"R15.e4", "Collection references 'nope.xhtml' not in manifest.", none, none},
                 {"R15.e3", "Search Key Map 'skm3' does not use .xml extension.", none, none},
                 {"R15.e7", "Collection resource 'x.html' has media-type 'text/html', not XHTML or SKM.", none, none},
                 {"R15.e5", "Collection contains 3 Search Key Map documents.", none, none},
                 {"R15.e6", "", none, none}}));
    // No entries, no guide, an older package: R15.4 and R15.7 only.
    Fx bare(BookKind::Dictionary, "2.0");
    // Both languages are valid here, which keeps R15.1 and R15.2 out of the result.
    bare.book.dictionary_in_language = "en-us";
    bare.book.dictionary_out_language = "fr";
    bare.opf("<package><guide><reference type=\"toc\" href=\"a\"/></guide></package>");
    bare.doc("a", "a.xhtml", "<p>no entries</p>");
    EXPECT_EQ(bare.run(check_dictionary_metadata), (V{{"R15.4", "", none, none}, {"R15.7", "", none, none}}));
}
