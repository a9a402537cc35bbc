// Owner batches and people counts on a catalog of 100,000 books.
// 1. Replacing the owners of 50,000 books (each the user's) by one other person through PeopleStore, and undoing it,
//    against plain INSERTs of the same 50,000 owner rows in one transaction.
// 2. The people and nobody counting queries against one plain join count of the owned books.
// Each side runs several rounds, taking turns; medians are compared.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/PersonCount.hpp"
#include "Catalog/Stores/PeopleStore.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>
#include <unistd.h>

using namespace tomery::catalog;

namespace {

// Measures owner changes first and owner counts second, using two separate catalogs with the same
// books. One catalog takes plain inserts as the yardstick, while the other goes through the store,
// so neither side's rows affect the other. Every round first restores its starting state outside
// the clock. The counting part then replaces the owner rows in the store's catalog and times two
// sets of queries over them.
constexpr int libraryBooks = 100'000;
constexpr int changedBooks = 50'000;
constexpr int rounds = 5;

using bench::fail;

// Starts from an empty folder so that ids are predictable: the books get 1 to 100,000 in order.
// Later steps choose books by these ids.
std::shared_ptr<DatabasePool> freshCatalog(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    auto db = TomeryDatabase::open(folder);
    if (!db) fail(db.error().description());
    bench::must((*db)->write([](Connection& c) {
        // The recursive query yields the numbers 1 to libraryBooks, so a single statement inserts
        // the library without binding values row by row.
        return c.executeScript(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
            "\"authorSort\", \"addedAt\") SELECT '/library/' || i || '.epub', 1, 1, 'Title ' || i, 'Title ' || i, "
            "'Author ' || (i % 997), 'Author ' || (i % 997), 1 FROM n;\n"
            "INSERT INTO \"people\"(\"name\", \"createdAt\") VALUES ('Ann', 0), ('Bob', 0);",
            libraryBooks));
    }));
    return *db;
}

// The first `changedBooks` books belong to the user alone.
void ownedByYou(DatabasePool& db) {
    // Clears whatever the previous round left, then gives books 1 to 50,000 one owner row each for
    // person 1. The replace step needs this state, as a book that already belonged to Ann would
    // leave less to change.
    bench::must(db.write([](Connection& c) {
        return c.executeScript(fmt::format(
            "DELETE FROM \"bookOwners\";\n"
            "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") "
            "SELECT \"id\", 1, 'user', 1 FROM \"books\" WHERE \"id\" <= {}",
            changedBooks));
    }));
}

// Takes the list by value so that the caller keeps its samples in their original order.
double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

}  // namespace

