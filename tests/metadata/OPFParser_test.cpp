/*
 * Feeds small package documents to OPFParser and checks which value wins when a book gives
 * several, odd or useless ones. package() wraps snippets of metadata, manifest and spine in a
 * valid document, and parse() runs the parser on it and hands back the result. Most tests are
 * tables whose rows each pin one rule, with the snippet printed on failure. Inputs that are
 * broken, or whose outer structure is the point, go to OPFParser::parse directly.
 */
#include <gtest/gtest.h>

#include "Metadata/OPFParser.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::OPFDocument;
using tomery::metadata::OPFParser;

namespace {

// The raw string starts right at the XML declaration, since nothing may come before it. Both the
// dc and the opf prefix are bound here, so snippets can use opf:role and the like without
// declaring them.
std::string package(std::string_view metadata, std::string_view manifest = "", std::string_view spine = "") {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf" version="3.0">
<metadata>)") + std::string(metadata) + "</metadata><manifest>" + std::string(manifest) + "</manifest><spine>" +
           std::string(spine) + "</spine></package>";
}

OPFDocument parse(std::string_view metadata, std::string_view manifest = "", std::string_view spine = "") {
    auto document = OPFParser::parse(package(metadata, manifest, spine));
    EXPECT_TRUE(document);
    // An ASSERT can't be used in a function that returns a value, so a failed parse is recorded
    // above and an empty document lets the calling test go on.
    return document.value_or(OPFDocument{});
}

}  // namespace

TEST(OPFParser, NoPackageGivesNothing) {
    EXPECT_FALSE(OPFParser::parse(""));
    EXPECT_FALSE(OPFParser::parse("not xml at all"));
    // Well-formed XML isn't enough: without a package element there is no document, and a title
    // elsewhere isn't picked up.
    EXPECT_FALSE(OPFParser::parse("<?xml version=\"1.0\"?><html><title>x</title></html>"));
    // The prefix is never declared and no section is present, yet this counts: the element's name
    // decides, and an empty package is still a package.
    EXPECT_TRUE(OPFParser::parse("<opf:package/>"));
}

TEST(OPFParser, TitlesPublishersAndLanguage) {
    // Placeholder and blank titles are passed over, whatever their case, and the first real one is
    // taken.
    EXPECT_EQ(parse("<dc:title>UNKNOWN</dc:title><dc:title>  </dc:title><dc:title>Real</dc:title>").metadata.title,
              "Real");
    // Only the ends are trimmed; the line break and indent inside stay.
    EXPECT_EQ(parse("<dc:title>\n  Two\n  Lines \n</dc:title>").metadata.title, "Two\n  Lines");
    EXPECT_EQ(parse("<DC:TITLE>Caps</DC:TITLE>").metadata.title, "Caps");
    EXPECT_EQ(parse("<dc:publisher>unknown</dc:publisher><dc:publisher>P</dc:publisher>").metadata.publisher, "P");
    // Only an empty language is passed over. "unknown" is kept here, unlike for titles and
    // publishers.
    EXPECT_EQ(parse("<dc:language></dc:language><dc:language>unknown</dc:language>").metadata.language, "unknown");
    EXPECT_FALSE(parse("<dc:title>unknown</dc:title>").metadata.title);
    // Nothing outside the metadata section counts; a nested metadata element does.
    auto outside = OPFParser::parse(R"(<package><guide><title>Guide</title></guide><x><metadata><dc:title>In</dc:title></metadata></x></package>)");
    ASSERT_TRUE(outside);
    // The guide's title comes first in the document, so it would have won if the section weren't
    // checked.
    EXPECT_EQ(outside->metadata.title, "In");
}

