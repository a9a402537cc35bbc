// The package document rewrite: which elements go, which come, and what stays.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>

#include "Metadata/EPUBTagger.hpp"
#include "Metadata/OPFParser.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::metadata::EPUBTagger;
using tomery::metadata::OPFParser;

namespace {

// The arguments are pasted in unescaped. extraRoot lands inside the package start tag straight
// after the version, so it has to begin with a space. The opf prefix is not declared unless
// extraRoot does it. The spine and the guide are fixed, so a test can look for them after a
// rewrite.
std::string package(std::string_view metadata, std::string_view version = "3.0", std::string_view manifest = "",
                    std::string_view extraRoot = "") {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" )"
                       R"(unique-identifier="uid" version=")") +
           std::string(version) + "\"" + std::string(extraRoot) +
           R"(><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)" + std::string(metadata) +
           "</metadata><manifest>" + std::string(manifest) +
           R"(</manifest><spine><itemref idref="t"/></spine><guide><reference type="text" title="T" href="t.xhtml"/></guide></package>)";
}

// One line per child element: name, attributes sorted by name, and the text.
std::string describe(const pugi::xml_node& node) {
    // Sorting keeps an expected line independent of the order in which the attributes were
    // written. Tests that match by prefix rely on it too: property always comes before refines.
    std::vector<std::string> attributes;
    for (auto a : node.attributes()) attributes.push_back(std::string(a.name()) + "=" + a.value());
    std::sort(attributes.begin(), attributes.end());
    std::string out = node.name();
    if (!attributes.empty()) {
        out += "[";
        for (std::size_t i = 0; i < attributes.size(); ++i) out += (i ? "," : "") + attributes[i];
        out += "]";
    }
    const std::string text = node.text().get();
    if (!text.empty()) out += "=" + text;
    return out;
}

// Owns the document as well as the lines, so a test can still query nodes, which are only handles
// into it. A pugixml document can't be copied, and parsed therefore returns it behind a pointer.
struct Parsed {
    pugi::xml_document document;
    std::vector<std::string> metadata;
    std::vector<std::string> manifest;
};

// Only elements are listed, so comments have to be looked for in the raw text. A failed load
// records a test failure and goes on, which works because pugixml's null nodes simply have no
// children.
std::unique_ptr<Parsed> parsed(const std::string& xml) {
    auto result = std::make_unique<Parsed>();
    EXPECT_TRUE(result->document.load_string(xml.c_str())) << xml;
    auto root = result->document.document_element();
    for (auto child : root.child("metadata").children())
        if (child.type() == pugi::node_element) result->metadata.push_back(describe(child));
    for (auto child : root.child("manifest").children())
        if (child.type() == pugi::node_element) result->manifest.push_back(describe(child));
    return result;
}

// A failed rewrite is recorded as a test failure and returned as an empty string, which parsed
// then reports again. Tests that expect an error call EPUBTagger::rewritePackage directly.
std::string rewrite(const std::string& xml, const BookMetadata& record, bool clear,
                    const std::optional<EPUBTagger::CoverFile>& cover = std::nullopt) {
    auto result = EPUBTagger::rewritePackage(xml, record, cover, clear);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : std::string();
}

