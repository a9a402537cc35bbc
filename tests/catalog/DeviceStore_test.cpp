// Remembered e-readers on a real catalog: naming, owners, what a connection records, progress that only moves
// forward, the copy queue and copies, and what the foreign keys take along.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/DeviceRows.hpp"
#include "Catalog/Records/DeviceSummary.hpp"
#include "Catalog/Records/ReadingProgress.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>

namespace {

using namespace tomery::catalog;
using namespace catalogtest;

// Each test gets a new catalog in its own temporary directory, with both stores sharing one pool,
// so rows written by raw SQL, by PeopleStore or by DeviceStore are visible to one another. The
// helpers set up state and report their own failures, which keeps the test bodies down to the rule
// being checked.
class DeviceStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null db,
    // devices or people.
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        devices = std::make_unique<DeviceStore>(db);
        people = std::make_unique<PeopleStore>(db);
    }

    // Returns a value, so it can't use ASSERT, which expands to a bare return. A failed call is
    // recorded by EXPECT, and the test carries on with a default Device.
    Device connect(const std::string& serial, const std::string& model = "Reader", double at = 100) {
        auto connected = devices->recordConnection(serial, "kindle", model, at);
        EXPECT_TRUE(connected) << connected.error().description();
        return connected ? connected->device : Device{};
    }
    // Gives -1 when the insert fails, so that the failure is reported here and not by reading an
    // empty result.
    std::int64_t person(const std::string& name) {
        auto added = people->addPerson(name, "", 1);
        EXPECT_TRUE(added);
        return added ? added->id : -1;
    }
    // Adds owners without removing earlier ones, so calling it twice for one book leaves two
    // owners. The ASSERT leaves only this helper; the calling test goes on.
    void own(std::vector<std::int64_t> books, std::int64_t who) {
        ASSERT_TRUE(people->recordOwnerBatch(books, {who}, OwnerChange::add, OwnerSource::user, std::nullopt, 1));
    }
    // Writes the column directly, not through assignPerson, so that setting up an owner never
    // gives the device's books to that person as a side effect. It has to run before the report
    // whose progress or books should go to the owner.
    void setOwner(std::int64_t device, std::int64_t who) {
        exec(*db, "UPDATE \"devices\" SET \"personID\" = ? WHERE \"id\" = ?", {who, device});
    }
    // By default progress is merged and unowned books are left alone; tests pass the two flags
    // only when they are the point. On failure the empty record makes the count checks that follow
    // fail as well.
    ConnectionRecord record(std::int64_t device, const std::vector<FoundBook>& books, bool progress = true,
                            bool assign = false, double at = 200) {
        auto recorded = devices->recordBooks(device, books, progress, assign, at);
        EXPECT_TRUE(recorded) << recorded.error().description();
        return recorded ? *recorded : ConnectionRecord{};
    }
    // An empty result means that the pair has no row. A failed read also gives an empty result,
    // but is reported by the EXPECT first.
    std::optional<ReadingProgress> progress(std::int64_t book, std::int64_t who) {
        auto rows = db->read([&](Connection& c) {
            return ReadingProgress::fetchAll(c, "WHERE \"bookID\" = ? AND \"personID\" = ?", {book, who});
        });
        EXPECT_TRUE(rows);
        return rows && !rows->empty() ? std::optional<ReadingProgress>(rows->front()) : std::nullopt;
    }

    // Declared first, so destroyed last: members go in reverse order, and the fixture's stores and
    // pool are released before the directory that holds the database file.
    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::unique_ptr<DeviceStore> devices;
    std::unique_ptr<PeopleStore> people;
};

