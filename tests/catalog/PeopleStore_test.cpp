// The household and owner batches on a real catalog: names, removal, counts, batches and their exact undo.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/BookOwner.hpp"
#include "Catalog/Records/PersonCount.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace tomery::catalog;
using namespace catalogtest;
using Failure = PeopleStore::Failure;

// Gives each test its own catalog in its own temporary folder. The members are destroyed in
// reverse order, so the store and the fixture's hold on the database go before the folder. They
// must stay declared in this order.
class PeopleStoreTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no test meets a null store.
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        store = std::make_unique<PeopleStore>(db);
    }

    // A person with no likes, created at 100. On failure it reports the error and returns -1, an
    // id that no person has.
    std::int64_t add(const std::string& name) {
        auto person = store->addPerson(name, "", 100);
        EXPECT_TRUE(person) << person.error().description();
        return person ? person->id : -1;
    }
    // Success and a database error both give nullopt. Comparing with a particular Failure
    // therefore fails for either, while a bare nullopt would not tell them apart.
    std::optional<Failure> failureOf(const PeopleStore::Result<void>& result) {
        if (result) return std::nullopt;
        const auto* failure = result.error().failure();
        return failure ? std::optional<Failure>(*failure) : std::nullopt;
    }
    // (book, person, assignedBy, assignedAt, batchID) of every owner row, ordered.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, double, std::optional<std::int64_t>>> owners() {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string, double, std::optional<std::int64_t>>> rows;
        // The fixed order lets tests compare the whole list, whatever order the rows were written
        // in.
        auto all = db->read([](Connection& c) { return BookOwner::fetchAll(c, "ORDER BY \"bookID\", \"personID\""); });
        EXPECT_TRUE(all);
        for (const auto& o : *all) rows.emplace_back(o.bookID, o.personID, o.assignedBy, o.assignedAt, o.batchID);
        return rows;
    }
    // Records a batch as the user and returns its summary. A call that succeeds without changing
    // an owner makes no batch and gives "(none)", which is different from an error.
    std::string batch(const std::vector<std::int64_t>& books, const std::vector<std::int64_t>& people,
                      OwnerChange change, double at = 500) {
        auto made = store->recordOwnerBatch(books, people, change, OwnerSource::user, std::nullopt, at);
        EXPECT_TRUE(made) << made.error().description();
        return made && *made ? (*made)->summary : "(none)";
    }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::unique_ptr<PeopleStore> store;
};

TEST_F(PeopleStoreTest, NamesAreTrimmedUniqueWithoutASCIICaseAndNeverEmpty) {
    auto ann = store->addPerson("  Ann\n", "", 100);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->name, "Ann");
    EXPECT_EQ(ann->likes, "");
    EXPECT_FALSE(ann->isSelf);
    EXPECT_EQ(ann->createdAt, 100);
    const auto bob = add("Bob");

    auto taken = store->addPerson("ann", "", 1);
    ASSERT_FALSE(taken);
    ASSERT_TRUE(taken.error().failure());
    // The failure carries the name as it was asked for, "ann", not the stored "Ann" that it
    // collides with.
    EXPECT_EQ(*taken.error().failure(), Failure::nameTaken("ann"));
    EXPECT_EQ(taken.error().description(), "someone is already called \u201Cann\u201D");

    EXPECT_EQ(store->addPerson(" \t\n ", "", 1).error().description(), "a person needs a name");
    // NOCASE folds ASCII letters only: accented twins are two people.
    EXPECT_TRUE(store->addPerson("Élan", "", 1));
    EXPECT_TRUE(store->addPerson("élan", "", 1));

    // A person may take their own name in another letter case: the uniqueness check must not count
    // the person being renamed.
    EXPECT_TRUE(store->updatePerson(ann->id, "ANN", std::nullopt));
    EXPECT_EQ(store->person(ann->id).value()->name, "ANN");
    EXPECT_EQ(failureOf(store->updatePerson(ann->id, "bob", std::nullopt)), Failure::nameTaken("bob"));
    EXPECT_EQ(failureOf(store->updatePerson(99, "Zed", std::nullopt)), Failure::noSuchPerson(99));
    EXPECT_EQ(store->updatePerson(99, "Zed", std::nullopt).error().description(), "there is no person 99");
    // Nobody has id 99, yet the empty name is what is reported, so the name is checked before the
    // person is looked up.
    EXPECT_EQ(failureOf(store->updatePerson(99, "  ", std::nullopt)), Failure::emptyName());
    // A nullopt leaves that field as it is. Likes are stored exactly as given, unlike names, which
    // are trimmed.
    EXPECT_TRUE(store->updatePerson(bob, std::nullopt, "  "));
    EXPECT_EQ(store->person(bob).value()->likes, "  ");

    auto everyone = store->allPeople();
    ASSERT_TRUE(everyone);
    std::vector<std::string> names;
    for (const auto& p : *everyone) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"You", "ANN", "Bob", "Élan", "élan"}));
    EXPECT_TRUE(everyone->front().isSelf);
}

