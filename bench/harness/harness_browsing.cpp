// The browsing scripts on generated libraries of 500 and 5,000 books, in one go: runs the rounds script on both
// and prints its lines, then the search round's p95 time to first rows of the large library against the small
// one; then a voyage on the large library and its peak memory after the last lap against lap 1.
// Usage: harness_browsing [small] [large] [voyage seconds]   (500, 5000 and 300 by default)
#include "BenchSupport.hpp"
#include "HarnessBench.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

using bench::runInHome;

QString root;

// The value of `key` in the last line of `event`; 0 without one.
double field(const std::string& out, const std::string& event, const std::string& key, bool last = true) {
    std::istringstream in(out);
    std::string line;
    double value = 0;
    while (std::getline(in, line)) {
        if (!line.starts_with("vorn " + event + " ")) continue;
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) continue;
        value = std::atof(line.c_str() + at + key.size() + 2);
        if (!last) break;
    }
    return value;
}

double lapPeak(const std::string& out, int lap) {
    std::istringstream in(out);
    std::string line;
    const std::string start = "vorn memory lap=" + std::to_string(lap) + " ";
    while (std::getline(in, line))
        if (line.starts_with(start)) return std::atof(line.c_str() + line.find("peak_mb=") + 8);
    return 0;
}

std::string prepared(long books) {
    const auto library = root + "/library-" + QString::number(books);
    const auto data = root + "/data-" + QString::number(books);
    runInHome("python3", {bench::libraryGenerator(), library, "--books", QString::number(books)}, root + "/gen");
    runInHome(bench::appProgram(), {"--data-dir", data, "--measure", "--library", library}, root + "/run");
    return data.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long small = argc > 1 ? std::atol(argv[1]) : 500;
    const long large = argc > 2 ? std::atol(argv[2]) : 5000;
    const QString voyageSeconds = argc > 3 ? argv[3] : "300";
    QTemporaryDir folder;
    root = folder.path();

    const auto rounds = [](long books) {
        const auto data = QString::fromStdString(prepared(books));
        const auto out = runInHome(bench::appProgram(), {"--data-dir", data, "--script", "rounds"}, root + "/rounds");
        std::printf("--- rounds, %ld books\n%s", books, out.c_str());
        return out;
    };
    const auto smallOut = rounds(small);
    const auto largeOut = rounds(large);
    bench::printRatio("search p95_ms to first rows, large vs small (goal <= 2)", field(largeOut, "search", "p95_ms"),
                      field(smallOut, "search", "p95_ms"), "ms");

    const auto data = root + "/data-" + QString::number(large);
    const auto voyage = runInHome(bench::appProgram(),
                                  {"--data-dir", data, "--script", "voyage", "--voyage-seconds", voyageSeconds},
                                  root + "/voyage");
    std::printf("--- voyage, %ld books, %s s\n%s", large, voyageSeconds.toUtf8().constData(), voyage.c_str());
    int last = 0;
    while (lapPeak(voyage, last + 1) > 0) ++last;
    bench::printRatio("peak_mb after the last lap vs lap 1 (goal <= 1.10)", lapPeak(voyage, last), lapPeak(voyage, 1),
                      "MiB");
    return 0;
}
