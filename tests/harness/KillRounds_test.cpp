// The real program killed (SIGKILL, by its pid) while it imports books and while Move Books moves them to a new
// folder structure and to a new library folder, each time at a given number of files in the folder it writes,
// then launched again. After every round: every row names a file that exists, every file in the library folders
// is a row's, no temporary file is left, the move has finished and no book came in twice as "Title (2)".
#include "AppTestSupport.hpp"
#include "HarnessRunner.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "TestSupport.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <csignal>
#include <regex>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;
using namespace tomery::catalog;

namespace {

constexpr std::size_t bookCount = 40;
constexpr int roundsOfEach = 10;

// Regular files below `folder`, hidden ones included; only those `depth` levels down when given.
std::size_t countFiles(const fs::path& folder, std::optional<int> depth = std::nullopt) {
    std::size_t count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (!it->is_regular_file(statError)) continue;
        if (!depth || it.depth() + 1 == *depth) ++count;
    }
    return count;
}

struct Launch {
    bool killed = false;
    bool finished = false;
    int exitCode = -1;
    std::size_t filesAtKill = 0;
    std::string err;
};

// Runs the program until it ends, or kills it once `count` reaches `trigger`.
Launch launch(const std::vector<std::string>& arguments, const fs::path& home,
              const std::function<std::size_t()>& count = {}, std::optional<std::size_t> trigger = std::nullopt) {
    for (const char* sub : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    const auto at = [&home](const char* sub) { return (home / sub).string(); };
    auto process = apptest::startProgram(
        arguments, {"HOME=" + at("home"), "XDG_CONFIG_HOME=" + at("config"), "XDG_DATA_HOME=" + at("data"),
                    "XDG_CACHE_HOME=" + at("cache"), "XDG_RUNTIME_DIR=" + at("runtime"), "LANG=C.UTF-8",
                    "LC_ALL=C.UTF-8"});
    Launch run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (process->state() != QProcess::NotRunning) {
        if (trigger && count) {
            if (const std::size_t now = count(); now >= *trigger) {
                ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
                run.killed = true;
                run.filesAtKill = now;
                break;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
            break;
        }
        process->waitForFinished(trigger ? 0 : 20);
        (void)process->readAllStandardOutput();
        if (trigger) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    process->waitForFinished(10000);
    run.finished = !run.killed && process->exitStatus() == QProcess::NormalExit;
    run.exitCode = run.finished ? process->exitCode() : -1;
    run.err = process->readAllStandardError().toStdString();
    return run;
}

// What a round left, as a list of problems (empty when the library is whole).
struct Expectation {
    fs::path root;                          // the library folder every book must be in
    std::optional<std::string> structure;  // the folder structure in effect
    std::optional<int> depth;              // of every book file below the root
};

std::vector<std::string> problems(const fs::path& data, const std::vector<fs::path>& roots, const Expectation& wanted,
                                  std::size_t books) {
    std::vector<std::string> found;
    auto opened = TomeryDatabase::open(data);
    if (!opened) return {"the catalog doesn't open: " + opened.error().description()};
    const auto& db = *opened;
    std::unordered_set<std::string> named;
    std::size_t rows = 0;
    (void)db->read([&](Connection& c) -> DbResult<void> {
        for (const char* sql : {"SELECT \"path\" FROM \"books\"", "SELECT \"path\" FROM \"bookFiles\""}) {
            auto all = c.fetchAll(sql);
            if (!all) return std::unexpected(all.error());
            for (const auto& row : *all) named.insert(row.get<std::string>("path").value());
        }
        rows = static_cast<std::size_t>(c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"")->value_or(0));
        return {};
    });
    if (rows != books) found.push_back(fmt::format("{} books, not {}", rows, books));
    for (const auto& path : named) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) found.push_back("a row names a missing file: " + path);
        const fs::path relative = fs::path(path).lexically_relative(wanted.root);
        if (relative.empty() || relative.string().starts_with(".."))
            found.push_back("a book outside " + wanted.root.string() + ": " + path);
        else if (wanted.depth && std::distance(relative.begin(), relative.end()) != *wanted.depth)
            found.push_back("a book not at its place: " + path);
    }
    static const std::regex numbered(R"( \(\d+\)(\.[^.]+)?$)");
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == ".tomery.owner" && it->path().parent_path() == root) continue;  // the folder's owner mark
            if (name.starts_with(".") || name.starts_with("stage-"))
                found.push_back("a temporary item: " + it->path().string());
            if (!it->is_regular_file()) continue;
            if (!named.contains(it->path().string())) found.push_back("an unregistered file: " + it->path().string());
            if (std::regex_search(name, numbered)) found.push_back("a numbered duplicate: " + it->path().string());
        }
    }
    for (const auto& folder : {data, data / "Covers", data / "Imports in Progress"}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // A safe write cut off (a cover thumbnail written after its book's row, say) leaves its
            // ".<name>.XXXXXX" file, which the next launch takes away as a temporary item.
            if (name.starts_with("."))
                found.push_back("a temporary item in the data directory: " + it->path().string());
            else if (folder.filename() == "Imports in Progress")
                found.push_back("a leftover in the data directory: " + it->path().string());
        }
    }
    if (fs::exists(data / "Move Pending")) found.push_back("the move's plan is still there");
    auto settings = SettingsStore(db).settings();
    if (!settings) return found;
    if (settings->hasPendingChanges()) found.push_back("settings still wait for Move Books");
    if (settings->libraryFolder() != wanted.root)
        found.push_back("the library folder is " + settings->libraryFolder().string());
    if (wanted.structure && settings->value(SettingKeys::folderStructure()) != *wanted.structure)
        found.push_back("the folder structure is " + settings->value(SettingKeys::folderStructure()));
    return found;
}