TEST_F(PeopleStoreTest, RemovingKeepsBooksAndOtherOwnersAndClearsTheNewBookOwner) {
    const auto ann = add("Ann"), bob = add("Bob"), cy = add("Cy");
    const auto shared = insertBook(*db, "Shared"), alone = insertBook(*db, "Alone");
    batch({shared}, {ann, bob}, OwnerChange::add);
    batch({alone}, {bob}, OwnerChange::add);
    // The setting holds the person's id as text, so no foreign key ties it to the person, and
    // removal has to clear it explicitly.
    exec(*db, "INSERT INTO \"settings\"(\"key\", \"value\") VALUES ('newBookOwner', ?)", {std::to_string(bob)});

    EXPECT_EQ(failureOf(store->removePerson(1)), Failure::cannotRemoveYou());
    EXPECT_EQ(store->removePerson(1).error().description(), "you can't remove yourself");
    EXPECT_EQ(failureOf(store->removePerson(404)), Failure::noSuchPerson(404));

    // Cy is not the one named in the setting, so it must survive this removal and go only with
    // Bob's.
    ASSERT_TRUE(store->removePerson(cy));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"settings\" WHERE \"key\" = 'newBookOwner'"), 1);
    ASSERT_TRUE(store->removePerson(bob));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"settings\" WHERE \"key\" = 'newBookOwner'"), 0);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\""), 2);
    // An id passed twice gives one entry with each owner once. A book without owners has no entry
    // at all, so a caller must not expect an empty list for it.
    auto map = db->read([&](Connection& c) { return PeopleStore::ownersByBook(c, {shared, alone, shared}); });
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (std::map<std::int64_t, std::vector<std::int64_t>>{{shared, {ann}}}));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatchChanges\" WHERE \"personID\" = ?", {bob}), 0);
}

TEST_F(PeopleStoreTest, CountsPerPersonAndForNobody) {
    const auto a = add("A"), b = add("B"), c = add("C");
    const auto both = insertBook(*db, "Both"), own = insertBook(*db, "Own"), gone = insertBook(*db, "Gone");
    const auto missing = insertBook(*db, "Missing");
    insertBook(*db, "Nobody's");
    // The books get their owners before two of them are marked deleted and missing, because a
    // batch passes over deleted books and would give them none.
    batch({both}, {a, b}, OwnerChange::add);
    batch({own, gone, missing}, {c}, OwnerChange::add);
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {gone});
    exec(*db, "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"id\" = ?", {missing});

    auto people = db->read([](Connection& conn) { return PersonCount::fetchPeople(conn); });
    ASSERT_TRUE(people) << people.error().description();
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
    for (const auto& p : *people) rows.emplace_back(p.name, p.books, p.shared);
    // "Both" counts as shared for A and for B. C owns three books, but the deleted and the missing
    // one are left out, which leaves 1. A person without books is still listed, with zeros.
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                        {"You", 0, 0}, {"A", 1, 1}, {"B", 1, 1}, {"C", 1, 0}}));
    auto nobody = db->read([](Connection& conn) { return PersonCount::fetchNobody(conn); });
    ASSERT_TRUE(nobody);
    // The row for books without an owner is not a person and carries the id 0.
    EXPECT_EQ(nobody->id, 0);
    EXPECT_EQ(nobody->books, 1);
}

