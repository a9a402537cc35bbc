// A book list read on a reader connection (the first 200 rows by title, as a browsing view asks first) while 1,000
// long descriptions are moved into their full-text index in the background, against the same reads with the
// indexer idle. Goal: the 95th percentile at most twice the idle one.
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Observation/TimerQueue.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Stores/SummaryIndexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tomery::catalog;

namespace {

// With these two counts one book in 20 gets a long description. bookCount must stay a multiple of
// longCount and not fall below it, because main uses the quotient as a divisor.
constexpr int bookCount = 20'000;
constexpr int longCount = 1'000;

using bench::fail;

// Answers milliseconds. The clock starts before the pool is asked, so any wait for a connection
// counts along with the query and the building of the rows.
double readOnce(DatabasePool& db) {
    bench::Stopwatch watch;
    auto rows = db.read([](Connection& c) {
        return BookRow::fetchAll(c, "WHERE \"isMissing\" = 0 AND \"deletedAt\" IS NULL ORDER BY \"sortTitle\" LIMIT 200");
    });
    if (!rows) fail(rows.error());
    return watch.seconds() * 1000;
}

// The read can fail, and the value inside it can be absent; an absent value counts as 0, which
// also ends the drain loop in main.
std::int64_t queued(DatabasePool& db) {
    auto count = db.read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"summaryQueue\""); });
    if (!count) fail(count.error());
    return count->value_or(0);
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-summary-{}", getpid());
    std::filesystem::remove_all(folder);
    auto opened = TomeryDatabase::open(folder);
    if (!opened) fail(opened.error());
    auto db = *opened;

    std::string words;
    // The 997 different words take 7,866 bytes, so the text goes through them almost four times
    // before it passes 30,000 bytes.
    for (int w = 0; words.size() < 30'000; ++w) words += fmt::format("word{} ", w % 997);
    auto written = db->write([&](Connection& c) -> DbResult<void> {
        for (int i = 0; i < bookCount; ++i) {
            // True for books 0, 20, 40 and so on up to 19,980, which makes exactly 1,000 long ones
            // spread evenly through the inserts.
            const bool isLong = i % (bookCount / longCount) == 0;
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"summary\") VALUES (?, 0, 0, "
                                   "?, ?, 'Ann', 'Ann', 0, ?)",
                                   {fmt::format("/b/{}.epub", i), fmt::format("Title {}", i),
                                    fmt::format("title {:06}", (i * 7919) % bookCount),
                                    isLong ? DatabaseValue(words) : DatabaseValue("A short description.")});
                !s)
                return s;
        }
        return {};
    });
    if (!written) fail(written.error());
    std::printf("%d books, %lld long descriptions queued\n", bookCount, static_cast<long long>(queued(*db)));

    std::vector<double> idle;
    // Taken before the indexer exists, on the same filled database, so that the background work is
    // the difference between the two sets of reads.
    for (int i = 0; i < 400; ++i) idle.push_back(readOnce(*db));

    auto timers = std::make_shared<TimerQueue>();
    auto jobs = std::make_shared<JobStore>(db, nullptr);
    auto indexer = std::make_shared<SummaryIndexer>(std::make_shared<SummaryIndexStore>(db), jobs,
                                                    std::chrono::milliseconds(0), ObservationRuntime{timers, timers});
    // Started ahead of the indexer so that the drain time includes its start.
    bench::Stopwatch drain;
    indexer->start();
    // One read follows each look at the queue until the queue is empty, so the number of samples
    // depends on how long the drain lasts. The count query is outside the timed part.
    std::vector<double> busy;
    while (queued(*db) > 0) busy.push_back(readOnce(*db));
    const double drainSeconds = drain.seconds();
    // The indexer was given the timer queue, so it is stopped first, while the timers still run.
    indexer->stop();
    timers->stop();

    std::printf("drained in %.2f s, %zu reads during the drain\n", drainSeconds, busy.size());
    // The samples are in milliseconds; times 1000 gives the microseconds printed, 1.5 ms becoming
    // 1500 us.
    bench::printRatio("p95 first-page read, draining vs idle (goal <= 2)", bench::percentile(busy, 0.95) * 1000,
                      bench::percentile(idle, 0.95) * 1000, "us");
    bench::printRatio("median first-page read, draining vs idle", bench::percentile(busy, 0.5) * 1000,
                      bench::percentile(idle, 0.5) * 1000, "us");
    db.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