// One line per round for the log: where the kill fell and what it left for the next launch to mend.
void report(const std::string& round, const Launch& cut, const std::vector<std::string>& left) {
    const auto kind = [&](std::string_view start) {
        return std::count_if(left.begin(), left.end(), [&](const std::string& p) { return p.starts_with(start); });
    };
    std::cout << round << ": killed=" << cut.killed << " at " << cut.filesAtKill << " files; left " << left.size()
              << " problems: " << kind("an unregistered file") << " unregistered, " << kind("a temporary item")
              << " temporary, " << kind("a row names a missing file") << " rows without a file, "
              << kind("a book not at its place") + kind("a book outside") << " books not at their place"
              << std::endl;
}

class KillRounds : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        work = folder;
        incoming = work / "incoming";
        // Distinct generated books (the generator writes at least 120), its unreadable ones left out: they all
        // read as "Untitled" and rightly take numbered names.
        harnesstest::makeTestLibrary(work / "generated", 120);
        std::vector<fs::path> epubs;
        for (const auto& entry : fs::recursive_directory_iterator(work / "generated"))
            if (entry.path().extension() == ".epub" && !entry.path().filename().string().starts_with("unreadable-"))
                epubs.push_back(entry.path());
        std::sort(epubs.begin(), epubs.end());
        ASSERT_GE(epubs.size(), bookCount);
        fs::create_directories(incoming);
        for (std::size_t i = 0; i < bookCount; ++i)
            fs::copy_file(epubs[i], incoming / (std::to_string(i) + "-" + epubs[i].filename().string()));
    }
    std::vector<std::string> arguments(const fs::path& data, std::vector<std::string> more) const {
        std::vector<std::string> all = {"--data-dir", data.string()};
        all.insert(all.end(), more.begin(), more.end());
        all.insert(all.end(), {"--script", "work"});
        return all;
    }
    // The books a whole import of `incoming` adds: the figure every round must end with.
    std::size_t importWhole(const fs::path& data, const fs::path& root) {
        const auto whole = launch(arguments(data, {"--library-location", root.string(), "--add-books", incoming.string()}),
                                  work / "home");
        EXPECT_TRUE(whole.finished && whole.exitCode == 0) << whole.err;
        auto db = TomeryDatabase::open(data);
        return static_cast<std::size_t>(
            (*db)->read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\""); })
                ->value_or(0));
    }
    // Finished jobs that say they removed leftovers.
    static std::int64_t tidyingJobs(const fs::path& data) {
        auto db = TomeryDatabase::open(data);
        return (*db)->read([](Connection& c) {
                        return c.fetchValue<std::int64_t>(
                            "SELECT count(*) FROM \"jobs\" WHERE \"title\" = 'Tidying the library folder' AND "
                            "\"finishedAt\" IS NOT NULL AND \"detail\" LIKE 'Removed %'");
                    })
            ->value_or(-1);
    }
    static void stage(const fs::path& data, const std::string& structure) {
        auto db = TomeryDatabase::open(data);
        ASSERT_TRUE(db);
        ASSERT_TRUE(SettingsStore(*db).stage(SettingKeys::Staged::folderStructure(), structure).wait());
    }

    fs::path work;
    fs::path incoming;
};

}  // namespace