// A free name is searched for only when the serial is new. A known serial refreshes the model and
// the last-seen time, but keeps id, name, owner and first-seen time.
TEST_F(DeviceStoreTest, NewDevicesGetNamesOfTheirOwnKnownOnesKeepTheirs) {
    struct Case {
        std::vector<std::string> existing;
        std::string model, expected;
    };
    // The comparison ignores case, beyond ASCII too, and covers the whole name. With "reader" and
    // "Reader 2" taken, Reader becomes "Reader 3"; with only "Reader 2" taken, the plain name is
    // free; "Kindle" doesn't block "Kindle Paperwhite".
    for (const auto& c : std::vector<Case>{{{}, "Reader", "Reader"},
                                           {{"reader", "Reader 2"}, "Reader", "Reader 3"},
                                           {{"Reader 2"}, "Reader", "Reader"},
                                           {{"Ärger"}, "ÄRGER", "ÄRGER 2"},
                                           {{"Kindle"}, "Kindle Paperwhite", "Kindle Paperwhite"}}) {
        // Empties the table before each case; otherwise the serial "new" would be known from the
        // second case on and would keep its old name.
        exec(*db, "DELETE FROM \"devices\"");
        for (std::size_t i = 0; i < c.existing.size(); ++i)
            exec(*db,
                 "INSERT INTO \"devices\"(\"serial\", \"kind\", \"name\", \"model\", \"firstSeenAt\", \"lastSeenAt\") "
                 "VALUES (?, 'kindle', ?, 'x', 1, 1)",
                 {"old" + std::to_string(i), c.existing[i]});
        EXPECT_EQ(connect("new", c.model).name, c.expected) << c.model;
    }

    const auto ann = person("Ann");
    auto first = devices->recordConnection("S1", "kindle", "Reader", 100);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isNew);
    setOwner(first->device.id, ann);
    ASSERT_TRUE(devices->renameDevice(first->device.id, "Ann's"));
    // Same serial, different model and a later time: only those two may change, although the
    // device has been renamed and given an owner since.
    auto again = devices->recordConnection("S1", "kindle", "Reader Mk2", 300);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->isNew);
    EXPECT_EQ(again->device.id, first->device.id);
    EXPECT_EQ(again->device.name, "Ann's");
    EXPECT_EQ(again->device.personID, ann);
    EXPECT_EQ(again->device.model, "Reader Mk2");
    EXPECT_EQ(again->device.lastSeenAt, 300);
    EXPECT_EQ(again->device.firstSeenAt, 100);
    EXPECT_EQ(devices->device(first->device.id).value(), again->device);
    // Serials are compared with case, unlike names: "s1" doesn't find the device stored as "S1".
    EXPECT_FALSE(devices->deviceWithSerial("s1").value());
}

TEST_F(DeviceStoreTest, RenamingTrimsAndRefusesBlankNamesAndUnknownDevices) {
    const auto reader = connect("S1");
    // The name is trimmed before the blank check, so spaces and a line break count as no name at
    // all.
    EXPECT_EQ(devices->renameDevice(reader.id, " \n ").error().description(), "a device needs a name");
    ASSERT_TRUE(devices->renameDevice(reader.id, "  Reader  "));
    EXPECT_EQ(devices->device(reader.id).value()->name, "Reader");
    auto unknown = devices->renameDevice(99, "X");
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().failure());
    // Checked as a typed failure as well as by its text, because callers can tell the cases apart
    // by value and the message is what people read.
    EXPECT_EQ(*unknown.error().failure(), DeviceStore::Failure::noSuchDevice(99));
    EXPECT_EQ(unknown.error().description(), "there is no device 99");
}

