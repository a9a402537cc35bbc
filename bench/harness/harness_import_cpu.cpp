// What an import costs in CPU, measured from outside: the app's measure run (start-up, import, covers, searches)
// on 1,000 generated books and on the sample books, less the same run on an empty folder, against `sha256sum` of
// the same files. The sample books are measured in rounds, each an empty run, an import and a `sha256sum` one after
// the other, so that a change in the machine's load touches all three alike; the figure is the median round. The
// goal is taken against sha256sum spread over the same cores as the import (see spreadHashSeconds).
// Usage: harness_import_cpu [books] [app] [rounds]   (1000 books, the built app and 7 rounds by default; another app
// binary, such as an earlier build, is measured the same way)
#include "BenchSupport.hpp"
#include "HarnessBench.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// User and system seconds of `argv` run to its end with `home` as its HOME and XDG folders, offscreen.
double cpuSeconds(const std::vector<std::string>& argv, const QString& home) {
    for (const char* sub : {"home", "config", "data", "cache"}) QDir().mkpath(home + "/" + sub);
    const std::string base = home.toStdString();
    const pid_t child = fork();
    if (child == 0) {
        setenv("HOME", (base + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LANG", "C.UTF-8", 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> booksIn(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".epub") files.push_back(entry.path());
    return files;
}

// The measure run's CPU on `library` less an empty one's, and sha256sum's on the same books.
struct Costs {
    double import = 0, hashing = 0, spreadHashing = 0;
    std::size_t books = 0;
};

std::string appBinary = bench::appProgram().toStdString();

// The measure run's CPU on `library`, each run on a data folder of its own.
double measureRun(const QString& root, const QString& library, const QString& label) {
    const QString data = root + "/data-" + label;
    const double seconds = cpuSeconds({appBinary, "--data-dir", data.toStdString(), "--measure", "--library",
                                       library.toStdString()},
                                      root + "/run-" + label);
    QDir(data).removeRecursively();
    return seconds;
}

double hashSeconds(const QString& root, const std::vector<std::string>& files) {
    std::vector<std::string> hash{"sha256sum"};
    hash.insert(hash.end(), files.begin(), files.end());
    return cpuSeconds(hash, root + "/hash");
}

// sha256sum of the same files as one process per allowed core, each on an equal share, started together: the
// import spreads over those cores, and on a machine whose cores differ in speed from moment to moment (a VM's
// do) a single process lands on one fast or one slow core. The work hashed is the same.
double spreadHashSeconds(const std::vector<std::string>& files) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const std::size_t shares = std::clamp<std::size_t>(static_cast<std::size_t>(cores), 1, files.size());
    std::vector<pid_t> children;
    for (std::size_t share = 0; share < shares; ++share) {
        std::vector<char*> args{const_cast<char*>("sha256sum")};
        for (std::size_t i = share; i < files.size(); i += shares) args.push_back(const_cast<char*>(files[i].c_str()));
        args.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (!freopen("/dev/null", "w", stdout)) _exit(127);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (child > 0) children.push_back(child);
    }
    double total = 0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    for (const pid_t child : children) {
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) == child) total += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return total;
}

// One round: an empty run, the import and sha256sum, back to back.
Costs round(const QString& root, const QString& library, const QString& label) {
    Costs c;
    const auto files = booksIn(library.toStdString());
    c.books = files.size();
    const double startUp = measureRun(root, root + "/empty", label + "-empty");
    c.import = measureRun(root, library, label) - startUp;
    c.hashing = hashSeconds(root, files);
    c.spreadHashing = spreadHashSeconds(files);
    return c;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Copies every EPUB of a folder N times, each copy's package titled and identified with its number.
const char* copiesScript = R"(
import pathlib, re, sys, zipfile
source, target, copies = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
target.mkdir(parents=True, exist_ok=True)
for book in sorted(source.glob('*.epub')):
    with zipfile.ZipFile(book) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    for n in range(1, copies + 1):
        with zipfile.ZipFile(target / f'{book.stem}-{n}.epub', 'w') as out:
            for info, data in entries:
                if info.filename.endswith('.opf'):
                    text = data.decode('utf-8')
                    text = re.sub(r'(<dc:title[^>]*>)', lambda m: m.group(1) + f'{n} ', text, count=1)
                    text = re.sub(r'(<dc:identifier[^>]*>)', lambda m: m.group(1) + f'copy{n}-', text)
                    data = text.encode('utf-8')
                out.writestr(info, data)
)";

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long books = argc > 1 ? std::atol(argv[1]) : 1000;
    if (argc > 2) appBinary = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    QTemporaryDir folder;
    const QString root = folder.path();
    const QString generated = root + "/generated";
    bench::runInHome("python3", {bench::libraryGenerator(), generated, "--books", QString::number(books)},
                     root + "/gen");
    // The sample books, each 17 times as a book of its own (its title and identifier numbered): about 200 books
    // with real contents and covers.
    const QString samples = root + "/samples";
    const auto sampleFolder = QString::fromStdString(testsupport::fixturesDir() / "books");
    bench::runInHome("python3", {"-c", copiesScript, sampleFolder, samples, "17"}, root + "/gen");
    QDir().mkpath(root + "/empty");

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    const Costs made = round(root, generated, "generated");
    std::vector<double> imports, hashes, ratios, spreadHashes, spreadRatios;
    std::size_t sampleBooks = 0;
    for (int i = 0; i < rounds; ++i) {
        const Costs real = round(root, samples, "samples");
        sampleBooks = real.books;
        imports.push_back(real.import * 1e3);
        hashes.push_back(real.hashing * 1e3);
        ratios.push_back(real.hashing > 0 ? real.import / real.hashing : 0);
        spreadHashes.push_back(real.spreadHashing * 1e3);
        spreadRatios.push_back(real.spreadHashing > 0 ? real.import / real.spreadHashing : 0);
    }

    std::printf("load average %.1f at the start\n", load[0]);
    std::printf("%zu generated books: %.2f CPU-ms per book (goal <= 10)\n", made.books,
                made.books ? made.import * 1e3 / static_cast<double>(made.books) : 0.0);
    bench::printRatio("generated books: import vs sha256sum, CPU", made.import * 1e3, made.hashing * 1e3, "ms");
    std::printf("%zu sample books, %d rounds: ratios", sampleBooks, rounds);
    for (const double ratio : ratios) std::printf(" %.2f", ratio);
    std::printf("\n");
    std::printf("%zu sample books, %d rounds: ratios to sha256sum spread over the cores", sampleBooks, rounds);
    for (const double ratio : spreadRatios) std::printf(" %.2f", ratio);
    std::printf("\n");
    // The medians of the imports and of the hashings, and the median of the rounds' own ratios as the ratio.
    char what[96];
    std::snprintf(what, sizeof what, "%zu sample books: import vs sha256sum, one process", sampleBooks);
    std::printf("%-56s %12.1f %-10s baseline %12.1f  ratio %.3f\n", what, median(imports), "ms", median(hashes),
                median(ratios));
    std::snprintf(what, sizeof what, "%zu sample books: import vs sha256sum spread (goal 1.5)", sampleBooks);
    std::printf("%-56s %12.1f %-10s baseline %12.1f  ratio %.3f\n", what, median(imports), "ms",
                median(spreadHashes), median(spreadRatios));
    return 0;
}
