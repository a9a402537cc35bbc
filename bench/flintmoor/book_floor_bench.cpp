// The build of each sample book (AZW3, no validation) against the floor of any build: reading every entry of the
// EPUB and compressing it once (unzip -p | gzip), both timed in this run, in turns; the median of five runs each.
// With FLINTMOOR_OTHER naming another flintmoor binary, its builds are timed in the same turns. Also the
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
#include <cstdlib>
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

// Five runs of each command, taken in turn so that a change in the machine's load falls on all of them; the
// median of each. A failed run fails its command.
std::vector<Run> medians_of_five(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::vector<double>> times(commands.size()), cpu(commands.size());
    std::vector<long long> peak(commands.size(), 0);
    std::vector<bool> failed(commands.size(), false);
    for (int i = 0; i < 5; ++i)
        for (std::size_t c = 0; c < commands.size(); ++c) {
            if (failed[c]) continue;
            const Run r = run(commands[c]);
            if (r.seconds < 0) {
                failed[c] = true;
                continue;
            }
            times[c].push_back(r.seconds);
            cpu[c].push_back(r.cpu);
            peak[c] = std::max(peak[c], r.peak);
        }
    std::vector<Run> out;
    for (std::size_t c = 0; c < commands.size(); ++c)
        out.push_back(failed[c] ? Run{} : Run{bench::percentile(times[c], 0.5), bench::percentile(cpu[c], 0.5), peak[c]});
    return out;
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
    const fs::path fixtures = testsupport::fixturesDir();
    std::vector<fs::path> books;
    for (const auto& e : fs::directory_iterator(fixtures / "books"))
        if (e.path().extension() == ".epub") books.push_back(e.path());
    std::sort(books.begin(), books.end());
    if (fs::exists(fixtures / "covers/se-jekyll-and-hyde.epub")) books.push_back(fixtures / "covers/se-jekyll-and-hyde.epub");
    if (books.empty()) return std::printf("no sample books in %s\n", fixtures.c_str()), 1;
    // FLINTMOOR_OTHER: another converter binary (an earlier build, say) timed in the same turns.
    const char* other_env = std::getenv("FLINTMOOR_OTHER");
    const std::string other = other_env ? other_env : "";
    const fs::path out = fs::temp_directory_path() / fmt::format("flintmoor-floor-bench-{}.azw3", ::getpid());
    for (const auto& book : books) {
        const auto name = book.stem().string();
        std::vector<std::vector<std::string>> commands{
            {"/bin/sh", "-c", "unzip -p \"$0\" | gzip -c > /dev/null", book.string()},
            {testsupport::builtProgram("flintmoor"), "build", "--no-validate", book.string(), "-o", out.string()}};
        if (!other.empty()) commands.push_back({other, "build", "--no-validate", book.string(), "-o", out.string()});
        const auto runs = medians_of_five(commands);
        const Run& floor = runs[0];
        const Run& built = runs[1];
        if (floor.seconds < 0 || built.seconds < 0) {
            std::printf("%s: a run failed\n", name.c_str());
            continue;
        }
        bench::printRatio(fmt::format("{} build vs unzip|gzip", name).c_str(), built.seconds * 1e3, floor.seconds * 1e3, "ms");
        bench::printRatio(fmt::format("{} build CPU vs unzip|gzip", name).c_str(), built.cpu * 1e3, floor.cpu * 1e3, "ms CPU");
        if (runs.size() > 2 && runs[2].seconds >= 0) {
            bench::printRatio(fmt::format("{} other build vs unzip|gzip", name).c_str(), runs[2].seconds * 1e3,
                              floor.seconds * 1e3, "ms");
            bench::printRatio(fmt::format("{} other build CPU vs unzip|gzip", name).c_str(), runs[2].cpu * 1e3,
                              floor.cpu * 1e3, "ms CPU");
        }
        bench::printRatio(fmt::format("{} peak memory vs unpacked", name).c_str(), static_cast<double>(built.peak),
                          static_cast<double>(unpacked_size(book)), "bytes");
    }
    fs::remove(out);
    return 0;
}