// Eight files are reported and six rows are expected: two paths repeat an earlier one once case
// and Unicode form are ignored. Of the six, one matches through its copy record and one through
// its title.
TEST_F(DeviceStoreTest, AConnectionRecordsOneRowPerPathAndMatchesByCopyThenByTitle) {
    const auto reader = connect("S1");
    const auto dune = insertBook(*db, "Dune"), copied = insertBook(*db, "Copied");
    insertBook(*db, "Twin");
    exec(*db,
         "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
         "\"authorSort\", \"addedAt\") VALUES ('/books/Twin (2).epub', 1, 1, 'Twin', 'Twin', 'Ann Author', 'Author, Ann', 1)");
    const auto deleted = insertBook(*db, "Gone");
    // Both books are marked deleted, which separates the two ways of matching: "Copied" is still
    // found through its copy record, while "Gone", which has only its title to go by, is not.
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" IN (?, ?)", {deleted, copied});
    // The recorded path is in lower case and the device reports "documents/C.AZW3" with a
    // different title and author. It must still match, so the copy record is looked up without
    // regard to case and goes before the title.
    exec(*db, "INSERT INTO \"deviceCopies\" VALUES (?, ?, 'documents/c.azw3', 1)", {copied, reader.id});

    // The same name in two encodings: "e" followed by the combining accent U+0301, and the single
    // character U+00E9. Case differs as well. The dot after each escape matters, since a hex
    // escape would swallow any hex digits that followed it.
    const std::string decomposed = "documents/Cafe\xCC\x81.azw3", composed = "documents/caf\xC3\xA9.AZW3";
    // The first file of a repeated path wins: "DUNE.azw3" with the title "Other" leaves no trace.
    // "  Dune" matches in spite of the leading spaces and the empty author. Two books answer to
    // "Twin", so that file stays unmatched.
    auto counts = record(reader.id, {{"documents/dune.azw3", "  Dune", "", std::nullopt, std::nullopt, false},
                                     {"documents/DUNE.azw3", "Other", "", std::nullopt, std::nullopt, false},
                                     {"documents/C.AZW3", "Renamed on device", "X", std::nullopt, std::nullopt, false},
                                     {"documents/twin.azw3", "Twin", "Ann Author", std::nullopt, std::nullopt, false},
                                     {"documents/gone.azw3", "Gone", "", std::nullopt, std::nullopt, false},
                                     {"documents/blank.azw3", "  ", "", std::nullopt, std::nullopt, true},
                                     {decomposed, "Café", "", std::nullopt, std::nullopt, false},
                                     {composed, "Café", "", std::nullopt, std::nullopt, false}});
    EXPECT_EQ(counts.books, 6);
    EXPECT_EQ(counts.inTomery, 2);
    auto rows = devices->deviceBooks(reader.id);
    ASSERT_TRUE(rows);
    std::map<std::string, std::optional<std::int64_t>> matched;
    for (const auto& row : *rows) matched[row.path] = row.bookID;
    // Rows keep the spelling of the first report, so the key is "documents/C.AZW3" and not the
    // copy record's path, and the accented file appears under its decomposed bytes.
    EXPECT_EQ(matched, (std::map<std::string, std::optional<std::int64_t>>{{"documents/dune.azw3", dune},
                                                                          {"documents/C.AZW3", copied},
                                                                          {"documents/twin.azw3", std::nullopt},
                                                                          {"documents/gone.azw3", std::nullopt},
                                                                          {"documents/blank.azw3", std::nullopt},
                                                                          {decomposed, std::nullopt}}));

    // The next connection replaces the list; an empty one clears it.
    EXPECT_EQ(record(reader.id, {{"documents/dune.azw3", "Dune", "", std::nullopt, std::nullopt, false}}).books, 1);
    EXPECT_EQ(devices->deviceBooks(reader.id).value().size(), 1u);
    // An empty report is a success with all counts at their defaults, not an error.
    EXPECT_EQ(record(reader.id, {}), ConnectionRecord{});
    EXPECT_TRUE(devices->deviceBooks(reader.id).value().empty());
}

// Fraction and reading time move forward separately, and a report counts as progress if either one
// advances. The stored device name follows the fraction: it changes only when a device reports a
// higher one.
TEST_F(DeviceStoreTest, ProgressGoesToTheOwnerClampedAndOnlyForward) {
    const auto ann = person("Ann");
    const auto one = connect("S1", "One"), two = connect("S2", "Two"), nobodys = connect("S3", "Three");
    setOwner(one.id, ann);
    setOwner(two.id, ann);
    const auto book = insertBook(*db, "Dune");
    auto report = [&](const Device& d, double fraction, std::optional<double> at) {
        return record(d.id, {{"dune.azw3", "Dune", "", fraction, at, false}}).progressed;
    };
    // A device without an owner has nobody to credit, so the fraction stays with the device's own
    // row and no progress row is made.
    EXPECT_EQ(report(nobodys, 0.5, 10), 0);
    EXPECT_FALSE(progress(book, ann));
    EXPECT_EQ(report(one, 0.8, 100), 1);
    // Both 0.5 and 50 lie behind the stored 0.8 and 100, so nothing changes and the count is 0.
    EXPECT_EQ(report(two, 0.5, 50), 0);
    EXPECT_EQ(progress(book, ann)->fraction, 0.8);
    // Only the time is newer: 100 becomes 150, the fraction stays at 0.8, and the name stays "One"
    // because that device supplied the 0.8.
    EXPECT_EQ(report(two, 0.5, 150), 1);
    EXPECT_EQ(progress(book, ann), (ReadingProgress{book, ann, 0.8, 150.0, "One"}));
    // A missing time doesn't erase the stored one. The fraction rises to 0.9, so the name passes
    // to "Two" while 150 remains.
    EXPECT_EQ(report(two, 0.9, std::nullopt), 1);
    EXPECT_EQ(progress(book, ann), (ReadingProgress{book, ann, 0.9, 150.0, "Two"}));

    struct Case {
        double reported, stored;
    };
    const auto other = person("Bob");
    setOwner(nobodys.id, other);
    // Finite values are clamped to the range 0 to 1. NaN and infinity become 0, so infinity is not
    // treated as a finished book.
    for (const auto& c : std::vector<Case>{{1.7, 1.0},
                                           {-0.2, 0.0},
                                           {std::nan(""), 0.0},
                                           {std::numeric_limits<double>::infinity(), 0.0}}) {
        // Without this the 1.0 from the first case would stay, since progress never goes back, and
        // the zeros of the later cases could not be seen.
        exec(*db, "DELETE FROM \"readingProgress\" WHERE \"personID\" = ?", {other});
        report(nobodys, c.reported, 1);
        EXPECT_EQ(progress(book, other)->fraction, c.stored) << c.reported;
        EXPECT_EQ(devices->deviceBooks(nobodys.id).value().front().fraction, c.stored) << c.reported;
    }
    // With the flag off nothing is merged.
    EXPECT_EQ(record(one.id, {{"dune.azw3", "Dune", "", 1.0, 999.0, false}}, false).progressed, 0);
}

