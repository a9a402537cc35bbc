// Validation speed on the largest sample book (by unpacked size) against reading and parsing its files alone:
// every manifest file read, every XML document parsed, every stylesheet tokenised.
#include "BenchSupport.hpp"
#include "markup/css.hpp"
#include "kdp_rules.hpp"
#include "profile.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// Picks the sample book with the most unpacked bytes and times the KDP checks on it against merely
// reading and parsing its manifest files. Both sides work on the same opened package and are timed
// as the median of the same number of runs. One untimed parse goes first, so that neither side
// pays for a cold file cache.
std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// Reads every manifest file and parses what is markup or a stylesheet; gives a figure so nothing is optimised away.
std::size_t parse_files(const opf::Package& package) {
    std::size_t work = 0;
    for (const auto& item : package.manifest_items) {
        // A file that cannot be opened yields an empty string, so it adds no bytes and does not
        // stop the pass.
        std::ifstream in(package.base_dir / item.href, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        work += bytes.size();
        const std::string& type = item.media_type;
        if (type == "text/css") {
            work += css::tokenize(bytes).size();
        } else if (type.ends_with("xml")) {
            // The suffix test takes in application/xhtml+xml, image/svg+xml and
            // application/x-dtbncx+xml alike; other types, such as JPEG, are only read.
            pugi::xml_document doc;
            if (doc.load_buffer(bytes.data(), bytes.size())) ++work;
        }
    }
    return work;
}

// Calls `f` `runs` times and returns the middle time, so one slow run does not shift the result.
// `runs` must be at least 1. Five runs give the third fastest, times[2]; an even count gives the
// upper of the two middle ones.
template <typename F>
double median_seconds(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        bench::Stopwatch watch;
        f();
        times.push_back(watch.seconds());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> books;
    if (argc > 1) {
        books.emplace_back(argv[1]);
    } else if (const fs::path dir = testsupport::fixturesDir(); fs::is_directory(dir / "books")) {
        for (const auto& entry : fs::directory_iterator(dir / "books"))
            if (entry.path().extension() == ".epub") books.push_back(entry.path());
    }
    if (books.empty()) return std::printf("no sample books found\n"), 1;

    std::optional<opf::ExtractedEpub> largest;
    fs::path largest_name;
    std::uintmax_t largest_bytes = 0;
    for (const auto& path : books) {
        auto epub = opf::open_epub(path);
        // A book that does not open is passed over, so one bad sample does not end the benchmark.
        if (!epub) continue;
        const std::uintmax_t bytes = folder_bytes(epub->folder());
        // The strict comparison keeps the first of two equally large books, and a book of zero
        // bytes is never chosen.
        if (bytes > largest_bytes) {
            largest_bytes = bytes;
            largest_name = path.filename();
            largest = std::move(*epub);
        }
    }
    if (!largest) return std::printf("no sample book could be opened\n"), 1;
    auto book = profile::open_book(largest->opf_path(), largest->folder());
    if (!book) return std::printf("cannot open %s: %s\n", largest_name.c_str(), book.error().c_str()), 1;

    std::size_t findings = 0, work = 0;
    parse_files(book->package);  // warm the file cache
    const int runs = 5;
    const double parse = median_seconds(runs, [&] { work += parse_files(book->package); });
    // `findings` is overwritten on each run and ends as the count of the last one, while `work`
    // above adds up over the timed runs.
    const double validate = median_seconds(runs, [&] { findings = kdp_rules::run_kdp_checks(book->package).size(); });
    std::printf("%s: %ju bytes unpacked, %zu manifest items, %zu findings (median of %d runs)\n", largest_name.c_str(),
                largest_bytes, book->package.manifest_items.size(), findings, runs);
    bench::printRatio("validate vs reading and parsing its files", validate * 1000, parse * 1000, "ms");
    // The exit status is 1 when the timed passes read nothing at all.
    return work == 0;
}
