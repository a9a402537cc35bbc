// The sample books, checked by hand against their package documents.
#include <gtest/gtest.h>

#include "Metadata/EPUBFile.hpp"
#include "TestSupport.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::EPUBFile;

// Reads every .epub in the fixtures and checks what each must have: a title, a language, a cover
// read without error and text within its limit.
TEST(SampleBooks, EveryBookReads) {
    TOMERY_REQUIRE_FIXTURES();
    int books = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testsupport::fixturesDir() / "books")) {
        if (entry.path().extension() != ".epub") continue;
        ++books;
        const auto name = entry.path().filename().string();
        auto metadata = EPUBFile::readMetadata(entry.path());
        // Stops the test at the first unreadable book, because the lines below dereference the
        // result. The EXPECT checks let the loop go on.
        ASSERT_TRUE(metadata) << name << ": " << metadata.error().message();
        EXPECT_TRUE(metadata->title && !metadata->title->empty()) << name;
        EXPECT_TRUE(metadata->language) << name;
        auto cover = EPUBFile::readCover(entry.path());
        EXPECT_TRUE(cover) << name;
        auto text = EPUBFile::readText(entry.path(), 200, 200);
        ASSERT_TRUE(text) << name;
        // A successful read may still hold no text, so the size is checked only when there is
        // some.
        if (*text) {
            // 200 from the start and 200 from the end make 400, counted at up to four bytes each.
            // The 16 spare bytes leave room for the omission mark, which takes 7 bytes in the form
            // pinned in TextOfMobyDick.
            EXPECT_LE(text->value().size(), 4 * 400 + 16) << name;
        }
    }
    // Adding or removing a sample book means changing this number. It also catches an empty
    // directory, where the loop would check nothing.
    EXPECT_EQ(books, 12);
}

// Compares each field with values read by hand, so a replaced sample file needs its row updated,
// down to the cover's byte count.
TEST(SampleBooks, PinnedDetails) {
    TOMERY_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        const char* title;
        std::vector<BookAuthor> authors;
        const char* language;
        std::optional<std::string> publisher;
        std::optional<std::string> published;
        std::size_t coverSize;  // 0: no cover
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"moby-dick.epub", "Moby-Dick", {BookAuthor("Herman Melville", "MELVILLE, HERMAN")}, "en-US",
         "Harper & Brothers, Publishers", std::nullopt, 348'700, {}},
        // The translator (trl) is no author.
        {"regime-anticancer-arabic.epub", "Le Vrai R\u00E9gime anti-cancer",
         {BookAuthor("Pr David Khayat"), BookAuthor("Nathalie Hutter-Lardeau")}, "ar", "Hachette Antoine", "2012",
         36'457, {}},
        {"childrens-literature.epub", "Children's Literature",
         {BookAuthor("Charles Madison Curry", "Curry, Charles Madison"),
          BookAuthor("Erle Elsworth Clippinger", "Clippinger, Erle Elsworth")},
         "en", std::nullopt, "2008-05-20", 41'134,
         {"Children -- Books and reading", "Children's literature -- Study and teaching"}},
        {"page-blanche.epub", "Page Blanche", {BookAuthor("Boulet", "Boulet")}, "fr", "\u00E9ditions Delcourt",
         "2012-01-18", 455'763, {}},
        {"kusamakura-japanese-vertical-writing.epub", "\u8349\u6795",
         {BookAuthor("\u590F\u76EE \u6F31\u77F3", "\u306A\u3064\u3081 \u305D\u3046\u305B\u304D")}, "ja-jp",
         std::nullopt, std::nullopt, 0, {}},
        {"wasteland.epub", "The Waste Land", {BookAuthor("T.S. Eliot")}, "en-US", std::nullopt, "2011-09-01",
         103'477, {}},
        {"hefty-water.epub", "Hefty Water", {}, "en", std::nullopt, "2012-03-29", 0, {}},
    };
    for (const auto& c : cases) {
        const auto path = testsupport::sampleBook(c.file);
        auto m = EPUBFile::readMetadata(path);
        ASSERT_TRUE(m) << c.file;
        EXPECT_EQ(m->title, c.title) << c.file;
        EXPECT_EQ(m->authors, c.authors) << c.file;
        EXPECT_EQ(m->language, c.language) << c.file;
        EXPECT_EQ(m->publisher, c.publisher) << c.file;
        EXPECT_EQ(m->published, c.published) << c.file;
        EXPECT_EQ(m->tags, c.tags) << c.file;
        EXPECT_FALSE(m->seriesName) << c.file;
        auto cover = EPUBFile::readCover(path);
        ASSERT_TRUE(cover) << c.file;
        // Two layers: the outer result says whether reading worked, the inner one whether the book
        // has a cover. A book without one is a success with an empty inner value, counted here as
        // size 0.
        EXPECT_EQ(cover->has_value() ? (*cover)->size() : 0u, c.coverSize) << c.file;
        if (*cover) {
            const std::string& bytes = **cover;
            // JPEG data starts with FF D8 FF and PNG data with 89 followed by "PNG", so this
            // proves that image bytes came out, not markup or a path.
            const bool jpeg = bytes.starts_with("\xFF\xD8\xFF"), png = bytes.starts_with("\x89PNG");
            EXPECT_TRUE(jpeg || png) << c.file;
        }
    }
}

TEST(SampleBooks, TextOfMobyDick) {
    TOMERY_REQUIRE_FIXTURES();
    const auto path = testsupport::sampleBook("moby-dick.epub");
    // The largest possible head with no tail gives the whole text without an omission mark.
    auto whole = EPUBFile::readText(path, UINT64_MAX, 0);
    ASSERT_TRUE(whole && *whole);
    EXPECT_NE((*whole)->find("Call me Ishmael."), std::string::npos);
    EXPECT_GT((*whole)->size(), 1'000'000u);
    auto cut = EPUBFile::readText(path, 16, 20);
    ASSERT_TRUE(cut && *cut);
    // The expected text is cut from the full one, so both reads must agree. Here it is 16 + 7 + 20
    // = 43 bytes. substr counts bytes, so this holds only while both ends of the book are plain
    // ASCII.
    EXPECT_EQ(**cut, (*whole)->substr(0, 16) + "\n[\u2026]\n" + (*whole)->substr((*whole)->size() - 20));
}