TEST_F(DeviceStoreTest, ManyFilesOfOneBookMergeTheirProgressOneAfterTheOther) {
    // 123 files of the same book in one report: the merges must come out as if each file were merged on its own, in
    // the report's order (the store writes rows in groups).
    const auto ann = person("Ann");
    const auto reader = connect("S1", "One");
    setOwner(reader.id, ann);
    const auto book = insertBook(*db, "Dune");
    std::vector<FoundBook> found;
    double fraction = 0, readAt = 0;
    int changes = 0;
    // 37 and 123 share no factor, so the fractions run through 0/200 to 122/200 once each in
    // scattered order; the times lie between 1 and 101. The loop does the merge by itself and
    // counts the steps that change something.
    for (int i = 0; i < 123; ++i) {
        const double f = ((i * 37) % 123) / 200.0, at = (i * 53) % 101 + 1;
        found.push_back({"dune-" + std::to_string(i) + ".azw3", "Dune", "", f, at, false});
        // The first file counts because it creates the row. Then file 1 (0.185, 54) advances both
        // values, file 2 (0.37, 6) only the fraction, file 3 (0.555, 59) both again, and file 4
        // (0.125, 11) neither.
        if (i == 0 || f > fraction || at > readAt) ++changes;
        fraction = std::max(fraction, f);
        readAt = std::max(readAt, at);
    }
    const auto counts = record(reader.id, found);
    EXPECT_EQ(counts.books, 123);
    EXPECT_EQ(counts.inTomery, 123);
    // Comparing only the final maximum would miss a group that was merged as a whole; the number
    // of changes depends on taking the files one by one and in order.
    EXPECT_EQ(counts.progressed, changes);
    EXPECT_EQ(progress(book, ann), (ReadingProgress{book, ann, fraction, readAt, "One"}));
    EXPECT_EQ(devices->deviceBooks(reader.id).value().size(), 123u);

    // The next report keeps what it names again, byte for byte, and drops the rest.
    found.resize(70);
    found[3].path = "DUNE-3.azw3";
    record(reader.id, found);
    const auto rows = devices->deviceBooks(reader.id).value();
    std::set<std::string> paths;
    for (const auto& row : rows) paths.insert(row.path);
    EXPECT_EQ(paths.size(), 70u);
    EXPECT_TRUE(paths.contains("DUNE-3.azw3"));
    EXPECT_FALSE(paths.contains("dune-3.azw3"));
    EXPECT_FALSE(paths.contains("dune-70.azw3"));
}

// Giving a device its first owner can hand over the matched books that have no owner. Three of the
// four qualify here, as the last already belongs to Bob.
TEST_F(DeviceStoreTest, OwnersAndTheDevicesUnownedBooks) {
    const auto ann = person("Ann"), bob = person("Bob");
    const auto reader = connect("S1");
    std::vector<FoundBook> found;
    std::vector<std::int64_t> books;
    for (int i = 0; i < 4; ++i) {
        books.push_back(insertBook(*db, "Book " + std::to_string(i)));
        found.push_back({"b" + std::to_string(i) + ".azw3", "Book " + std::to_string(i), "", std::nullopt,
                         std::nullopt, false});
    }
    own({books[3]}, bob);
    record(reader.id, found);

    auto missing = devices->assignPerson(reader.id, 77, true, 5);
    ASSERT_FALSE(missing);
    // The error comes from the people side and is passed on as such, not turned into a device
    // failure. The device must still be without an owner afterwards.
    ASSERT_TRUE(missing.error().peopleFailure());
    EXPECT_EQ(missing.error().description(), "there is no person 77");
    EXPECT_FALSE(devices->device(reader.id).value()->personID);

    // Two layers are unpacked: the outer one says whether the call worked, the inner one whether
    // an owner batch was made. Person 1 is the catalog's own user, hence "to you" in the summary.
    auto given = devices->assignPerson(reader.id, 1, true, 5);
    ASSERT_TRUE(given && *given) << (given ? "none" : given.error().description());
    EXPECT_EQ((*given)->summary, "Gave 3 books on Reader to you");
    EXPECT_EQ((*given)->source, "device");
    auto owners = db->read([&](Connection& c) { return PeopleStore::ownersByBook(c, books); });
    EXPECT_EQ(*owners, (std::map<std::int64_t, std::vector<std::int64_t>>{
                           {books[0], {1}}, {books[1], {1}}, {books[2], {1}}, {books[3], {bob}}}));
    // Changing or clearing an owner never assigns books.
    EXPECT_FALSE(devices->assignPerson(reader.id, ann, true, 6).value());
    EXPECT_FALSE(devices->assignPerson(reader.id, std::nullopt, true, 6).value());
    EXPECT_EQ(devices->assignPerson(404, ann, true, 6).error().description(), "there is no device 404");
}