// Matches by prefix, so a caller can name an element alone or with its first attributes in sorted
// order and leave the rest open. The has helper needs the complete line.
std::size_t count(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An EPUB 2 package with an old value for title, creator, publisher, description, language, date
// and subject. The uid identifier, the generator meta and the comment are not replaced by any
// field of a record, so they must outlive a rewrite.
const std::string fullEPUB2 = package(
    R"(<dc:title>Old Title</dc:title><dc:creator opf:role="aut">Old Author</dc:creator>)"
    R"(<dc:publisher>Old House</dc:publisher><dc:description>Old text</dc:description><dc:language>en</dc:language>)"
    R"(<dc:date>1999</dc:date><dc:subject>Old</dc:subject><dc:identifier id="uid">urn:uuid:1234</dc:identifier>)"
    R"(<meta name="generator" content="tool"/><!-- keep me -->)",
    "2.0", R"(<item id="t" href="t.xhtml" media-type="application/xhtml+xml"/>)",
    R"( xmlns:opf="http://www.idpf.org/2007/opf")");

// The summary has a line break and the series index a fraction, so a round trip through the reader
// would show the loss of either.
BookMetadata fullRecord() {
    BookMetadata record;
    record.title = "New Title";
    record.authors = {BookAuthor("Ann Smith", "Smith, Ann"), BookAuthor("Bo Lee")};
    record.seriesName = "Saga";
    record.seriesIndex = 2.5;
    record.publisher = "New House";
    record.published = "2020-05-01";
    record.language = "fr";
    record.summary = "A story.\nTwo lines.";
    record.isbn = "9780306406157";
    record.asin = "B000000001";
    record.tags = {"Fiction", "Sea"};
    return record;
}

}  // namespace

TEST(EPUBPackageRewrite, WritesEveryFieldAndKeepsTheRest) {
    const std::string out = rewrite(fullEPUB2, fullRecord(), true);
    auto doc = parsed(out);
    // Untouched elements first, then the new ones in the order of the fields.
    const std::vector<std::string> expected = {
        "dc:identifier[id=uid]=urn:uuid:1234",
        "meta[content=tool,name=generator]",
        "dc:title=New Title",
        "dc:creator[opf:file-as=Smith, Ann]=Ann Smith",
        "dc:creator=Bo Lee",
        "dc:publisher=New House",
        "dc:description=A story.\nTwo lines.",
        "dc:language=fr",
        "dc:date=2020-05-01",
        "dc:subject=Fiction",
        "dc:subject=Sea",
        "meta[content=Saga,name=calibre:series]",
        "meta[content=2.5,name=calibre:series_index]",
        "dc:identifier=urn:isbn:9780306406157",
    };
    // Comparing the full list also proves that the old values are gone and that nothing was added
    // twice. The version is 2.0, so the series appears only as the two calibre metas, without the
    // collection metas of EPUB 3.
    EXPECT_EQ(doc->metadata, expected);
    EXPECT_NE(out.find("<!-- keep me -->"), std::string::npos);
    // The searched text stops before the end of the tag, so it matches whether or not the writer
    // puts a space before the slash.
    EXPECT_NE(out.find(R"(<reference type="text" title="T" href="t.xhtml")"), std::string::npos);
    EXPECT_NE(out.find(R"(<itemref idref="t")"), std::string::npos);
    EXPECT_EQ(doc->manifest, std::vector<std::string>{"item[href=t.xhtml,id=t,media-type=application/xhtml+xml]"});

    // Our own reader sees the record again (the ASIN is never written).
    auto read = OPFParser::parse(out);
    ASSERT_TRUE(read);
    BookMetadata expectedRecord = fullRecord();
    expectedRecord.asin.reset();
    EXPECT_EQ(read->metadata, expectedRecord);
}

TEST(EPUBPackageRewrite, ClearingFollowsTheFlagButNeverTitleOrLanguage) {
    BookMetadata empty;
    const std::string kept = rewrite(fullEPUB2, empty, false);
    auto keptDoc = parsed(kept);
    for (const char* line : {"dc:title=Old Title", "dc:creator[opf:role=aut]=Old Author", "dc:publisher=Old House",
                              "dc:description=Old text", "dc:language=en", "dc:date=1999", "dc:subject=Old"})
        EXPECT_TRUE(has(keptDoc->metadata, line)) << line;

    // With an empty record and clearing on, creator, publisher, description, date and subject go.
    // The identifier stays because it is not an ISBN.
    auto cleared = parsed(rewrite(fullEPUB2, empty, true));
    const std::vector<std::string> expected = {"dc:title=Old Title", "dc:language=en",
                                               "dc:identifier[id=uid]=urn:uuid:1234",
                                               "meta[content=tool,name=generator]"};
    EXPECT_EQ(cleared->metadata, expected);

    // Blank values count as none: with clearing off the creators stay, with it on they all go.
    BookMetadata blank;
    blank.authors = {BookAuthor("  \n")};
    blank.title = " ";
    EXPECT_EQ(count(parsed(rewrite(fullEPUB2, blank, false))->metadata, "dc:creator"), 1u);
    auto blanked = parsed(rewrite(fullEPUB2, blank, true));
    EXPECT_EQ(count(blanked->metadata, "dc:creator"), 0u);
    EXPECT_TRUE(has(blanked->metadata, "dc:title=Old Title"));
}

TEST(EPUBPackageRewrite, RefinementsGoWithTheirElementsOnly) {
    const std::string xml = package(
        R"(<dc:title id="main">Main</dc:title><dc:title id="sub">Sub</dc:title>)"
        R"(<meta refines="#main" property="title-type">main</meta><meta refines="#sub" property="title-type">subtitle</meta>)"
        R"(<dc:creator id="c1">Old</dc:creator><meta refines="#c1" property="role" scheme="marc:relators">aut</meta>)"
        R"(<meta refines="#c1" property="file-as">Old, A</meta><meta property="dcterms:modified">2020-01-01T00:00:00Z</meta>)"
        R"(<dc:language>en</dc:language>)");
    // Nine elements go in. Both titles and the creator are replaced, and the four metas that
    // refine them go too, since their targets no longer exist. The modified date refines nothing
    // and the language has no new value, so those two stay, and the new title and creator follow:
    // 9 - 7 + 2 = 4.
    BookMetadata record;
    record.title = "Whole";
    record.authors = {BookAuthor("New")};
    auto doc = parsed(rewrite(xml, record, false));
    const std::vector<std::string> expected = {"meta[property=dcterms:modified]=2020-01-01T00:00:00Z",
                                               "dc:language=en", "dc:title=Whole", "dc:creator=New"};
    EXPECT_EQ(doc->metadata, expected);

    // Replacing only the creators leaves the title refinements.
    BookMetadata authorsOnly;
    authorsOnly.authors = {BookAuthor("New")};
    auto creatorsOnly = parsed(rewrite(xml, authorsOnly, false));
    EXPECT_EQ(count(creatorsOnly->metadata, "meta[property=title-type,refines=#"), 2u);
    EXPECT_EQ(count(creatorsOnly->metadata, "meta[property=role"), 0u);
    EXPECT_EQ(count(creatorsOnly->metadata, "meta[property=file-as"), 0u);
}

TEST(EPUBPackageRewrite, SortNameOnlyFromTheFirstAuthor) {
    const std::string xml = package("<dc:title>T</dc:title>");
    BookMetadata record;
    // The second author's sort name is not written and the first author has none, so no file-as
    // appears. With no opf attribute to write, the prefix is not declared either.
    record.authors = {BookAuthor("A"), BookAuthor("B", "Bee")};
    const std::string out = rewrite(xml, record, true);
    EXPECT_EQ(out.find("file-as"), std::string::npos);
    EXPECT_EQ(out.find("xmlns:opf"), std::string::npos);

    record.authors = {BookAuthor("A", "Aye")};
    auto withSort = parsed(rewrite(xml, record, true));
    EXPECT_TRUE(has(withSort->metadata, "dc:creator[opf:file-as=Aye]=A"));
    // The opf prefix is declared where the document did not declare it.
    auto metadata = withSort->document.document_element().child("metadata");
    // A namespace-aware reader would refuse opf:file-as without a binding for its prefix. The
    // binding goes on the metadata element, next to the dc one that was already there.
    EXPECT_STREQ(metadata.attribute("xmlns:opf").value(), "http://www.idpf.org/2007/opf");
    EXPECT_STREQ(metadata.attribute("xmlns:dc").value(), "http://purl.org/dc/elements/1.1/");
}

TEST(EPUBPackageRewrite, ISBNIdentifiers) {
    // The first identifier is an ISBN but carries the id that unique-identifier names, so it
    // stays, or the package would point at nothing. The second is removed for its ISBN scheme and
    // the third for its urn:isbn: value, even though its scheme says DOI. The last two are no
    // ISBNs and stay. The record's ISBN is then appended, although the first identifier already
    // holds the same number.
    const std::string xml = package(
        R"(<dc:identifier id="uid">urn:isbn:9780000000002</dc:identifier>)"
        R"(<dc:identifier opf:scheme="ISBN">0-306-40615-2</dc:identifier>)"
        R"(<dc:identifier scheme="DOI">urn:isbn:123</dc:identifier>)"
        R"(<dc:identifier>urn:uuid:abc</dc:identifier><dc:identifier opf:scheme="AMAZON">B000000001</dc:identifier>)",
        "2.0");
    BookMetadata record;
    record.isbn = "9780000000002";
    auto doc = parsed(rewrite(xml, record, false));
    const std::vector<std::string> expected = {
        "dc:identifier[id=uid]=urn:isbn:9780000000002", "dc:identifier=urn:uuid:abc",
        "dc:identifier[opf:scheme=AMAZON]=B000000001", "dc:identifier=urn:isbn:9780000000002"};
    EXPECT_EQ(doc->metadata, expected);

    // An ASIN alone with clearing: ISBNs go, nothing is added.
    BookMetadata asinOnly;
    asinOnly.asin = "B000000002";
    auto cleared = parsed(rewrite(xml, asinOnly, true));
    // Five identifiers less the two removable ISBNs leave three, and the ASIN in the record adds
    // no fourth.
    EXPECT_EQ(count(cleared->metadata, "dc:identifier"), 3u);
    // A newly written identifier has no attributes, while the kept one is described with [id=uid],
    // so this exact line could only come from an added one.
    EXPECT_FALSE(has(cleared->metadata, "dc:identifier=urn:isbn:9780000000002"));
    EXPECT_EQ(rewrite(xml, BookMetadata(), false).find("0-306-40615-2") != std::string::npos, true);
}

TEST(EPUBPackageRewrite, SeriesMetasByVersion) {
    BookMetadata record;
    record.seriesName = "Saga";
    record.seriesIndex = 1;
    // The calibre pair is written for both versions, the three metas after it only for EPUB 3.
    // Type and position refer to the collection meta through its id, so the id and the two refines
    // values have to change together.
    const std::vector<std::string> epub3 = {
        "meta[content=Saga,name=calibre:series]",
        "meta[content=1.0,name=calibre:series_index]",
        "meta[id=tomery-series,property=belongs-to-collection]=Saga",
        "meta[property=collection-type,refines=#tomery-series]=series",
        "meta[property=group-position,refines=#tomery-series]=1.0",
    };
    // Six metas: the calibre pair and two collections, each with one refinement. The first
    // collection is a set, not a series, and is removed all the same when a series is written or
    // cleared.
    const std::string existing =
        R"(<meta name="calibre:series" content="Old"/><meta name="calibre:series_index" content="3"/>)"
        R"(<meta property="belongs-to-collection" id="set1">Box</meta><meta refines="#set1" property="collection-type">set</meta>)"
        R"(<meta property="belongs-to-collection" id="c2">Older</meta><meta refines="#c2" property="group-position">7</meta>)";
    struct Case {
        const char* version;
        std::string metadata;
        std::vector<std::string> expected;
    };
    // An empty version is treated like 2.0. Its old collection metas still go, so removal does not
    // depend on the version while writing does.
    const Case cases[] = {
        {"3.0", "", epub3},
        {"3.0", existing, epub3},
        {"2.0", "", {epub3[0], epub3[1]}},
        {"", existing, {epub3[0], epub3[1]}},
    };
    for (const auto& c : cases) {
        auto doc = parsed(rewrite(package(c.metadata, c.version), record, false));
        EXPECT_EQ(doc->metadata, c.expected) << c.version << " " << c.metadata;
    }
    // Rewriting its own output gives the same set again, and the reader finds the series.
    const std::string once = rewrite(package("", "3.0"), record, false);
    // The second pass has to remove the metas of the first, tomery-series and its refinements
    // included, otherwise the same id would occur twice.
    const std::string twice = rewrite(once, record, false);
    EXPECT_EQ(parsed(twice)->metadata, epub3);
    auto read = OPFParser::parse(twice);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->metadata.seriesName, "Saga");
    EXPECT_EQ(read->metadata.seriesIndex, 1.0);

    // Clearing without a series removes every series meta; without clearing they stay.
    EXPECT_TRUE(parsed(rewrite(package(existing, "3.0"), BookMetadata(), true))->metadata.empty());
    EXPECT_EQ(parsed(rewrite(package(existing, "3.0"), BookMetadata(), false))->metadata.size(), 6u);

    // Index texts: the shortest form, whole numbers with ".0".
    for (const auto& [index, textForm] : std::vector<std::pair<double, std::string>>{
             {2, "2.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {12, "12.0"}, {-0.0, "0.0"}}) {
        // 2 becomes 2.0 and 2.5 stays as it is. 0.1 must not show the extra digits of its binary
        // value, and negative zero loses its sign.
        record.seriesIndex = index;
        EXPECT_TRUE(has(parsed(rewrite(package("", "2.0"), record, false))->metadata,
                        "meta[content=" + textForm + ",name=calibre:series_index]"))
            << textForm;
    }
}

TEST(EPUBPackageRewrite, CoverItem) {
    // For c, cover-image is the only property, so the whole attribute goes. For nav just that
    // token goes, because readers find the navigation document by the other one. For s no property
    // is removed, but the double space shrinks to one. The item with the id tamsel-cover
    // disappears entirely, although it has no cover-image property.
    const std::string manifest =
        R"(<item id="c" href="old.jpg" media-type="image/jpeg" properties="cover-image"/>)"
        R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav cover-image"/>)"
        R"(<item id="s" href="s.svg" media-type="image/svg+xml" properties="svg  scripted"/>)"
        R"(<item id="tamsel-cover" href="tamsel.png" media-type="image/png"/>)";
    const std::string xml = package(R"(<meta name="cover" content="c"/><dc:title>T</dc:title>)", "3.0", manifest);
    const EPUBTagger::CoverFile jpeg{"tomery-cover.jpg", "image/jpeg"};
    const std::string once = rewrite(xml, BookMetadata(), false, jpeg);
    // The output is fed back in, so tomery-cover is now an existing item that must be replaced and
    // not doubled. Both rounds are held to the same list.
    const std::string twice = rewrite(once, BookMetadata(), false, jpeg);
    for (const auto& out : {once, twice}) {
        auto doc = parsed(out);
        const std::vector<std::string> expected = {
            "item[href=old.jpg,id=c,media-type=image/jpeg]",
            "item[href=nav.xhtml,id=nav,media-type=application/xhtml+xml,properties=nav]",
            "item[href=s.svg,id=s,media-type=image/svg+xml,properties=svg scripted]",
            "item[href=tomery-cover.jpg,id=tomery-cover,media-type=image/jpeg,properties=cover-image]",
        };
        EXPECT_EQ(doc->manifest, expected);
        // Exactly one cover meta may remain, since a reader that follows a leftover one would show
        // the old picture.
        EXPECT_EQ(count(doc->metadata, "meta[content=tomery-cover,name=cover]"), 1u);
        EXPECT_EQ(count(doc->metadata, "meta[content=c,name=cover]"), 0u);
        auto read = OPFParser::parse(out);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->coverHref, "tomery-cover.jpg");
    }

    // Without a cover the manifest and the cover meta stay as they were.
    auto untouched = parsed(rewrite(xml, BookMetadata(), true));
    // Clearing is on here and still leaves the cover alone: it changes only when a cover file is
    // passed.
    EXPECT_EQ(untouched->manifest.size(), 4u);
    EXPECT_TRUE(has(untouched->metadata, "meta[content=c,name=cover]"));
}

TEST(EPUBPackageRewrite, ValuesAreTextNeverMarkup) {
    BookMetadata record;
    record.title = "Tom & Jerry <b>bold</b>";
    record.authors = {BookAuthor("A \"Q\" <x>", "Q & A")};
    // Byte 07 is a control character that XML 1.0 excludes, so it is dropped. FF can't occur in
    // UTF-8 and becomes U+FFFD. Each escape is followed by a space, which ends it; a hex digit
    // there would be read as part of it.
    record.summary = std::string("Bell\x07 and \xFF byte");
    record.seriesName = "S & <T>";
    const std::string out = rewrite(package("<dc:title>Old</dc:title>", "3.0"), record, false);
    auto read = OPFParser::parse(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->metadata.title, "Tom & Jerry <b>bold</b>");
    ASSERT_EQ(read->metadata.authors.size(), 1u);
    EXPECT_EQ(read->metadata.authors[0], BookAuthor("A \"Q\" <x>", "Q & A"));
    EXPECT_EQ(read->metadata.seriesName, "S & <T>");
    // Characters XML can't hold are left out and invalid bytes replaced, so the document stays well-formed.
    EXPECT_EQ(read->metadata.summary, "Bell and \uFFFD byte");
    pugi::xml_document strict;
    EXPECT_TRUE(strict.load_string(out.c_str()));
}

TEST(EPUBPackageRewrite, RefusedDocuments) {
    const BookMetadata record = fullRecord();
    const EPUBTagger::CoverFile jpeg{"tomery-cover.jpg", "image/jpeg"};
    // There are two kinds of refusal. Input that is empty, or parses but lacks a part the rewrite
    // needs, gives this error, while input that is not well-formed gives the kind xml, as in the
    // loop below.
    const auto notAPackage = EPUBTagger::Error::taggerFailure(EPUBTagger::Failure::notAPackageDocument());
    EXPECT_EQ(EPUBTagger::rewritePackage("", record, std::nullopt, true).error(), notAPackage);
    EXPECT_EQ(EPUBTagger::rewritePackage("<?xml version=\"1.0\"?><!-- only -->", record, std::nullopt, true).error(),
              notAPackage);
    EXPECT_EQ(EPUBTagger::rewritePackage("<package><manifest/></package>", record, std::nullopt, true).error(),
              notAPackage);
    // The manifest is needed only to hold a cover item, so the same document is refused with a
    // cover and accepted without one.
    EXPECT_EQ(EPUBTagger::rewritePackage("<package><metadata/></package>", record, jpeg, true).error(), notAPackage);
    EXPECT_TRUE(EPUBTagger::rewritePackage("<package><metadata/></package>", record, std::nullopt, true));

    // These are a mismatched tag, a root that is never closed, an entity XML does not define by
    // itself, and a reference to character 0. pugixml alone leaves an unknown entity in place as
    // plain text, so that case needs a check beyond parsing.
    for (const char* broken : {"<package><metadata></package>", "<package><metadata/>",
                               "<package><metadata><dc:title>&nbsp;x</dc:title></metadata></package>",
                               "<package><metadata><dc:title>&#0;</dc:title></metadata></package>"}) {
        auto result = EPUBTagger::rewritePackage(broken, record, std::nullopt, true);
        ASSERT_FALSE(result) << broken;
        EXPECT_EQ(result.error().kind, EPUBTagger::Error::Kind::xml) << broken;
    }
    // Entities of XML itself, character references and CDATA are fine and come through unchanged.
    auto fine = EPUBTagger::rewritePackage(
        "<package><metadata><dc:rights>&lt;&#169;&#xA9;<![CDATA[&nbsp;]]></dc:rights></metadata></package>", record,
        std::nullopt, false);
    ASSERT_TRUE(fine);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(fine->c_str()));
    EXPECT_STREQ(doc.child("package").child("metadata").child("dc:rights").child_value(), "<\u00A9\u00A9");
}

