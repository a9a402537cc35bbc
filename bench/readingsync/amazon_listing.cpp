// One Amazon listing of 10,000 titles in 200 pages of 50: the library's 20,000 books read as candidates, the
// matcher built and asked about every title, and each page stored by `AmazonSyncStore::recordListed`, against
// plain inserts of the same rows page by page (one transaction a page), in one run. Median of the repeats; the
// goal is a ratio of at most 2. Also prints the ratio of listing the same titles again over stored rows.
// Usage: bench_amazon_listing [repeats, default 9]
#include "BenchSupport.hpp"
#include "../catalog/CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "ReadingSync/AmazonMatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tomery::catalog;
using namespace tomery::readingsync;
namespace fs = std::filesystem;
using bench::must;

namespace {

constexpr int bookCount = 20000;
constexpr int pageCount = 200;
constexpr int pageSize = 50;

// Every second book carries an ASIN; authors repeat every 500 books.
void fillBooks(DatabaseWriter& db) {
    must(db.write([](Connection& c) -> DbResult<void> {
        for (int i = 0; i < bookCount; ++i) {
            const std::string title = fmt::format("Book Number {}", i);
            const std::string author = fmt::format("Author{} Person", i % 500);
            DatabaseValue asin;
            if (i % 2 == 0) asin = DatabaseValue(fmt::format("B{:09d}", i));
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"asin\") "
                                   "VALUES (?, 1000, 1.7e9, ?, ?, ?, ?, 1.7e9, ?)",
                                   {fmt::format("/library/{}.epub", i), title, title, author, author, asin});
                !s)
                return s;
        }
        return {};
    }));
}

// A quarter by ASIN, a quarter by title and author, a quarter unmatched, the rest samples and unknown authors.
std::vector<std::vector<AmazonLibraryItem>> listing() {
    std::vector<std::vector<AmazonLibraryItem>> pages(pageCount);
    for (int i = 0; i < pageCount * pageSize; ++i) {
        AmazonLibraryItem item;
        const int book = (i * 2) % bookCount;
        switch (i % 4) {
            case 0: item = {fmt::format("B{:09d}", book), fmt::format("Book Number {}", book), {}, false, {}}; break;
            case 1:
                item = {fmt::format("X{:09d}", i), fmt::format("book number {}", book + 1),
                        {fmt::format("Person, Author{}", (book + 1) % 500)}, false, {}};
                break;
            case 2: item = {fmt::format("Y{:09d}", i), fmt::format("Elsewhere {}", i), {"Some One"}, false, {}}; break;
            default: item = {fmt::format("Z{:09d}", i), fmt::format("Sample {}", i), {}, i % 8 == 3, {}}; break;
        }
        if (i % 3 == 0) item.percent = static_cast<double>(i % 100);
        pages[static_cast<std::size_t>(i / pageSize)].push_back(std::move(item));
    }
    return pages;
}

AmazonListed listed(const AmazonLibraryItem& item, const AmazonMatcher::Match& match, int rank) {
    std::string author;
    for (const auto& name : item.authors) author += (author.empty() ? "" : " & ") + name;
    std::optional<double> fraction;
    if (item.percent) fraction = *item.percent / 100;
    return AmazonListed{item.asin, item.title, author, item.sample, rank, fraction, match.bookID, match.how};
}

// Matches and stores every page; answers the seconds taken.
double syncListing(const AmazonSyncStore& store, const std::vector<std::vector<AmazonLibraryItem>>& pages,
                   double seenAt) {
    bench::Stopwatch watch;
    const AmazonMatcher matcher(must(store.candidates()));
    int rank = 0;
    for (const auto& page : pages) {
        std::vector<AmazonListed> rows;
        rows.reserve(page.size());
        for (const auto& item : page) rows.push_back(listed(item, matcher.match(item), rank++));
        must(store.recordListed(rows, seenAt));
    }
    return watch.seconds();
}

// Plain inserts of the rows, a transaction a page.
double insertRows(DatabaseWriter& db, const std::vector<std::vector<AmazonListed>>& pages, double seenAt) {
    bench::Stopwatch watch;
    for (const auto& page : pages) {
        must(db.write([&](Connection& c) -> DbResult<void> {
            for (const auto& t : page) {
                if (auto s = c.execute("INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"author\", \"sample\", "
                                       "\"rank\", \"bookID\", \"match\", \"listFraction\", \"fraction\", \"seenAt\") "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                       {t.asin, t.title, t.author, t.sample, t.rank, t.bookID, t.match,
                                        t.listFraction, t.listFraction, seenAt});
                    !s)
                    return s;
            }
            return {};
        }));
    }
    return watch.seconds();
}

void clearTitles(DatabaseWriter& db) {
    must(db.write([](Connection& c) { return c.execute("DELETE FROM \"amazonTitles\""); }));
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) bench::fail("no temporary folder");
    const fs::path folder = pattern;
    {
        auto pool = TomeryDatabase::open(folder);
        if (!pool) bench::fail(pool.error());
        auto db = *pool;
        fillBooks(*db);
        const AmazonSyncStore store(db);
        const auto pages = listing();

        // The rows the baseline inserts: the same titles with the same matches.
        std::vector<std::vector<AmazonListed>> rows;
        {
            const AmazonMatcher matcher(must(store.candidates()));
            int rank = 0;
            for (const auto& page : pages) {
                auto& out = rows.emplace_back();
                for (const auto& item : page) out.push_back(listed(item, matcher.match(item), rank++));
            }
        }
        int matched = 0;
        for (const auto& page : rows)
            matched += static_cast<int>(std::count_if(page.begin(), page.end(), [](const auto& r) { return r.bookID; }));

        // One untimed round first, so that every timed one finds the caches and the file as the others do.
        clearTitles(*db);
        insertRows(*db, rows, 1.6e9);
        clearTitles(*db);
        syncListing(store, pages, 1.6e9);
        syncListing(store, pages, 1.65e9);

        std::vector<double> synced, relisted, inserted;
        for (int r = 0; r < repeats; ++r) {
            clearTitles(*db);
            inserted.push_back(insertRows(*db, rows, 1.7e9 + r));
            clearTitles(*db);
            synced.push_back(syncListing(store, pages, 1.7e9 + r));
            relisted.push_back(syncListing(store, pages, 1.8e9 + r));
        }
        fmt::print("{} titles in {} pages against {} books, {} matched, {} repeats\n", pageCount * pageSize,
                   pageCount, bookCount, matched, repeats);
        bench::printRatio("match + recordListed, new titles (ms)", median(synced) * 1000, median(inserted) * 1000,
                          "ms");
        bench::printRatio("match + recordListed, listed again (ms)", median(relisted) * 1000,
                          median(inserted) * 1000, "ms");
        fmt::print("goal: ratio of new titles at most 2: {}\n", median(synced) <= 2 * median(inserted) ? "met" : "missed");
    }
    fs::remove_all(folder);
    return 0;
}