// Here the books are handed over by the report itself, through recordBooks with its assign flag,
// and not by assignPerson.
TEST_F(DeviceStoreTest, UnownedBooksOfABigDeviceLandInOneBatchOfChunks) {
    const auto ann = person("Ann");
    const auto reader = connect("S1");
    std::vector<FoundBook> found;
    for (int i = 0; i < 600; ++i) {
        insertBook(*db, "Vol " + std::to_string(i));
        found.push_back({"v" + std::to_string(i) + ".azw3", "Vol " + std::to_string(i), "", std::nullopt,
                         std::nullopt, false});
    }
    // Must come before the report, which gives the unowned books to whoever owns the device at
    // that moment.
    setOwner(reader.id, ann);
    auto counted = record(reader.id, found, true, true);
    EXPECT_EQ(counted.books, 600);
    ASSERT_TRUE(counted.assigned);
    EXPECT_EQ(counted.assigned->summary, "Gave 600 books on Reader to Ann");
    EXPECT_EQ(integer(*db, "SELECT count(DISTINCT \"batchID\") FROM \"bookOwners\""), 1);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookOwners\" WHERE \"personID\" = ?", {ann}), 600);
    // A single undo has to take back all 600 rows, which works only because they share one batch
    // id.
    ASSERT_EQ(people->undoOwnerBatch(counted.assigned->id, 9), true);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookOwners\""), 0);
}

// Follows one queue from adding through splitting to copying. A queued book is ready to copy when
// the device's owner is among its owners, when it has no owner, or when it was queued for that
// person; otherwise it is held.
TEST_F(DeviceStoreTest, QueueAndCopies) {
    const auto ann = person("Ann"), bob = person("Bob");
    const auto reader = connect("S1");
    const auto mine = insertBook(*db, "Mine"), shared = insertBook(*db, "Shared"), bobs = insertBook(*db, "Bob's"),
               free = insertBook(*db, "Free"), held = insertBook(*db, "Held"), deleted = insertBook(*db, "Deleted"),
               onDevice = insertBook(*db, "On device");
    own({mine, shared}, ann);
    own({shared, bobs}, bob);
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {deleted});
    record(reader.id, {{"on.azw3", "On device", "", std::nullopt, std::nullopt, false}});

    // The result lists what was newly queued, in the order asked for. The deleted book, the one
    // already on the device and the unknown id 999 are left out without an error.
    EXPECT_EQ(devices->queueBooks({mine, shared, bobs, free, deleted, onDevice, 999}, reader.id, std::nullopt, 10)
                  .value(),
              (std::vector<std::int64_t>{mine, shared, bobs, free}));
    // Already queued, so nothing is reported; the later check for a queue time of 10 shows that
    // this call at 20 didn't move it.
    EXPECT_TRUE(devices->queueBooks({mine}, reader.id, std::nullopt, 20).value().empty());
    EXPECT_EQ(devices->queueBooks({held}, reader.id, std::nullopt, 30).value(), (std::vector<std::int64_t>{held}));
    own({held}, bob);
    // Nobody's device: everything is held, nothing counts as someone else's.
    EXPECT_EQ(devices->queuedCopies(reader.id).value(),
              (DeviceStore::QueueSplit{{}, {mine, shared, bobs, free, held}}));
    EXPECT_TRUE(devices->booksOwnedByOthers({bobs}, reader.id).value().empty());

    setOwner(reader.id, ann);
    // Order and repeats are kept: Bob's book was passed twice and comes back twice. A book without
    // owners isn't someone else's, nor is one that Ann shares with Bob.
    EXPECT_EQ(devices->booksOwnedByOthers({bobs, mine, bobs, free, shared}, reader.id).value(),
              (std::vector<std::int64_t>{bobs, bobs}));
    // Queuing a held book again, this time for Ann, returns it and releases it for copying. It
    // keeps its place before "Free", although it was asked for again at 40.
    EXPECT_EQ(devices->queueBooks({bobs}, reader.id, ann, 40).value(), (std::vector<std::int64_t>{bobs}));
    EXPECT_EQ(devices->queuedCopies(reader.id).value(), (DeviceStore::QueueSplit{{mine, shared, bobs, free}, {held}}));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"deviceQueue\" WHERE \"bookID\" = ? AND \"queuedAt\" = 10", {mine}), 1);

    // Copies: a path another book holds refuses; a new path for the same book replaces the record.
    EXPECT_EQ(devices->recordCopy(mine, reader.id, "on.azw3", 50).value(), false);
    EXPECT_EQ(devices->recordCopy(mine, reader.id, "mine.azw3", 50).value(), true);
    EXPECT_EQ(devices->recordCopy(mine, reader.id, "mine-2.azw3", 60).value(), true);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"deviceCopies\" WHERE \"bookID\" = ?", {mine}), 1);
    // Recording the copy also took the book off the queue.
    EXPECT_EQ(devices->queuedBookIDs(reader.id).value(), (std::vector<std::int64_t>{shared, bobs, free, held}));
    // Only the copy record was replaced. The device's file list now has a row for "mine.azw3" and
    // one for "mine-2.azw3", since both paths were written.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"deviceBooks\" WHERE \"bookID\" = ? AND \"title\" = 'Mine'", {mine}),
              2);

    // Ids that aren't queued, such as 12345, are ignored and don't fail the call.
    ASSERT_TRUE(devices->unqueueBook({shared, free, 12345}, reader.id));
    EXPECT_EQ(devices->queuedBookIDs(reader.id).value(), (std::vector<std::int64_t>{bobs, held}));
    EXPECT_EQ(devices->queueBooks({mine}, 404, std::nullopt, 1).error().description(), "there is no device 404");
}

