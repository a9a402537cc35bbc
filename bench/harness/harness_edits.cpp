// The "edits" script on generated libraries of 500 and 5,000 books, in one go: runs it on both and prints its
// lines, then the tag batch round's write time per book of the large library against the small one, and the
// retitles' time until the list showed the new title (their mean), large against small.
// Usage: harness_edits [small] [large]   (500 and 5000 by default)
#include "BenchSupport.hpp"
#include "HarnessBench.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

QString root;

// The values of `key` in the lines of `event`, in order.
std::vector<double> fields(const std::string& out, const std::string& event, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    std::vector<double> values;
    while (std::getline(in, line)) {
        if (!line.starts_with("vorn " + event + " ")) continue;
        const auto at = line.find(" " + key + "=");
        if (at != std::string::npos) values.push_back(std::atof(line.c_str() + at + key.size() + 2));
    }
    return values;
}

double first(const std::vector<double>& values) {
    return values.empty() ? 0 : values.front();
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

std::string edits(long books) {
    const auto library = root + "/library-" + QString::number(books);
    const auto data = root + "/data-" + QString::number(books);
    bench::runInHome("python3", {bench::libraryGenerator(), library, "--books", QString::number(books)}, root + "/gen");
    bench::runInHome(bench::appProgram(), {"--data-dir", data, "--measure", "--library", library}, root + "/run");
    const auto out = bench::runInHome(bench::appProgram(), {"--data-dir", data, "--script", "edits"}, root + "/edits");
    std::printf("--- edits, %ld books\n%s", books, out.c_str());
    return out;
}

// Seconds of the batch round's write per listed book, in microseconds.
double writePerBook(const std::string& out) {
    const double books = first(fields(out, "tag", "books"));
    return books > 0 ? first(fields(out, "tag_batches", "write_s")) / books * 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long small = argc > 1 ? std::atol(argv[1]) : 500;
    const long large = argc > 2 ? std::atol(argv[2]) : 5000;
    QTemporaryDir folder;
    root = folder.path();
    const auto smallOut = edits(small);
    const auto largeOut = edits(large);
    bench::printRatio("tag batch write per book, large vs small (goal <= 1.3)", writePerBook(largeOut),
                      writePerBook(smallOut), "us");
    bench::printRatio("retitle rows_ms, large vs small (goal <= 2)", mean(fields(largeOut, "retitle", "rows_ms")),
                      mean(fields(smallOut, "retitle", "rows_ms")), "ms");
    return 0;
}
