// The collection sheet's live count of a typed search over 100,000 books: switching an observed count to the
// search until its first delivery (what the sheet does on every change of the search text), against running the
// bare count statement of the same filter on a reader. Medians of the same run. Goal: observed at most 1.2 × bare.
// Usage: bench_catalog_collection_count [book count, default 100000] [rounds, default 30]
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Observation/BookCountRequest.hpp"
#include "Catalog/Observation/QueryObservation.hpp"
#include "Catalog/Observation/TimerQueue.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <unistd.h>

using namespace tomery::catalog;
using bench::fail;
using bench::must;

namespace {

// Fixes every part of the filter but the search text, so the filters that main compares differ in
// that text alone.
BookFilter typed(const std::string& search) {
    return BookFilter{BookFilter::Scope::all(), search, BookFilter::Sort::title, BookFilter::Grouping::none,
                      std::nullopt};
}

// Microseconds from making the observation to its first value.
double observedCount(const std::shared_ptr<DatabasePool>& db, const std::shared_ptr<TimerQueue>& queue,
                     const BookFilter& filter, std::int64_t& counted) {
    // The callback fulfils this promise and the get() below blocks on it, which turns an
    // asynchronous delivery into a call that can be timed.
    std::promise<std::int64_t> first;
    bool delivered = false;
    // Started before make, so building the request and the observation counts towards the result
    // as well as running the query.
    const bench::Stopwatch clock;
    auto observation = QueryObservation<BookCountRequest>::make(
        BookCountRequest(filter), db, std::make_shared<UserEdits>(), 0, ObservationRuntime{queue, queue},
        [&](const QueryObservation<BookCountRequest>::Result& result, ObservationDelivery) {
            if (!result) fail(result.error().description());
            // Setting a promise twice throws, so only the first delivery may reach set_value;
            // exchange returns the old flag and later deliveries fall through.
            if (!std::exchange(delivered, true)) first.set_value(**result);
        });
    observation->start();
    counted = first.get_future().get();
    // Read before cancel, which keeps the teardown out of the figure.
    const double micros = clock.seconds() * 1e6;
    // The callback refers to the locals of this call, so the observation is cancelled before they
    // go out of scope.
    observation->cancel();
    return micros;
}

double bareCount(const std::shared_ptr<DatabasePool>& db, const BookFilter& filter, std::int64_t& counted) {
    const bench::Stopwatch clock;
    // Building the statement lies inside the timed span, as building the request does on the
    // observed side.
    const auto statement = BookCountRequest(filter).statement();
    counted = must(db->read([&](Connection& c) -> DbResult<std::int64_t> {
        auto value = c.fetchValue<std::int64_t>(statement.text, statement.arguments);
        if (!value) return std::unexpected(value.error());
        // A query that yields no value counts as 0 instead of failing.
        return value->value_or(0);
    }));
    return clock.seconds() * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int bookCount = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
    // The process id keeps simultaneous runs in separate folders, and the removal clears what an
    // earlier process with the same id left behind.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("tomery-bench-count-{}", getpid());
    std::filesystem::remove_all(folder);
    auto db = must(TomeryDatabase::open(folder));
    // The recursive query numbers the books from 1 to bookCount, and remainders of that number
    // pick the other columns. With 100,000 books, number 9 gets the title "Title 9 stormy sea" (9
    // % 7 = 2), the sort title "title 071271" (9 × 7919 = 71,271) and the read state 0.
    must(db->write([&](Connection& c) {
        return c.executeScript(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
            "INSERT INTO \"books\"(\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
            "\"authorSort\", \"addedAt\", \"readState\") SELECT '/library/' || i || '.epub', 1, 1, "
            "'Title ' || i || CASE i % 7 WHEN 0 THEN ' storm' WHEN 1 THEN ' harbour' WHEN 2 THEN ' stormy sea' "
            "ELSE ' garden' END, printf('title %06d', (i * 7919) % {0}), 'Author ' || (i % 997), "
            "'Author ' || (i % 997), 1, i % 3 FROM n",
            bookCount));
    }));

    const char* searches[] = {"storm", "storm unread", "sea author:Author"};
    auto queue = std::make_shared<TimerQueue>();
    std::printf("%d books, %d rounds per search\n", bookCount, rounds);
    for (const char* search : searches) {
        const auto filter = typed(search);
        std::int64_t observedValue = 0;
        std::int64_t bareValue = 0;
        // One of each first, so that both read a warm cache.
        observedCount(db, queue, filter, observedValue);
        bareCount(db, filter, bareValue);
        std::vector<double> observed, bare;
        // The two sides alternate within each round, so a change in the machine's load falls on
        // both.
        for (int round = 0; round < rounds; ++round) {
            observed.push_back(observedCount(db, queue, filter, observedValue));
            bare.push_back(bareCount(db, filter, bareValue));
        }
        // A ratio means something only if both sides counted the same books. Each call overwrites
        // its count, so this compares the last round.
        if (observedValue != bareValue) fail(fmt::format("counts differ: {} and {}", observedValue, bareValue));
        bench::printRatio(fmt::format("median count \"{}\" ({}), observed vs bare (goal <= 1.2)", search, bareValue)
                              .c_str(),
                          bench::percentile(observed, 0.5), bench::percentile(bare, 0.5), "us");
    }
    queue->stop();
    db.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