// Books deleted, missing, both, shared by up to three people or owned by none: the counts agree with their
// definitions, written the plain way.
TEST_F(PeopleStoreTest, CountsAgreeWithTheirDefinitionsOnAMixedCatalog) {
    const std::vector<std::int64_t> people = {1, add("Ann"), add("Bob"), add("Cy")};
    // Person p owns the books where (id * step + 5p) % 11 is below 4, so ownership depends only on
    // id % 11. Remainder 4 gives self, Ann and Cy; remainder 6 only Ann; remainders 3 and 7
    // nobody. The mix therefore holds unowned, single and shared books.
    const std::vector<std::int64_t> step = {3, 5, 7, 13};
    // Every 7th book is deleted and every 11th is missing, so book 77 is both. The table was
    // empty, so the ids are expected to run from 1 to 400 like i.
    exec(*db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
         "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\", \"deletedAt\", \"isMissing\") SELECT '/b/' || i, 1, 1, 't', 't', 'a', 'a', 1, "
         "CASE WHEN i % 7 = 0 THEN 5 END, i % 11 = 0 FROM n");
    for (std::size_t p = 0; p < people.size(); ++p)
        exec(*db,
             "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") "
             "SELECT \"id\", ?, 'user', 1 FROM \"books\" WHERE (\"id\" * ? + ?) % 11 < 4",
             {people[p], step[p], static_cast<std::int64_t>(p) * 5});
    // Put into every check below, so that deleted and missing books are left out the same way
    // everywhere.
    const std::string live = "\"books\".\"deletedAt\" IS NULL AND NOT \"books\".\"isMissing\"";

    auto counted = db->read([](Connection& conn) { return PersonCount::fetchPeople(conn); });
    ASSERT_TRUE(counted) << counted.error().description();
    ASSERT_EQ(counted->size(), people.size());
    for (const auto& row : *counted) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.books, integer(*db,
                                     "SELECT count(*) FROM \"bookOwners\" JOIN \"books\" ON \"books\".\"id\" = "
                                     "\"bookID\" WHERE \"personID\" = ? AND " + live,
                                     {row.id}));
        // Shared means that the book has more than one owner row in all, whoever the others are.
        EXPECT_EQ(row.shared, integer(*db,
                                      "SELECT count(*) FROM \"bookOwners\" AS o JOIN \"books\" ON \"books\".\"id\" = "
                                      "o.\"bookID\" WHERE o.\"personID\" = ? AND " + live +
                                          " AND (SELECT count(*) FROM \"bookOwners\" WHERE \"bookID\" = o.\"bookID\") > 1",
                                      {row.id}));
        // Guards the data, not the query: each person has live books alone and live books shared,
        // so neither count can agree merely by being zero or by equalling the other.
        EXPECT_GT(row.books, row.shared);
        EXPECT_GT(row.shared, 0);
    }
    auto nobody = db->read([](Connection& conn) { return PersonCount::fetchNobody(conn); });
    ASSERT_TRUE(nobody);
    const auto expected = integer(*db, "SELECT count(*) FROM \"books\" WHERE " + live +
                                           " AND \"id\" NOT IN (SELECT \"bookID\" FROM \"bookOwners\")");
    EXPECT_GT(expected, 0);
    EXPECT_EQ(nobody->books, expected);
}

