// The preview page: its field cases as one table over the page, the small rules behind them, and previews read
// from book files (the samples, and made EPUBs whose covers the trusted loaders refuse).
#include "TomeryQuickLook/BookPreview.hpp"

#include "PreviewTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <functional>

using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::quicklook::BookPreview;
namespace fs = std::filesystem;

namespace {

// This piece and the next tell the two outcomes for a cover apart: the page either refers to the
// image or draws the jacket. The cases look for one and check that the other is absent.
const std::string coverImage = "<img class=\"cover\" src=\"cid:cover\" alt=\"\">";
const std::string jacketStart = "<div class=\"jacket\" aria-hidden=\"true\">";

// The string constructor can repeat only a single char; this repeats a piece of several bytes,
// such as an e with a combining accent.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Builds the list for tags named t1, t2 and so on. The last chip is fixed at +1, so `more` fits
// only a book with exactly one tag beyond `count`.
std::string tagList(int count, bool more) {
    std::string list = "<ul class=\"tags\">";
    for (int i = 1; i <= count; ++i) list += "<li>t" + std::to_string(i) + "</li>";
    if (more) list += "<li class=\"more\">+1</li>";
    return list + "</ul>";
}

// The paragraphs go in as they are, so a case has to pass them already escaped, as in "One &amp;
// two".
std::string summaryOf(std::vector<std::string> paragraphs) {
    std::string out = "<div class=\"summary\">";
    for (const auto& paragraph : paragraphs) out += "<p>" + paragraph + "</p>";
    return out + "</div>";
}

// One row of the table: how the book differs from the default one, and what its page must and must
// not contain.
struct PageCase {
    std::string name;
    // May be empty; the loop then leaves the metadata with nothing but its default title.
    std::function<void(BookMetadata&)> change;
    // No value means a book without a cover, while an empty string means cover data of zero bytes.
    // The table has a case for the latter, which must end in the jacket.
    std::optional<std::string> cover;
    std::vector<std::string> shows;  // pieces the page holds
    std::vector<std::string> lacks;  // pieces it doesn't
};

// The lambdas below build the changes for the table's rows, and the loop at the end makes one page
// for each row. Pieces are matched as plain substrings, so a row pins only the markup it names and
// other parts of the page can change without touching it.
TEST(BookPreview, PageFieldCases) {
    const auto authors = [](std::vector<std::string> list) {
        // The list is captured by value because the change runs in the loop, long after this
        // factory's argument is gone. The other factories copy their arguments for the same
        // reason.
        return [list](BookMetadata& m) {
            // Empty names are added too, so that leaving them out is the page's work and not the
            // test's.
            for (const auto& name : list) m.authors.emplace_back(name);
        };
    };
    const auto series = [](std::string name, std::optional<double> index) {
        // An index without a value is passed on as such; the page then shows the series name
        // alone, without "book".
        return [=](BookMetadata& m) {
            m.seriesName = name;
            m.seriesIndex = index;
        };
    };
    const auto published = [](std::string date) { return [=](BookMetadata& m) { m.published = date; }; };
    const auto language = [](std::string code) { return [=](BookMetadata& m) { m.language = code; }; };
    const auto tags = [](int count) {
        return [=](BookMetadata& m) {
            // The names start at t1 to match tagList. With 13 tags the page must show t1 to t12
            // and the +1 chip, and must not hold t13.
            for (int i = 1; i <= count; ++i) m.tags.push_back("t" + std::to_string(i));
        };
    };
    const auto description = [](std::string text) { return [=](BookMetadata& m) { m.summary = text; }; };
    // No value clears the default title set in the loop, which is how the row for a missing title
    // reaches the file name.
    const auto title = [](std::optional<std::string> text) { return [=](BookMetadata& m) { m.title = text; }; };
    // Only the opening tag, so it serves both ways. Followed by "1850</p>" it pins the whole
    // paragraph, with nothing before or after the year; alone among the absent pieces it shows
    // that there is no such paragraph at all.
    const std::string details = "<p class=\"details\">";

    // The description rows follow a budget of 3000 characters in which line breaks don't count.
    // After 2959 characters 41 are left, so the next paragraph is cut to 41 and gets the ellipsis;
    // after 2960 only 40 are left, and the ellipsis goes straight onto the first paragraph. In the
    // row with 20 spaces the cut falls among them, and those before it are dropped, leaving 2990
    // letters and the ellipsis. An e with a combining accent counts as one character though it is
    // two code points.
    const std::vector<PageCase> cases = {
        {"one author", authors({"Ann"}), {}, {"<p class=\"by\">Ann</p>", "<small>Ann</small>"}, {}},
        {"two authors", authors({"Ann", "Bo"}), {}, {"<p class=\"by\">Ann and Bo</p>"}, {}},
        {"three authors", authors({"Ann", "Bo", "Cy"}), {}, {"<p class=\"by\">Ann, Bo and Cy</p>"}, {}},
        {"four authors", authors({"Ann", "Bo", "Cy", "Di"}), {}, {"<p class=\"by\">Ann, Bo, Cy and Di</p>"}, {}},
        {"an empty name is left out", authors({"Ann", "", "Bo"}), {}, {"<p class=\"by\">Ann and Bo</p>"}, {}},
        {"names are not trimmed", authors({" Ann "}), {}, {"<p class=\"by\"> Ann </p>"}, {}},
        {"no authors", authors({}), {}, {"<small></small>"}, {"class=\"by\""}},
        {"whole index", series("Sea", 2.0), {}, {"<p class=\"series\">Sea, book 2</p>"}, {}},
        {"fractional index", series("Sea", 2.5), {}, {"<p class=\"series\">Sea, book 2.5</p>"}, {}},
        {"series name trimmed", series(" \tSea\t ", 3), {}, {"<p class=\"series\">Sea, book 3</p>"}, {}},
        {"series without index", series("Sea", std::nullopt), {}, {"<p class=\"series\">Sea</p>"}, {}},
        {"series name of spaces", series("   ", 2), {}, {}, {"class=\"series\""}},
        {"year as a word", published("Printed in 1850 in London"), {}, {details + "1850</p>"}, {}},
        {"year of a date", published("1850-03-01"), {}, {details + "1850</p>"}, {}},
        {"2099 is the last year", published("2099"), {}, {details + "2099</p>"}, {}},
        {"2101 is no year", published("2101"), {}, {}, {details}},
        {"a longer run is no year", published("19991"), {}, {}, {details}},
        {"a year inside a word is none", published("A1850 1850s"), {}, {}, {details}},
        {"English for en", language("en"), {}, {details + "English</p>"}, {}},
        {"a region is named by its language", language("fr-CA"), {}, {details + "French</p>"}, {}},
        {"an unknown code is left out", language("zz"), {}, {}, {details}},
        {"all details joined",
         [](BookMetadata& m) {
             // Publisher, date and language each need work before they are joined: the spaces are
             // trimmed and the ampersand escaped, "March 1851" gives 1851, and "en" gives English.
             m.publisher = " Ship & Sons\t";
             m.published = "March 1851";
             m.language = "en";
         },
         {}, {details + "Ship &amp; Sons \u00B7 1851 \u00B7 English</p>"}, {}},
        {"empty details are left out",
         [](BookMetadata& m) {
             // A publisher of spaces must leave no separator behind, so the paragraph starts
             // directly with English.
             m.publisher = "  ";
             m.language = "en";
         },
         {}, {details + "English</p>"}, {}},
        {"12 tags are 12 chips", tags(12), {}, {tagList(12, false)}, {"class=\"more\""}},
        {"13 tags are 12 chips and +1", tags(13), {}, {tagList(12, true)}, {"<li>t13</li>"}},
        {"tags as stored",
         [](BookMetadata& m) { m.tags = {" sea ", "", "sea"}; },
         {}, {"<ul class=\"tags\"><li> sea </li><li></li><li>sea</li></ul>"}, {}},
        {"no tags", tags(0), {}, {}, {"class=\"tags\""}},
        {"no title gives the file name", title(std::nullopt), {},
         {"<title>book-file</title>", "<h1>book-file</h1>", "<span>book-file</span>"}, {}},
        {"a title of spaces gives the file name", title(" \n\t "), {}, {"<h1>book-file</h1>"}, {}},
        {"the title is trimmed", title("\n Sea Fever \t"), {}, {"<title>Sea Fever</title>"}, {}},
        {"book text is escaped, the apostrophe kept", title("Fish & <Chips> \"Best\" 'Ever'"), {},
         {"<title>Fish &amp; &lt;Chips&gt; &quot;Best&quot; 'Ever'</title>",
          "<h1>Fish &amp; &lt;Chips&gt; &quot;Best&quot; 'Ever'</h1>",
          "<span>Fish &amp; &lt;Chips&gt; &quot;Best&quot; 'Ever'</span>"},
         {"<Chips>"}},
        {"a JPEG cover", {}, std::string("\xFF\xD8\xFF\xE0junk", 8), {coverImage}, {jacketStart}},
        {"a PNG cover", {}, std::string("\x89PNG\r\n\x1a\n"), {coverImage}, {jacketStart}},
        {"a GIF cover", {}, std::string("GIF89a"), {coverImage}, {jacketStart}},
        {"a WebP cover", {}, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), {coverImage}, {jacketStart}},
        {"a WebP header cut short", {}, std::string("RIFF\x10\0\0\0WEB", 11), {jacketStart}, {coverImage}},
        {"a BMP cover gives the jacket", {}, std::string("BM\x36\0\0\0\0\0\0\0", 10), {jacketStart}, {coverImage}},
        {"damaged cover data gives the jacket", {}, std::string("\0\x01\x02garbage", 10), {jacketStart}, {coverImage}},
        {"empty cover data gives the jacket", {}, std::string(), {jacketStart}, {coverImage}},
        {"a description of plain lines keeps its breaks", description("First line\n\n  Second line \t\nThird"),
         {}, {summaryOf({"First line", "Second line", "Third"})}, {}},
        {"an HTML description", description("<p>One &amp; two</p><p><b>Three</b></p>"), {},
         {summaryOf({"One &amp; two", "Three"})}, {}},
        {"an empty description", description(""), {}, {}, {"class=\"summary\""}},
        {"a first paragraph over 3000 characters is cut",
         description(std::string(2990, 'a') + std::string(20, ' ') + std::string(500, 'b')), {},
         {summaryOf({std::string(2990, 'a') + "\u2026"})}, {}},
        {"3000 characters fit", description(std::string(3000, 'a')), {}, {summaryOf({std::string(3000, 'a')})}, {}},
        {"characters are counted as people see them",
         description(repeated("e\u0301", 3000) + "\n" + "x"), {}, {summaryOf({repeated("e\u0301", 3000) + "\u2026"})},
         {}},
        {"30 characters left: the cut is an ellipsis",
         description(std::string(2970, 'a') + "\n" + std::string(100, 'b')), {},
         {summaryOf({std::string(2970, 'a') + "\u2026"})}, {}},
        {"41 characters left: the next paragraph is cut",
         description(std::string(2959, 'a') + "\n" + std::string(100, 'b')), {},
         {summaryOf({std::string(2959, 'a'), std::string(41, 'b') + "\u2026"})}, {}},
        {"40 characters left: the cut is an ellipsis",
         description(std::string(2960, 'a') + "\n" + std::string(100, 'b')), {},
         {summaryOf({std::string(2960, 'a') + "\u2026"})}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BookMetadata metadata;
        // A default title keeps the file name out of the rows that test other fields.
        metadata.title = "Sea Fever";
        // Rows about covers have no change, and calling an empty std::function would throw.
        if (c.change) c.change(metadata);
        // The locale is passed in, so the language names expected in the rows don't depend on the
        // machine. The name "book-file" should show only where the title is missing or blank.
        const std::string page = BookPreview(metadata, c.cover, "book-file", "en_US").html();
        // The whole page is printed on failure, since a missing piece alone doesn't show what
        // stands in its place.
        for (const auto& piece : c.shows) EXPECT_NE(page.find(piece), std::string::npos) << piece << "\nin " << page;
        for (const auto& piece : c.lacks) EXPECT_EQ(page.find(piece), std::string::npos) << piece << "\nin " << page;
    }
}

TEST(BookPreview, EscapesOnlyTheFourMarkupCharacters) {
    EXPECT_EQ(BookPreview::escapeHTML("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // Escaping doesn't recognise entities that are already there: the ampersand of "&amp;" is
    // escaped again, so text must pass through exactly once.
    EXPECT_EQ(BookPreview::escapeHTML("&amp;"), "&amp;amp;");
    // Accented letters, a dash and a four-byte emoji come back byte for byte.
    EXPECT_EQ(BookPreview::escapeHTML("\u00E9t\u00E9 \u2014 \xF0\x9F\x93\x96"), "\u00E9t\u00E9 \u2014 \xF0\x9F\x93\x96");
}

TEST(BookPreview, ImageTypesAndIndexTexts) {
    // Three bytes are enough for JPEG; the two-byte start further down is not.
    EXPECT_EQ(BookPreview::imageMIMEType("\xFF\xD8\xFF"), "image/jpeg");
    // The length of 12 keeps the zero bytes inside the string; without it the string would end
    // after "RIFF".
    EXPECT_EQ(BookPreview::imageMIMEType(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");
    EXPECT_EQ(BookPreview::imageMIMEType("\xFF\xD8"), std::nullopt);
    EXPECT_EQ(BookPreview::imageMIMEType("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), std::nullopt);

    // Whole numbers lose their fraction up to 999999999, and from 1e9 the exponent form takes
    // over. A third keeps 16 digits.
    const std::vector<std::pair<double, std::string>> indexes = {
        {2.0, "2"}, {2.5, "2.5"}, {0.1, "0.1"}, {-3.0, "-3"}, {999'999'999.0, "999999999"}, {1e9, "1e+09"},
        {1e21, "1e+21"}, {1.0 / 3.0, "0.3333333333333333"}};
    for (const auto& [index, text] : indexes) EXPECT_EQ(BookPreview::indexText(index), text) << index;
}

TEST(BookPreview, LanguageNamesFollowTheLocale) {
    EXPECT_EQ(BookPreview::languageName("de", "en_US"), "German");
    EXPECT_EQ(BookPreview::languageName("de", "fr_FR"), "allemand");
    // The case of the code doesn't matter.
    EXPECT_EQ(BookPreview::languageName("DE", "en_US"), "German");
    // An unknown code has no name, with or without a region, rather than being handed back as its
    // own name.
    EXPECT_EQ(BookPreview::languageName("qqq", "en_US"), std::nullopt);
    EXPECT_EQ(BookPreview::languageName("xx-YY", "en_US"), std::nullopt);
    EXPECT_EQ(BookPreview::languageName("", "en_US"), std::nullopt);
}

class BookPreviewReading : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests call read without a locale, so ICU's default is pinned here; the expected
        // "English" in the details of a sample book needs it. The status must start as success,
        // because ICU functions do nothing when handed a failure.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    // GoogleTest makes a new fixture object for each test, so each has its own TempDir and the
    // tests can reuse file names.
    testsupport::TempDir dir;
};

TEST_F(BookPreviewReading, EverySampleBookGivesAPage) {
    TOMERY_REQUIRE_FIXTURES();
    for (const auto& entry : fs::directory_iterator(testsupport::fixturesDir() / "books")) {
        if (entry.path().extension() != ".epub") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto preview = BookPreview::read(entry.path());
        // An ASSERT, because the lines below dereference the preview; it ends the test at the
        // first book that can't be read.
        ASSERT_TRUE(preview) << preview.error().message();
        EXPECT_FALSE(preview->title.empty());
        const std::string page = preview->html();
        // The start and the end are both pinned, so a page that breaks off part of the way is
        // noticed whatever the book holds.
        EXPECT_TRUE(page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>"));
        EXPECT_TRUE(page.ends_with("</section></main></body></html>"));
    }
    const auto withCover = BookPreview::read(testsupport::sampleBook("childrens-literature.epub"));
    ASSERT_TRUE(withCover);
    ASSERT_TRUE(withCover->cover);
    EXPECT_EQ(withCover->cover->mimeType, "image/jpeg") << "the cover is served as the trusted loaders wrote it";
    // The line has no publisher part and so begins with the year.
    EXPECT_EQ(withCover->details, "2008 \u00B7 English");
    const auto without = BookPreview::read(testsupport::sampleBook("hefty-water.epub"));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->cover);

    // A Standard Ebooks cover is an SVG drawing: drawn as a JPEG, not left to the jacket.
    const auto drawn = BookPreview::read(testsupport::fixturesDir() / "covers" / "se-jekyll-and-hyde.epub");
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(drawn->cover);
    EXPECT_EQ(drawn->cover->mimeType, "image/jpeg");
    // The bytes are checked as well as the declared type, so the two can't drift apart.
    EXPECT_TRUE(drawn->cover->data.starts_with("\xFF\xD8\xFF"));
    EXPECT_NE(drawn->html().find(coverImage), std::string::npos);
    EXPECT_EQ(drawn->html().find(jacketStart), std::string::npos);
}

// A refused cover must cost only the picture: the read still succeeds, the preview has no cover,
// and the page draws the jacket.
TEST_F(BookPreviewReading, CoversTheTrustedLoadersRefuseGiveTheJacket) {
    const std::string metadata = "<dc:title>Covered</dc:title>";
    // The first cover begins like a JPEG but goes on with 200 letters. The page's own check by
    // first bytes accepts such data, as the table above shows, so here it is the loading that must
    // refuse it. The second declares 11,000 by 10,000, or 110 million pixels, in its header and
    // carries no pixel data, which keeps the test small.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"jpeg-magic", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x')},
        {"over-pixel-cap", previewtest::png(11'000, 10'000, /*withPixels=*/false)},
        {"bmp", "BM" + std::string(100, '\0')},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        testsupport::writeFile(dir / (name + ".epub"), previewtest::epub(metadata, bytes));
        const auto preview = BookPreview::read(dir / (name + ".epub"));
        ASSERT_TRUE(preview) << preview.error().message();
        EXPECT_FALSE(preview->cover);
        EXPECT_NE(preview->html().find(jacketStart), std::string::npos);
    }

    // The counterpart to the refusals: the same package with a 40 by 60 PNG does give a cover, so
    // the refusals above come from the image bytes and not from how the book is put together.
    testsupport::writeFile(dir / "small.epub", previewtest::epub(metadata, previewtest::png(40, 60)));
    const auto small = BookPreview::read(dir / "small.epub");
    ASSERT_TRUE(small && small->cover);
    // A PNG went in and a JPEG comes out, so the cover is written anew rather than passed through.
    EXPECT_TRUE(small->cover->data.starts_with("\xFF\xD8\xFF"));
}

TEST_F(BookPreviewReading, ReadsNothingButTheBookItself) {
    // The book has a title but no cover of its own, so a cover in the preview could only have come
    // from the file beside it.
    testsupport::writeFile(dir / "book.epub", previewtest::epub("<dc:title>Own Title</dc:title>"));
    testsupport::writeFile(dir / "metadata.opf",
                           "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
                           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Sidecar Title</dc:title>"
                           "</metadata></package>");
    testsupport::writeFile(dir / "cover.jpg", previewtest::png(40, 60));
    // Checked first to prove that the sidecar is well formed and would be picked up. Without this
    // the test could pass merely because the sidecar was unreadable.
    ASSERT_EQ(tomery::metadata::EPUBFile::readMetadata(dir / "book.epub")->title, "Sidecar Title")
        << "the library's reader takes the files beside the book";
    const auto preview = BookPreview::read(dir / "book.epub");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->title, "Own Title");
    EXPECT_FALSE(preview->cover);
}

TEST_F(BookPreviewReading, OtherFilesAnswerWithTheEPUBReadersError) {
    TOMERY_REQUIRE_FIXTURES();
    using tomery::metadata::EPUBFile;
    using tomery::metadata::ZipArchive;
    // The same value is expected for a Kindle book and for plain text: what counts is the content,
    // which is no ZIP archive in either case.
    const auto notAZip = EPUBFile::Error::zipFailure(ZipArchive::Failure::notAZip());
    EXPECT_EQ(BookPreview::read(testsupport::sampleKindleFile("sample-cp1252.mobi")).error(), notAZip);
    testsupport::writeFile(dir / "notes.txt", "Just some notes.\n");
    EXPECT_EQ(BookPreview::read(dir / "notes.txt").error(), notAZip);
    // A missing file is a different kind of error from a file with the wrong content.
    EXPECT_EQ(BookPreview::read(dir / "absent.epub").error().kind, EPUBFile::Error::Kind::file);
}

}  // namespace
