// A details edit of 5,000 books with 10 KB descriptions: the time each chunk holds the writer, and how a book list
// reading pages of BookRow on a reader connection fares while the edit runs, against the same reads with no edit
// running. Also the wait of a small concurrent write, which can start only between two chunks.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tomery::catalog;
using tomery::metadata::BookAuthor;

namespace {

constexpr int bookCount = 5'000;
constexpr int pageSize = 100;

using bench::fail;

std::string summaryOf(int i) {
    static const char* words[] = {"harbour", "lantern", "voyage", "island", "storm", "letter", "garden", "winter"};
    std::string text;
    for (int w = 0; text.size() < 10'000; ++w) {
        text += words[(i + w * 7) % 8];
        text += ' ';
    }
    text.resize(10'000);
    return text;
}

ManagedBook generated(int i) {
    ManagedBook b;
    b.sourceID = fmt::format("source-{}", i);
    b.files = {BookFileInfo{"epub", fmt::format("/library/Author {}/Title {}.epub", i % 97, i), FileStamp{1000, 1.7e9},
                            {}}};
    b.metadata.title = fmt::format("The Title {}", i);
    b.metadata.authors = {BookAuthor(fmt::format("Jane Author{}", i % 97))};
    b.metadata.summary = summaryOf(i);
    b.metadata.tags = {fmt::format("tag{}", i % 20)};
    b.addedAt = 1.7e9;
    return b;
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads pages of the book list, one after another, until `running` turns false; the latency of each read in ms.
std::vector<double> readPages(DatabasePool& db, const std::atomic<bool>& running, int minimumReads) {
    std::vector<double> latencies;
    for (int n = 0; running.load() || n < minimumReads; ++n) {
        bench::Stopwatch watch;
        auto page = db.read([&](Connection& c) {
            return BookRow::fetchAll(
                c, "WHERE \"isMissing\" = 0 AND \"deletedAt\" IS NULL ORDER BY \"sortTitle\" LIMIT ? OFFSET ?",
                {pageSize, (n % 10) * pageSize});
        });
        if (!page) fail(page.error());
        latencies.push_back(watch.seconds() * 1000);
    }
    return latencies;
}

// Small writes, one every 2 ms, until `running` turns false; the time each took, waiting included, in ms.
std::vector<double> smallWrites(DatabasePool& db, const std::atomic<bool>& running, int minimumWrites) {
    std::vector<double> latencies;
    for (int n = 0; running.load() || n < minimumWrites; ++n) {
        bench::Stopwatch watch;
        auto s = db.write([&](Connection& c) {
            return c.execute("INSERT OR REPLACE INTO \"settings\"(\"key\", \"value\") VALUES ('benchTick', ?)",
                             {std::to_string(n)});
        });
        if (!s) fail(s.error());
        latencies.push_back(watch.seconds() * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return latencies;
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-{}-edits", getpid());
    std::filesystem::remove_all(folder);
    auto opened = TomeryDatabase::open(folder);
    if (!opened) fail(opened.error());
    auto db = *opened;
    BookStore store(db);

    std::vector<std::int64_t> ids;
    for (int start = 0; start < bookCount; start += 500) {
        std::vector<ManagedBook> batch;
        for (int i = start; i < std::min(bookCount, start + 500); ++i) batch.push_back(generated(i));
        auto saved = store.saveImported(batch);
        if (!saved) fail(saved.error());
        for (const auto& b : batch) ids.push_back(saved->at(b.sourceID));
    }

    // Baseline: the same reads and writes with no edit running.
    std::atomic<bool> running{false};
    const auto quietReads = readPages(*db, running, 2'000);
    const auto quietWrites = smallWrites(*db, running, 200);

    // The edit: a new publisher and one more tag for every book, which rewrites each book's full-text row.
    DetailsEdit edit;
    edit.publisher = std::optional<std::string>("Harbour House");
    edit.addTags = {"edited"};
    std::vector<double> chunkMillis;
    std::vector<std::int64_t> chunkSizes;
    std::int64_t lastHandled = 0;
    std::vector<double> intervalMillis;  // from one committed chunk to the next: the chunk with its commit
    auto lastCommit = std::chrono::steady_clock::now();
    running = true;
    std::vector<double> busyReads;
    std::vector<double> busyWrites;
    std::thread reader([&] { busyReads = readPages(*db, running, 0); });
    std::thread writer([&] { busyWrites = smallWrites(*db, running, 0); });
    bench::Stopwatch total;
    auto receipt = store.edit(ids, edit, [&](std::int64_t handled, std::chrono::steady_clock::duration took) {
        chunkMillis.push_back(millis(took));
        chunkSizes.push_back(handled - lastHandled);
        lastHandled = handled;
        const auto now = std::chrono::steady_clock::now();
        intervalMillis.push_back(millis(now - lastCommit));
        lastCommit = now;
    });
    const double editSeconds = total.seconds();
    running = false;
    reader.join();
    writer.join();
    if (!receipt) fail(receipt.error());

    std::sort(chunkSizes.begin(), chunkSizes.end());
    std::printf("%d books with 10,000-character descriptions; edit changed %zu books in %.2f s, %zu chunks\n",
                bookCount, receipt->changes.size(), editSeconds, chunkMillis.size());
    std::printf("chunk size: min %lld, median %lld, max %lld entries\n", static_cast<long long>(chunkSizes.front()),
                static_cast<long long>(chunkSizes[chunkSizes.size() / 2]), static_cast<long long>(chunkSizes.back()));
    std::printf("chunk time: median %.2f ms, p95 %.2f ms, max %.2f ms (limit 35 ms)\n", bench::percentile(chunkMillis, 0.5),
                bench::percentile(chunkMillis, 0.95), bench::percentile(chunkMillis, 1.0));
    std::printf("chunk with its commit: median %.2f ms, p95 %.2f ms, max %.2f ms\n", bench::percentile(intervalMillis, 0.5),
                bench::percentile(intervalMillis, 0.95), bench::percentile(intervalMillis, 1.0));
    std::printf("BookRow page reads: %zu quiet, %zu during the edit\n", quietReads.size(), busyReads.size());
    bench::printRatio("p95 BookRow page read, edit vs none", bench::percentile(busyReads, 0.95) * 1000,
                      bench::percentile(quietReads, 0.95) * 1000, "us");
    bench::printRatio("p95 small write, edit vs none", bench::percentile(busyWrites, 0.95) * 1000,
                      bench::percentile(quietWrites, 0.95) * 1000, "us");

    db.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