TEST_F(KillRounds, AnImportKilledAtAnyFileCountEndsWholeAfterTheNextLaunch) {
    const std::size_t books = importWhole(work / "reference", work / "Reference Library");
    ASSERT_GT(books, bookCount / 2);
    int killed = 0;
    int tidied = 0;
    for (int round = 0; round < roundsOfEach; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path data = work / ("import-" + std::to_string(round)) / "data";
        const fs::path root = data.parent_path() / "Library";
        const auto args = arguments(data, {"--library-location", root.string(), "--add-books", incoming.string()});
        // Spread over the whole import: from the first file to the last books.
        const std::size_t trigger = 1 + static_cast<std::size_t>(round) * (books - 2) / (roundsOfEach - 1);
        const auto cut = launch(args, work / "home", [&] { return countFiles(root); }, trigger);
        if (cut.killed) ++killed;
        const auto before = problems(data, {root}, {root, std::nullopt, std::nullopt}, books);
        report("import round " + std::to_string(round), cut, before);
        const bool leftovers = std::any_of(before.begin(), before.end(), [](const std::string& problem) {
            return problem.starts_with("a temporary item") || problem.starts_with("an unregistered file");
        });
        const auto again = launch(args, work / "home");
        ASSERT_TRUE(again.finished && again.exitCode == 0) << again.err;
        const auto left = problems(data, {root}, {root, std::nullopt, std::nullopt}, books);
        EXPECT_TRUE(left.empty()) << "killed at " << cut.filesAtKill << " files:\n" << fmt::format("{}", fmt::join(left, "\n"));
        // What the launch took away shows as a finished job with a note.
        if (leftovers) ++tidied;
        EXPECT_EQ(tidyingJobs(data), leftovers ? 1 : 0);
    }
    EXPECT_EQ(killed, roundsOfEach);
    EXPECT_GT(tidied, 0) << "no kill left anything to tidy";
}

TEST_F(KillRounds, MoveBooksKilledAtAnyFileCountFinishesAtTheNextLaunch) {
    const fs::path data = work / "data";
    const fs::path one = work / "Library One";
    const fs::path two = work / "Library Two";
    const std::size_t books = importWhole(data, one);
    ASSERT_GT(books, bookCount / 2);

    // New folder structures, one level apart, within the library folder.
    const std::vector<std::pair<std::string, int>> structures = {{"{title}", 2}, {"{author}/{title}", 3}};
    int killed = 0;
    for (int round = 0; round < roundsOfEach; ++round) {
        SCOPED_TRACE("structure round " + std::to_string(round));
        const auto& [structure, depth] = structures[static_cast<std::size_t>(round) % 2];
        stage(data, structure);
        const std::size_t trigger = 1 + static_cast<std::size_t>(round) * (books - 2) / (roundsOfEach - 1);
        // Naming the library folder in use starts Move Books with the staged structure.
        const auto cut = launch(arguments(data, {"--library-location", one.string()}), work / "home",
                                [&, depth = depth] { return countFiles(one, depth); }, trigger);
        if (cut.killed) ++killed;
        report("structure round " + std::to_string(round), cut, problems(data, {one, two}, {one, structure, depth}, books));
        const auto again = launch(arguments(data, {}), work / "home");
        ASSERT_TRUE(again.finished && again.exitCode == 0) << again.err;
        const auto left = problems(data, {one, two}, {one, structure, depth}, books);
        EXPECT_TRUE(left.empty()) << "killed at " << cut.filesAtKill << " files:\n" << fmt::format("{}", fmt::join(left, "\n"));
    }
    EXPECT_EQ(killed, roundsOfEach);

    // A new library folder, back and forth.
    killed = 0;
    const std::string structure = structures[(roundsOfEach - 1) % 2].first;
    const int depth = structures[(roundsOfEach - 1) % 2].second;
    for (int round = 0; round < roundsOfEach; ++round) {
        SCOPED_TRACE("location round " + std::to_string(round));
        const fs::path& to = round % 2 == 0 ? two : one;
        const std::size_t trigger = 1 + static_cast<std::size_t>(round) * (books - 2) / (roundsOfEach - 1);
        const auto cut = launch(arguments(data, {"--library-location", to.string()}), work / "home",
                                [&] { return countFiles(to); }, trigger);
        if (cut.killed) ++killed;
        report("location round " + std::to_string(round), cut, problems(data, {one, two}, {to, structure, depth}, books));
        const auto again = launch(arguments(data, {}), work / "home");
        ASSERT_TRUE(again.finished && again.exitCode == 0) << again.err;
        const auto left = problems(data, {one, two}, {to, structure, depth}, books);
        EXPECT_TRUE(left.empty()) << "killed at " << cut.filesAtKill << " files:\n" << fmt::format("{}", fmt::join(left, "\n"));
    }
    EXPECT_EQ(killed, roundsOfEach);
}