// The selection has 40000 ids, more than the 32766 parameters SQLite accepts in one statement by
// default, so binding one parameter per id would fail.
TEST_F(DeviceStoreTest, BigSelectionsAndWhatForgettingOrRemovingTakesAlong) {
    const auto ann = person("Ann");
    const auto reader = connect("S1");
    setOwner(reader.id, ann);
    // Built inside SQLite with a recursive query, which is far quicker than 40000 separate
    // inserts. The table is empty before, so the ids are 1 to 40000, as the list below assumes.
    script(*db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
           "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
           "\"authorSort\", \"addedAt\") SELECT '/b/' || i || '.epub', 1, 1, 'T' || i, 'T' || i, 'A', 'A', 1 FROM n");
    std::vector<std::int64_t> all;
    for (std::int64_t i = 1; i <= 40000; ++i) all.push_back(i);
    EXPECT_TRUE(devices->booksOwnedByOthers(all, reader.id).value().empty());
    EXPECT_EQ(devices->queueBooks(all, reader.id, std::nullopt, 1).value().size(), 40000u);
    EXPECT_EQ(devices->queuedCopies(reader.id).value().toCopy.size(), 40000u);

    auto summaries = db->read([](Connection& c) { return DeviceSummary::everyDevice(c); });
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ(summaries->front().waiting, 40000);
    EXPECT_EQ(summaries->front().personName, "Ann");

    record(reader.id, {{"t1.azw3", "T1", "", 0.4, 10.0, false}});
    ASSERT_TRUE(devices->recordCopy(2, reader.id, "t2.azw3", 5));
    ASSERT_TRUE(devices->forgetDevice(reader.id));
    // Forgetting a device that is already gone succeeds, so callers needn't check first.
    ASSERT_TRUE(devices->forgetDevice(reader.id));
    for (const auto* table : {"deviceBooks", "deviceQueue", "deviceCopies"})
        EXPECT_EQ(integer(*db, fmt::format("SELECT count(*) FROM \"{}\"", table)), 0) << table;
    // Progress belongs to the person and the book and holds the device's name as text, so it
    // outlives the device.
    EXPECT_EQ(progress(1, ann)->deviceName, "Reader");
    // The devices table is empty at this point, so a plain SQLite row id would start again at the
    // old number. A new id keeps leftover references from pointing to the returned device.
    EXPECT_NE(connect("S1").id, reader.id);

    ASSERT_TRUE(people->removePerson(ann));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"readingProgress\""), 0);
    auto violations = db->read([](Connection& c) { return c.foreignKeyViolations(); });
    ASSERT_TRUE(violations);
    EXPECT_TRUE(violations->empty());
}

// Counts the write transactions that touched "deviceBooks"; after the first, can forget the device through a
// connection of its own, as another window would.
class ChunkWatch : public TransactionObserver {
public:
    // While this is null the observer only counts. Once set, it must be a separate pool, so that
    // the delete doesn't come back to this observer and raise the count.
    std::shared_ptr<DatabasePool> other;
    std::int64_t forget = 0;
    std::atomic<int> commits{0};

