// The desktop search index under a full build. First: writing N items into LocalSearchIndex in batches of 200 (as
// the indexer does), against plain inserts of the same rows, batch for batch, into a fresh SQLite file; five rounds
// of each in turn, medians compared. Then: an engine over a catalog of N books builds its index while one-book edits
// commit beside it; the slowest of those commits against the slowest of as many edits once the build is over, both
// rounds over a catalog whose own full-text index is merged.
// Usage: bench_spotlight_search_index [book count, default 100000]
#include "BenchSupport.hpp"
#include "Catalog/Database/DatabaseQueue.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/Job.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Spotlight/LocalSearchIndex.hpp"
#include "Spotlight/SpotlightIndexer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <ranges>
#include <thread>

using namespace tomery;
using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

constexpr int batch = 200;
constexpr int edits = 200;
constexpr int rounds = 5;

const char* words[] = {"night", "river", "garden", "stone", "café", "winter", "letters", "empire", "silence",
                       "harbour", "Zoë", "mirror", "forest", "glass", "summer", "crown", "shadow", "road"};

std::string phrase(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(words[rng() % std::size(words)]);
    return out;
}

fs::path temporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    return pattern;
}

template <class T, class E>
T orExit(std::expected<T, E> value, const char* what) {
    if (!value) {
        if constexpr (std::is_same_v<E, std::string>) fmt::print(stderr, "{}: {}\n", what, value.error());
        else fmt::print(stderr, "{}: {}\n", what, value.error().description());
        std::exit(1);
    }
    return std::move(*value);
}

void mustSucceed(const libraryfs::SpotlightResult<void>& result, const char* what) {
    if (result) return;
    fmt::print(stderr, "{}: {}\n", what, result.error());
    std::exit(1);
}

std::vector<libraryfs::SpotlightItem> makeItems(int count) {
    std::mt19937 rng(7);
    std::vector<libraryfs::SpotlightItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        libraryfs::SpotlightItem item;
        item.bookID = i;
        item.title = phrase(rng, 3);
        item.authors = {phrase(rng, 2)};
        item.series = phrase(rng, 2) + ", book 2";
        item.keywords = {phrase(rng, 1), phrase(rng, 1), item.authors.front()};
        item.summary = phrase(rng, 40);
        item.contentType = "application/epub+zip";
        item.added = 1.7e9;
        items.push_back(std::move(item));
    }
    return items;
}

double buildIndex(const std::vector<libraryfs::SpotlightItem>& items) {
    const auto folder = temporaryFolder();
    auto index = orExit(spotlight::LocalSearchIndex::open(folder, "bench"), "open the index");
    bench::Stopwatch watch;
    for (std::size_t start = 0; start < items.size(); start += batch) {
        const auto end = std::min(items.size(), start + batch);
        mustSucceed(index->index({items.begin() + static_cast<std::ptrdiff_t>(start),
                                  items.begin() + static_cast<std::ptrdiff_t>(end)}),
                    "index");
    }
    mustSucceed(index->setToken("bench"), "token");
    const double seconds = watch.seconds();
    index.reset();
    fs::remove_all(folder);
    return seconds;
}

double plainInserts(const std::vector<libraryfs::SpotlightItem>& items) {
    const auto folder = temporaryFolder();
    auto db = orExit(DatabaseQueue::open((folder / "plain.sqlite").string()), "open the plain file");
    (void)orExit(db->writeWithoutTransaction([](Connection& c) -> DbResult<int> {
        if (auto mode = c.fetchValue<std::string>("PRAGMA journal_mode = WAL"); !mode) return std::unexpected(mode.error());
        if (auto s = c.executeScript("CREATE TABLE \"items\" (\"bookID\" INTEGER PRIMARY KEY, \"identifier\" TEXT, "
                                     "\"title\" TEXT, \"description\" TEXT, \"thumbnail\" TEXT, \"contentType\" TEXT, "
                                     "\"added\" REAL, \"authors\" TEXT, \"series\" TEXT, \"keywords\" TEXT, "
                                     "\"summary\" TEXT)");
            !s)
            return std::unexpected(s.error());
        return 0;
    }),
                 "plain schema");
    bench::Stopwatch watch;
    for (std::size_t start = 0; start < items.size(); start += batch) {
        const auto end = std::min(items.size(), start + batch);
        (void)orExit(db->write([&](Connection& c) -> DbResult<int> {
            for (auto i = start; i < end; ++i) {
                const auto& item = items[i];
                if (auto s = c.execute("INSERT INTO \"items\" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                       {item.bookID, item.identifier(), item.title, item.itemDescription(), DatabaseValue(),
                                        item.contentType, item.added, item.authors.front(), *item.series,
                                        item.keywords.front(), *item.summary});
                    !s)
                    return std::unexpected(s.error());
            }
            return 0;
        }),
                     "plain insert");
    }
    const double seconds = watch.seconds();
    db.reset();
    fs::remove_all(folder);
    return seconds;
}

