/*
 * Pins down how a BookMetadata record behaves as a value: its JSON text, how it fills its gaps
 * from another record, how a default language and a Kindle ASIN are worked out, and when two
 * records are equal. A distinction that runs through the tests is absent against empty, since an
 * empty title is kept and written while an absent one is left out. The tests share only the fully
 * filled record from sample() and don't depend on their order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Metadata/BookMetadata.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

// Sets every field the JSON test expects. One author has a sort name and the other has none, so
// both written forms occur, and 1.5 shows that the series index can be a fraction.
BookMetadata sample() {
    BookMetadata m;
    m.title = "Dune";
    m.authors = {BookAuthor("Frank Herbert", "Herbert, Frank"), BookAuthor("Someone")};
    m.seriesName = "Dune";
    m.seriesIndex = 1.5;
    m.publisher = "Chilton";
    m.published = "1965-08-01";
    m.language = "en";
    m.summary = "Spice.";
    m.isbn = "9780441013593";
    m.asin = "B00B7NPRY8";
    m.tags = {"sf", "classic"};
    return m;
}

}  // namespace

TEST(BookMetadataJSON, EmptyRecordHasOnlyTheTwoLists) {
    EXPECT_EQ(BookMetadata().toJSONText(), R"({"authors":[],"tags":[]})");
    auto decoded = BookMetadata::fromJSONText(R"({"authors":[],"tags":[]})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, BookMetadata());
}

TEST(BookMetadataJSON, FullRecordKeepsFieldOrderAndRoundTrips) {
    const BookMetadata m = sample();
    EXPECT_EQ(m.toJSONText(),
              R"({"title":"Dune","authors":[{"name":"Frank Herbert","sortName":"Herbert, Frank"},{"name":"Someone"}],)"
              R"("seriesName":"Dune","seriesIndex":1.5,"publisher":"Chilton","published":"1965-08-01","language":"en",)"
              R"("summary":"Spice.","isbn":"9780441013593","asin":"B00B7NPRY8","tags":["sf","classic"]})");
    auto decoded = BookMetadata::fromJSONText(m.toJSONText());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, m);

    // An empty title is present and gets written, unlike the absent title of the empty record
    // above.
    BookMetadata empty;
    empty.title = "";
    EXPECT_EQ(empty.toJSONText(), R"({"title":"","authors":[],"tags":[]})");
}

// Both lists are required, while the other fields may be missing or null. Unknown keys are skipped
// and key order doesn't matter, but a value of the wrong type fails the whole record instead of
// being dropped.
TEST(BookMetadataJSON, ReadingRules) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"title":"T","authors":[]})", false},                       // no tags
        {R"({"tags":[]})", false},                                      // no authors
        {R"({"authors":null,"tags":[]})", false},                       // null list
        {R"({"authors":[{"sortName":"x"}],"tags":[]})", false},         // author without name
        {R"({"authors":[],"tags":[1]})", false},                        // tag of the wrong type
        {R"({"title":5,"authors":[],"tags":[]})", false},               // title of the wrong type
        {R"({"seriesIndex":"2","authors":[],"tags":[]})", false},       // index as text
        {R"([])", false},
        {R"(not json)", false},
        {R"({"tags":[],"extra":{"x":1},"authors":[],"title":null,"seriesIndex":3})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(BookMetadata::fromJSONText(c.json).has_value(), c.ok) << c.json;

    // A null sort name reads as absent, so the author equals BookAuthor("A"), and the whole number
    // 3 is read as 3.0.
    auto read = BookMetadata::fromJSONText(R"({"tags":[],"authors":[{"name":"A","sortName":null}],"seriesIndex":3})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->title);
    EXPECT_EQ(read->seriesIndex, 3.0);
    ASSERT_EQ(read->authors.size(), 1u);
    EXPECT_EQ(read->authors[0], BookAuthor("A"));
}

TEST(BookMetadataFilling, ReceiverWinsAndSeriesMovesTogether) {
    BookMetadata receiver;
    receiver.title = "";
    BookMetadata other = sample();
    const BookMetadata filled = receiver.filling(other);
    EXPECT_EQ(filled.title, "");  // an empty text counts as present
    EXPECT_EQ(filled.authors, other.authors);
    EXPECT_EQ(filled.tags, other.tags);
    EXPECT_EQ(filled.publisher, other.publisher);
    EXPECT_EQ(filled.seriesName, "Dune");
    EXPECT_EQ(filled.seriesIndex, 1.5);

    // Series name and index are taken as a pair. The receiver has its own name, so the other
    // record's index 2 is not borrowed; otherwise "Mine" would get a position from "Theirs".
    BookMetadata named;
    named.seriesName = "Mine";
    BookMetadata withIndex;
    withIndex.seriesName = "Theirs";
    withIndex.seriesIndex = 2;
    const BookMetadata kept = named.filling(withIndex);
    EXPECT_EQ(kept.seriesName, "Mine");
    EXPECT_FALSE(kept.seriesIndex);

    // An index with no series name means nothing by itself, so filling drops it even when the
    // other record is empty.
    BookMetadata indexOnly;
    indexOnly.seriesIndex = 4;
    const BookMetadata dropped = indexOnly.filling(BookMetadata());
    EXPECT_FALSE(dropped.seriesName);
    EXPECT_FALSE(dropped.seriesIndex);
}

TEST(BookMetadataDefaults, WithDefaultLanguage) {
    // An empty default leaves the language absent, and a language of only spaces counts as missing
    // and is replaced.
    BookMetadata none;
    EXPECT_FALSE(none.withDefaultLanguage("").language);
    EXPECT_EQ(none.withDefaultLanguage("de").language, "de");
    BookMetadata blank;
    blank.language = " ";
    EXPECT_EQ(blank.withDefaultLanguage("de").language, "de");
    BookMetadata real;
    real.language = "fr";
    EXPECT_EQ(real.withDefaultLanguage("de").language, "fr");
}

TEST(BookMetadataDefaults, KindleASIN) {
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // Input is trimmed and upper-cased before it is judged, so "b00abc1234\n" passes. What remains
    // must be ten ASCII letters or digits: nine or eleven fail, as does a hyphen or an accented
    // letter in the tenth place.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"b00abc1234\n", "B00ABC1234"},
        {"  B00ABC1234 ", "B00ABC1234"},
        {"B00-BC1234", std::nullopt},
        {"B00ABC123", std::nullopt},
        {"B00ABC123\u00C9", std::nullopt},
        {"0441013597", std::nullopt},  // an ISBN-10 is no ASIN
        {"B00ABC12345", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BookMetadata::kindleASIN(c.input), c.expected) << c.input.value_or("(absent)");
}

TEST(BookMetadataEquality, OrderCanonicalFormsAndZero) {
    BookMetadata a, b;
    // Tags compare as a sequence, so the same two in another order make a different record.
    a.tags = {"x", "y"};
    b.tags = {"y", "x"};
    EXPECT_NE(a, b);

    // The same word with one precomposed letter and with a letter plus combining accent. They
    // differ in bytes but are canonically equivalent, so the hash has to agree as well, or hashed
    // containers would keep both.
    BookMetadata composed, decomposed;
    composed.title = "Caf\u00E9";
    decomposed.title = "Cafe\u0301";
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(composed.hash(), decomposed.hash());

    // 0.0 and -0.0 compare equal but have different bits, so a hash over the raw bits would break
    // the match. A zero index is still not the same as no index.
    BookMetadata zero, negativeZero, none;
    zero.seriesIndex = 0.0;
    negativeZero.seriesIndex = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(zero.hash(), negativeZero.hash());
    EXPECT_NE(zero, none);

    EXPECT_NE(BookAuthor("A", std::nullopt), BookAuthor("A", ""));
    // Two separately built equal records collapse into one entry, which needs hash and equality to
    // work together.
    std::unordered_set<BookMetadata> set{sample(), sample()};
    EXPECT_EQ(set.size(), 1u);
}