    void databaseDidCommit(const DatabaseChanges& changes) override {
        // Commits that touch other tables only, such as those inserting books, are not counted.
        if (!changes.touches("deviceBooks")) return;
        if (++commits == 1 && other)
            (void)other->write([&](Connection& c) { return c.execute("DELETE FROM \"devices\" WHERE \"id\" = ?", {forget}); });
    }
};

// Each chunk commits on its own, so a report that is stopped halfway leaves its finished chunks
// behind. The test first counts the commits of a full run and then deletes the device after the
// first one.
TEST_F(DeviceStoreTest, SixHundredBooksCommitInThreeChunksAndAForgottenDeviceStopsTheRest) {
    const auto ann = person("Ann");
    const auto reader = connect("S1");
    setOwner(reader.id, ann);
    std::vector<FoundBook> found;
    for (int i = 0; i < 600; ++i) {
        insertBook(*db, "Vol " + std::to_string(i));
        found.push_back({"v" + std::to_string(i) + ".azw3", "Vol " + std::to_string(i), "", 0.5, 10.0, false});
    }
    auto watch = std::make_shared<ChunkWatch>();
    ASSERT_TRUE(db->addTransactionObserver(watch));
    EXPECT_EQ(record(reader.id, found).books, 600);
    // 600 files at 250 to a chunk make 250, 250 and 100.
    EXPECT_EQ(watch->commits, 4);  // three chunks and the stale rows

    const auto other = connect("S2");
    setOwner(other.id, ann);
    // Removes what the first report stored, so that the rows counted at the end come from the
    // interrupted one.
    exec(*db, "DELETE FROM \"readingProgress\"");
    auto second = DatabasePool::open((dir.path() / "tomery.sqlite").string(), {});
    ASSERT_TRUE(second);
    // The counter is reset before the observer is armed; with the 4 left from the first run it
    // would never reach 1 again, and nothing would be deleted.
    watch->commits = 0;
    watch->other = *second;
    watch->forget = other.id;
    auto recorded = devices->recordBooks(other.id, found, true, true, 300);
    ASSERT_FALSE(recorded);
    ASSERT_TRUE(recorded.error().failure());
    EXPECT_EQ(*recorded.error().failure(), DeviceStore::Failure::noSuchDevice(other.id));
    EXPECT_EQ(watch->commits, 1);
    // The first chunk's progress stays; its file rows went with the device.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"readingProgress\""), 250);
    // Limited to the forgotten device, because the first reader still has its 600 rows.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"deviceBooks\" WHERE \"deviceID\" = ?", {other.id}), 0);
    ASSERT_TRUE(db->removeTransactionObserver(watch.get()));
}

