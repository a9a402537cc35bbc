/*
 * Checks how the stored sort keys of books are rewritten in batches after the sort settings
 * change. needsResort compares the rules recorded under "sortKeysWritten" with the current
 * settings; resortBatch rewrites the books after a given id and, once finished, records the rules
 * it used. A caller passes the last id and the rules of one batch on to the next, so that a change
 * of settings in between is noticed.
 */
#include "Catalog/Stores/BookStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

namespace {

class ResortBatchTest : public BookStoreFixture {
protected:
    // A book whose keys are right under the default rules.
    std::int64_t book(const std::string& title, const std::string& author, const std::string& lastNameSort) {
        // The UPDATE replaces whatever insertBook stored, so the row matches the default rules
        // exactly. Under last-name order both author columns hold the same text, which the caller
        // must pass already folded, such as "ecrivain, ann".
        const auto id = insertBook(*db, title);
        const auto keys =
            SortRules::sortKeys(title, std::vector<std::string_view>{author}, std::nullopt, SortRules{});
        exec(*db,
             "UPDATE \"books\" SET \"author\" = ?, \"authorLastNameSort\" = ?, \"sortTitle\" = ?, "
             "\"authorSort\" = ? WHERE \"id\" = ?",
             {author, lastNameSort, keys.sortTitle, lastNameSort, id});
        return id;
    }
    // An upsert, because some tests set the same key twice.
    void setting(const std::string& key, const std::string& value) {
        exec(*db, "INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?) ON CONFLICT(\"key\") DO UPDATE SET "
                  "\"value\" = excluded.\"value\"",
             {key, value});
    }
    std::string text(const std::string& sql, const Arguments& args = {}) {
        auto v = value(*db, sql, args);
        return v.text() ? std::string(*v.text()) : std::string("<null>");
    }
    // ASSERT can't be used in a function that returns a value, so a failure is reported here and
    // the test goes on with an empty batch.
    ResortBatch batch(std::int64_t after, std::int64_t limit, std::optional<SortRules> expected = std::nullopt) {
        auto result = store->resortBatch(after, limit, expected);
        EXPECT_TRUE(result) << result.error().description();
        return result.value_or(ResortBatch{});
    }

};

TEST_F(ResortBatchTest, FreshCatalogNeedsNoResortAndRecordedRulesDecide) {
    EXPECT_EQ(store->needsResort().value(), false);  // no record counts as the defaults
    // The record is the author order followed by 1 or 0 for the title article rule. This one
    // differs from the defaults in both parts.
    setting("sortKeysWritten", "asWritten 0");
    EXPECT_EQ(store->needsResort().value(), true);
    // An unreadable record counts as the defaults, just like a missing one, so a resort is due
    // again only when a setting departs from them.
    setting("sortKeysWritten", "gibberish");
    EXPECT_EQ(store->needsResort().value(), false);
    setting("titleArticles", "0");
    EXPECT_EQ(store->needsResort().value(), true);
}

TEST_F(ResortBatchTest, EmptyCatalogFinishesAtOnceAndRecordsTheRules) {
    setting("authorSort", "asWritten");
    // No rows is fewer than the limit of 500, so the first call finishes and still has to write
    // the record.
    const auto b = batch(0, 500);
    EXPECT_EQ(b, (ResortBatch{0, 0, SortRules(AuthorOrder::asWritten, true), true}));
    EXPECT_EQ(text("SELECT \"value\" FROM \"settings\" WHERE \"key\" = 'sortKeysWritten'"), "asWritten 1");
    EXPECT_EQ(store->bookCount().value(), 0);
}

TEST_F(ResortBatchTest, AsWrittenAndBackRestoresLastNameKeys) {
    const auto first = book("The Harbour", "Ann Écrivain", "ecrivain, ann");
    const auto second = book("An Island", "Bo Brown", "brown, bo");
    setting("authorSort", "asWritten");
    ASSERT_TRUE(store->needsResort().value());
    const auto b = batch(0, 500);
    EXPECT_EQ(b.count, 2);
    EXPECT_EQ(b.lastID, second);
    EXPECT_TRUE(b.finished);
    EXPECT_EQ(text("SELECT \"authorSort\" FROM \"books\" WHERE \"id\" = ?", {first}), "ann ecrivain");
    EXPECT_FALSE(store->needsResort().value());

    setting("authorSort", "lastName");
    // With the article rule off, "The Harbour" keeps its article in the key, while the author key
    // returns to last name first.
    setting("titleArticles", "0");
    batch(0, 500);
    EXPECT_EQ(text("SELECT \"authorSort\" FROM \"books\" WHERE \"id\" = ?", {first}), "ecrivain, ann");
    EXPECT_EQ(text("SELECT \"sortTitle\" FROM \"books\" WHERE \"id\" = ?", {first}), "the harbour");
    EXPECT_EQ(text("SELECT \"value\" FROM \"settings\" WHERE \"key\" = 'sortKeysWritten'"), "lastName 0");
}

TEST_F(ResortBatchTest, ExactlyOneFullBatchNeedsASecondEmptyOne) {
    std::int64_t last = 0;
    for (int i = 0; i < 5; ++i) last = book("Book " + std::to_string(i), "Ann Author", "author, ann");
    setting("titleArticles", "0");
    // Five rows fill the limit of 5, so the batch can't tell that none are left. It reports itself
    // unfinished and records nothing; the next call finds no rows, keeps the id it was given as
    // lastID, and finishes.
    const auto full = batch(0, 5);
    EXPECT_EQ(full.count, 5);
    EXPECT_FALSE(full.finished);
    EXPECT_TRUE(store->needsResort().value());
    const auto empty = batch(full.lastID, 5, full.rules);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.lastID, last);
    EXPECT_TRUE(empty.finished);
    EXPECT_FALSE(store->needsResort().value());
}

TEST_F(ResortBatchTest, ChangedRulesBetweenBatchesRecordNothing) {
    book("A Tale", "Ann Author", "author, ann");
    const auto old = SortRules(AuthorOrder::lastName, true);
    setting("titleArticles", "0");
    // `old` stands for the rules of an earlier batch. Recording the new rules here would hide that
    // earlier rows were written under the old ones, so the resort has to stay due.
    const auto b = batch(0, 500, old);
    EXPECT_TRUE(b.finished);
    EXPECT_NE(b.rules, old);
    EXPECT_EQ(text("SELECT \"sortTitle\" FROM \"books\""), "a tale");  // the keys follow the current rules
    EXPECT_TRUE(store->needsResort().value());                       // but the rules are not recorded
}

TEST_F(ResortBatchTest, RowsWithRightKeysAreNotWritten) {
    book("Quiet", "Ann Author", "author, ann");
    exec(*db, "CREATE TABLE \"writes\"(\"n\" INTEGER)");
    // The trigger fires for each updated row even if its values stay the same, so it catches
    // needless writes. It must be created after book(), whose own UPDATE would otherwise be
    // counted.
    exec(*db, "CREATE TRIGGER \"countWrites\" AFTER UPDATE ON \"books\" BEGIN INSERT INTO \"writes\" VALUES (1); END");
    batch(0, 500);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"writes\""), 0);
}

}  // namespace
