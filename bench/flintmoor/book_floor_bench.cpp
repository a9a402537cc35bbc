// The build of each sample book (AZW3, no validation) against the floor of any build: reading every entry of the
// EPUB and compressing it once (unzip -p | gzip), both timed in this run; the median of five runs each. Also the
// build's peak memory against the book's unpacked size. Wall time is what the ratio is about; CPU time (user and
// system, the pipeline's processes included) is shown beside it.
#include "BenchSupport.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = -1;
    double cpu = -1;
    long long peak = -1;
};

// One run of `args`: wall time and peak resident bytes; seconds -1 on failure.
Run run(const std::vector<std::string>& args) {
    const auto done = bench::runProgram(args);
    return done.ok ? Run{done.seconds, done.cpuSeconds, done.peakBytes} : Run{};
}

Run median_of_five(const std::vector<std::string>& args) {
    std::vector<double> times, cpu;
    long long peak = 0;
    for (int i = 0; i < 5; ++i) {
        const Run r = run(args);
        if (r.seconds < 0) return r;
        times.push_back(r.seconds);
        cpu.push_back(r.cpu);
        peak = std::max(peak, r.peak);
    }
    return {bench::percentile(times, 0.5), bench::percentile(cpu, 0.5), peak};
}

std::size_t unpacked_size(const fs::path& epub) {
    std::size_t total = 0;
    if (zip_t* za = zip_open(epub.c_str(), ZIP_RDONLY, nullptr)) {
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) total += st.size;
        }
        zip_discard(za);
    }
    return total;
}

}  // namespace

int main() {
    const fs::path fixtures = bench::fixturesFolder();
    std::vector<fs::path> books;
    for (const auto& e : fs::directory_iterator(fixtures / "books"))
        if (e.path().extension() == ".epub") books.push_back(e.path());
    std::sort(books.begin(), books.end());
    if (fs::exists(fixtures / "covers/se-jekyll-and-hyde.epub")) books.push_back(fixtures / "covers/se-jekyll-and-hyde.epub");
    if (books.empty()) return std::printf("no sample books in %s\n", fixtures.c_str()), 1;
    const fs::path out = fs::temp_directory_path() / fmt::format("flintmoor-floor-bench-{}.azw3", ::getpid());
    for (const auto& book : books) {
        const auto name = book.stem().string();
        const Run floor = median_of_five({"/bin/sh", "-c", "unzip -p \"$0\" | gzip -c > /dev/null", book.string()});
        const Run built = median_of_five({FLINTMOOR_EXE, "build", "--no-validate", book.string(), "-o", out.string()});
        if (floor.seconds < 0 || built.seconds < 0) {
            std::printf("%s: a run failed\n", name.c_str());
            continue;
        }
        bench::printRatio(fmt::format("{} build vs unzip|gzip", name).c_str(), built.seconds * 1e3, floor.seconds * 1e3, "ms");
        bench::printRatio(fmt::format("{} build CPU vs unzip|gzip", name).c_str(), built.cpu * 1e3, floor.cpu * 1e3, "ms CPU");
        bench::printRatio(fmt::format("{} peak memory vs unpacked", name).c_str(), static_cast<double>(built.peak),
                          static_cast<double>(unpacked_size(book)), "bytes");
    }
    fs::remove(out);
    return 0;
}