TEST_F(PeopleStoreTest, SummariesNameWhatWasGivenAndTaken) {
    const auto ann = add("Ann"), bob = add("Bob");
    std::vector<std::int64_t> b;
    for (int i = 0; i < 8; ++i) b.push_back(insertBook(*db, "Book " + std::to_string(i)));

    EXPECT_EQ(batch({b[0]}, {ann}, OwnerChange::add), "Gave 1 book to Ann");
    // The number counts books, not pairs of book and person: three books to two people is still 3.
    // The self person comes first as "you", even when passed last.
    EXPECT_EQ(batch({b[1], b[2], b[3]}, {ann, 1}, OwnerChange::add), "Gave 3 books to you and Ann");
    batch({b[4], b[5]}, {1}, OwnerChange::add);
    // A replace can give and take in one batch, and the summary then names both halves, each with
    // its own count.
    EXPECT_EQ(batch({b[4], b[5]}, {ann}, OwnerChange::replace), "Gave 2 books to Ann, took 2 books from you");
    batch({b[6], b[7]}, {bob}, OwnerChange::add);
    // Books 4 and 5 are Ann's, 6 and 7 are Bob's. Each book loses only the owner it has, so four
    // books changed although no book had both people.
    EXPECT_EQ(batch({b[4], b[5], b[6], b[7]}, {bob, ann}, OwnerChange::remove), "Took 4 books from Ann and Bob");
    // Repeated books and people count once. Book 6 gains both people, while book 0 already has Ann
    // and gains only Bob, which makes two books changed.
    EXPECT_EQ(batch({b[6], b[6], b[0]}, {bob, bob, ann}, OwnerChange::add), "Gave 2 books to Ann and Bob");
    // Replacing with an empty list takes away every owner. Book 1 was given to you and Ann above.
    EXPECT_EQ(batch({b[1]}, {}, OwnerChange::replace), "Took 1 book from you and Ann");
    const auto yours = insertBook(*db, "Yours"), alsoYours = insertBook(*db, "Also yours");
    batch({yours, alsoYours}, {1}, OwnerChange::add);
    EXPECT_EQ(batch({yours, alsoYours}, {}, OwnerChange::replace), "Took 2 books from you");
    // The self person is "you" whatever its stored name.
    ASSERT_TRUE(store->updatePerson(1, "Me Myself", std::nullopt));
    EXPECT_EQ(batch({b[2]}, {bob}, OwnerChange::replace), "Gave 1 book to Bob, took 1 book from you and Ann");
    // A text given by the caller stands in place of the summary that would have been put together
    // from the change.
    auto given = store->recordOwnerBatch({b[3]}, {bob}, OwnerChange::add, OwnerSource::assistant,
                                         std::string("Bob gets the sea book"), 9);
    ASSERT_TRUE(given && *given);
    EXPECT_EQ((*given)->summary, "Bob gets the sea book");
    EXPECT_EQ((*given)->source, "assistant");
}

TEST_F(PeopleStoreTest, BatchesThatChangeNothingWriteNothing) {
    const auto ann = add("Ann");
    const auto book = insertBook(*db, "Owned"), deleted = insertBook(*db, "Deleted");
    batch({book}, {ann}, OwnerChange::add);
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {deleted});
    // Counted after the set-up batch, so the loop below has to leave this number as it is.
    const auto batches = integer(*db, "SELECT count(*) FROM \"ownerBatches\"");

    struct Case {
        const char* name;
        std::vector<std::int64_t> books, people;
        OwnerChange change;
    };
    for (const auto& c : std::vector<Case>{{"add of owners", {book}, {ann}, OwnerChange::add},
                                           {"remove of non-owners", {book}, {1}, OwnerChange::remove},
                                           {"replace by the same", {book}, {ann}, OwnerChange::replace},
                                           {"no books", {}, {ann}, OwnerChange::add},
                                           {"deleted and unknown books", {deleted, 999}, {ann}, OwnerChange::add}}) {
        // A request that changes nothing is a success holding an empty optional: the first
        // assertion is about the error, the second about the batch.
        auto made = store->recordOwnerBatch(c.books, c.people, c.change, OwnerSource::user, std::nullopt, 1);
        ASSERT_TRUE(made) << c.name;
        EXPECT_FALSE(*made) << c.name;
    }
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatches\""), batches);

    // An unknown person is an error even among known ones, where an unknown book is just passed
    // over. With 77 and 42 both unknown, the failure names one of them, 42, though 77 comes first
    // in the request.
    auto unknown = store->recordOwnerBatch({book}, {ann, 77, 42}, OwnerChange::add, OwnerSource::user, std::nullopt, 1);
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().failure());
    EXPECT_EQ(*unknown.error().failure(), Failure::noSuchPerson(42));
}