// The slowest of `edits` one-book retitles, each its own commit, a few milliseconds apart; while `during` holds
// when given (the edits stop early once it no longer does).
double slowestEdit(const libraryfs::Engine& engine, int books, const std::function<bool()>& during, int& made) {
    std::mt19937 rng(11);
    double slowest = 0;
    made = 0;
    for (int i = 0; i < edits; ++i) {
        if (during && !during()) break;
        const auto id = 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(books));
        bench::Stopwatch watch;
        (void)orExit(engine.database()->write([&](Connection& c) -> DbResult<int> {
            if (auto s = c.execute("UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?", {fmt::format("edit {}", i), id}); !s)
                return std::unexpected(s.error());
            return 0;
        }),
                     "edit");
        slowest = std::max(slowest, watch.seconds());
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return slowest;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const auto items = makeItems(count);
    // The two sides take turns, and each gives the median of its rounds: a busy moment of the machine falls on one
    // round, not on one side.
    std::vector<double> plain, built;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(plainInserts(items));
        built.push_back(buildIndex(items));
    }
    const auto milliseconds = std::views::transform([](double seconds) { return std::lround(seconds * 1000); });
    fmt::print("full builds: {} ms; plain inserts: {} ms\n", fmt::join(built | milliseconds, " "),
               fmt::join(plain | milliseconds, " "));
    bench::printRatio(fmt::format("full build of {} items (goal <= 2)", count).c_str(),
                      bench::percentile(built, 0.5) * 1000, bench::percentile(plain, 0.5) * 1000, "ms");

    const auto folder = temporaryFolder();
    {
        auto db = orExit(TomeryDatabase::open(folder / "data"), "open the catalog");
        (void)orExit(db->write([&](Connection& c) -> DbResult<int> {
            if (auto s = c.execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
                    "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                    "\"author\", \"authorSort\", \"tagsText\", \"summary\", \"addedAt\") SELECT '/library/' || i || "
                    "'.epub', 1, 1, 'Book ' || i, 'book ' || i, 'B. Author & C. Writer', 'Author, B.', 'a, b', "
                    "'A summary of book ' || i, 1 FROM n",
                    {count});
                !s)
                return std::unexpected(s.error());
            return 0;
        }),
                     "add the books");
        // The catalog's own title index got its books in one statement; merged now, its first edits (whichever
        // round comes first) don't pay for merging its segments.
        (void)orExit(db->write([](Connection& c) -> DbResult<int> {
            if (auto s = c.execute("INSERT INTO \"booksFTS\" (\"booksFTS\") VALUES ('optimize')"); !s)
                return std::unexpected(s.error());
            return 0;
        }),
                     "merge the title index");
    }
    libraryfs::Engine::Setup setup;
    setup.folder = folder / "data";
    auto index = orExit(spotlight::LocalSearchIndex::open(setup.folder, "bench"), "open the index");
    // A long settle: the edits wait for no pass of their own.
    setup.spotlightSetup = spotlight::live(index, std::chrono::seconds(0), std::chrono::minutes(10));
    auto engine = orExit(libraryfs::Engine::open(setup), "open the engine");
    const auto building = [&] {
        auto running = engine.database()->read([](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"jobs\" WHERE \"title\" = ? AND \"state\" = 0",
                                              {std::string(spotlight::SpotlightIndexer::buildTitle)});
        });
        return running && running->value_or(0) > 0;
    };
    bench::Stopwatch wait;
    while (!building() && wait.seconds() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int during = 0;
    const double slowestDuring = slowestEdit(engine, count, building, during);
    while (building()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int after = 0;
    const double slowestAfter = slowestEdit(engine, count, {}, after);
    engine.stop();
    fmt::print("edits during the build: {}, after it: {}\n", during, after);
    bench::printRatio("slowest one-book edit commit in the build (goal <= 3)", slowestDuring * 1000, slowestAfter * 1000,
                      "ms");
    fs::remove_all(folder);
}
