/*
 * Checks how a book's owners, devices and furthest reading progress become the short texts of a
 * LedgerExtras. The text helpers are tried on literal input; the other tests go through a fixture
 * that writes rows with SQL into the rig's database, fetches the whole map in a read and looks up
 * its single book. The helpers that insert people and devices return the ids that the helpers for
 * owning, holding, waiting and reading take, so they have to run first. The last test keeps an
 * observation open and settles the rig to let deliveries arrive before it looks at them.
 */
#include "ObservationTestSupport.hpp"

#include "Catalog/Observation/LedgerExtras.hpp"

#include <fmt/format.h>

using namespace catalogtest;

namespace {

struct Ledger : ::testing::Test {
    ObservationRig rig;
    // Declared after the rig because members are built in declaration order and insertBook needs
    // the rig's open database.
    std::int64_t book = insertBook(*rig.db, "Book");

    std::int64_t person(const std::string& name) {
        exec(*rig.db, "INSERT INTO \"people\" (\"name\", \"createdAt\") VALUES (?, 0)", {name});
        // The id is looked up by name, so a test must not insert the same name twice.
        return integer(*rig.db, "SELECT \"id\" FROM \"people\" WHERE \"name\" = ?", {name});
    }
    std::int64_t self() { return integer(*rig.db, "SELECT \"id\" FROM \"people\" WHERE \"isSelf\""); }
    void own(std::int64_t person) {
        exec(*rig.db,
             "INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") VALUES (?, ?, "
             "'user', 0)",
             {book, person});
    }
    std::int64_t device(const std::string& name) {
        exec(*rig.db,
             "INSERT INTO \"devices\" (\"serial\", \"kind\", \"name\", \"model\", \"firstSeenAt\", \"lastSeenAt\") "
             "VALUES (?, 'kindle', ?, 'K', 0, 0)",
             {fmt::format("serial {}", ++devices), name});
        // Names may repeat, so the new row is found as the one with the largest id; this needs ids
        // that rise with each insert.
        return integer(*rig.db, "SELECT max(\"id\") FROM \"devices\"");
    }
    void holds(std::int64_t device, std::optional<std::int64_t> which = {}) {
        // The running number in the path lets one device hold several files. Without a book the
        // row gets a NULL bookID.
        exec(*rig.db,
             "INSERT INTO \"deviceBooks\" (\"deviceID\", \"path\", \"bookID\", \"title\", \"author\") VALUES (?, ?, "
             "?, 't', 'a')",
             {device, fmt::format("/f{}", ++files), which ? DatabaseValue(*which) : DatabaseValue()});
    }
    void waits(std::int64_t device) {
        exec(*rig.db, "INSERT INTO \"deviceQueue\" (\"deviceID\", \"bookID\", \"queuedAt\") VALUES (?, ?, 0)",
             {device, book});
    }
    void read(std::int64_t person, double fraction) {
        exec(*rig.db,
             "INSERT INTO \"readingProgress\" (\"bookID\", \"personID\", \"fraction\", \"deviceName\") VALUES (?, ?, "
             "?, 'K')",
             {book, person, fraction});
    }
    LedgerExtras::Map fetch() {
        auto map = rig.db->read([](Connection& c) { return LedgerExtras::fetch(c); });
        // A failed fetch is recorded as a test failure here, and the caller goes on with an empty
        // map.
        EXPECT_TRUE(map) << map.error().description();
        return map.value_or(LedgerExtras::Map{});
    }
    // operator[] adds a default entry for a book the map lacks, so a book without any rows reads
    // as three empty texts.
    LedgerExtras extras() { return fetch()[book]; }

    // Both counters keep growing through all cases of one test, so serials and paths stay distinct
    // even after earlier devices are deleted.
    int devices = 0;
    int files = 0;
};

}  // namespace

TEST(LedgerExtrasTexts, ProgressAndDevices) {
    // "Done" begins at exactly 0.99. Below that the percentage is rounded, so 0.985 gives 99%,
    // 0.005 gives 1% and 0.004 gives 0%.
    const std::pair<double, const char*> progress[] = {
        {0.99, "Done"}, {0.995, "Done"}, {1.0, "Done"}, {0.985, "99%"}, {0.5, "50%"},
        {0.005, "1%"},  {0.004, "0%"},   {0.0, "0%"},
    };
    for (const auto& [fraction, text] : progress) EXPECT_EQ(LedgerExtras::progressText(fraction), text) << fraction;

    using N = LedgerExtras::Names;
    EXPECT_EQ(LedgerExtras::devicesText({}, {}), "");
    EXPECT_EQ(LedgerExtras::devicesText({{1, "Shelf"}}, {{2, "Tablet"}}), "Shelf, waiting \u00B7 Tablet");
    EXPECT_EQ(LedgerExtras::devicesText({}, {{1, "Tablet"}, {2, "Shelf"}}), "Waiting \u00B7 Shelf, Tablet");
    // Runs of digits compare as numbers: 9 comes before 10, where a character by character order
    // would put "Reader 10" first.
    EXPECT_EQ(LedgerExtras::sortedDeviceNames(N{{1, "Reader 10"}, {2, "Reader 9"}}),
              (std::vector<std::string>{"Reader 9", "Reader 10"}));
    EXPECT_EQ(LedgerExtras::sortedDeviceNames(N{{1, "kindle"}, {2, "Kobo"}, {3, "Kindle"}}),
              (std::vector<std::string>{"kindle", "Kindle", "Kobo"}))
        << "case ignored; equal names by the smaller id";
}

