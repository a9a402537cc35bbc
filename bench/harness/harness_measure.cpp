// The app's measure run on generated libraries of 1,000 and 10,000 books, in one go: prints both blocks, then the
// import time per book of the large library against the small one, and the start-up time of a launch over the
// full large catalog against a launch over an empty one.
// Usage: harness_measure [small] [large]   (book counts; 1000 and 10000 by default)
#include "BenchSupport.hpp"
#include "HarnessBench.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

using bench::runInHome;

QString root;

std::map<std::string, double> figures(const std::string& block) {
    std::map<std::string, double> values;
    std::istringstream in(block);
    std::string name;
    std::string value;
    while (in >> name >> value) {
        std::string rest;
        std::getline(in, rest);
        if (!values.contains(name)) values[name] = std::atof(value.c_str());
    }
    return values;
}

std::string measure(const QString& library, const QString& data, const char* label) {
    const auto block =
        runInHome(bench::appProgram(), {"--data-dir", data, "--measure", "--library", library}, root + "/run");
    std::printf("--- %s\n%s", label, block.c_str());
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long small = argc > 1 ? std::atol(argv[1]) : 1000;
    const long large = argc > 2 ? std::atol(argv[2]) : 10000;
    QTemporaryDir folder;
    root = folder.path();
    for (const long books : {small, large})
        runInHome("python3",
                  {bench::libraryGenerator(), root + "/library-" + QString::number(books), "--books",
                   QString::number(books)},
                  root + "/gen");
    QDir().mkpath(root + "/empty");

    const auto smallRun = figures(measure(root + "/library-" + QString::number(small), root + "/data-small",
                                          "measure, small library"));
    const auto largeRun = figures(measure(root + "/library-" + QString::number(large), root + "/data-large",
                                          "measure, large library"));
    const auto emptyRun = figures(measure(root + "/empty", root + "/data-empty", "measure, empty catalog"));
    const auto fullRun = figures(measure(root + "/empty", root + "/data-large", "measure, full large catalog"));

    const auto perBook = [](const std::map<std::string, double>& f) {
        const double found = f.contains("books_found") ? f.at("books_found") : 0;
        return found > 0 ? (f.at("metadata_ms") + f.at("covers_ms")) / found : 0;
    };
    bench::printRatio("import ms per book, large vs small (goal <= 1.25)", perBook(largeRun), perBook(smallRun),
                      "ms/book");
    bench::printRatio("first_frame_ms, full catalog vs empty (goal <= 1.5)",
                      fullRun.contains("first_frame_ms") ? fullRun.at("first_frame_ms") : 0,
                      emptyRun.contains("first_frame_ms") ? emptyRun.at("first_frame_ms") : 0, "ms");
    return 0;
}
