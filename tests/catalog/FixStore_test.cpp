/*
 * Covers two things: the store that keeps metadata fixes for books, and the BookField helpers that
 * name, print and copy single metadata fields. The store tests write through record() and
 * setState(), read back through fix(), and go around the store with raw SQL to plant rows it
 * wouldn't write itself. Proposed and previous details are kept as JSON and decoded on request, so
 * a damaged text shows up later than a damaged column. Both halves share the sample made by
 * details().
 */
#include "Catalog/Records/BookField.hpp"
#include "Catalog/Stores/FixStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

// The members depend on their order: store and book are both initialised from db, so db must stay
// first. The fixed clock makes createdAt an exact value to compare.
struct Fixes {
    std::shared_ptr<DatabaseQueue> db = TomeryDatabase::inMemory().value();
    FixStore store{db, [] { return 777.25; }};
    std::int64_t book = insertBook(*db, "Dune");
};

BookMetadata details() {
    BookMetadata d;
    // The slash is here for the JSON check below, which looks for its escaped form. The fields
    // left unset, such as the publisher, serve as the empty cases.
    d.title = "Dune / Messiah";
    d.authors = {BookAuthor("Frank Herbert", "Herbert, Frank"), BookAuthor("Brian Herbert")};
    d.seriesName = "Dune";
    d.seriesIndex = 2;
    d.tags = {"sf", "classic"};
    return d;
}

}  // namespace

TEST(FixStore, RecordsAndReadsBackRows) {
    Fixes f;
    // The previous details are empty but present, which differs from none: they read back as an
    // empty BookMetadata, while the second record's nullopt reads back as nullopt.
    ASSERT_TRUE(f.store.record({f.book, "Dune", FixState::proposed, 87, 90, "Matches the ISBN.", std::nullopt, details(),
                                BookMetadata{}}));
    ASSERT_TRUE(f.store.record({f.book, "Dune", FixState::failed, 0, 90, "", std::string("The agent timed out."),
                                std::nullopt, std::nullopt}));

    auto first = f.store.fix(1).value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bookID, f.book);
    EXPECT_EQ(first->bookTitle, "Dune");
    EXPECT_EQ(first->state, FixState::proposed);
    EXPECT_EQ(first->confidence, 87);
    EXPECT_EQ(first->threshold, 90);
    EXPECT_EQ(first->reasoning, "Matches the ISBN.");
    EXPECT_EQ(first->note, std::nullopt);
    EXPECT_EQ(first->createdAt, 777.25);
    EXPECT_EQ(first->proposed(), details());
    EXPECT_EQ(first->previous(), BookMetadata{});
    ASSERT_TRUE(first->proposedJSON);
    // The stored text holds a backslash before the slash. Comparing proposed() alone wouldn't
    // notice a change of this form, since JSON decodes both spellings to the same title.
    EXPECT_NE(first->proposedJSON->find("Dune \\/ Messiah"), std::string::npos) << *first->proposedJSON;

    // The first value() unwraps the database result and the second the row, because an id without
    // a row is a success with nothing in it, as fix(3) shows below.
    auto failed = f.store.fix(2).value().value();
    EXPECT_EQ(failed.note, "The agent timed out.");
    EXPECT_EQ(failed.proposedJSON, std::nullopt);
    EXPECT_EQ(failed.proposed(), std::nullopt);
    EXPECT_EQ(failed.previous(), std::nullopt);

    EXPECT_EQ(f.store.fix(3).value(), std::nullopt);

    ASSERT_TRUE(f.store.setState(1, FixState::applied));
    ASSERT_TRUE(f.store.setState(99, FixState::rejected)) << "an id without a row is no error";
    auto applied = f.store.fix(1).value().value();
    EXPECT_EQ(applied.state, FixState::applied);
    // Changing the earlier copy by hand and comparing whole records proves that setState() left
    // the other columns alone.
    first->state = FixState::applied;
    EXPECT_EQ(applied, *first) << "only the state changed";
    EXPECT_EQ(integer(*f.db, "SELECT count(*) FROM \"bookFixes\""), 2);

    exec(*f.db, "DELETE FROM \"books\"");
    EXPECT_EQ(integer(*f.db, "SELECT count(*) FROM \"bookFixes\""), 0) << "a book's fixes go with it";
}

TEST(FixStore, UndecodableRowsAndDetails) {
    Fixes f;
    // One text isn't JSON, and the other is JSON with a number where the title belongs. Both give
    // nullopt from their accessor while the row itself still loads.
    exec(*f.db, "INSERT INTO \"bookFixes\" (\"bookID\", \"bookTitle\", \"state\", \"confidence\", \"threshold\", "
                "\"reasoning\", \"proposedJSON\", \"previousJSON\", \"createdAt\") VALUES (?, 'Dune', 1, 50, 90, '', "
                "'{not json', '{\"title\": 5, \"authors\": [], \"tags\": []}', 1.0)",
         {f.book});
    auto fix = f.store.fix(1).value().value();
    EXPECT_EQ(fix.proposed(), std::nullopt);
    EXPECT_EQ(fix.previous(), std::nullopt);

    // An unknown state, unlike bad JSON, fails the read of the row, since the state is decoded
    // when the row is fetched.
    exec(*f.db, "UPDATE \"bookFixes\" SET \"state\" = 7");
    auto bad = f.store.fix(1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, DatabaseError::Kind::dataCorruption);
}

