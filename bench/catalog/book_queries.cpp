// The library window's books query for searches with words, planned and read as the book list reads it, against a
// plain FTS5 MATCH of the same words joined to the same book rows, read the same way (p95 of each, same run); the
// empty search against a plain ordered select of all books. Goal on each line: at most 1.5 times the baseline, or
// within 10 ms of it.
// Usage: bench_catalog_book_queries [book count, default 100000] [repeats, default 30]
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/SearchQuery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

// Some searches in main depend on these words. With 27 to draw from, a 3-word title and a 30-word
// summary miss "river" with a chance of (26/27)^33, about 0.29, so roughly 71% of the books match
// it. "wolfsbane" and "zzzqx" must stay out of the list.
const char* words[] = {"night",   "river", "garden", "stone",  "café",  "winter", "letters", "empire", "silence",
                       "harbour", "Zoë",   "mirror", "forest", "glass", "summer", "crown",   "shadow", "road",
                       "ember",   "lantern", "orchard", "tide", "quarry", "meadow", "falcon",  "ivory",  "thistle"};
// 12 first names and 10 last names give 120 authors, so the quoted search for "ada quill" should
// find about 830 of 100,000 books.
const char* firstNames[] = {"Ada", "Bo", "Cy", "Dee", "Eli", "Fay", "Gus", "Hal", "Ida", "Jo", "Kit", "Lu"};
const char* lastNames[] = {"Quill", "Hart", "Ordway", "Veske", "Lark", "Moss", "Reed", "Stone", "Thorne", "Vale"};
const char* formats[] = {"epub", "azw3", "pdf", "mobi"};

std::string phrase(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += words[rng() % std::size(words)];
    }
    return out;
}

using bench::fail;
using bench::must;

// Books with files, owners, read states and tags; one in 500 has a description too long for "booksFTS", indexed
// into "summaryFTS" as the long-description indexer would.
void fill(DatabaseWriter& db, int count) {
    std::mt19937 rng(29);
    constexpr int batch = 5000;
    must(db.write([](Connection& c) {
        return c.executeScript("INSERT INTO \"people\" (\"id\", \"name\", \"createdAt\") VALUES (2, 'Oak', 0);"
                               "INSERT INTO \"tags\" (\"id\", \"name\") VALUES (1, 'fiction'), (2, 'poetry');");
    }));
    for (int start = 0; start < count; start += batch) {
        must(db.write([&](Connection& c) -> DbResult<void> {
            for (int i = start; i < std::min(count, start + batch); ++i) {
                // Ids are set here rather than left to the database, so the file, tag, owner and
                // full-text rows below can refer to the book without asking for its id.
                const std::int64_t id = i + 1;
                const std::string title = phrase(rng, 3);
                const std::string first = firstNames[rng() % std::size(firstNames)];
                const std::string last = lastNames[rng() % std::size(lastNames)];
                const std::string author = first + " " + last;
                const std::string format = formats[rng() % std::size(formats)];
                // True for i = 7, 507, 1007 and so on, which makes 200 long summaries in the
                // default 100,000 books.
                const bool longSummary = i % 500 == 7;
                std::string summary = phrase(rng, 30);
                if (longSummary) {
                    while (summary.size() <= 21000) summary += " " + phrase(rng, 20);
                    // Added only to long summaries, after more than 21,000 bytes of text, so a
                    // search for it should find just these books and has to reach the end of the
                    // description.
                    summary += " wolfsbane";
                }
                // Every fourth book has a series. The others get no name here and an empty
                // DatabaseValue as index below, so name and index are present or absent together.
                const std::optional<std::string> series =
                    i % 4 == 0 ? std::optional<std::string>(phrase(rng, 2)) : std::nullopt;
                if (auto s = c.execute(
                        "INSERT INTO \"books\" (\"id\", \"path\", \"fileSize\", \"fileModified\", \"title\", "
                        "\"sortTitle\", \"author\", \"authorSort\", \"authorLastNameSort\", \"seriesName\", "
                        "\"seriesIndex\", \"summary\", \"tagsText\", \"addedAt\", \"isManaged\", \"readState\") "
                        "VALUES (?, ?, 1000, 1.7e9, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                        {id, fmt::format("/library/{}/{}/{}.{}", author, id, title, format), title, title, author,
                         last + ", " + first, last + ", " + first, series,
                         series ? DatabaseValue(static_cast<double>(i % 7)) : DatabaseValue(), summary,
                         i % 3 ? "fiction" : "fiction, poetry", 1.7e9 + i, static_cast<std::int64_t>(rng() % 3)});
                    !s)
                    return s;
                if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\") VALUES (?, ?, ?, 1000, 1.7e9)",
                                       {id, format, fmt::format("/library/{}.{}", id, format)});
                    !s)
                    return s;
                if (auto s = c.execute("INSERT INTO \"bookTags\" (\"bookID\", \"tagID\") VALUES (?, ?)",
                                       {id, i % 3 ? 1 : 2});
                    !s)
                    return s;
                // Of every five books, one belongs to person 2, two to person 1 and two to nobody,
                // so an owner condition has rows to keep and rows to drop.
                if (i % 5 < 3) {
                    if (auto s = c.execute("INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", "
                                           "\"assignedAt\") VALUES (?, ?, 'user', 0)",
                                           {id, i % 5 == 0 ? 2 : 1});
                        !s)
                        return s;
                }
                // The rowid is the book's id, which is what the baseline's join from "summaryFTS"
                // to "books" relies on.
                if (longSummary) {
                    if (auto s = c.execute("INSERT INTO \"summaryFTS\" (rowid, \"summary\") VALUES (?, ?)", {id, summary});
                        !s)
                        return s;
                }
            }
            return {};
        }));
    }
}

