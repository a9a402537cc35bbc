// A catalog backup while a writer keeps writing: the backup's time against the same backup on a quiet catalog, and
// the writer's worst wait during the backup against its worst wait without one.
// Usage: bench_catalog_backup_while_writing [book count, default 200000]
#include "BenchSupport.hpp"
#include "CatalogBench.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

using namespace tomery::catalog;
namespace fs = std::filesystem;

namespace {

const char* words[] = {"night", "river", "garden", "stone", "café", "winter", "letters", "empire", "silence",
                       "harbour", "Zoë", "mirror", "forest", "glass", "summer", "crown", "shadow", "road"};

std::string phrase(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += words[rng() % std::size(words)];
    }
    return out;
}

using bench::fail;

// The fixed seed makes each run with the same count build the same books, so timings of two runs
// compare like with like. A book draws 45 words: 3 for the title, 2 for the author, 40 for the
// summary.
void fill(DatabaseWriter& db, int count) {
    std::mt19937 rng(7);
    constexpr int batch = 2000;
    // One transaction per 2,000 books spares a commit per row. std::min cuts the last batch short,
    // so a count of 4,500 is written as 2,000, 2,000 and 500.
    for (int start = 0; start < count; start += batch) {
        auto written = db.write([&](Connection& c) -> DbResult<void> {
            for (int i = start; i < std::min(count, start + batch); ++i) {
                const std::string title = phrase(rng, 3), author = phrase(rng, 2);
                auto s = c.execute(
                    "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                    "\"author\", \"authorSort\", \"summary\", \"tagsText\", \"addedAt\", \"isManaged\") "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                    {fmt::format("/library/{}/{}.epub", author, i), 100000 + i, 1.7e9 + i, title, title, author,
                     author, phrase(rng, 40), "fiction, novel", 1.7e9 + i});
                if (!s) return s;
            }
            return {};
        });
        if (!written) fail(written.error().description());
    }
}

// Writes small transactions (one book's title) until stopped, keeping every write's time.
class Writer {
public:
    explicit Writer(DatabaseWriter& db, int books) : db_(db), books_(books) {}
    void start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            std::mt19937 rng(11);
            while (!stop.stop_requested()) {
                // The remainder runs from 0 to books_ - 1, and adding 1 shifts it to 1 to books_,
                // for ids that count from 1. books_ is the divisor, so it has to be above zero.
                const auto id = static_cast<std::int64_t>(rng() % books_) + 1;
                bench::Stopwatch watch;
                auto s = db_.write([&](Connection& c) {
                    return c.execute("UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?", {phrase(rng, 3), id});
                });
                // Covers the whole db_.write call, so time spent waiting for a turn to write
                // counts along with the update; the 1 ms pause below does not.
                const double took = watch.seconds();
                if (!s) fail(s.error().description());
                if (recording_) {
                    waits_.push_back(took);
                    // The load and the store are separate steps, which is enough because no other
                    // thread changes worst_.
                    worst_ = std::max(worst_.load(), took);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Starts recording afresh (called from the measuring thread while the writer runs; the writer's values are
    // read only after stop()).
    void record() { recording_ = true; }
    // Recording ends first, so a write still under way is not counted. After the join the writer
    // thread no longer touches waits_, which lets writes() and percentile() read it without a
    // lock.
    void stop() {
        recording_ = false;
        thread_.request_stop();
        thread_.join();
    }
    double worst() const { return worst_; }
    std::size_t writes() const { return waits_.size(); }
    // Sorts waits_ in place, so call it only after stop(). The index is p times the size, cut to a
    // whole number: 250 waits at 0.99 give 247.5, so index 247. The cap keeps p = 1 on the last
    // element, and no waits give 0.
    double percentile(double p) {
        if (waits_.empty()) return 0;
        std::sort(waits_.begin(), waits_.end());
        return waits_[std::min(waits_.size() - 1, static_cast<std::size_t>(p * waits_.size()))];
    }

private:
    DatabaseWriter& db_;
    int books_;
    std::jthread thread_;
    std::atomic<bool> recording_{false};
    std::atomic<double> worst_{0};
    std::vector<double> waits_;
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::string pattern = (fs::temp_directory_path() / "tomery-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("no temporary folder");
    const fs::path folder = pattern;
    {
        auto opened = TomeryDatabase::open(folder);
        if (!opened) fail(opened.error().description());
        auto db = *opened;
        bench::Stopwatch filling;
        fill(*db, count);
        (void)db->writeWithoutTransaction([](Connection& c) { return c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
        // The truncating checkpoint has just moved the write-ahead log into the main database
        // file; without it the size printed here could leave out pages still in the log.
        fmt::print("catalog of {} books, {:.1f} MB, filled in {:.1f} s\n", count,
                   static_cast<double>(fs::file_size(folder / "tomery.sqlite")) / 1e6, filling.seconds());

        auto jobs = std::make_shared<JobStore>(db, [](const JobEnd& end) {
            if (end.outcome != JobEnd::Outcome::finished) fail("backup failed: " + end.detail.value_or(""));
        });
        auto clock = std::chrono::system_clock::now();
        // The lambda holds clock by reference, so moving clock on later changes the time this same
        // store sees.
        BackupStore store(db, SettingsStore(db), jobs, folder, [&] { return clock; });

        // The backup on a quiet catalog.
        bench::Stopwatch quietWatch;
        store.backUp();
        const double quiet = quietWatch.seconds();

        // The writer alone, for about as long as a backup takes.
        Writer alone(*db, count);
        alone.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        alone.record();
        // A quiet backup of 0.2 s still gives the writer a full second of recording, so its worst
        // wait rests on more than a few writes.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(quiet, 1.0)));
        alone.stop();

        // The writer while the backup runs (the next day's file, so nothing is replaced).
        clock += std::chrono::hours(24);
        Writer during(*db, count);
        during.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        during.record();
        bench::Stopwatch busyWatch;
        store.backUp();
        // Taken before stop(), whose join may have to wait for a last write that is no part of the
        // backup.
        const double busy = busyWatch.seconds();
        during.stop();

        fmt::print("backup {:.3f} s quiet, {:.3f} s with the writer; writes: {} alone, {} during the backup\n", quiet,
                   busy, alone.writes(), during.writes());
        bench::printRatio("backup time while writing (ms)", busy * 1e3, quiet * 1e3, "ms");
        bench::printRatio("writer's worst wait during backup (ms)", during.worst() * 1e3, alone.worst() * 1e3, "ms");
        bench::printRatio("writer's 99th percentile wait during backup (ms)", during.percentile(0.99) * 1e3,
                          alone.percentile(0.99) * 1e3, "ms");
        // A ratio near 1 means some write waited about as long as the whole backup took; a small
        // one means writes got through while it ran.
        bench::printRatio("writer's worst wait against the backup's time (ms)", during.worst() * 1e3, busy * 1e3,
                          "ms");
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
