// Comic page shaping: 100 generated 2000 x 3000 pages processed on one thread (the baseline) and on every core;
// pages per second and the peak memory of the run.
#include "BenchSupport.hpp"
#include "comic/comic.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// Written from 8 different images in turn, so images 0 to 3 are used 13 times and 4 to 7 are used
// 12 times.
constexpr int kPages = 100;

// A page with white margins, a 2 x 2 panel grid and textured artwork, written as PNG.
std::string make_page(int n) {
    // One byte for each pixel, 6,000,000 bytes in all.
    comic::Raster r{2000, 3000, 1, std::vector<std::uint8_t>(2000u * 3000u)};
    for (int y = 0; y < 3000; ++y)
        for (int x = 0; x < 2000; ++x) {
            // Margins of 60 pixels, and gutters of 23 pixels around the middle: x from 989 to
            // 1011, and y from 1489 to 1511.
            bool white = x < 60 || x >= 1940 || y < 60 || y >= 2940 || std::abs(x - 1000) < 12 || std::abs(y - 1500) < 12;
            // Artwork stays at 229 or below, so it never equals the white of 255. The tone changes
            // in blocks of 7 by 5 pixels: x 700, y 500 on page 1 gives 2031 % 230 = 191.
            r.row(y)[x] = white ? 255 : static_cast<std::uint8_t>(((x / 7) * 13 + (y / 5) * 7 + n * 31) % 230);
        }
    return comic::encode_png(r).value();
}

double run(const std::vector<fs::path>& pages, int threads) {
    // The limit holds only while this object lives, so each run sets its own and the next one
    // starts without it.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const auto profile = *comic::find_device("paperwhite");
    comic::PageSettings settings;
    // Sized beforehand so that each task writes only its own slot and no lock is needed.
    std::vector<comic::PageResult> results(pages.size());
    bench::Stopwatch watch;
    tbb::parallel_for(std::size_t{0}, pages.size(),
                      [&](std::size_t i) { results[i] = comic::process_page(i, pages.size(), pages[i], profile, settings); });
    double seconds = watch.seconds();
    // Checked after the clock has been read, so that printing does not count in the rate.
    for (const auto& r : results)
        if (r.parts.empty()) std::fprintf(stderr, "page %zu failed\n", r.index);
    return static_cast<double>(pages.size()) / seconds;
}

}  // namespace

int main() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/flintmoor-comic-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir(pattern);
    std::vector<fs::path> pages;
    std::vector<std::string> images(8);
    // Drawing and encoding happen here, ahead of both timed runs.
    tbb::parallel_for(0, 8, [&](int i) { images[static_cast<std::size_t>(i)] = make_page(i); });
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(dir / ("page" + std::to_string(i) + ".png"));
        std::ofstream(pages.back(), std::ios::binary) << images[static_cast<std::size_t>(i % 8)];
    }
    // Frees the encoded images, since the runs read the pages from disk.
    images.clear();

    std::fprintf(stderr, "pages generated\n");
    const int cores = tbb::info::default_concurrency();
    const double single = run(pages, 1);
    const double all = run(pages, cores);
    std::printf("comic pages (%d x 2000x3000, paperwhite)\n", kPages);
    // The baseline is set against itself to give the reference line; the next ratio uses the same
    // figure.
    bench::printRatio("pages/s, 1 thread (baseline)", single, single, "pages/s");
    char label[64];
    std::snprintf(label, sizeof label, "pages/s, %d threads", cores);
    bench::printRatio(label, all, single, "pages/s");
    // Read after both runs, so one figure covers the two of them.
    std::printf("peak resident memory: %.1f MB\n", static_cast<double>(bench::peakResidentBytes()) / 1048576.0);
    fs::remove_all(dir);
    return 0;
}
