// Dictionary build of 20,000 headwords with inflections (from the system word list): wall time on all cores
// against 1 thread, and peak memory against the size of the input documents.
#include "BenchSupport.hpp"
#include "dict/dict_build.hpp"
#include "mobi/mobi_check.hpp"
#include "epub/opf.hpp"

#include "../../tests/flintmoor/dictionary_samples.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <cstdlib>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// Fills bytes only when the build succeeds; a failed build ends the whole program, so callers need
// not check the time. The clock stops before the result is moved out.
double time_build(const opf::Package& package, int threads, std::string& bytes) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    mobi::DictionaryBuildOptions options;
    // Fixed, so that the time of day cannot make the two builds differ when main compares their
    // bytes.
    options.timestamp = 1;
    bench::Stopwatch watch;
    auto built = mobi::build_dictionary_bytes(package, options, [](std::string_view) {});
    const double seconds = watch.seconds();
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        std::exit(1);
    }
    bytes = std::move(*built);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path word_list = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/share/dict/american-english");
    // A missing word list counts as a skip, not a failure, hence the exit status 0.
    if (!fs::exists(word_list)) {
        std::printf("no word list at %s (install wamerican); skipped\n", word_list.c_str());
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("flintmoor-dict-bench-{}", ::getpid());
    const auto generated = dictionary_samples::write_word_list_dictionary(dir, 20000, word_list);
    const std::size_t input = generated.document_bytes;
    auto package = opf::load_package(generated.opf);
    if (!package) {
        std::fprintf(stderr, "cannot load the package: %s\n", package.error().c_str());
        return 1;
    }
    // Taken once the package is loaded, so that the growth printed below leaves out what
    // generating and loading the input needed. If the peak stands at 120 MB here and 300 MB after
    // the builds, the growth is 180 MB.
    const long long before = bench::peakResidentBytes();
    std::string one, all;
    // The first result is kept for the comparison, so its bytes are still in memory while the
    // second build runs.
    const double t1 = time_build(*package, 1, one);
    const double tn = time_build(*package, tbb::info::default_concurrency(), all);
    const long long peak = bench::peakResidentBytes();

    const fs::path out = dir / "dict.mobi";
    // Only the build made on all cores is read back; the comparison with the other one extends the
    // result to both.
    dictionary_samples::write_file(out, all);
    mobi_check::ReadbackOptions readback;
    readback.dictionary = true;
    auto report = mobi_check::self_check_mobi(out, readback);
    // An error count of 999 means that the readback gave no report at all.
    std::printf("20,000 headwords: %zu bytes of documents, %zu bytes built, %d cores, identical output: %s, readback "
                "P0 errors: %zu\n",
                input, all.size(), tbb::info::default_concurrency(), one == all ? "yes" : "NO",
                report ? report->errors.size() : 999);
    // These are times, so a smaller ratio is better: 2 s on all cores against 8 s on one thread is
    // 0.25.
    bench::printRatio("dictionary build wall time, all cores vs 1 thread", tn, t1, "s");
    bench::printRatio("peak resident memory vs input documents", static_cast<double>(peak) / 1e6,
                      static_cast<double>(input) / 1e6, "MB");
    bench::printRatio("memory growth of the builds vs input documents", static_cast<double>(peak - before) / 1e6,
                      static_cast<double>(input) / 1e6, "MB");
    std::error_code ec;
    // With an error code given, a failed removal does not throw, and the exit status below still
    // gets out.
    fs::remove_all(dir, ec);
    // The status depends on the output alone, on identical bytes and a readback without errors;
    // the time and memory ratios do not change it.
    return one == all && report && report->errors.empty() ? 0 : 1;
}
