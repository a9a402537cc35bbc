// The app's open script as a whole process over a full catalog against an empty one, launches taken in turns:
// prints the median time to the first rows and to all rows of each, and both ratios (full / empty).
// Usage: harness_open [books] [runs] [data directory]   (10,000 books and 7 runs by default; with a data
// directory, that catalog is opened as it is instead of generating and importing a library of `books`)
#include "BenchSupport.hpp"
#include "HarnessBench.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bench::runInHome;

// The value of `key` on the "vorn open" line; -1 without one.
double field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("vorn open ")) continue;
        const auto at = line.find(" " + key + "=");
        if (at != std::string::npos) return std::atof(line.c_str() + at + key.size() + 2);
    }
    return -1;
}

struct Launches {
    std::vector<double> firstRows;
    std::vector<double> allRows;
    double rows = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long books = argc > 1 ? std::atol(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    QTemporaryDir folder;
    const QString root = folder.path();
    QString full = argc > 3 ? QString(argv[3]) : QString();
    if (full.isEmpty()) {
        const auto library = root + "/library";
        full = root + "/data-full";
        runInHome("python3", {bench::libraryGenerator(), library, "--books", QString::number(books)}, root + "/gen");
        runInHome(bench::appProgram(), {"--data-dir", full, "--measure", "--library", library}, root + "/run");
    }
    const QString empty = root + "/data-empty";
    QDir().mkpath(root + "/empty");
    runInHome(bench::appProgram(), {"--data-dir", empty, "--measure", "--library", root + "/empty"}, root + "/run");

    const auto launch = [&](const QString& data, Launches& into) {
        const auto out = runInHome(bench::appProgram(), {"--data-dir", data, "--script", "open"}, root + "/open");
        into.firstRows.push_back(field(out, "usable_ms"));
        into.allRows.push_back(field(out, "all_rows_ms"));
        into.rows = field(out, "rows");
    };
    Launches emptyRuns;
    Launches fullRuns;
    launch(empty, emptyRuns);  // warms the page cache and the program's files for both sides
    launch(full, fullRuns);
    emptyRuns = {};
    fullRuns = {};
    for (int run = 0; run < runs; ++run) {
        launch(empty, emptyRuns);
        launch(full, fullRuns);
    }
    std::printf("%d launches each, %.0f rows in the full catalog\n", runs, fullRuns.rows);
    bench::printRatio("first rows, full catalog vs empty (median; goal <= 1.5)", bench::percentile(fullRuns.firstRows, 0.5),
                      bench::percentile(emptyRuns.firstRows, 0.5), "ms");
    bench::printRatio("all rows, full catalog vs empty (median; goal <= 2)", bench::percentile(fullRuns.allRows, 0.5),
                      bench::percentile(emptyRuns.allRows, 0.5), "ms");
    return 0;
}