TEST(OPFParser, CreatorsAndRoles) {
    struct Case {
        const char* metadata;
        std::vector<BookAuthor> authors;
    };
    // Creators with the role aut or no role count as authors, and the others are dropped beside
    // them: "Editor" gives way to "Writer". When nobody qualifies, as with edt and ill alone, all
    // creators are taken so that the book isn't left without a name. Roles and sort names may come
    // from an attribute or a refining meta, and the attribute wins: in the sixth row edt holds
    // against the meta's aut, so only "W" is left.
    const Case cases[] = {
        {R"(<dc:creator opf:role="edt">Editor</dc:creator><dc:creator>Writer</dc:creator>)", {BookAuthor("Writer")}},
        {R"(<dc:creator opf:role="edt">E</dc:creator><dc:creator role="ill">I</dc:creator>)",
         {BookAuthor("E"), BookAuthor("I")}},
        {R"(<dc:creator id="c1">Melville</dc:creator><meta refines="#c1" property="role">aut</meta>)"
         R"(<meta refines="#c1" property="file-as">Melville, Herman</meta><dc:creator id="c2">Ed</dc:creator>)"
         R"(<meta refines="#c2" property="role">edt</meta>)",
         {BookAuthor("Melville", "Melville, Herman")}},
        {R"(<dc:creator id="c1" opf:file-as="Attr, Wins">A</dc:creator><meta refines="#c1" property="file-as">Meta</meta>)",
         {BookAuthor("A", "Attr, Wins")}},
        {R"(<dc:creator opf:role="AUT">Upper</dc:creator><dc:creator>unknown</dc:creator><dc:contributor>C</dc:contributor>)",
         {BookAuthor("Upper")}},
        {R"(<dc:creator id="x" opf:role="edt">E</dc:creator><meta refines="#x" property="role">aut</meta>)"
         R"(<dc:creator>W</dc:creator>)",
         {BookAuthor("W")}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.metadata).metadata.authors, c.authors) << c.metadata;
}