// Takes a copy, so the caller's samples keep their order. The index is 0.95 times the last index,
// rounded to the nearest: 30 samples give 27.55, so index 28, the second slowest. At least one
// sample is needed, since size() - 1 wraps round on an empty vector.
double percentile95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(0.95 * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

// Runs that warm the caches first (each reader connection prepares its own statements).
constexpr int warmUp = 8;

// The rows of a plain statement, read as a whole book list reads its own (room made for the highest book id).
DbResult<std::vector<BookRow>> readAll(Connection& c, const SQLFragment& statement) {
    auto highest = highestBookID(c);
    if (!highest) return std::unexpected(highest.error());
    return fetchBookRows(c, statement, static_cast<std::size_t>(*highest));
}

// The p95 in microseconds of reading the book rows (`read` is given the connection), and the number of rows.
template <class Read>
std::pair<double, std::size_t> time(DatabaseWriter& db, Read&& read, int repeats) {
    std::vector<double> samples;
    std::size_t rows = 0;
    // With the default 30 repeats this makes 38 runs, of which the first 8 are not counted.
    for (int i = 0; i < repeats + warmUp; ++i) {
        bench::Stopwatch watch;
        auto fetched = must(db.read([&](Connection& c) { return read(c); }));
        // Read while fetched is still alive, so the time includes building the rows but not
        // freeing them.
        const double us = watch.seconds() * 1e6;
        rows = fetched.size();
        if (i >= warmUp) samples.push_back(us);
    }
    return {percentile95(samples), rows};
}

// The ratio line with its goal: at most 1.5 times the baseline, or within 10 ms of it.
bool printAgainstGoal(const std::string& what, double us, double baselineUs) {
    // Either test is enough. 12 ms against 3 ms is four times the baseline but only 9 ms more, so
    // it passes; 50 ms against 30 ms fails both. A query faster than its baseline passes too.
    const bool met = us <= 1.5 * baselineUs || us - baselineUs <= 10000;
    bench::printRatio(what.c_str(), us, baselineUs, "us");
    fmt::print("  goal: at most 1.5x the baseline or within 10 ms of it: {}\n", met ? "met" : "NOT MET");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("no temporary folder");
    const fs::path folder = pattern;
    {
        auto db = must(TomeryDatabase::open(folder));
        bench::Stopwatch filling;
        fill(*db, count);
        // Lets SQLite refresh its planner statistics where it sees a need. It runs after the fill,
        // so it looks at the finished tables, and before any timing.
        must(db->writeWithoutTransaction([](Connection& c) { return c.execute("PRAGMA optimize"); }));
        fmt::print("catalog of {} books filled in {:.1f} s; p95 of {} runs each\n", count, filling.seconds(), repeats);

        std::string rowColumns;
        // Builds the column list for the baselines, so they select the columns BookRow names. The
        // "books" prefix is needed because "summaryFTS" has a "summary" column too, and a bare
        // name would be ambiguous in the join.
        for (auto column : BookRow::columns) rowColumns += fmt::format("{}\"books\".\"{}\"", rowColumns.empty() ? "" : ", ", column);

        bool allMet = true;
        // Each pair is a label and the search text. The label is more than output:
        // "long-description word" is compared below to choose the baseline's table, so change both
        // together.
        const std::vector<std::pair<std::string, std::string>> searches = {
            {"common word", "river"},
            {"one-letter prefix", "r"},
            {"two-letter prefix", "ri"},
            {"two words", "river stone"},
            {"author in quotes", "author:\"ada quill\""},
            {"long-description word", "wolfsbane"},
            {"word, owner:me format:pdf unread", "river owner:me format:pdf unread"},
            {"no match", "zzzqx"},
        };
        for (const auto& [what, text] : searches) {
            // The filter is built inside the timed call, so the figure covers turning the text
            // into a query as well as fetching its rows.
            const auto full = time(
                *db,
                [&](Connection& c) {
                    BookFilter filter;
                    filter.search = text;
                    return filter.query().fetchRows(c);
                },
                repeats);
            // Worked out once, outside the timing, so the baseline pays only for SQL. A search
            // without words has no match and cannot be used in this list.
            const auto match = SearchQuery::match(text);
            if (!match) fail("no full-text part in " + text);
            // The word of a long description is only in "summaryFTS", so that is the table its plain MATCH reads.
            const std::string table = what == "long-description word" ? "summaryFTS" : "booksFTS";
            const auto baseline = time(
                *db,
                [&](Connection& c) {
                    // MATCH is the only condition, so for the search with owner, format and unread
                    // the two row counts may differ. The table name is joined into the text
                    // because SQL cannot bind identifiers; the match expression is bound.
                    return readAll(c, SQLFragment("SELECT " + rowColumns + " FROM \"" + table + "\" JOIN \"books\" ON \"books\".\"id\" = \"" +
                                           table + "\".rowid WHERE \"" + table + "\" MATCH ? ORDER BY \"books\".\"sortTitle\"",
                                       {match->all}));
                },
                repeats);
            fmt::print("{:<36} {:>6} rows (plain MATCH on {} {:>6})\n", text, full.second, table, baseline.second);
            // The goal check stands on the right of &=, so it runs and prints its lines even after
            // an earlier search has missed its goal.
            allMet &= printAgainstGoal(fmt::format("p95 books query: {}", what), full.first, baseline.first);
        }

        const auto full = time(
            *db,
            [](Connection& c) { return BookFilter().query().fetchRows(c); },
            repeats);
        const auto plain = time(
            *db,
            [&](Connection& c) {
                return readAll(c, SQLFragment("SELECT " + rowColumns + " FROM \"books\" ORDER BY \"books\".\"sortTitle\""));
            },
            repeats);
        fmt::print("{:<36} {:>6} rows (plain select {:>6})\n", "(empty search)", full.second, plain.second);
        allMet &= printAgainstGoal("p95 books query: empty search", full.first, plain.first);
        // A missed goal shows only in the output; the exit status stays 0.
        fmt::print("every query within its goal: {}\n", allMet ? "yes" : "NO");
    }
    std::error_code ignored;
    // The block above has ended, so its handle on the catalog is released before the folder goes.
    // With an error_code a failed removal does not throw.
    fs::remove_all(folder, ignored);
    return 0;
}
