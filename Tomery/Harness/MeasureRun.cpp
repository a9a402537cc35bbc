/*
 * Times a library load and renders the figures as text. forEngine binds the import, summary and
 * search steps to an engine's own services, and start awaits them one after another on the
 * workers, filling a Figures that block turns into lines. A failed import or search ends the run
 * early with an error line in place of the block, and both ways out flush the output before
 * calling endRun.
 */
#include "MeasureRun.hpp"

#include "Metadata/WallClock.hpp"

#include <fstream>
#include <sstream>

namespace tomery::app {

namespace {

// The cast cuts the fraction off rather than rounding: 0.0129 s gives "12", and anything under a
// millisecond gives "0".
std::string ms(double seconds) {
    return std::to_string(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

// The first four texts grow like typing, "v", "vo", "vor", "vorn"; the last two add a field search
// and a two-word one.
std::vector<std::string> MeasureRun::searches() {
    const std::string word(titleWord);
    return {word.substr(0, 1), word.substr(0, 2), word.substr(0, 3), word, "author:le", "the dark"};
}

std::string MeasureRun::block(const Figures& f) {
    std::string text;
    const auto line = [&text](const std::string& name, const std::string& value) { text += name + " " + value + "\n"; };
    line("first_frame_ms", f.startUpSeconds ? ms(*f.startUpSeconds) : "-1");
    line("books_found", std::to_string(f.report.found));
    line("books_changed", std::to_string(f.report.changed));
    line("unreadable", std::to_string(f.report.unreadable.size()));
    line("covers_made", std::to_string(f.report.coversMade));
    line("covers_absent", std::to_string(f.report.coversAbsent));
    line("metadata_ms", ms(f.report.metadataSeconds));
    line("covers_ms", ms(f.report.coverSeconds));
    line("summaries_ms", ms(f.summariesSeconds));
    // The query text goes last because it may hold a space, as in "query_ms 1.25 rows=3 the dark".
    for (const auto& query : f.queries) {
        char value[64];
        std::snprintf(value, sizeof value, "%.2f", query.milliseconds);
        line("query_ms", std::string(value) + " rows=" + std::to_string(query.rows) + " " + query.text);
    }
    for (const auto& stall : f.stalls) {
        char ended[64];
        std::snprintf(ended, sizeof ended, "%.2f", stall.endedAt);
        line("stall_ms", ms(stall.seconds) + " ended_at " + ended + "s");
    }
    line("longest_main_stall_ms", ms(f.longestStall));
    line("main_hangs_over_100ms", std::to_string(f.stalls.size()));
    return text;
}

// The steps capture what the engine hands out and a copy of the path, not the references passed
// in, so they can run on a worker after this call returns.
void MeasureRun::forEngine(const libraryfs::Engine& engine, const std::filesystem::path& library) {
    importLibrary = [importer = engine.importer(), library]() -> std::expected<libraryfs::ImportReport, std::string> {
        auto report = importer->run(library);
        if (!report) return std::unexpected(report.error().message);
        return *report;
    };
    // Without a summaries object the step does nothing, and summaries_ms comes out near 0.
    drainSummaries = [summaries = engine.summaries()] {
        if (summaries) summaries->drain();
    };
    runSearches = [benchmarks = engine.benchmarks()](const std::vector<std::string>& texts)
        -> std::expected<std::vector<catalog::CatalogBenchmarks::QueryTiming>, std::string> {
        auto timings = benchmarks->run(texts);
        if (!timings) return std::unexpected(timings.error().description());
        return *timings;
    };
}

// The start-up time is taken before the first await, so the import can't add to it. The coroutine
// uses this object's fields after each await, so the object must outlive the run.
Task<void> MeasureRun::start() {
    Figures figures;
    if (const auto started = processStartedAt()) figures.startUpSeconds = metadata::secondsNow() - *started;
    const auto fail = [this](const std::string& error) {
        const auto text = "measure_failed " + error + "\n";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
        endRun();
    };
    // Awaited from named values: g++ 12 destroys some awaited temporaries twice.
    auto importing = onWorker(workers, [step = importLibrary] { return step(); });
    auto imported = co_await importing;
    if (!imported) co_return fail(imported.error());
    figures.report = *imported;
    const double drainStart = metadata::secondsNow();
    auto draining = onWorker(workers, [step = drainSummaries] {
        step();
        return true;
    });
    co_await draining;
    figures.summariesSeconds = metadata::secondsNow() - drainStart;
    auto searching = onWorker(workers, [step = runSearches] { return step(searches()); });
    auto queries = co_await searching;
    if (!queries) co_return fail(queries.error());
    figures.queries = *queries;
    // Read after the searches so that stalls during every step count; with no watchdog the block
    // shows a longest stall of 0 and no hangs.
    if (watchdog) {
        figures.longestStall = watchdog->longest();
        figures.stalls = watchdog->stalls();
    }
    const auto text = block(figures);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    endRun();
}

}  // namespace tomery::app