TEST_F(PeopleStoreTest, UndoPutsOwnersBackExactly) {
    const auto ann = add("Ann"), bob = add("Bob");
    const auto book = insertBook(*db, "Sea"), other = insertBook(*db, "Land");
    auto first = store->recordOwnerBatch({book}, {ann}, OwnerChange::add, OwnerSource::device, std::nullopt, 10);
    ASSERT_TRUE(first && *first);
    const auto annBatch = (*first)->id;
    auto second = store->recordOwnerBatch({book, other}, {bob}, OwnerChange::replace, OwnerSource::user,
                                          std::nullopt, 20);
    ASSERT_TRUE(second && *second);
    const auto bobBatch = (*second)->id;
    EXPECT_EQ(owners(), (decltype(owners()){{book, bob, "user", 20, bobBatch}, {other, bob, "user", 20, bobBatch}}));
    // A removed owner is recorded with who assigned it, when, and in which batch. Undo needs all
    // three to put back the same row instead of a new one.
    EXPECT_EQ(integer(*db,
                      "SELECT count(*) FROM \"ownerBatchChanges\" WHERE \"batchID\" = ? AND \"personID\" = ? AND NOT "
                      "\"added\" AND \"priorAssignedBy\" = 'device' AND \"priorAssignedAt\" = 10 AND "
                      "\"priorBatchID\" = ?",
                      {bobBatch, ann, annBatch}),
              1);

    EXPECT_EQ(store->lastOwnerBatch().value()->id, bobBatch);
    // Asking for a source skips later batches of other sources. When the source has none, the
    // result is a success with no batch.
    EXPECT_EQ(store->lastOwnerBatch(OwnerSource::device).value()->id, annBatch);
    EXPECT_FALSE(store->lastOwnerBatch(OwnerSource::assistant).value());

    // Comparing the result itself with a bool makes an error fail too, since an error equals
    // neither true nor false.
    ASSERT_EQ(store->undoOwnerBatch(bobBatch, 30), true);
    EXPECT_EQ(owners(), (decltype(owners()){{book, ann, "device", 10, annBatch}}));
    // A batch can be undone once. Trying again, or with an id that does not exist, gives false and
    // changes nothing, and is not an error.
    EXPECT_EQ(store->undoOwnerBatch(bobBatch, 31), false);
    EXPECT_EQ(store->undoOwnerBatch(12345, 31), false);
    // An undone batch no longer counts as the last one, so repeated undos walk backwards through
    // the batches.
    EXPECT_EQ(store->lastOwnerBatch().value()->id, annBatch);
    // The three changes, Ann's removal and Bob's two additions, stay on record after the undo.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatchChanges\" WHERE \"batchID\" = ?", {bobBatch}), 3);
}