int main() {
    const auto root = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-owners-{}", getpid());
    auto plain = freshCatalog(root / "plain");
    auto db = freshCatalog(root / "store");
    PeopleStore store(db);
    std::vector<std::int64_t> books;
    // The ids match those that ownedByYou selects with its "id" <= 50,000 condition, so each book
    // in the batch has exactly one owner to replace.
    for (std::int64_t id = 1; id <= changedBooks; ++id) books.push_back(id);
    // Person 1 is the user, so the two people added by freshCatalog follow as Ann with 2 and Bob
    // with 3.
    const std::int64_t ann = 2;

    std::vector<double> plainTimes, replaceTimes, undoTimes;
    for (int round = 0; round < rounds; ++round) {
        // Emptied before the clock starts, so the inserts begin with an empty owner table in every
        // round and the deletion is not timed.
        bench::must(plain->write([](Connection& c) { return c.execute("DELETE FROM \"bookOwners\""); }));
        bench::Stopwatch plainWatch;
        // All 50,000 rows go through one write call; committing them one by one would inflate the
        // baseline and flatter the store.
        bench::must(plain->write([&](Connection& c) -> DbResult<void> {
            for (auto book : books)
                if (auto s = c.execute("INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", "
                                       "\"assignedAt\", \"batchID\") VALUES (?, ?, 'user', 1, NULL)",
                                       {book, ann});
                    !s)
                    return s;
            return {};
        }));
        plainTimes.push_back(plainWatch.seconds());

        // Kept outside the stopwatch, since putting the owners back is preparation and not part of
        // the replacement.
        ownedByYou(*db);
        bench::Stopwatch replaceWatch;
        auto batch = store.recordOwnerBatch(books, {ann}, OwnerChange::replace, OwnerSource::user, std::nullopt, 2);
        replaceTimes.push_back(replaceWatch.seconds());
        // There are two ways to fail: the outer result holds a database error, while an empty
        // inner value means that no owner changed. Either ends the benchmark, because the time
        // would not describe a full batch.
        if (!batch || !*batch) fail(batch ? "nothing changed" : batch.error().description());
        bench::Stopwatch undoWatch;
        // Undoes the batch recorded just above, so it depends on that batch's id and has the same
        // 50,000 books to restore.
        auto undone = store.undoOwnerBatch((*batch)->id, 3);
        undoTimes.push_back(undoWatch.seconds());
        if (!undone || !*undone) fail(undone ? "nothing undone" : undone.error().description());
    }
    fmt::print("{} books, owners of {} replaced, {} rounds (medians)\n", libraryBooks, changedBooks, rounds);
    // Both the replacement and its undo are set against the same baseline; the factor 1000 turns
    // seconds into milliseconds.
    bench::printRatio("replace owners as one batch", median(replaceTimes) * 1000, median(plainTimes) * 1000, "ms");
    bench::printRatio("undo that batch", median(undoTimes) * 1000, median(plainTimes) * 1000, "ms");

    // Counts: a third of the books are Ann's, a fifth Bob's (some of them shared with Ann), the rest nobody's.
    bench::must(db->write([](Connection& c) {
        // The user also owns every seventh book. That makes 33,333 + 20,000 + 14,285 = 67,618
        // owner rows, with overlaps: book 15 has two owners and book 105 has three. The last two
        // statements take 990 books as deleted and 970 as missing, so the queries have rows to
        // filter out.
        return c.executeScript(
            "DELETE FROM \"bookOwners\";\n"
            "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") "
            "SELECT \"id\", 2, 'user', 1 FROM \"books\" WHERE \"id\" % 3 = 0;\n"
            "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") "
            "SELECT \"id\", 3, 'user', 1 FROM \"books\" WHERE \"id\" % 5 = 0;\n"
            "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") "
            "SELECT \"id\", 1, 'user', 1 FROM \"books\" WHERE \"id\" % 7 = 0;\n"
            "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" % 101 = 0;\n"
            "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"id\" % 103 = 0;");
    }));
    std::vector<double> joinTimes, countTimes;
    std::int64_t owned = 0, people = 0;
    for (int round = 0; round < rounds; ++round) {
        bench::Stopwatch joinWatch;
        owned = bench::must(db->read([](Connection& c) -> DbResult<std::int64_t> {
            // Counts owner rows, not books: book 15 adds two. Books without an owner have no row
            // to join and add nothing.
            auto value = c.fetchValue<std::int64_t>(
                "SELECT count(*) FROM \"bookOwners\" JOIN \"books\" ON \"books\".\"id\" = \"bookOwners\".\"bookID\" "
                "WHERE \"books\".\"deletedAt\" IS NULL AND NOT \"books\".\"isMissing\"");
            if (!value) return std::unexpected(value.error());
            return value->value_or(0);
        }));
        joinTimes.push_back(joinWatch.seconds());
        bench::Stopwatch countWatch;
        // Both queries run inside one read and one stopwatch, so the time is that of getting the
        // two answers together.
        people = bench::must(db->read([](Connection& c) -> DbResult<std::int64_t> {
            auto everyone = PersonCount::fetchPeople(c);
            if (!everyone) return std::unexpected(everyone.error());
            auto nobody = PersonCount::fetchNobody(c);
            if (!nobody) return std::unexpected(nobody.error());
            // Starts from the books that nobody owns, which the join cannot see, so this sum and
            // the join count are printed side by side and not compared.
            std::int64_t total = nobody->books;
            for (const auto& person : *everyone) total += person.books;
            return total;
        }));
        countTimes.push_back(countWatch.seconds());
    }
    fmt::print("{} owner rows of live books; people and nobody counts sum to {}\n", owned, people);
    bench::printRatio("people and nobody counts", median(countTimes) * 1000, median(joinTimes) * 1000, "ms");
    std::filesystem::remove_all(root);
}
