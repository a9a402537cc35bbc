// The Import History window's run detail on a library of 500 import runs, one of them with 10,000 events: showing
// the run (its events fetched, handed to the table and drawn) and switching between the outcome filters (drawn
// again), each against the bare query of the run's events, in the same run. Prints the ratios over the median of
// several rounds taken in turns.
#include "BenchSupport.hpp"

#include "Tomery/ImportHistory/ImportRunDetail.hpp"

#include "Catalog/Queries/WindowQueries.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tomery::catalog::Connection;
using tomery::catalog::DbResult;
using tomery::catalog::ImportEvent;
using tomery::catalog::Job;

constexpr int runCount = 500;
// Has to differ from 1, the number of events in an ordinary run, because seed recognises the big
// run by this count.
constexpr int eventCount = 10'000;
constexpr int rounds = 7;

// Never returns, so callers can use a result right after checking it.
void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The runs; the id of the big one.
std::int64_t seed(const tomery::libraryfs::Engine& engine) {
    std::int64_t big = 0;
    // An insert that fails returns its error from the lambda, which ends the seeding and reaches
    // the check below.
    auto done = engine.database()->write([&](Connection& c) -> DbResult<void> {
        for (int i = 0; i < runCount; ++i) {
            if (auto s = c.execute("INSERT INTO \"jobs\" (\"title\", \"completed\", \"total\", \"state\", \"detail\", "
                                   "\"startedAt\", \"finishedAt\") VALUES ('Adding books', 1, 1, 1, 'Added 1 book', ?, ?)",
                                   {1.7e9 + i, 1.7e9 + i + 1});
                !s)
                return s;
            const auto job = c.lastInsertedRowID();
            // The big run sits in the middle of the table: i = 250 of 500 gets 10,000 events and
            // the other 499 get one each, 10,499 in all.
            const int events = i == runCount / 2 ? eventCount : 1;
            if (events == eventCount) big = job;
            for (int e = 0; e < events; ++e) {
                const auto title = "Book " + std::to_string(e);
                // The outcomes 0 to 3 take turns, so each has 2,500 of the big run's events. Those
                // with outcome 2 also carry a detail text; the others have none.
                const std::int64_t outcome = e % 4;
                if (auto s = c.execute(
                        "INSERT INTO \"importEvents\" (\"jobID\", \"outcome\", \"title\", \"detail\", \"sourcePaths\", "
                        "\"createdAt\", \"trashed\") VALUES (?, ?, ?, ?, ?, ?, 0)",
                        {job, outcome, title,
                         outcome == 2 ? tomery::catalog::DatabaseValue("The same file as “" + title + "”")
                                      : tomery::catalog::DatabaseValue(),
                         "/home/reader/Downloads/" + title + ".epub", 1.7e9});
                    !s)
                    return s;
            }
        }
        return {};
    });
    if (!done) fail(done.error().description());
    return big;
}

}  // namespace

int main(int argc, char** argv) {
    // Lets the benchmark run without a display, yet keeps a platform the caller has chosen. It
    // must come before the application object, which reads the variable.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The process id keeps benchmarks that run at the same time out of each other's library.
    const auto folder =
        std::filesystem::temp_directory_path() / ("tomery-bench-import-history-" + std::to_string(::getpid()));
    tomery::libraryfs::Engine::Setup setup;
    setup.folder = folder;
    auto opened = tomery::libraryfs::Engine::open(std::move(setup));
    if (!opened) fail(opened.error().description());
    auto& engine = *opened;
    const auto big = seed(engine);
    // Built once, outside the timed parts, and used by the bare query and the shown run alike.
    const auto sql = tomery::catalog::WindowQueries::importEvents(big);
    const auto fetch = [&] {
        auto events = engine.database()->read([&](Connection& c) { return c.fetchRecords<ImportEvent>(sql); });
        // The count check makes sure that a short result is never timed as if it were the full
        // run.
        if (!events || events->size() != eventCount) fail("the events query failed");
        // Moved out, so that copying 10,000 records doesn't add to the figures.
        return std::move(*events);
    };
    auto run = engine.database()->read([&](Connection& c) { return Job::fetchOne(c, big); });
    // The first test catches a failed query, the second a query that found no such job.
    if (!run || !*run) fail("no run");

    std::vector<double> bare, shown, switched;
    for (int round = 0; round < rounds; ++round) {
        {
            bench::Stopwatch watch;
            auto events = fetch();
            // Read while the events are still alive, so freeing them isn't counted.
            bare.push_back(watch.seconds());
        }
        {
            tomery::app::ImportRunDetail detail(**run, tomery::app::ImportRunDetail::Filter::all, {});
            detail.resize(900, 560);
            detail.show();
            // The empty window is shown and settled before the watch starts, which leaves its
            // creation out of the figure.
            QApplication::processEvents();
            bench::Stopwatch watch;
            // Includes the same query as the bare figure, so a ratio of 1.2 would mean that
            // filling and drawing the table add a fifth of the query's time.
            detail.deliver(fetch());
            // Paints at once; a mere update request would be drawn later, outside the timing.
            detail.table()->viewport()->repaint();
            shown.push_back(watch.seconds());
            watch.restart();
            // Every other filter in turn and back to All: each step a real switch.
            const auto& filters = tomery::app::ImportRunDetail::allFilters;
            // Starts at 1 because the detail was made with the All filter, and the remainder
            // brings the last step back to index 0. Three filters, for example, would give 1, 2,
            // 0.
            for (std::size_t step = 1; step <= filters.size(); ++step) {
                detail.setFilter(filters[step % filters.size()]);
                detail.table()->viewport()->repaint();
            }
            // One switch on average, as the loop makes as many switches as there are filters.
            switched.push_back(watch.seconds() / filters.size());
        }
    }
    // With seven rounds the index is 0.5 × 6 + 0.5 = 3.5, cut to 3: the fourth smallest time.
    // Seconds become milliseconds here.
    const double baseline = bench::percentile(bare, 0.5) * 1000;
    bench::printRatio("show the run of 10,000 events vs bare query", bench::percentile(shown, 0.5) * 1000, baseline,
                      "ms");
    bench::printRatio("switch one filter vs bare query", bench::percentile(switched, 0.5) * 1000, baseline, "ms");
    // The engine is stopped before the folder it works in is deleted.
    engine.stop();
    std::filesystem::remove_all(folder);
    return 0;
}
