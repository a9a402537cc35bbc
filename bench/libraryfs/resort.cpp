// Re-sorting 50,000 books in batches of 500 (books/s, write time per batch), against one statement that rewrites
// every book's keys in a single transaction.
#include "BenchSupport.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "LibraryFS/Files/Resorter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace tomery::catalog;

namespace {

constexpr int bookCount = 50'000;

// Deletes what an earlier run left in the folder and fills a new catalog, so the baseline and the
// re-sort start from the same rows.
std::shared_ptr<DatabasePool> catalogWithBooks(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    auto db = TomeryDatabase::open(folder).value();
    (void)db->write([](Connection& c) {
        // The recursive query counts from 1 to bookCount and inserts all rows in one statement.
        // The author keys are stored last name first: book 7 gets "author 7, ann".
        return c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
            "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\",\n"
            "  \"authorSort\", \"authorLastNameSort\", \"addedAt\")\n"
            "SELECT '/b/' || i || '.epub', 1, 1, 'The Book ' || i, 'book ' || i, 'Ann Author ' || i,\n"
            "  'author ' || i || ', ann', 'author ' || i || ', ann', 1 FROM n",
            {bookCount});
    });
    (void)db->write([](Connection& c) {
        // Set after the rows are stored, so their last-name-first keys no longer match the chosen
        // order and the re-sort has something to do.
        return c.execute("INSERT INTO \"settings\"(\"key\", \"value\") VALUES ('authorSort', 'asWritten')");
    });
    return db;
}

}  // namespace

int main() {
    const auto root = std::filesystem::temp_directory_path() / "tomery-bench-resort";

    // Baseline: the same key change as one UPDATE over every row.
    double baseline = 0;
    {
        auto db = catalogWithBooks(root / "baseline");
        bench::Stopwatch watch;
        (void)db->write([](Connection& c) {
            // Assigning sortTitle to itself changes no value, but names both key columns in the
            // statement. Book 7's authorSort becomes "ann author 7".
            return c.execute("UPDATE \"books\" SET \"authorSort\" = lower(\"author\"), \"sortTitle\" = \"sortTitle\"");
        });
        baseline = watch.seconds();
    }

    auto db = catalogWithBooks(root / "resort");
    auto books = std::make_shared<BookStore>(db);
    auto jobs = std::make_shared<JobStore>(db, [](const JobEnd&) {});
    std::vector<double> batchSeconds;
    auto last = std::chrono::steady_clock::now();
    // Measures from one batch's callback to the next, so a batch's figure holds everything done in
    // between, not the write alone.
    tomery::libraryfs::Resorter resorter(books, jobs, [&](const ResortBatch&) {
        const auto now = std::chrono::steady_clock::now();
        batchSeconds.push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    });
    bench::Stopwatch watch;
    // Set again right before the run, so the first batch isn't charged for the time since `last`
    // was declared.
    last = std::chrono::steady_clock::now();
    resorter.resortIfNeeded();
    const double seconds = watch.seconds();
    std::filesystem::remove_all(root);

    std::sort(batchSeconds.begin(), batchSeconds.end());
    // With an even count this is the upper of the two middle values: index 50 of 100 batches. If
    // no batch was reported, both figures are 0 instead of reading an empty list.
    const double median = batchSeconds.empty() ? 0 : batchSeconds[batchSeconds.size() / 2];
    const double worst = batchSeconds.empty() ? 0 : batchSeconds.back();
    std::printf("re-sort of %d books in %zu batches\n", bookCount, batchSeconds.size());
    bench::printRatio("re-sort, books/s (vs one UPDATE)", bookCount / seconds, bookCount / baseline, "books/s");
    // Scales the single UPDATE down to a batch's share of the rows: 500 of 50,000 is a hundredth,
    // so an UPDATE of 300 ms counts as 3 ms.
    bench::printRatio("median batch write (vs one UPDATE per 500 rows)", median * 1000,
                      baseline * 1000 * 500 / bookCount, "ms");
    bench::printRatio("worst batch write (vs median batch)", worst * 1000, median * 1000, "ms");
    return 0;
}
