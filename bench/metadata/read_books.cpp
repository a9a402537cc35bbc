// readMetadata over the sample books and readText on the largest, against simply reading the same files' bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "Metadata/EPUBFile.hpp"

namespace fs = std::filesystem;
using tomery::metadata::EPUBFile;

namespace {

// Reads the whole file in one go into a buffer of its size. The answer mixes in the middle byte,
// so the contents are used and the read can't be dropped; an empty file adds 0 there.
std::size_t readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<std::size_t>(in.gcount()) + static_cast<unsigned char>(bytes.empty() ? 0 : bytes[bytes.size() / 2]);
}

// Runs `work` over the books until at least `seconds` have passed; answers files per second.
template <class Work>
double filesPerSecond(const std::vector<fs::path>& books, double seconds, Work&& work) {
    bench::Stopwatch watch;
    std::size_t files = 0;
    // The time is checked only between full passes, so each book counts equally often and even a
    // slow set is read once. With passes of 0.3 s and a limit of 1 s, four passes run, and the
    // rate is taken over the full 1.2 s.
    do {
        for (const auto& book : books) {
            work(book);
            ++files;
        }
    } while (watch.seconds() < seconds);
    return static_cast<double>(files) / watch.seconds();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : testsupport::fixturesDir() / "books";
    std::vector<fs::path> books;
    // A folder that can't be opened gives an empty list instead of an exception, and the check
    // below reports it.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".epub") books.push_back(entry.path());
    if (books.empty()) {
        std::fprintf(stderr, "no sample books in %s\n", folder.c_str());
        return 1;
    }
    std::sort(books.begin(), books.end());
    // Of several files of the same size the first by name is taken, as the list is sorted; the
    // choice stays the same between runs.
    const fs::path largest = *std::max_element(books.begin(), books.end(), [](const auto& a, const auto& b) {
        return fs::file_size(a) < fs::file_size(b);
    });
    const double seconds = 1.0;
    std::size_t sink = 0;

    // Runs before the metadata pass, so the files have been read once, and are likely in the
    // system's file cache, when parsing is timed.
    const double bytesRate = filesPerSecond(books, seconds, [&](const fs::path& p) { sink += readBytes(p); });
    const double metadataRate = filesPerSecond(books, seconds, [&](const fs::path& p) {
        // A book whose metadata can't be read adds nothing to the sink but still counts as a file
        // in the rate.
        if (auto m = EPUBFile::readMetadata(p)) sink += m->title ? m->title->size() : 0;
    });
    std::printf("%zu sample books in %s\n", books.size(), folder.c_str());
    bench::printRatio("readMetadata (books/s; ratio = read / bytes)", metadataRate, bytesRate, "books/s");

    // The largest file, and the largest file that has text (the largest may be all pictures).
    fs::path largestText;
    for (const auto& book : books) {
        // Asks for very little, as only whether there is text matters here. The outer result tells
        // whether the call worked, the inner one whether the book gave any text.
        auto t = EPUBFile::readText(book, 10, 10);
        if (t && *t && (largestText.empty() || fs::file_size(book) > fs::file_size(largestText))) largestText = book;
    }
    for (const auto& target : {largest, largestText}) {
        // No path is set when none of the books gave text.
        if (target.empty()) continue;
        // A list of one book makes filesPerSecond answer runs per second on that book.
        const std::vector<fs::path> one{target};
        const double targetBytes = filesPerSecond(one, seconds, [&](const fs::path& p) { sink += readBytes(p); });
        const double textRate = filesPerSecond(one, seconds, [&](const fs::path& p) {
            if (auto t = EPUBFile::readText(p, 2000, 2000); t && *t) sink += (*t)->size();
        });
        std::printf("%s (%llu bytes)\n", target.filename().c_str(),
                    static_cast<unsigned long long>(fs::file_size(target)));
        bench::printRatio("readText 2000/2000 (runs/s; ratio = text / bytes)", textRate, targetBytes, "runs/s");
    }
    // The peak is that of the whole process over all the passes above, not of one call. Printing
    // the sink keeps the summed results in use.
    std::printf("peak resident %.1f MiB (sink %zu)\n", static_cast<double>(bench::peakResidentBytes()) / (1 << 20), sink);
    return 0;
}