TEST(OPFParser, Series) {
    struct Case {
        const char* metadata;
        std::optional<std::string> name;
        std::optional<double> index;
    };
    // Calibre's pair comes before a collection, so the first row gives "Cal" and 2.5, not "Coll"
    // and 7. Collections of type set are skipped. An index that isn't a number, such as "three" or
    // "IV", is dropped without losing the name, while "1e1" is read as 10. In the last row the
    // later calibre:series replaces "A", and being "unknown" it leaves no series at all.
    const Case cases[] = {
        {R"(<meta name="calibre:series" content="Cal"/><meta name="calibre:series_index" content="2.5"/>)"
         R"(<meta property="belongs-to-collection" id="s">Coll</meta><meta refines="#s" property="group-position">7</meta>)",
         "Cal", 2.5},
        {R"(<meta name="calibre:series" content="Cal"/><meta property="belongs-to-collection">Coll</meta>)", "Cal",
         std::nullopt},
        {R"(<meta property="belongs-to-collection" id="a">Set</meta><meta refines="#a" property="collection-type">set</meta>)"
         R"(<meta property="belongs-to-collection" id="b">Saga</meta><meta refines="#b" property="collection-type">series</meta>)"
         R"(<meta refines="#b" property="group-position">3</meta>)",
         "Saga", 3.0},
        {R"(<meta property="belongs-to-collection" id="b">Saga</meta><meta refines="#b" property="group-position">three</meta>)",
         "Saga", std::nullopt},
        {R"(<meta property="belongs-to-collection" id="b">Saga</meta><meta refines="#b" property="group-position"> 3</meta>)",
         "Saga", 3.0},  // the meta's value is trimmed before it is stored
        {R"(<meta name="calibre:series" content="Cal"/><meta name="calibre:series_index" content="1e1"/>)", "Cal", 10.0},
        {R"(<meta name="calibre:series" content="Cal"/><meta name="calibre:series_index" content="IV"/>)", "Cal",
         std::nullopt},
        {R"(<meta name="calibre:series" content="A"/><meta name="calibre:series" content="unknown"/>)", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = parse(c.metadata).metadata;
        EXPECT_EQ(m.seriesName, c.name) << c.metadata;
        EXPECT_EQ(m.seriesIndex, c.index) << c.metadata;
    }
}

TEST(OPFParser, Dates) {
    struct Case {
        const char* metadata;
        std::optional<std::string> published;
    };
    // The first usable date wins, whatever its event attribute says: the modification date in the
    // last row beats the plain 1999. "51" is no full year, and the date in the year 101 is passed
    // over for the one after it. Times are cut off.
    const Case cases[] = {
        {"<dc:date>1851</dc:date>", "1851"},
        {"<dc:date>51</dc:date>", std::nullopt},
        {"<dc:date>0101-01-01T00:00:00+00:00</dc:date><dc:date>2019-03-05T10:00:00Z</dc:date>", "2019-03-05"},
        {"<dc:date opf:event=\"modification\">2020-01-01</dc:date><dc:date>1999</dc:date>", "2020-01-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.metadata).metadata.published, c.published) << c.metadata;
}

TEST(OPFParser, Identifiers) {
    struct Case {
        const char* metadata;
        std::optional<std::string> isbn;
        std::optional<std::string> asin;
    };
    // An identifier needs a hint, from its scheme or from a prefix in the value, before it counts:
    // the bare 978 number gives nothing. ISBNs lose their hyphens and must then have a fitting
    // length, so the one of 11 digits is passed over for the next of 10. ASINs are put in upper
    // case. In the last row a number of ISBN form under the amazon scheme is taken for neither,
    // and the search goes on to B00ABC1234.
    const Case cases[] = {
        {R"(<dc:identifier opf:scheme="ISBN">978-0-441-01359-3</dc:identifier>)", "9780441013593", std::nullopt},
        {R"(<dc:identifier>urn:isbn:0-441-01359-X</dc:identifier>)", "044101359X", std::nullopt},
        {R"(<dc:identifier opf:scheme="isbn">12345678901</dc:identifier><dc:identifier opf:scheme="isbn">0441013597</dc:identifier>)",
         "0441013597", std::nullopt},
        {R"(<dc:identifier>9780441013593</dc:identifier>)", std::nullopt, std::nullopt},  // no scheme, no "isbn"
        {R"(<dc:identifier>urn:amazon:b00abc1234</dc:identifier>)", std::nullopt, "B00ABC1234"},
        {R"(<dc:identifier opf:scheme="MOBI-ASIN">B00ABC1234</dc:identifier>)", std::nullopt, "B00ABC1234"},
        {R"(<dc:identifier opf:scheme="calibre">asin:B00ABC1234</dc:identifier>)", std::nullopt, "B00ABC1234"},
        {R"(<dc:identifier opf:scheme="AMAZON_DE">b00abc1234</dc:identifier>)", std::nullopt, "B00ABC1234"},
        {R"(<dc:identifier opf:scheme="uuid">urn:uuid:12345678-1234-1234-1234-123456789012</dc:identifier>)",
         std::nullopt, std::nullopt},
        {R"(<dc:identifier opf:scheme="amazon">0441013597</dc:identifier><dc:identifier>amazon:B00ABC1234</dc:identifier>)",
         std::nullopt, "B00ABC1234"},
    };
    // Both fields are checked in every row, so an identifier meant for one that turns up in the
    // other is caught too.
    for (const auto& c : cases) {
        const auto m = parse(c.metadata).metadata;
        EXPECT_EQ(m.isbn, c.isbn) << c.metadata;
        EXPECT_EQ(m.asin, c.asin) << c.metadata;
    }
}

TEST(OPFParser, SubjectsAndDescriptions) {
    // Subjects are split at commas and empty parts dropped. Only exact repeats are removed: the
    // second "Sea" goes, but "whales" stays beside "Whales".
    EXPECT_EQ(parse("<dc:subject>Sea, , Whales,Sea</dc:subject><dc:subject>whales</dc:subject>").metadata.tags,
              (std::vector<std::string>{"Sea", "Whales", "whales"}));
    // Each nested start adds a space; text without "<" or "&" is not collapsed any further.
    EXPECT_EQ(parse("<dc:description><p>First</p><p>Second <b>bold</b></p></dc:description>").metadata.summary,
              "First Second  bold");
    // The decoded ampersand sends this text through the clean-up, which removes the blank before
    // "C" that the second p had added.
    EXPECT_EQ(parse("<dc:description><p>A&amp;B</p>\n<p>C</p></dc:description>").metadata.summary, "A&B\nC");
    // HTML that was escaped inside the XML is decoded twice. The first pass gives "<p>Two &amp;
    // more</p>"; the second removes the tags, turns the paragraph's end into a line break and
    // makes the rest a plain "&".
    EXPECT_EQ(parse("<dc:description>&lt;p&gt;One&lt;/p&gt;&lt;p&gt;Two &amp;amp; more&lt;/p&gt;</dc:description>")
                  .metadata.summary,
              "One\nTwo & more");
    // CDATA arrives as literal markup, so its tags have to be removed just like those of escaped
    // HTML.
    EXPECT_EQ(parse("<dc:description><![CDATA[<b>Bold</b> text]]></dc:description>").metadata.summary, "Bold text");
    EXPECT_FALSE(parse("<dc:description>Unknown</dc:description>").metadata.summary);
    // Elements inside a description never count as metadata of their own.
    const auto nested = parse("<dc:description><dc:title>Inner</dc:title></dc:description><dc:title>Outer</dc:title>");
    // The first title wins, so "Inner" would be the result if elements inside the description were
    // counted.
    EXPECT_EQ(nested.metadata.title, "Outer");
}

TEST(OPFParser, Covers) {
    struct Case {
        const char* metadata;
        const char* manifest;
        std::optional<std::string> cover;
    };
    // An item with the property cover-image comes first, even against a cover meta, so b.png beats
    // a.jpg. Next is the item the meta names, if it is a usable image; the SVG isn't, so the
    // search falls back to images with "cover" in id or href, in any case. That finds
    // Images/Cover.jpg, and p.gif through the id MyCover, but not cover.xhtml, which is no image.
    // The property has to match as a whole word: "cover-images" is none.
    const Case cases[] = {
        {R"(<meta name="cover" content="svg"/>)",
         R"(<item id="svg" href="c.svg" media-type="image/svg+xml"/><item id="j" href="Images/Cover.jpg" media-type="image/jpeg"/>)",
         "Images/Cover.jpg"},
        {R"(<meta name="cover" content="a"/>)",
         R"(<item id="a" href="a.jpg" media-type="image/jpeg"/><item id="b" href="b.png" media-type="image/png" properties="x cover-image"/>)",
         "b.png"},
        {R"(<meta name="cover" content="a"/>)", R"(<item id="a" href="a.JPG" media-type="IMAGE/JPEG"/>)", "a.JPG"},
        {"", R"(<item id="x" href="cover.xhtml" media-type="application/xhtml+xml"/><item id="MyCover" href="p.gif" media-type="image/gif"/>)",
         "p.gif"},
        {"", R"(<item id="x" href="page.jpg" media-type="image/jpeg"/>)", std::nullopt},
        {"", R"(<item id="a" href="a.jpg" media-type="image/jpeg" properties="cover-images"/>)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.metadata, c.manifest).coverHref, c.cover) << c.manifest;
}

TEST(OPFParser, SpineFollowsItemrefs) {
    const auto document = parse("", R"(<item id="a" href="a.xhtml"/><item id="b" href="b.xhtml"/><item href="noid.xhtml"/>)",
                                R"(<itemref idref="b"/><itemref idref="missing"/><itemref idref="a"/><itemref/>)");
    // The order is that of the itemrefs, not of the manifest. An unknown idref is skipped, and an
    // itemref without one doesn't pair up with the item that has no id.
    EXPECT_EQ(document.spine, (std::vector<std::string>{"b.xhtml", "a.xhtml"}));
}

TEST(OPFParser, BrokenXMLKeepsWhatCameBefore) {
    // The error comes after all three sections and the package is never closed, so everything
    // checked below was read before the parser had to give up.
    const std::string broken = R"(<package><metadata><dc:title>Kept</dc:title><dc:creator>Author</dc:creator></metadata>)"
                               R"(<manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine><oops <<)";
    auto document = OPFParser::parse(broken);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->metadata.title, "Kept");
    EXPECT_EQ(document->metadata.authors, std::vector<BookAuthor>{BookAuthor("Author")});
    EXPECT_EQ(document->spine, std::vector<std::string>{"a.xhtml"});

    // Entities declared in a DOCTYPE are never expanded.
    const std::string entities = R"(<?xml version="1.0"?><!DOCTYPE package [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
                                 R"(<package><metadata><dc:title>&b;</dc:title></metadata></package>)";
    auto guarded = OPFParser::parse(entities);
    ASSERT_TRUE(guarded);
    // Fully expanded, the title would be four times ten letters, the 40 compared here. The parse
    // itself still has to succeed.
    EXPECT_NE(guarded->metadata.title.value_or(""), std::string(40, 'a'));
}
