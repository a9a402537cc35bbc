// Copying to a Kindle against doing the same work by hand: a 50 MB AZW3 (details off) against copy_file of it, and
// an EPUB through the copier against the converter's build alone plus a copy of its output. Then the most bytes
// read from one MOBI while listing 2,000 books.
#include "BenchSupport.hpp"
#include "Devices/KindleCopier.hpp"
#include "Devices/KindleDriver.hpp"
#include "Metadata/ChildSpawn.hpp"
#include "Metadata/MOBIFile.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using tomery::devices::KindleCopier;
using tomery::devices::KindleDriver;
using tomery::libraryfs::MountedDevice;
using tomery::metadata::BookMetadata;

extern char** environ;

namespace {

constexpr int rounds = 7;

std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Runs `program` with `arguments` (those after argv[0]); answers its exit status, or -1.
int runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    tomery::metadata::ChildSpawn spawn;
    spawn.sendOutputTo(-1);
    pid_t child = 0;
    if (spawn.spawn(program, arguments, environ, child) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void clearFolder(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("tomery-bench-kindle-" + std::to_string(getpid()));
    fs::create_directories(work / "Kindle" / "documents");
    const MountedDevice device{work / "Kindle", "kindle", "BENCH", "Kindle", work / "Kindle" / "documents"};
    BookMetadata details;
    details.title = "Bench Book";
    details.authors = {{"Bench Writer"}};
    const KindleCopier::Options detailsOff{false, KindleCopier::NameStyle::titleAuthor};

    // 1. A 50 MB AZW3, copied as it is.
    const fs::path big = work / "big.azw3";
    {
        std::string bytes(50 * 1024 * 1024, '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(big, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const KindleCopier plainCopier(std::nullopt);
    std::vector<double> copierTimes, copyTimes;
    for (int i = 0; i < rounds; ++i) {
        // Each on an empty books folder, in turns, so that neither always writes behind the other.
        const auto baselineRun = [&] {
            clearFolder(device.booksFolder);
            bench::Stopwatch baseline;
            fs::copy_file(big, device.booksFolder / "baseline.azw3");
            copyTimes.push_back(baseline.seconds());
        };
        const auto copierRun = [&] {
            clearFolder(device.booksFolder);
            bench::Stopwatch copier;
            if (!plainCopier.copy(big, details, std::nullopt, device, detailsOff)) std::exit(1);
            copierTimes.push_back(copier.seconds());
        };
        if (i % 2 == 0) {
            baselineRun();
            copierRun();
        } else {
            copierRun();
            baselineRun();
        }
    }
    bench::printRatio("50 MB AZW3 through the copier (median)", bench::percentile(copierTimes, 0.5) * 1000,
                      bench::percentile(copyTimes, 0.5) * 1000, "ms");

    // 2. An EPUB through the copier against the converter alone plus a copy.
#if defined(TOMERY_WITH_CONVERTER)
    const fs::path converter = testsupport::builtProgram("flintmoor");
    const fs::path epub = testsupport::fixturesDir() / "books" / "moby-dick.epub";
    if (fs::exists(epub) && fs::exists(converter)) {
        const KindleCopier copier(converter);
        std::vector<double> converted, byHand;
        for (int i = 0; i < rounds; ++i) {
            clearFolder(device.booksFolder);
            bench::Stopwatch handStopwatch;
            const fs::path output = work / "by-hand.mobi";
            if (const int status = runProgram(converter.string(), {"build", epub.string(), "-o", output.string(),
                                               "--legacy-mobi", "--no-embed-source", "--no-validate"});
                status != 0) {
                std::fprintf(stderr, "the converter failed with status %d\n", status);
                return 1;
            }
            fs::copy_file(output, device.booksFolder / "by-hand.mobi");
            byHand.push_back(handStopwatch.seconds());
            fs::remove(output);
            bench::Stopwatch copierStopwatch;
            if (auto copied = copier.copy(epub, details, std::nullopt, device, detailsOff); !copied) {
                std::fprintf(stderr, "the copier failed: %s\n", copied.error().description().c_str());
                return 1;
            }
            converted.push_back(copierStopwatch.seconds());
        }
        bench::printRatio("EPUB through the copier (median)", bench::percentile(converted, 0.5) * 1000,
                          bench::percentile(byHand, 0.5) * 1000, "ms");
    } else {
        std::printf("EPUB through the copier: skipped (no sample book or converter)\n");
    }
#endif

    // 3. Listing 2,000 MOBI books: the most bytes read for one of them, against the header limit.
    clearFolder(device.booksFolder);
    const fs::path mobi = testsupport::fixturesDir() / "kindle" / "sample-unicode-uncompressed.mobi";
    if (fs::exists(mobi)) {
        const fs::path original = work / "original.mobi";
        fs::copy_file(mobi, original);
        for (int i = 0; i < 2000; ++i)
            fs::create_hard_link(original, device.booksFolder / ("Book " + std::to_string(i) + ".mobi"));
        std::uint64_t most = 0;
        bench::Stopwatch listing;
        for (const auto& file : KindleDriver::bookFiles(device.booksFolder)) {
            // Reading /proc/self/io counts too: take off what one reading of it adds (its length grows with its
            // numbers, so it is measured right here).
            const auto first = bytesReadSoFar();
            const std::uint64_t measuring = bytesReadSoFar() - first;
            const auto before = bytesReadSoFar();
            (void)KindleDriver::titleAndAuthor(file);
            (void)KindleDriver::sidecarProgress(file);
            most = std::max(most, bytesReadSoFar() - before - measuring);
        }
        const double perBook = listing.seconds() / 2000;
        bench::printRatio("most bytes read from one MOBI of 2,000", static_cast<double>(most),
                          static_cast<double>(tomery::metadata::MOBIFile::maxHeaderBytes), "bytes");
        std::printf("%-48s %12.1f us\n", "listing time per book", perBook * 1e6);
        const auto books = KindleDriver().books(device);
        std::printf("%-48s %12zu\n", "books listed", books.size());
    }

    fs::remove_all(work);
    return 0;
}
