// Inserting generated books into a new catalog through the search and queue triggers, against the same inserts
// into a catalog whose triggers were dropped. Usage: bench_catalog_insert_books [book count, default 50000]
#include "BenchSupport.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

// Runs the same insert workload twice, each time in its own temporary catalog, and compares the
// rates. The triggers are dropped before the clock starts, so the difference between the runs is
// the work they do during the inserts. A fixed random seed gives both runs identical books. The
// row counts read after the clock stops show what reached the search table and the queue in each
// case.
constexpr int batchSize = 1000;

// The accented words put non-ASCII text into the titles, authors and summaries that are inserted.
const char* words[] = {"night", "river", "garden", "stone", "café", "winter", "letters", "empire", "silence",
                       "harbour", "Zoë", "mirror", "forest", "glass", "summer", "crown", "shadow", "road"};

// Draws words with replacement, so a phrase can repeat a word. It advances the caller's generator
// once per word, which makes the order of the calls part of the generated data.
std::string phrase(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += words[rng() % std::size(words)];
    }
    return out;
}

struct Result {
    double seconds = 0;
    std::int64_t books = 0, indexed = 0, queued = 0;
};

// Any failed step ends the process, so a result that comes back stands for a complete run. The
// folder is removed before returning, and the second run starts from an empty catalog.
Result run(int count, bool withTriggers) {
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    const fs::path folder = pattern;
    Result result;
    {
        auto db = TomeryDatabase::open(folder);
        if (!db) {
            fmt::print(stderr, "{}\n", db.error().description());
            std::exit(1);
        }
        if (!withTriggers) {
            auto dropped = (*db)->write([](Connection& c) {
                // DROP TRIGGER without IF EXISTS fails on an unknown name, and the run then stops.
                // A trigger renamed in the schema must be renamed here too, and one added there
                // would keep firing in this run unless it is listed.
                return c.executeScript(
                    "DROP TRIGGER \"books_fts_insert\"; DROP TRIGGER \"books_fts_delete\"; DROP TRIGGER \"books_fts_update\";"
                    "DROP TRIGGER \"books_summary_fts_update\"; DROP TRIGGER \"books_spotlight_insert\";"
                    "DROP TRIGGER \"books_spotlight_delete\"; DROP TRIGGER \"books_spotlight_update\";");
            });
            if (!dropped) std::exit(1);
        }
        // The seed must be the same for both runs, or they would insert different text and the
        // ratio would mix trigger cost with data differences.
        std::mt19937 rng(42);
        // Built once before the clock starts, then reused: 50,000 books include 500 with this
        // text.
        const std::string longSummary(20001, 'x');
        bench::Stopwatch watch;
        for (int start = 0; start < count; start += batchSize) {
            // A batch is one write call, so commit costs are spread over up to 1,000 books in both
            // runs.
            auto written = (*db)->write([&](Connection& c) -> DbResult<void> {
                for (int i = start; i < std::min(count, start + batchSize); ++i) {
                    const std::string title = phrase(rng, 3);
                    const std::string author = phrase(rng, 2);
                    // One book in a hundred has a description long enough for the summary queue.
                    const std::string summary = i % 100 == 0 ? longSummary : phrase(rng, 60);
                    // The book number in the path keeps paths distinct even when two books draw
                    // the same author. The series phrase is drawn here, after the title, author
                    // and summary; braces evaluate left to right, so the order is fixed.
                    auto s = c.execute(
                        "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                        "\"author\", \"authorSort\", \"seriesName\", \"seriesIndex\", \"publisher\", \"summary\", "
                        "\"tagsText\", \"addedAt\", \"isManaged\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                        {fmt::format("/library/{}/{}.epub", author, i), 100000 + i, 1.7e9 + i, title, title, author,
                         author, phrase(rng, 2), static_cast<double>(i % 12), "Penguin", summary, "fiction, novel",
                         1.7e9 + i});
                    if (!s) return s;
                }
                return {};
            });
            if (!written) {
                fmt::print(stderr, "{}\n", written.error().description());
                std::exit(1);
            }
        }
        // Taken before the counting queries, which would otherwise add to the measured time.
        result.seconds = watch.seconds();
        // The three counts share one read; if one fails, the whole read returns an error instead
        // of a partial result.
        auto counts = (*db)->read([](Connection& c) -> DbResult<std::array<std::int64_t, 3>> {
            auto books = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
            auto fts = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"booksFTS\"");
            auto queue = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"spotlightQueue\"");
            if (!books || !fts || !queue) return std::unexpected(DatabaseError::misuse("count failed"));
            return std::array<std::int64_t, 3>{books->value_or(0), fts->value_or(0), queue->value_or(0)};
        });
        result.books = (*counts)[0];
        result.indexed = (*counts)[1];
        result.queued = (*counts)[2];
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1, so at least one book is
    // inserted.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
    const Result plain = run(count, false);
    const Result triggered = run(count, true);
    fmt::print("{} books in batches of {} per transaction (WAL, synchronous NORMAL)\n", count, batchSize);
    fmt::print("  with triggers:    {} books, {} search rows, {} Spotlight queue rows\n", triggered.books,
               triggered.indexed, triggered.queued);
    fmt::print("  triggers dropped: {} books, {} search rows, {} Spotlight queue rows\n", plain.books, plain.indexed,
               plain.queued);
    // These are rates, not times: a higher number is faster, and the run without triggers is the
    // baseline.
    bench::printRatio("insert books through the triggers", count / triggered.seconds, count / plain.seconds,
                      "books/s");
    return 0;
}