TEST_F(PeopleStoreTest, UndoSkipsWhatLaterChangesOrRemovalsTook) {
    const auto ann = add("Ann"), bob = add("Bob");
    const auto kept = insertBook(*db, "Kept"), erased = insertBook(*db, "Erased");
    auto given = store->recordOwnerBatch({kept, erased}, {ann, bob}, OwnerChange::add, OwnerSource::user,
                                         std::nullopt, 10);
    auto taken = store->recordOwnerBatch({kept, erased}, {ann, bob}, OwnerChange::remove, OwnerSource::user,
                                         std::nullopt, 20);
    ASSERT_TRUE(given && *given && taken && *taken);
    // The row is really deleted here, not marked with a date. With Bob removed as well, three of
    // the four pairs taken can no longer be put back, and the undo has to skip them and still
    // succeed.
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {erased});
    ASSERT_TRUE(store->removePerson(bob));
    ASSERT_EQ(store->undoOwnerBatch((*taken)->id, 30), true);
    // The row returns with the first batch's time, 10, and its id, not with the time of the undo.
    EXPECT_EQ(owners(), (decltype(owners()){{kept, ann, "user", 10, (*given)->id}}));
    // The earlier batch's owner row came back under it, so undoing that batch takes it away again.
    ASSERT_EQ(store->undoOwnerBatch((*given)->id, 40), true);
    EXPECT_TRUE(owners().empty());
    // Had the undo restored an owner for the erased book or for Bob, the dangling row would show
    // up here.
    auto violations = db->read([](Connection& c) { return c.foreignKeyViolations(); });
    ASSERT_TRUE(violations);
    EXPECT_TRUE(violations->empty());
}

TEST_F(PeopleStoreTest, LongSelectionsWork) {
    const auto ann = add("Ann");
    script(*db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
           "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
           "\"authorSort\", \"addedAt\") SELECT '/b/' || i || '.epub', 1, 1, 'T' || i, 'T' || i, 'A', 'A', 1 FROM n");
    // Relies on the fresh table numbering its rows from 1. 40000 ids are more than SQLite's
    // default limit of 32766 bound values in one statement, so a query with one placeholder per id
    // would fail.
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 1; i <= 40000; ++i) ids.push_back(i);
    auto made = store->recordOwnerBatch(ids, {ann}, OwnerChange::add, OwnerSource::user, std::nullopt, 1);
    ASSERT_TRUE(made && *made) << (made ? "" : made.error().description());
    EXPECT_EQ((*made)->summary, "Gave 40000 books to Ann");
    auto map = db->read([&](Connection& c) { return PeopleStore::ownersByBook(c, ids); });
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 40000u);
    EXPECT_EQ(store->undoOwnerBatch((*made)->id, 2), true);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookOwners\""), 0);
}

TEST_F(PeopleStoreTest, AFailureMidwayLeavesTheCatalogAsItWas) {
    const auto ann = add("Ann"), bob = add("Bob");
    const auto first = insertBook(*db, "First"), second = insertBook(*db, "Second");
    auto standing = store->recordOwnerBatch({first, second}, {ann}, OwnerChange::add, OwnerSource::user,
                                            std::nullopt, 10);
    ASSERT_TRUE(standing && *standing);
    // The state before the refused change. The counts are taken as well, because a batch or change
    // row left behind would not show in the list of owners.
    const auto before = owners();
    const auto batches = integer(*db, "SELECT count(*) FROM \"ownerBatches\"");
    const auto changes = integer(*db, "SELECT count(*) FROM \"ownerBatchChanges\"");

    // The second book's new owner row is refused after the first book's removal and addition went through.
    script(*db, "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"bookOwners\" WHEN new.\"bookID\" = " +
                    std::to_string(second) + " AND new.\"personID\" = " + std::to_string(bob) +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto replaced = store->recordOwnerBatch({first, second}, {bob}, OwnerChange::replace, OwnerSource::user,
                                            std::nullopt, 20);
    ASSERT_FALSE(replaced);
    // A refusal by the database comes back as a database error, not as one of the store's own
    // failures.
    ASSERT_TRUE(replaced.error().databaseError());
    EXPECT_EQ(owners(), before);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatches\""), batches);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatchChanges\""), changes);

    // An undo refused halfway stands undone in nothing: owners and the batch stay as they were.
    script(*db, "DROP TRIGGER \"refuse\"");
    // Fires when the batch is being marked as undone. Owner rows that the undo may have removed by
    // then have to come back with the rollback.
    script(*db, "CREATE TRIGGER \"refuseUndo\" BEFORE UPDATE OF \"undoneAt\" ON \"ownerBatches\" "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(store->undoOwnerBatch((*standing)->id, 30));
    EXPECT_EQ(owners(), before);
    // Still the last batch, so it was not marked as undone and can be tried again.
    EXPECT_EQ(store->lastOwnerBatch().value()->id, (*standing)->id);
}