TEST_F(Ledger, OwnersSelfFirstThenByNameIgnoringCase) {
    own(person("Oak"));
    own(self());
    own(person("elm"));
    // Neither insertion order nor byte order gives this result: byte order would put "Oak" before
    // "elm", as capitals sort first.
    EXPECT_EQ(extras().owners, "You, elm, Oak");
}

TEST_F(Ledger, DevicesHoldingAndWaiting) {
    struct Case {
        const char* name;
        std::function<void(Ledger&)> setUp;
        const char* expected;
    };
    const Case cases[] = {
        {"on a device and queued for it and another",
         [](Ledger& t) {
             auto shelf = t.device("Shelf");
             t.holds(shelf, t.book);
             // Shelf already holds the book, so being queued as well must not list it a second
             // time after "waiting".
             t.waits(shelf);
             t.waits(t.device("Tablet"));
         },
         "Shelf, waiting \u00B7 Tablet"},
        {"queued only", [](Ledger& t) { t.waits(t.device("Tablet")), t.waits(t.device("Shelf")); },
         "Waiting \u00B7 Shelf, Tablet"},
        {"digits by value", [](Ledger& t) { t.holds(t.device("Reader 10"), t.book), t.holds(t.device("Reader 9"), t.book); },
         "Reader 9, Reader 10"},
        {"two files on one device count once; two devices of one name both show",
         [](Ledger& t) {
             auto one = t.device("Kindle");
             t.holds(one, t.book);
             t.holds(one, t.book);
             t.holds(t.device("Kindle"), t.book);
         },
         "Kindle, Kindle"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share one database. The expected texts hold only if the files and queue
        // entries of the deleted devices no longer count.
        exec(*rig.db, "DELETE FROM \"devices\"");
        test.setUp(*this);
        EXPECT_EQ(extras().devices, test.expected);
    }
}

TEST_F(Ledger, ProgressIsTheFurthestOfAnyoneAndEmptyTablesGiveNoEntries) {
    EXPECT_TRUE(fetch().empty());
    holds(device("Loose"), std::nullopt);  // a file that matches no book
    EXPECT_TRUE(fetch().empty());
    read(self(), 0.5);
    // 0.995 beats the 0.5 read by self and lies past 0.99, so the text is "Done" and not "50%".
    read(person("Oak"), 0.995);
    auto map = fetch();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[book], (LedgerExtras{"", "", "Done"}));
}

TEST_F(Ledger, ObservedOnlyTheTablesReadRefetchAndEqualResultsAreDropped) {
    auto oak = person("Oak");
    own(oak);
    // Collects one entry per delivery: the owners text, "-" if the book has no entry, or "error",
    // so an unwanted delivery shows up too.
    std::vector<std::string> owners;
    auto handle = LedgerExtras::observe(rig.db, rig.runtime, OffMainScheduler(rig.main), [&](const auto& result) {
        owners.push_back(result ? ((**result).contains(book) ? (**result).at(book).owners : "-") : "error");
    });
    rig.settle();
    EXPECT_EQ(owners, (std::vector<std::string>{"Oak"}));

    exec(*rig.db, "UPDATE \"books\" SET \"title\" = 'Other'");
    // Checked before any settle, which would run a waiting fetch and so hide that one had been
    // scheduled.
    EXPECT_EQ(rig.fetches->pendingCount(), 0u) << "a write to books alone doesn't refetch";
    // This does write to a table the fetch reads, but to a column that leaves the owners at "Oak".
    exec(*rig.db, "UPDATE \"people\" SET \"likes\" = 'tea'");
    rig.settle();
    EXPECT_EQ(owners.size(), 1u) << "an equal result is not delivered";
    exec(*rig.db, "UPDATE \"people\" SET \"name\" = 'Ash' WHERE \"id\" = ?", {oak});
    rig.settle();
    EXPECT_EQ(owners, (std::vector<std::string>{"Oak", "Ash"}));

    handle.cancel();
    rig.settle();
    exec(*rig.db, "UPDATE \"people\" SET \"name\" = 'Birch' WHERE \"id\" = ?", {oak});
    rig.settle();
    EXPECT_EQ(owners.size(), 2u);
}
