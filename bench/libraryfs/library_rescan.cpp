// A second in-place run of the folder importer over 2,000 unchanged EPUBs, against a bare walk of the same tree
// that asks each entry for its kind, size and modification time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"

namespace fs = std::filesystem;
using namespace tomery;

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const fs::path fixtures = testsupport::fixturesDir();
    const fs::path sample = fixtures / "books" / "hefty-water.epub";
    if (!fs::exists(sample)) {
        std::fprintf(stderr, "no sample book %s\n", sample.c_str());
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / ("tomery-rescan-bench-" + std::to_string(getpid()));
    for (int i = 0; i < books; ++i) {
        // Twenty books to an author: book 45 goes to "Author 2/Book 45". All books are copies of
        // one sample and differ only in their path.
        const fs::path folder = root / "Shelf" / ("Author " + std::to_string(i / 20)) / ("Book " + std::to_string(i));
        fs::create_directories(folder);
        fs::copy_file(sample, folder / "book.epub");
    }

    auto db = catalog::TomeryDatabase::openThenPrepare(root / "data");
    if (!db) return 1;
    auto store = std::make_shared<catalog::BookStore>(*db);
    auto jobs = std::make_shared<catalog::JobStore>(*db, [](const catalog::JobEnd&) {});
    libraryfs::LibraryImporter importer(store, jobs, nullptr, nullptr);
    // Fills the catalog and isn't timed. It has to find every book, or the later runs would meet
    // files that are new to them.
    auto first = importer.run(root / "Shelf");
    if (!first || first->found != books) return 1;

    const int rounds = 5;
    bench::Stopwatch watch;
    std::uintmax_t seen = 0;
    for (int r = 0; r < rounds; ++r) {
        std::error_code ec;
        // The error code keeps the walk from throwing; an error ends the round's loop instead.
        for (fs::recursive_directory_iterator it(root / "Shelf", ec), end; !ec && it != end; it.increment(ec)) {
            // The answers go into a count that is printed, so the size query can't be dropped as
            // unused. The count grows over all rounds and is divided by them when printed.
            if (it->is_regular_file(ec)) seen += it->file_size(ec) > 0 ? 1 : 0;
            (void)it->last_write_time(ec);
        }
    }
    const double walk = watch.seconds() / rounds;

    watch.restart();
    for (int r = 0; r < rounds; ++r) {
        auto again = importer.run(root / "Shelf");
        // A changed book would mean that the run did more than recognise unchanged files, so the
        // measurement is given up.
        if (!again || again->changed != 0) return 1;
    }
    const double rescan = watch.seconds() / rounds;

    // The folders are one per book, one per 20 books for the authors, and Shelf itself: 2,000
    // books give 2,000 + 100 + 1 = 2,101.
    std::printf("%d unchanged EPUBs in %d folders (%ju files walked)\n", books, books + books / 20 + 1,
                seen / rounds);
    bench::printRatio("second run (goal: at most 2x the walk), ms", rescan * 1000, walk * 1000, "ms");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