TEST_F(PeopleStoreTest, TheStepFormJoinsAnExistingBatch) {
    const auto ann = add("Ann"), bob = add("Bob");
    const auto first = insertBook(*db, "First"), second = insertBook(*db, "Second");
    auto opened = store->recordOwnerBatch({first}, {ann}, OwnerChange::add, OwnerSource::device, std::nullopt, 10);
    ASSERT_TRUE(opened && *opened);
    const auto id = (*opened)->id;

    // This form works on the caller's connection, inside the caller's transaction, so several
    // steps can be committed or rolled back together. The last argument is the batch to join.
    auto joined = db->write([&](Connection& c) {
        return PeopleStore::recordOwnerBatch(c, {second}, {bob}, OwnerChange::add, OwnerSource::device,
                                             std::string("ignored"), 11, id);
    });
    ASSERT_TRUE(joined && *joined) << (joined ? "" : joined.error().description());
    // The batch keeps the record it was opened with: the joining step's text and time do not
    // change it. The new owner row does carry its own time, 11.
    EXPECT_EQ(**joined, **opened);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"ownerBatches\""), 1);
    EXPECT_EQ(owners(), (decltype(owners()){{first, ann, "device", 10, id}, {second, bob, "device", 11, id}}));

    // A pair the batch changed already can't change in it again: the caller's transaction rolls back whole.
    auto twice = db->write([&](Connection& c) -> PeopleStore::Result<std::optional<OwnerBatch>> {
        // This step succeeds by itself. It is there so that the failure of the next one has
        // something to roll back: the self person must not be left owning the second book.
        auto other = PeopleStore::recordOwnerBatch(c, {second}, {1}, OwnerChange::add, OwnerSource::device,
                                                   std::nullopt, 12, id);
        if (!other) return other;
        return PeopleStore::recordOwnerBatch(c, {first}, {ann}, OwnerChange::remove, OwnerSource::device,
                                             std::nullopt, 12, id);
    });
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().databaseError());
    EXPECT_EQ(owners(), (decltype(owners()){{first, ann, "device", 10, id}, {second, bob, "device", 11, id}}));

    // Undoing the joined batch takes back both of its parts.
    ASSERT_EQ(store->undoOwnerBatch(id, 20), true);
    EXPECT_TRUE(owners().empty());
}

TEST(OwnerTexts, ReadBackOnlyTheirExactTexts) {
    // Each value is written as text and read back, so two values that shared a text would fail.
    // The texts are case-sensitive, and an unknown or empty text gives no value instead of a
    // default.
    for (auto source : allOwnerSources) EXPECT_EQ(ownerSourceFromText(ownerSourceText(source)), source);
    for (auto change : allOwnerChanges) EXPECT_EQ(ownerChangeFromText(ownerChangeText(change)), change);
    EXPECT_FALSE(ownerSourceFromText("User"));
    EXPECT_FALSE(ownerSourceFromText(""));
    EXPECT_EQ(ownerSourceFromText("device"), OwnerSource::device);
    EXPECT_FALSE(ownerChangeFromText("Replace"));
}

}  // namespace
