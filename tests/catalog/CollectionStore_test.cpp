// Smart collections: trimming and checks with their messages, unique names regardless of ASCII case, undo of
// changes and deletions through restore, ids never handed out twice.
#include "Catalog/Stores/CollectionStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;

namespace {

// Gives each test an empty in-memory catalog and a clock that counts instead of telling the time,
// so creation times can be predicted.
class CollectionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::inMemory();
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        // Each call advances the clock and returns the new value, so the first collection made
        // gets 101. The lambda captures this and must not outlive the fixture.
        store = std::make_unique<CollectionStore>(db, [this] { return clock += 1; });
    }

    // For collections that must succeed. Tests that expect a refusal call the store directly to
    // look at the error.
    SmartCollection made(const std::string& name, const std::string& query) {
        auto c = store->create(name, query);
        EXPECT_TRUE(c) << c.error().description();
        return c.value_or(SmartCollection{});
    }

    // Keeps the order in which the store lists the collections, since that order is part of what
    // the tests check.
    std::vector<std::string> names() {
        auto all = store->all();
        EXPECT_TRUE(all) << all.error().description();
        std::vector<std::string> out;
        for (const auto& c : all.value_or(std::vector<SmartCollection>{})) out.push_back(c.name);
        return out;
    }

    std::shared_ptr<DatabaseQueue> db;
    std::unique_ptr<CollectionStore> store;
    double clock = 100;
};

}  // namespace

TEST_F(CollectionStoreTest, Messages) {
    const std::vector<std::pair<CollectionError, std::string>> cases = {
        {CollectionError::nameTaken("sea"), "There's already a collection called \u201Csea\u201D."},
        {CollectionError::notFound(42), "No collection has id 42."},
        {CollectionError::emptyName(), "A collection needs a name."},
        {CollectionError::emptyQuery(), "A collection needs a search."},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.description(), message);
}

TEST_F(CollectionStoreTest, CreateTrimsAndChecks) {
    const auto sea = made("  Sea  ", "\n tag:sea unread \t");
    EXPECT_EQ(sea.name, "Sea");
    EXPECT_EQ(sea.query, "tag:sea unread");
    EXPECT_EQ(sea.createdAt, 101);
    EXPECT_EQ(store->collection(sea.id).value(), sea);

    struct Case {
        std::string name, query;
        CollectionError error;
    };
    // The name is checked before the search, so two empty texts give emptyName. The ideographic
    // space U+3000 counts as white space too. A taken name is reported after trimming but in the
    // letter case typed: " SEA " gives "SEA".
    const std::vector<Case> cases = {
        {" \n\t ", "x", CollectionError::emptyName()},
        {"", "", CollectionError::emptyName()},
        {"Hills", " \u3000", CollectionError::emptyQuery()},
        {"sea", "x", CollectionError::nameTaken("sea")},
        {" SEA ", "x", CollectionError::nameTaken("SEA")},
    };
    for (const auto& c : cases) EXPECT_EQ(store->create(c.name, c.query).error(), c.error) << c.name;
    // Only ASCII letters are folded: Éte and éte are two names.
    made("\xc3\x89te", "x");
    made("\xc3\xa9te", "x");
    made("apple", "x");
    // apple comes before Sea although a capital S has the smaller byte value, so the order ignores
    // ASCII case. The accented names follow by their bytes, C3 89 before C3 A9.
    EXPECT_EQ(names(), (std::vector<std::string>{"apple", "Sea", "\xc3\x89te", "\xc3\xa9te"}));
}

// change() returns the collection as it was before, and handing that value to restore() is the
// undo. A nullopt argument leaves its field alone.
TEST_F(CollectionStoreTest, ChangeAndUndo) {
    const auto sea = made("Sea", "tag:sea");
    const auto hills = made("Hills", "tag:hills");

    // The new name differs from the old one only in case. A collection must not clash with itself,
    // so this is allowed.
    auto renamed = store->change(sea.id, "SEA", std::nullopt);
    ASSERT_TRUE(renamed) << renamed.error().description();
    EXPECT_EQ(*renamed, sea);
    EXPECT_EQ(store->collection(sea.id).value()->name, "SEA");

    auto before = store->change(sea.id, std::nullopt, " owls ");
    ASSERT_TRUE(before);
    const auto now = store->collection(sea.id).value().value();
    EXPECT_EQ(now.name, "SEA");
    EXPECT_EQ(now.query, "owls");
    // The saved value already has the name "SEA", so only the search goes back, from "owls" to
    // "tag:sea".
    ASSERT_TRUE(store->restore(*before));
    EXPECT_EQ(store->collection(sea.id).value().value().query, "tag:sea");

    EXPECT_EQ(store->change(sea.id, "hills", std::nullopt).error(), CollectionError::nameTaken("hills"));
    EXPECT_EQ(store->change(sea.id, "  ", std::nullopt).error(), CollectionError::emptyName());
    EXPECT_EQ(store->change(42, "x", "y").error(), CollectionError::notFound(42));
    // The refused changes must leave the collection that owns the name untouched.
    EXPECT_EQ(store->collection(hills.id).value().value(), hills);
}

// remove() returns the deleted collection, which is all that restore() needs to bring it back with
// the same id and creation time.
TEST_F(CollectionStoreTest, DeleteRestoreAndIDs) {
    const auto sea = made("Sea", "tag:sea");
    made("Hills", "tag:hills");
    auto removed = store->remove(sea.id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, sea);
    EXPECT_EQ(store->collection(sea.id).value(), std::nullopt);
    EXPECT_EQ(store->remove(sea.id).error(), CollectionError::notFound(sea.id));
    EXPECT_EQ(store->remove(42).error().description(), "No collection has id 42.");

    ASSERT_TRUE(store->restore(sea));
    EXPECT_EQ(store->collection(sea.id).value(), sea);
    EXPECT_EQ(names(), (std::vector<std::string>{"Hills", "Sea"}));

    // Ids are never handed out again, also after the newest collection was removed.
    const auto last = made("Last", "x");
    ASSERT_TRUE(store->remove(last.id));
    const auto next = made("Next", "x");
    // SQLite gives a plain integer key the highest existing rowid plus one, which would hand out
    // the id of the removed newest row again. An old undo could then hit the wrong collection.
    EXPECT_GT(next.id, last.id);

    // A collection created after the deletion took the name.
    ASSERT_TRUE(store->remove(sea.id));
    made("sEA", "other");
    // "sEA" now blocks the name regardless of case. The error carries the spelling of the
    // collection being restored, not that of the one in the way.
    EXPECT_EQ(store->restore(sea).error(), CollectionError::nameTaken("Sea"));
    // Under a free name it comes back with its id, search and creation time as "Sea (2)", then "(3)".
    made("Sea (2)", "more");
    // "Sea" is blocked by "sEA" and "Sea (2)" by the collection just made, so the first free name
    // is "Sea (3)".
    auto renamed = store->restoreUnderFreeName(sea);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, (SmartCollection{sea.id, "Sea (3)", sea.query, sea.createdAt}));
    EXPECT_EQ(store->collection(sea.id).value(), *renamed);
    // A row that still has its own name keeps it.
    EXPECT_EQ(store->restoreUnderFreeName(*renamed).value(), *renamed);
}