TEST(FixStore, DatabaseErrorsStoreNothing) {
    Fixes f;
    // No book has this id, so the database refuses the insert. It uses up no row id either: the
    // next record is read back as fix 1.
    auto recorded = f.store.record({f.book + 1, "Nobody", FixState::proposed, 1, 2, "", std::nullopt, details(), std::nullopt});
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind, DatabaseError::Kind::sqlite);
    EXPECT_EQ(integer(*f.db, "SELECT count(*) FROM \"bookFixes\""), 0);

    ASSERT_TRUE(f.store.record({f.book, "Dune", FixState::unchanged, 99, 90, "", std::nullopt, std::nullopt, details()}));
    auto row = f.store.fix(1).value().value();
    EXPECT_EQ(row.proposedJSON, std::nullopt);
    EXPECT_EQ(row.previous(), details());
}

TEST(BookField, NamesLabelsAndRawValues) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"title", "Title"},         {"authors", "Author"},    {"series", "Series"},
        {"publisher", "Publisher"}, {"published", "Published"}, {"language", "Language"},
        {"summary", "Description"}, {"isbn", "ISBN"},          {"tags", "Tags"}};
    // Must be an ASSERT, because the loop indexes expected by positions of allBookFields.
    // Comparing by position also fixes the order of the fields.
    ASSERT_EQ(allBookFields.size(), expected.size());
    for (std::size_t i = 0; i < allBookFields.size(); ++i) {
        EXPECT_EQ(rawValue(allBookFields[i]), expected[i].first);
        EXPECT_EQ(label(allBookFields[i]), expected[i].second);
        EXPECT_EQ(bookFieldFromRawValue(expected[i].first), allBookFields[i]);
    }
    // Raw values are matched with their case, so the label "Title" isn't accepted as one.
    EXPECT_EQ(bookFieldFromRawValue("Title"), std::nullopt);
    EXPECT_EQ(bookFieldFromRawValue("asin"), std::nullopt);
}

TEST(BookField, Texts) {
    const BookMetadata d = details();
    EXPECT_EQ(text(d, BookField::title), "Dune / Messiah");
    EXPECT_EQ(text(d, BookField::authors), "Frank Herbert & Brian Herbert");
    EXPECT_EQ(text(d, BookField::tags), "sf, classic");
    EXPECT_EQ(text(d, BookField::series, "en_US"), "Dune #2");
    EXPECT_EQ(text(d, BookField::publisher), "");

    BookMetadata half = d;
    half.seriesIndex = 2.5;
    // The locale sets both the decimal sign and the grouping: 2.5 becomes "2,5" in German, and
    // 1500 becomes "1,500" in American English. A whole number is printed without decimals.
    EXPECT_EQ(text(half, BookField::series, "en_US"), "Dune #2.5");
    EXPECT_EQ(text(half, BookField::series, "de_DE"), "Dune #2,5");
    half.seriesIndex = 1500;
    EXPECT_EQ(text(half, BookField::series, "en_US"), "Dune #1,500");
    half.seriesIndex.reset();
    EXPECT_EQ(text(half, BookField::series), "Dune");
    half.seriesIndex = 3;
    half.seriesName.reset();
    EXPECT_EQ(text(half, BookField::series), "") << "a number without a series shows nothing";

    const BookMetadata empty;
    for (BookField field : allBookFields) EXPECT_EQ(text(empty, field), "") << rawValue(field);
}

TEST(BookField, CopyValueReplacesOneFieldOnly) {
    const BookMetadata source = details();
    for (BookField field : allBookFields) {
        BookMetadata target;
        // Gives one field a value before copying. The source has no publisher, so when that field
        // is copied "Ace" must give way to nothing; for the other fields it must survive.
        target.publisher = "Ace";
        copyValue(source, target, field);
        for (BookField other : allBookFields) {
            if (other == field)
                EXPECT_EQ(text(target, other), text(source, other)) << rawValue(field);
            else if (other == BookField::publisher)
                EXPECT_EQ(text(target, other), "Ace") << rawValue(field);
            else
                EXPECT_EQ(text(target, other), "") << rawValue(field) << " touched " << rawValue(other);
        }
    }
    BookMetadata target = source;
    copyValue(BookMetadata{}, target, BookField::series);
    EXPECT_EQ(target.seriesName, std::nullopt);
    EXPECT_EQ(target.seriesIndex, std::nullopt) << "the series copies name and number together";
    copyValue(BookMetadata{}, target, BookField::authors);
    EXPECT_TRUE(target.authors.empty());
    target.asin = "B000000001";
    for (BookField field : allBookFields) copyValue(BookMetadata{}, target, field);
    EXPECT_EQ(target.asin, "B000000001") << "no field copies the ASIN";
}