TEST(EPUBPackageRewrite, CoverItemHrefs) {
    const std::string xml = package("", "3.0",
                                    R"(<item id="tamsel-cover" href="a.png"/><item id="x" href="b.jpg"/>)"
                                    R"(<item id="tomery-cover"/><item id="tomery-cover" href="c.jpg"/>)");
    // Both cover ids are looked up, and the result keeps document order. The item x has another
    // id, the tomery-cover item without an href adds nothing, and the later one with the same id
    // still counts.
    EXPECT_EQ(EPUBTagger::coverItemHrefs(xml).value(), (std::vector<std::string>{"a.png", "c.jpg"}));
    EXPECT_TRUE(EPUBTagger::coverItemHrefs("<package/>").value().empty());
    // Empty input gives an empty list here, whereas rewritePackage refuses it. Markup that is not
    // well-formed is an error in both.
    EXPECT_TRUE(EPUBTagger::coverItemHrefs("").value().empty());
    EXPECT_FALSE(EPUBTagger::coverItemHrefs("<package><manifest></package>"));
}

TEST(EPUBPackageRewrite, CoverFileByFirstBytes) {
    // The type comes from the leading bytes alone, and the name and media type follow from it. The
    // escape E0 ends at the r of rest, which is no hex digit.
    EXPECT_EQ(EPUBTagger::coverFileFor("\xFF\xD8\xFF\xE0rest"),
              (EPUBTagger::CoverFile{"tomery-cover.jpg", "image/jpeg"}));
    EXPECT_EQ(EPUBTagger::coverFileFor("\x89PNG\r\n\x1a\n"), (EPUBTagger::CoverFile{"tomery-cover.png", "image/png"}));
    // GIF and WebP are real image formats but get no cover file, so a caller has to handle the
    // empty result. A single FF is only the start of the JPEG signature and is not enough.
    EXPECT_FALSE(EPUBTagger::coverFileFor("GIF89a"));
    EXPECT_FALSE(EPUBTagger::coverFileFor("RIFF....WEBP"));
    EXPECT_FALSE(EPUBTagger::coverFileFor("\xFF"));
    EXPECT_FALSE(EPUBTagger::coverFileFor(""));
}
