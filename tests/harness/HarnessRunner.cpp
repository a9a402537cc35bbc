/*
 * Starts the real program as a child process in directories of its own and turns its "vorn "
 * output lines into the Line lists of a Run. The sample libraries and the shared template are
 * built with that same runner: books are copied or generated first, then one --measure launch
 * fills a data directory from them. A sample library lasts as long as the test program, while the
 * template stays on disk behind a lock file, with its counts file, written last, as the mark that
 * it is complete. Tests then work on copies, whose stored library location copyDataDirectory
 * points into the copy.
 */
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include <QProcess>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace harnesstest {

// The scripts' fixed pauses and wait limits at a fifth, for runs that wait on nothing but the clock.
const char* const harnessPace = "0.2";

// A key can occur twice in a line, as "book" does in a spotlight_open line, so this finds the
// first; reach a later one by its position in fields. A bare word has an empty value, which
// differs from no value.
std::optional<std::string> Line::value(const std::string& key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

std::vector<std::string> Line::keys() const {
    std::vector<std::string> list;
    for (const auto& field : fields) list.push_back(field.first);
    return list;
}

std::vector<Line> parseLines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        // The space belongs to the prefix, so a longer word that starts with the same letters
        // doesn't match.
        if (raw.rfind("vorn ", 0) != 0) continue;
        Line line;
        line.text = raw;
        const auto rest = raw.substr(5);
        const auto space = rest.find(' ');
        // Without a space find gives npos, and substr then takes the whole rest: the event has no
        // fields.
        line.event = rest.substr(0, space);
        if (space != std::string::npos) {
            std::istringstream words(rest.substr(space + 1));
            std::string word;
            while (words >> word) {
                // Splits at the first equals sign, so "a=b=c" becomes key "a" with value "b=c".
                const auto equals = word.find('=');
                if (equals == std::string::npos) line.fields.emplace_back(word, "");
                else line.fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

Run runTomery(const std::vector<std::string>& arguments, const std::filesystem::path& home,
              std::chrono::milliseconds deadline, const QString& platform,
              const std::function<void(const Line&)>& onLine) {
    for (const char* sub : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(home / sub);
    // The XDG rules ask that the runtime folder be open to its owner alone.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    const auto at = [&home](const char* sub) { return (home / sub).string(); };
    QProcess process;
    process.setProgram(QString::fromStdString(apptest::programPath().string()));
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    process.setArguments(list);
    process.setProcessEnvironment(apptest::programEnvironment(
        {"HOME=" + at("home"), "XDG_CONFIG_HOME=" + at("config"), "XDG_DATA_HOME=" + at("data"),
         "XDG_CACHE_HOME=" + at("cache"), "XDG_RUNTIME_DIR=" + at("runtime"), "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
         "QT_QPA_PLATFORM=" + platform.toStdString(), "TOMERY_HARNESS_PACE=" + std::string(harnessPace)}));
    process.start();
    Run run;
    // A program that doesn't start within 10 s gives the default Run: not finished, exit code -1,
    // no lines.
    if (!process.waitForStarted(10000)) return run;
    if (onLine) {
        // Reads the output as it comes, handing on each whole line.
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string pending;
        while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < until) {
            // Waits at most 100 ms at a time, so that a silent child still has its exit and the
            // deadline noticed. onLine runs inside this loop, and its time counts towards the
            // deadline.
            process.waitForReadyRead(100);
            const auto text = process.readAllStandardOutput().toStdString();
            run.out += text;
            pending += text;
            // A read can end in the middle of a line. "vorn x k=1\nvorn y" hands on the first line
            // and keeps "vorn y" in pending until its line feed comes.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                for (const auto& line : parseLines(pending.substr(0, end + 1))) onLine(line);
                pending.erase(0, end + 1);
            }
        }
    }
    // waitForFinished returns false for a process that has already ended, so an exit seen by the
    // loop is tested first. With onLine the deadline was spent in the loop and 1 s of grace is
    // left; without it the whole deadline is waited here.
    run.finished = (onLine && process.state() == QProcess::NotRunning) ||
                   process.waitForFinished(static_cast<int>(onLine ? 1000 : deadline.count()));
    if (!run.finished) {
        process.kill();  // this child only
        process.waitForFinished(5000);
    }
    // A crash counts as finished but not as a normal exit, so it gives -1, as a killed run does.
    run.exitCode = run.finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Appends, because the loop may have taken earlier output already. The lines are parsed afresh
    // from the whole output, so those given to onLine are in run.lines too.
    run.out += process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    run.lines = parseLines(run.out);
    return run;
}

std::map<std::string, long> makeTestLibrary(const std::filesystem::path& folder, long books,
                                            const std::optional<std::filesystem::path>& fixtures) {
    QProcess process;
    const auto generator = testsupport::sourceDir() / "tests" / "harness" / "make_test_library";
    QStringList list{QString::fromStdString(generator.string()), QString::fromStdString(folder.string()), "--books",
                     QString::number(books)};
    if (fixtures) list << "--fixtures" << QString::fromStdString(fixtures->string());
    process.start("python3", list);
    // Waits up to ten minutes, as the default of 30 s could cut a large library short. Output
    // lines without an equals sign are skipped, and a generator that prints no counts leaves the
    // map empty, which sharedTemplate takes as a failure.
    process.waitForFinished(600000);
    std::map<std::string, long> counts;
    std::istringstream in(process.readAllStandardOutput().toStdString());
    std::string line;
    while (std::getline(in, line))
        if (const auto equals = line.find('='); equals != std::string::npos)
            counts[line.substr(0, equals)] = std::stol(line.substr(equals + 1));
    return counts;
}

long libraryBooks() {
    // A variable that is set but empty counts as unset.
    if (const char* books = std::getenv("TOMERY_HARNESS_BOOKS"); books && *books) return std::stol(books);
    return 150;
}

QString desktopScreen(const std::filesystem::path& folder) {
    const auto screens = folder / "screens.json";
    if (!std::filesystem::exists(screens))
        testsupport::writeFile(screens, R"({"screens": [{"name": "desk", "x": 0, "y": 0, "width": 1920,
            "height": 1200, "logicalDpiX": 96, "logicalDpiY": 96}]})");
    return QString::fromStdString("offscreen:configfile=" + screens.string());
}

