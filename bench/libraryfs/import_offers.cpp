// An import run of 1,000 offers made from the sample books (each file made unique by a tail of its own), against
// copying and hashing the same bytes one file after another.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"

namespace fs = std::filesystem;
using namespace tomery;

int main(int argc, char** argv) {
    const int offers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const fs::path fixtures = testsupport::fixturesDir();
    std::vector<fs::path> samples;
    // With an error code, a missing folder gives an empty listing instead of an exception, and the
    // check for empty samples below reports it.
    std::error_code listing;
    for (const char* folder : {"books", "kindle"})
        for (const auto& entry : fs::directory_iterator(fixtures / folder, listing))
            if (entry.path().extension() == ".epub" || entry.path().extension() == ".mobi")
                samples.push_back(entry.path());
    if (samples.empty()) {
        std::fprintf(stderr, "no sample books in %s\n", fixtures.c_str());
        return 1;
    }
    // Directory order isn't specified; sorting gives offer number i the same sample on each run.
    std::sort(samples.begin(), samples.end());

    const fs::path root = fs::temp_directory_path() / ("tomery-import-bench-" + std::to_string(getpid()));
    std::vector<fs::path> files;
    std::uintmax_t bytes = 0;
    for (int i = 0; i < offers; ++i) {
        const fs::path& sample = samples[static_cast<std::size_t>(i) % samples.size()];
        // At most 100 files to a folder: offer 250 becomes in/2/250 with its sample's extension,
        // which has to stay as it tells the format.
        const fs::path file = root / "in" / std::to_string(i / 100) / (std::to_string(i) + sample.extension().string());
        fs::create_directories(file.parent_path());
        fs::copy_file(sample, file);
        // Samples repeat once i passes their number, so the appended number gives each copy
        // different bytes and a different hash. Without it, repeats could be taken for duplicates
        // and the count of added books would fall short.
        std::ofstream(file, std::ios::binary | std::ios::app) << "\n" << i;
        // The stream above has closed by now, so the size includes the tail.
        bytes += fs::file_size(file);
        files.push_back(file);
    }

    // Baseline: each file copied once and hashed once, one after another.
    bench::Stopwatch watch;
    // Works on the same files as the import, and leaves them in place for it. Any failed hash ends
    // the run, since a baseline over fewer files would be too fast.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!libraryfs::fileSHA256(files[i])) return 1;
        const fs::path copy = root / "baseline" / (std::to_string(i) + files[i].extension().string());
        fs::create_directories(copy.parent_path());
        fs::copy_file(files[i], copy);
    }
    const double baseline = watch.seconds();

    libraryfs::Engine::Setup setup;
    // Catalog, library, inputs and baseline copies all lie under `root`, so one removal at the end
    // clears them.
    setup.folder = root / "data";
    auto engine = libraryfs::Engine::open(setup);
    if (!engine) {
        std::fprintf(stderr, "no catalog: %s\n", engine.error().description().c_str());
        return 1;
    }
    (void)engine->settings()->set(catalog::SettingKeys::libraryLocation(), (root / "Library").string()).wait();
    (void)engine->settings()->set(catalog::SettingKeys::matchByTitle(), false).wait();
    // The run's side-by-side reads and writes take part on a pool of its own, as the engine's would.
    const auto workers = std::make_shared<catalog::WorkerPool>(libraryfs::processorWidth());
    // Built by hand on the engine's own stores and covers folder, so the run writes to a real
    // catalog.
    libraryfs::ImportPipeline pipeline{engine->books(), engine->settings(),
                                       std::make_shared<libraryfs::CoverThumbnails>(engine->coversFolder()),
                                       engine->files(), {}, {}, engine->jobs(), workers};
    // Making the offers and starting the job happen before the watch is restarted, so only the run
    // itself is timed.
    auto made = libraryfs::ImportPipeline::makeOffers(files);
    const auto job = engine->jobs()->start("Adding books", static_cast<std::int64_t>(made.size()));
    watch.restart();
    // If no job could be started, the run goes ahead with job number 0.
    auto tally = pipeline.run(std::move(made), job.value_or(0), false, true, 0);
    const double seconds = watch.seconds();
    // The pool and the engine are stopped before the result is looked at, so the failure path
    // leaves neither running.
    workers->stop();
    engine->stop();
    // Every offer must have been added: a single one refused or left out voids the figure, as the
    // rate is worked out from `offers`.
    if (!tally || tally->added != offers) {
        std::fprintf(stderr, "the run failed: %s\n", tally ? tally->summary("Added").c_str() : tally.error().message.c_str());
        return 1;
    }

    std::printf("%d offers of the sample books, %.1f MB\n", offers, static_cast<double>(bytes) / 1e6);
    // The same result twice: 1,000 offers in 4 s against 2 s print as 250 against 500 offers/s
    // here and as 4 against 2 s below. A higher rate is better, but a lower time.
    bench::printRatio("import run, offers/s", offers / seconds, offers / baseline, "offers/s");
    bench::printRatio("import run (goal: at most 2x the baseline), s", seconds, baseline, "s");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
