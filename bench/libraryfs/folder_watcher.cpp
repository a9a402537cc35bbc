// The folder watcher's cost: CPU time while it watches a folder where nothing waits (against a plain sleeping
// thread), and a burst of 1,000 book files settled and offered (against the settle time and a plain listing).
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "BenchSupport.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"

using namespace tomery;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the work at once on the thread that posts it, so no queue adds a delay between the
// watcher's offer and the count.
class InlineExecutor final : public catalog::Executor {
public:
    void post(std::function<void()> work) override { work(); }
};

// RUSAGE_SELF sums user and system time over all threads of the process, so work on the watcher's
// own thread is counted as well. 2 s and 500,000 µs come out as 2.5.
double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds the whole process spends over `span`.
double cpuOver(std::chrono::milliseconds span) {
    const double before = processCPUSeconds();
    // The measuring thread sleeps too, so what it adds itself is next to nothing.
    std::this_thread::sleep_for(span);
    return processCPUSeconds() - before;
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("tomery-watcher-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "Downloads");
    fs::create_directories(root / "Library");
    auto pool = catalog::TomeryDatabase::open(root / "data");
    if (!pool) {
        std::fprintf(stderr, "catalog: %s\n", pool.error().description().c_str());
        return 1;
    }
    // Each setting below is waited for, so all of them are stored before the watcher is created
    // from these settings.
    auto settings = std::make_shared<catalog::SettingsStore>(*pool);
    (void)settings->set(catalog::SettingKeys::libraryLocation(), (root / "Library").string()).wait();
    (void)settings->set(catalog::SettingKeys::watchFolderEnabled(), true).wait();
    (void)settings->set(catalog::SettingKeys::watchFolder(),
                        catalog::WatchedFolder{(root / "Downloads").string(), std::nullopt})
        .wait();

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t offeredFiles = 0;
    int offers = 0;
    // May be called from another thread than main's, so the counters change under the mutex. It
    // adds up, since a burst can arrive in several calls.
    auto offer = [&](const std::vector<fs::path>& paths) {
        std::lock_guard lock(mutex);
        offeredFiles += paths.size();
        ++offers;
        changed.notify_all();
    };

    // Idle: nothing waits, so the watcher's thread should sleep in the kernel the whole time.
    constexpr auto idleSpan = 3000ms;
    double baselineCPU = 0;
    {
        // The jthread joins at the end of this block, so the sleeping thread is gone before the
        // watcher is measured.
        std::jthread sleeper([&] { std::this_thread::sleep_for(idleSpan); });
        baselineCPU = cpuOver(idleSpan);
    }
    auto watcher = libraryfs::FolderWatcher::create(settings, offer, std::make_shared<InlineExecutor>());
    // Started only after the baseline was taken; otherwise its thread would be counted on both
    // sides.
    watcher->start(false);
    const double watchingCPU = cpuOver(idleSpan);
    std::printf("idle over %.1f s (process CPU, ms): watcher %.3f, plain sleeping thread %.3f\n",
                idleSpan.count() / 1000.0, watchingCPU * 1000, baselineCPU * 1000);
    bench::printRatio("idle CPU, watcher vs sleeping thread (ms)", watchingCPU * 1000, baselineCPU * 1000, "ms");

    // A burst of 1,000 files, written as fast as they come.
    constexpr int burst = 1000;
    const std::string content(16 * 1024, 'b');
    // Taken before the files are written, so the burst's CPU figure includes writing them as well
    // as the watcher's work.
    const double cpuBefore = processCPUSeconds();
    bench::Stopwatch clock;
    for (int i = 0; i < burst; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "book-%04d.epub", i);
        // The temporary stream closes at the end of the statement, so each file is complete before
        // the next one is begun.
        std::ofstream(root / "Downloads" / name, std::ios::binary) << content;
    }
    const double written = clock.seconds();
    {
        std::unique_lock lock(mutex);
        // The condition is checked on every wake-up, so an offer of part of the files, or one made
        // before the wait began, is handled. After 120 s the wait gives up, the figures are still
        // printed and the exit code tells of the shortfall.
        changed.wait_for(lock, 120s, [&] { return offeredFiles >= burst; });
    }
    // The clock has run since the first write: with 0.2 s of writing and 2.5 s on the clock, the
    // offer came 2.3 s after the last write.
    const double offeredAfter = clock.seconds() - written;
    const double burstCPU = processCPUSeconds() - cpuBefore;

    bench::Stopwatch listing;
    constexpr int listings = 20;
    std::size_t listed = 0;
    for (int i = 0; i < listings; ++i) listed += libraryfs::FolderWatcher::listFolder(root / "Downloads").size();
    // A single listing is short, so the average of 20 is used.
    const double oneListing = listing.seconds() / listings;

    std::printf("burst of %d files: written in %.3f s, %zu offered in %d call(s) %.3f s after the last write\n", burst,
                written, offeredFiles, offers, offeredAfter);
    // The 2.0 is the settle time in seconds, written here by hand; it has to follow if the
    // watcher's own value changes.
    bench::printRatio("offered after last write vs settle time (s)", offeredAfter, 2.0, "s");
    bench::printRatio("burst CPU vs one listing of the folder (ms)", burstCPU * 1000, oneListing * 1000, "ms");
    std::printf("(one listing finds %zu files)\n", listed / listings);

    // Stops the watcher before its folder is deleted, so the clean-up isn't seen as a change in
    // the folder.
    watcher->stop();
    std::error_code error;
    fs::remove_all(root, error);
    return offeredFiles == burst ? 0 : 1;
}
