// The Following view's summary query over 1,000 followed series in a catalog of 200,000 books, against 1,000
// indexed counts of the live books of the same series run one after another in one read (median of each, same
// run). The summary also reads each series' distinct positions, so a ratio up to 2 is the goal. Prints the
// summary's query plan, which should search "books" by the "books_series" index.
// Usage: bench_catalog_following_summary [book count, default 200000] [repeats, default 15]
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/FollowedSeriesSummary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

// Fills a temporary catalog with books spread by arithmetic on their number, then times two ways
// of counting the live books of the followed series. Both sides run in turn within each round, so
// a slow spell on the machine tends to touch both medians. The totals of the last round must agree
// before a ratio is printed, since otherwise the two sides would not have measured the same
// answer. The query plan is read afterwards, outside the timings, and is reported without changing
// the outcome of the run.
constexpr int followedCount = 1000;
constexpr int seriesCount = 1250;  // a quarter of the series in the library are not followed

using bench::fail;
using bench::must;

// Padding to four digits makes text order equal number order for the 1,250 names, so "Series 0009"
// sorts before "Series 0010".
std::string seriesName(int i) { return fmt::format("Series {:04d}", i); }

// Three books in four belong to a series, at positions 1 to 20 (one in ten unnumbered); one in fifty is missing
// and one in a hundred waits in Recently Deleted.
void fill(DatabaseWriter& db, int count) {
    constexpr int batch = 5000;
    // One write call for each 5,000 books keeps a single transaction from holding the whole
    // catalog; the last batch may be shorter, which the std::min below allows for.
    for (int start = 0; start < count; start += batch) {
        must(db.write([&](Connection& c) -> DbResult<void> {
            for (int i = start; i < std::min(count, start + batch); ++i) {
                const bool inSeries = i % 4 != 3;
                // With 200,000 books a series number comes up 160 times. Since 1250 leaves 2 when
                // divided by 4, even-numbered series keep all 160 books and odd-numbered ones keep
                // 80, which still makes 150,000 books in series.
                const std::optional<std::string> series =
                    inSeries ? std::optional<std::string>(seriesName(i % seriesCount)) : std::nullopt;
                DatabaseValue index;
                // The position moves on once per pass over the 1,250 series: books 0 to 1249 are
                // at 1, books 1250 to 2499 at 2, and book 25,000 is back at 1. Positions therefore
                // repeat within a series, and the number of distinct ones differs from the number
                // of books.
                if (inSeries && i % 10 != 0) index = DatabaseValue(static_cast<double>((i / seriesCount) % 20 + 1));
                const std::string title = fmt::format("Book {}", i);
                if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                       "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"seriesName\", "
                                       "\"seriesIndex\", \"isMissing\", \"deletedAt\") "
                                       "VALUES (?, 1000, 1.7e9, ?, ?, 'Ann Author', 'Author, Ann', ?, ?, ?, ?, ?)",
                                       {fmt::format("/library/{}.epub", i), title, title, 1.7e9 + i, series, index,
                                        i % 50 == 1 ? 1 : 0,
                                        i % 100 == 2 ? DatabaseValue(1.7e9) : DatabaseValue()});
                    !s)
                    return s;
            }
            return {};
        }));
    }
    must(db.write([](Connection& c) -> DbResult<void> {
        for (int i = 0; i < followedCount; ++i) {
            // Integer division spreads the 1,000 follows over the 1,250 series: 0, 1, 2, 3 map to
            // themselves, 4 maps to 5, so series 4, 9, 14 and so on are skipped. The step is above
            // 1, so no name comes up twice.
            if (auto s = c.execute("INSERT INTO \"followedSeries\" (\"name\", \"author\", \"followedAt\") "
                                   "VALUES (?, 'Ann Author', 1.7e9)",
                                   {seriesName(i * seriesCount / followedCount)});
                !s)
                return s;
        }
        return {};
    }));
}

// Takes a copy because sorting would otherwise reorder the caller's samples.
double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // The list must not be empty. Fifteen samples give the eighth smallest; an even number gives
    // the upper of the two middle ones.
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so the path may be taken from the
    // pattern only after this call.
    if (!mkdtemp(pattern.data())) fail("no temporary folder");
    const fs::path folder = pattern;
    {
        // The enclosing block lets go of the database before the folder is deleted below.
        auto db = must(TomeryDatabase::open(folder));
        fill(*db, count);
        // Runs after the fill so that any planner statistics SQLite gathers here describe the full
        // tables.
        must(db->writeWithoutTransaction([](Connection& c) { return c.execute("PRAGMA optimize"); }));

        // The names are loaded once, before the rounds, so that reading them is not charged to the
        // counts.
        const auto names = must(db->read([](Connection& c) -> DbResult<std::vector<std::string>> {
            std::vector<std::string> result;
            auto rows = c.fetchAll("SELECT \"name\" FROM \"followedSeries\" ORDER BY \"name\" COLLATE NOCASE");
            if (!rows) return std::unexpected(rows.error());
            for (const auto& row : *rows) result.push_back(row.get<std::string>("name").value_or(""));
            return result;
        }));

        std::vector<double> summaryTimes;
        std::vector<double> countTimes;
        std::size_t rows = 0;
        std::int64_t owned = 0;
        std::int64_t counted = 0;
        for (int r = 0; r < repeats; ++r) {
            bench::Stopwatch counting;
            // One read around the whole loop means the 1,000 counts pay for a single read, as the
            // summary does.
            counted = must(db->read([&](Connection& c) -> DbResult<std::int64_t> {
                std::int64_t total = 0;
                for (const auto& name : names) {
                    auto n = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"isMissing\" = 0 AND "
                                                        "\"seriesName\" = ? AND \"deletedAt\" IS NULL",
                                                        {name});
                    if (!n) return std::unexpected(n.error());
                    total += n->value_or(0);
                }
                return total;
            }));
            countTimes.push_back(counting.seconds() * 1000);

            bench::Stopwatch summing;
            const auto summaries = must(db->read([](Connection& c) { return FollowedSeriesSummary::query().fetch(c); }));
            summaryTimes.push_back(summing.seconds() * 1000);
            rows = summaries.size();
            // Reset in each round; without it the sum would grow with the repeats and never match
            // a single round's count.
            owned = 0;
            for (const auto& s : summaries) owned += s.owned;
        }
        if (owned != counted) fail(fmt::format("the summary counts {} live books, the counts {}", owned, counted));

        fmt::print("{} books, {} followed series, {} summary rows, median of {} runs each\n", count, names.size(),
                   rows, repeats);
        bench::printRatio("summary query vs 1,000 indexed counts", median(summaryTimes), median(countTimes), "ms");
        const double ratio = median(summaryTimes) / median(countTimes);
        fmt::print("goal: ratio <= 2: {}\n", ratio <= 2 ? "met" : "NOT met");

        const auto plan = must(db->read([](Connection& c) {
            return c.fetchAll("EXPLAIN QUERY PLAN " + FollowedSeriesSummary::sql());
        }));
        bool usesIndex = false;
        fmt::print("plan:\n");
        for (const auto& step : plan) {
            const auto detail = step.get<std::string>("detail").value_or("");
            // Once a step names the index the answer stays yes, whatever the later steps say.
            usesIndex = usesIndex || detail.find("books_series") != std::string::npos;
            fmt::print("  {}\n", detail);
        }
        fmt::print("plan uses \"books_series\": {}\n", usesIndex ? "yes" : "NO");
    }
    // The overload with an error code keeps a failed clean-up from throwing after the results are
    // printed.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