TEST_F(DeviceStoreTest, RowViewsJoinOwnersProgressAndDevices) {
    const auto bert = person("Bert"), ada = person("ada");
    const auto shelf = connect("S1", "Shelf", 100), tablet = connect("S2", "Tablet", 200), idle = connect("S3", "Idle");
    setOwner(tablet.id, 1);
    const auto sea = insertBook(*db, "Sea"), land = insertBook(*db, "Land"), air = insertBook(*db, "Air");
    own({sea}, bert);
    own({sea}, ada);
    own({sea}, 1);
    exec(*db, "INSERT INTO \"readingProgress\" VALUES (?, ?, 0.3, NULL, 'Shelf'), (?, ?, 0.9, 5, 'Tablet'), (?, 1, 0.1, 6, 'Tablet')",
         {sea, bert, sea, ada, sea});
    record(shelf.id, {{"sea.azw3", "Sea", "", std::nullopt, std::nullopt, false},
                      {"sea-copy.azw3", "Sea", "", std::nullopt, std::nullopt, false}});
    ASSERT_TRUE(devices->queueBooks({sea, land, air}, tablet.id, std::nullopt, 50));
    ASSERT_TRUE(devices->queueBooks({land}, idle.id, std::nullopt, 40));
    // Deleted only after queuing, since queueBooks would have skipped a deleted book.
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {air});

    // Generic because the queries return different row types; each runs in a read on the pool.
    auto read = [&](auto rows) { return db->read([&](Connection& c) { return rows(c); }); };
    auto owners = read([&](Connection& c) { return fetchRows<BookOwnerChip>(c, BookOwnerChip::forBook(sea)); });
    ASSERT_TRUE(owners) << owners.error().description();
    std::vector<std::string> names;
    for (const auto& o : *owners) names.push_back(o.name);
    // The user comes first and the others follow without regard to case. In byte order "Bert"
    // would stand before "ada".
    EXPECT_EQ(names, (std::vector<std::string>{"You", "ada", "Bert"}));

    auto readers = read([&](Connection& c) { return fetchRows<PersonProgress>(c, PersonProgress::forBook(sea)); });
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 3u);
    EXPECT_TRUE((*readers)[0].isSelf);
    EXPECT_EQ((*readers)[1].name, "ada");
    // Bert's row has no reading time, and that arrives as an empty optional rather than 0.
    EXPECT_EQ((*readers)[2], (PersonProgress{bert, "Bert", false, 0.3, std::nullopt, "Shelf"}));

    auto holders = read([&](Connection& c) { return fetchRows<BookDevice>(c, BookDevice::forBook(sea)); });
    ASSERT_TRUE(holders);
    // Shelf has two files of the book but appears once, Tablet is listed just for its queue entry,
    // and Idle is absent because only "Land" waits there. Shelf's last value is its connection
    // time of 100, although its files were recorded at 200.
    EXPECT_EQ(*holders, (std::vector<BookDevice>{{tablet.id, "Tablet", "You", true, false, true, 200},
                                                 {shelf.id, "Shelf", std::nullopt, false, true, false, 100}}));
    // A book in Recently Deleted still shows as waiting from the book, but leaves the device's list.
    auto airDevices = read([&](Connection& c) { return fetchRows<BookDevice>(c, BookDevice::forBook(air)); });
    ASSERT_EQ(airDevices->size(), 1u);
    EXPECT_TRUE(airDevices->front().waiting);
    auto waiting = read([&](Connection& c) { return fetchRows<QueuedBook>(c, QueuedBook::forDevice(tablet.id)); });
    ASSERT_TRUE(waiting);
    std::vector<std::int64_t> ids;
    for (const auto& q : *waiting) ids.push_back(q.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{sea, land}));
}

TEST_F(DeviceStoreTest, ShownFilesCountAndPage) {
    const auto reader = connect("S1");
    const auto kept = insertBook(*db, "Kept");
    std::vector<FoundBook> found;
    // Titles run against the paths: "f000.azw3" is "Title 249" and "f249.azw3" is "Title 000", so
    // a page sorted by path would be noticed. The zero padding makes text order equal number
    // order.
    for (int i = 0; i < 250; ++i)
        found.push_back({fmt::format("f{:03}.azw3", i), fmt::format("Title {:03}", 249 - i), "", std::nullopt,
                         std::nullopt, false});
    found.push_back({"kept.azw3", "Kept", "", std::nullopt, std::nullopt, false});
    record(reader.id, found);
    auto count = [&](DeviceBook::Shown shown) {
        auto statement = DeviceBook::countShown(reader.id, shown);
        return integer(*db, statement.text, statement.arguments);
    };
    EXPECT_EQ(count(DeviceBook::Shown::all), 251);
    EXPECT_EQ(count(DeviceBook::Shown::inTomery), 1);
    EXPECT_EQ(count(DeviceBook::Shown::notInTomery), 250);
    // Deleting the book leaves the file's row in place without a match, so it moves over to the
    // files not in Tomery: 250 becomes 251.
    exec(*db, "DELETE FROM \"books\" WHERE \"id\" = ?", {kept});
    EXPECT_EQ(count(DeviceBook::Shown::notInTomery), 251);

    auto page = db->read([&](Connection& c) {
        return fetchRows<DeviceBook>(c, DeviceBook::shownRows(reader.id, DeviceBook::Shown::notInTomery, 100));
    });
    ASSERT_TRUE(page) << page.error().description();
    ASSERT_EQ(page->size(), 100u);
    EXPECT_EQ(page->front().title, "Kept");
    EXPECT_EQ((*page)[1].title, "Title 000");
    // "Kept" sorts before "Title" and takes the first of the 100 places, which leaves 99 titles,
    // 000 to 098.
    EXPECT_EQ(page->back().title, "Title 098");
    auto none = db->read([&](Connection& c) {
        return fetchRows<DeviceBook>(c, DeviceBook::shownRows(reader.id, DeviceBook::Shown::all, 0));
    });
    EXPECT_TRUE(none->empty());
    // Each filter must survive the trip to text and back; text that names no filter, "All" with a
    // capital included, gives an empty result and no default.
    for (auto shown : DeviceBook::allShown) EXPECT_EQ(DeviceBook::shownFromText(DeviceBook::shownText(shown)), shown);
    EXPECT_FALSE(DeviceBook::shownFromText("All"));
}

}  // namespace
