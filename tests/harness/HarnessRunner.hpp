#pragma once
// Runs of the real program for the harness tests: the generated test library, a template data directory made by
// one measure launch on it (copied for each test), and a runner that starts `tomery` with a home, XDG folders,
// offscreen Qt and LANG=C.UTF-8 of its own, kills only that child (by its pid) at a deadline, and reads the result
// lines as ordered key=value lists. The library's size: TOMERY_HARNESS_BOOKS, else 150.
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harnesstest {

struct Line {
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
    std::string text;                                        // the whole line without its line feed

    // The value of the first field with that key; none without one.
    std::optional<std::string> value(const std::string& key) const;
    std::vector<std::string> keys() const;
};

// The "vorn " lines of the text, parsed; other lines are skipped.
std::vector<Line> parseLines(const std::string& text);

struct Run {
    int exitCode = -1;
    bool finished = false;  // false: killed at the deadline
    std::string out;
    std::string err;
    std::vector<Line> lines;
};

// Runs `tomery` with the arguments; `home` holds its HOME and XDG folders. `platform` is QT_QPA_PLATFORM.
// `onLine`, when given, is called with each result line as soon as the program prints it, while it runs.
Run runTomery(const std::vector<std::string>& arguments, const std::filesystem::path& home,
              std::chrono::milliseconds deadline, const QString& platform = "offscreen",
              const std::function<void(const Line&)>& onLine = {});

// The offscreen platform with one desktop-sized screen (1920×1200, so the window takes its full 1440×900), its
// screen file kept in `folder`.
QString desktopScreen(const std::filesystem::path& folder);

// Writes the test library; the generator's counts.
std::map<std::string, long> makeTestLibrary(const std::filesystem::path& folder, long books,
                                            const std::optional<std::filesystem::path>& fixtures = std::nullopt);

// The library size of this run.
long libraryBooks();

// The test library and the template data directory, made once per build tree and library size; `counts` is
// empty when they could not be made.
struct Template {
    std::filesystem::path library;
    std::filesystem::path dataDirectory;
    std::map<std::string, long> counts;
    std::string measureOut;  // what the measure launch that made the data directory printed
};
const Template& sharedTemplate();
// A copy of the template's data directory at `target`.
void copyDataDirectory(const Template& from, const std::filesystem::path& target);

// The deadline of one run, longer for large libraries.
std::chrono::milliseconds runDeadline();

// The data directory of a library of copies of these sample books (names in the fixtures' "books"), made by one
// measure launch the first time a test program asks for `name`; its folder, in the temporary folder, goes when the
// program ends. The library's files are in "books" beside the data directory.
const std::filesystem::path& sampleLibrary(const std::string& name, const std::vector<std::string>& books);

}  // namespace harnesstest