std::chrono::milliseconds runDeadline() {
    using namespace std::chrono_literals;
    // A guard against a run that hangs, with room for a machine of two busy cores.
    return libraryBooks() > 1000 ? std::chrono::milliseconds(20min) : std::chrono::milliseconds(300s);
}

namespace {

// The sample libraries of this program, removed with it.
struct SampleLibraries {
    std::map<std::string, std::filesystem::path> made;
    ~SampleLibraries() {
        std::error_code ignored;
        // The map holds the data directories; their parent also holds the books and the home
        // folder, so the parent is removed. The error code keeps remove_all from throwing out of a
        // destructor.
        for (const auto& [name, data] : made) std::filesystem::remove_all(data.parent_path(), ignored);
    }
};

}  // namespace

const std::filesystem::path& sampleLibrary(const std::string& name, const std::vector<std::string>& books) {
    static SampleLibraries libraries;
    // The name alone is the key: a second call with the same name and other books gets the library
    // made first. References into a std::map stay valid when more libraries are added.
    if (const auto found = libraries.made.find(name); found != libraries.made.end()) return found->second;
    // The process id keeps test programs that run at the same time apart; a folder left under the
    // same id is cleared before use.
    const auto root = std::filesystem::temp_directory_path() / ("harness-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "books");
    for (const auto& book : books)
        std::filesystem::copy_file(testsupport::fixturesDir() / "books" / book, root / "books" / book);
    const auto measure = runTomery({"--data-dir", (root / "data").string(), "--measure", "--library",
                                    (root / "books").string()},
                                   root / "home", runDeadline());
    EXPECT_EQ(measure.exitCode, 0) << measure.err;
    return libraries.made[name] = root / "data";
}

const Template& sharedTemplate() {
    static std::optional<Template> made;
    if (made) return *made;
    // One template per build tree and library size, made by the first test that needs it (others wait on the
    // lock) and kept for later runs.
    const char* build = std::getenv("TOMERY_BUILD_DIR");
    const auto root = std::filesystem::path(build && *build ? build : std::filesystem::temp_directory_path().string()) /
                      ("harness-template-" + std::to_string(libraryBooks()));
    std::filesystem::create_directories(root);
    const int lock = ::open((root / "lock").c_str(), O_CREAT | O_RDWR, 0600);
    // The static optional serves later calls in this process; the lock holds back other processes,
    // and is held until the counts and the output are read below. Closing the descriptor releases
    // it.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    Template t;
    t.library = root / "library";
    t.dataDirectory = root / "data";
    const auto countsFile = root / "counts";
    // No counts file means that no earlier run got to the end, so whatever it left is removed and
    // made again.
    if (!std::filesystem::exists(countsFile)) {
        std::error_code ignored;
        std::filesystem::remove_all(t.library, ignored);
        std::filesystem::remove_all(t.dataDirectory, ignored);
        std::optional<std::filesystem::path> fixtures;
        if (const auto samples = testsupport::fixturesDir() / "books"; std::filesystem::is_directory(samples))
            fixtures = samples;
        const auto counts = makeTestLibrary(t.library, libraryBooks(), fixtures);
        const auto measure = runTomery(
            {"--data-dir", t.dataDirectory.string(), "--measure", "--library", t.library.string()},
            root / "home", runDeadline());
        std::ofstream out(root / "measure.out");
        out << measure.out;
        // Written after the measure launch has succeeded. After a failure the file stays missing,
        // so t.counts is empty here and the next test program tries again.
        if (measure.finished && measure.exitCode == 0 && !counts.empty()) {
            std::ofstream list(countsFile);
            for (const auto& [key, value] : counts) list << key << "=" << value << "\n";
        }
    }
    std::ifstream in(countsFile);
    std::string line;
    while (std::getline(in, line))
        if (const auto equals = line.find('='); equals != std::string::npos)
            t.counts[line.substr(0, equals)] = std::stol(line.substr(equals + 1));
    std::ifstream measured(root / "measure.out");
    std::stringstream text;
    text << measured.rdbuf();
    t.measureOut = text.str();
    if (lock >= 0) ::close(lock);
    made = std::move(t);
    return *made;
}

void copyDataDirectory(const Template& from, const std::filesystem::path& target) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy(from.dataDirectory, target, std::filesystem::copy_options::recursive);
    // The template's catalog names its library folder by its full path; the copy files books in its own.
    sqlite3* db = nullptr;
    if (sqlite3_open((target / "tomery.sqlite").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* update = nullptr;
        const auto folder = (target / "Tomery Library").string();
        if (sqlite3_prepare_v2(db, "UPDATE settings SET value = ? WHERE key = 'libraryLocation'", -1, &update,
                               nullptr) == SQLITE_OK) {
            // SQLITE_TRANSIENT has SQLite take its own copy of the text.
            sqlite3_bind_text(update, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(update), SQLITE_DONE) << sqlite3_errmsg(db);
        }
        // The statement must be finalized before the close, or sqlite3_close refuses with
        // SQLITE_BUSY. Both calls accept null, so they also follow a failed prepare or open.
        sqlite3_finalize(update);
    }
    sqlite3_close(db);
}

}  // namespace harnesstest
