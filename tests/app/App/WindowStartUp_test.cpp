// The library windows' start-up: which folders are imported again, what runs once per process and what in every
// window, what harness launches leave alone, the launch's library actions (also through the real program) and the
// ordinary launch's migration of old preferences.
#include "AppTestSupport.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Tomery/App/LaunchActions.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/App/Preferences.hpp"
#include "Tomery/App/WindowStartUp.hpp"

#include "TestSupport.hpp"

#include <QTest>

#include <fstream>
#include <sstream>

using namespace tomery::app;
using tomery::catalog::BookFilter;
namespace fs = std::filesystem;

namespace {

// Shared by the tests below, including the parameterised Trash ones: count looks into a catalog
// through an open engine, and deleteToTrash runs the real program on a data directory that no
// engine of the test holds open any more.
class WindowStartUpTest : public apptest::AppTest {
protected:
    // Gives -1 when the read fails, finds no row or yields NULL, so a broken query can't pass for
    // an expected count of 0.
    std::int64_t count(const tomery::libraryfs::Engine& engine, const std::string& sql) {
        auto value = engine.database()->read(
            [&](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        return value && *value ? **value : -1;
    }
    struct Said {
        std::string out, err;
    };
    // The program deleting these books to the Trash, until its first line (then it is killed); in `work` with the
    // environment's changes, when given.
    static Said deleteToTrash(const fs::path& data, const QString& ids, const std::vector<std::string>& environment = {},
                              const fs::path& work = {}) {
        // Changes to the environment go through programEnvironment, where "NAME=value" sets a
        // variable and a bare "NAME" takes it away. With an empty `work` the program runs in the
        // test's own working directory.
        QProcess program;
        program.setProgram(QString::fromStdString(apptest::programPath().string()));
        program.setArguments({"--data-dir", QString::fromStdString(data.string()), "--delete-to", "trash",
                              "--delete-books", ids});
        if (!work.empty()) program.setWorkingDirectory(QString::fromStdString(work.string()));
        program.setProcessEnvironment(apptest::programEnvironment(environment));
        program.start();
        QByteArray out;
        // Three things end the wait: a whole line on standard output, 30 seconds gone, or the
        // program ending by itself. The 200 ms reads let the loop look at the other two even when
        // nothing is printed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!out.contains("\n") && std::chrono::steady_clock::now() < deadline &&
               program.state() != QProcess::NotRunning) {
            program.waitForReadyRead(200);
            out += program.readAllStandardOutput();
        }
        program.kill();
        program.waitForFinished(5000);
        // What was still in the pipe when the program ended is added here, and standard error is
        // returned as well, so a run that printed no line can still explain itself in the test's
        // message.
        out += program.readAllStandardOutput();
        return {out.toStdString(), program.readAllStandardError().toStdString()};
    }
};

// Two spellings of one folder must give one import, the library folder comes before the roots, and
// a folder inside another one still counts as its own.
TEST_F(WindowStartUpTest, AFolderIsImportedOnceHoweverItsPathIsWritten) {
    const fs::path books = folder / "books";
    fs::create_directories(books / "inner");
    // The link can be recognised as `books` only by asking the file system; tidying the text of
    // the path would not be enough.
    fs::create_directory_symlink(books, folder / "link");
    struct Case {
        std::optional<fs::path> library;
        std::vector<std::string> roots;
        std::vector<fs::path> imported;
    };
    // Paths are compared as written, so these rows also fix which spelling survives: the library
    // folder's. With library books/. and root link the answer is books/. alone, while library
    // books and root books/inner give both. The folder "other" is never made, so a missing root
    // stays in the list too.
    const std::vector<Case> cases = {
        {std::nullopt, {}, {}},
        {books, {}, {books}},
        {std::nullopt, {books.string(), (folder / "other").string()}, {books, folder / "other"}},
        {books, {books.string() + "/"}, {books}},
        {books, {(books / "inner" / "..").string()}, {books}},
        {books / ".", {(folder / "link").string()}, {books / "."}},
        {books, {(books / "inner").string()}, {books, books / "inner"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library.value_or("(none)").string());
        EXPECT_EQ(WindowStartUp::foldersToImport(c.library, c.roots), c.imported);
    }
}

// The launch's search and layout belong to the first window. A later window starts plain, except
// for a place left waiting in the app's flows.
TEST_F(WindowStartUpTest, TheFirstWindowTakesTheLaunchStateAndALaterOneOnlyAWaitingPlace) {
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--search", "dune", "--layout", "list"});
    auto* first = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    ASSERT_TRUE(apptest::waitUntil([&] { return app->startUp().finished(); }));
    EXPECT_EQ(first->state().search(), "dune");
    EXPECT_EQ(first->state().layout(), LibraryLayout::list);

    BookFilter place;
    place.scope = BookFilter::Scope::recentlyDeleted();
    // Has to be set before the window opens, because the new window picks it up while starting.
    app->flows().waitingPlace = place;
    auto* second = qobject_cast<LibraryWindow*>(app->windows().open(Scene::library));
    ASSERT_TRUE(second);
    ASSERT_TRUE(apptest::waitUntil([&] { return second->state().scope() == place.scope; }));
    // Taking the place also clears it, so a third window would not open on the recently deleted
    // books again.
    EXPECT_FALSE(app->flows().waitingPlace);
    EXPECT_EQ(second->state().search(), "") << "only the first window takes the launch's search";
    EXPECT_EQ(first->state().scope(), BookFilter::Scope::all());
}

// The same remembered folder with one book is launched three ways. With --script or --measure the
// catalog stays empty; with neither, the book is imported. --data-dir is given in all three, so
// that switch alone does not make a launch a harness one.
TEST_F(WindowStartUpTest, HarnessLaunchesLeaveRememberedFoldersAloneAndOthersImportThemAgain) {
    TOMERY_REQUIRE_FIXTURES();
    const fs::path books = folder / "books";
    fs::create_directories(books);
    fs::copy_file(testsupport::sampleBook("moby-dick.epub"), books / "moby-dick.epub");
    struct Case {
        std::vector<std::string> switches;
        std::int64_t books;
    };
    const std::vector<Case> cases = {
        {{"--script", "cases"}, 0},
        {{"--measure"}, 0},
        {{}, 1},
    };
    int run = 0;
    for (const auto& c : cases) {
        // Each case gets its own directory, data1 to data3, so the book imported in one can't be
        // counted in another.
        const fs::path data = folder / ("data" + std::to_string(++run));
        {
            // The folder is written straight into the table, as if an earlier run had remembered
            // it. The engine is stopped before the app opens the same directory.
            auto engine = apptest::openEngine(data);
            ASSERT_TRUE(engine.database()->write([&](tomery::catalog::Connection& connection) {
                return connection.execute("INSERT INTO \"libraryRoots\" (\"path\") VALUES (?)", {books.string()});
            }));
            engine.stop();
        }
        std::vector<std::string> switches = {"--data-dir", data.string()};
        switches.insert(switches.end(), c.switches.begin(), c.switches.end());
        auto app = makeApp(switches);
        auto* window = app->showFirstWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(apptest::waitUntil([&] { return app->startUp().finished(); }));
        // The import may still be going on when start-up says it has finished, so the book is
        // waited for. Where nothing should happen there is no event to wait for, and half a second
        // gives an unwanted import time to show.
        if (c.books > 0)
            EXPECT_TRUE(apptest::waitUntil([&] { return count(*app->engine(), "SELECT COUNT(*) FROM \"books\"") == 1; },
                                           std::chrono::seconds(30)));
        else
            QTest::qWait(500);
        EXPECT_EQ(count(*app->engine(), "SELECT COUNT(*) FROM \"books\""), c.books) << c.switches.size();
        // No book alone would not prove that the folders were left alone, so the job list must
        // show no update or indexing either.
        if (c.books == 0)
            EXPECT_EQ(count(*app->engine(), "SELECT COUNT(*) FROM \"jobs\" WHERE \"title\" IN ('Updating book "
                                            "files', 'Indexing book files')"),
                      0);
    }
}

// Book 1 exists and could be deleted, yet without --data-dir neither the deletion nor the backup
// may run: nothing is printed and the book keeps an empty deletedAt.
TEST_F(WindowStartUpTest, LibraryActionsNeedADataDirectory) {
    auto engine = apptest::openEngine(folder / "data");
    apptest::addBook(engine, "Emma");
    std::ostringstream out;
    auto options = apptest::options({"--delete-books", "1", "--back-up"});
    launchactions::applySettings(options, engine, out, 1'800'000'000);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM \"books\" WHERE \"deletedAt\" IS NULL"), 1);
    engine.stop();
}

// Person 7 is named as new book owner in the settings only. The command line says nothing about
// owners, and that must lead to the setting and not to a book without an owner.
TEST_F(WindowStartUpTest, BooksAddedAtLaunchGoToTheNewBookOwnerTheSettingsName) {
    TOMERY_REQUIRE_FIXTURES();
    auto engine = apptest::openEngine(folder / "data");
    ASSERT_TRUE(engine.database()->write([](tomery::catalog::Connection& c) {
        return c.execute("INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (7, 'Ann', 0, 1)");
    }));
    // Waiting here makes sure the owner is stored before the launch actions look for it.
    ASSERT_TRUE(engine.settings()->set(tomery::catalog::SettingKeys::newBookOwner(), std::int64_t{7}).wait());
    std::ostringstream out;
    auto options = apptest::options({"--data-dir", (folder / "data").string(), "--add-books",
                                     testsupport::sampleBook("moby-dick.epub").string()});
    launchactions::applySettings(options, engine, out, 1'800'000'000);
    // The adding goes on after applySettings returns, so the book and then its owner are each
    // waited for, with the engine kept running until both are there.
    ASSERT_TRUE(apptest::waitUntil([&] { return count(engine, "SELECT COUNT(*) FROM \"books\"") == 1; },
                                   std::chrono::seconds(30)));
    EXPECT_TRUE(apptest::waitUntil(
        [&] { return count(engine, "SELECT COUNT(*) FROM \"bookOwners\" WHERE \"personID\" = 7") == 1; }))
        << "no owners given on the command line is not an empty list of owners";
    engine.stop();
}

// Jobs 5 and 6 and the Kindle send are left in state 0, as a process killed halfway would leave
// them, and job 7 is already in state 1. After start-up the two jobs are in state 3, the send is
// in state 2 and job 7 is unchanged.
TEST_F(WindowStartUpTest, TheFirstWindowMarksWhatAKilledProcessLeftRunning) {
    const fs::path data = folder / "data";
    {
        auto engine = apptest::openEngine(data);
        const auto book = apptest::addBook(engine, "Emma");
        ASSERT_TRUE(engine.database()->write([&](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
            // Both statements are made std::string, since a braced list in a range-for needs one
            // common type. The first failing insert ends the write with its error, which the
            // assertion around it reports.
            for (const std::string& sql :
                 {std::string("INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"startedAt\") VALUES "
                              "(5, 'Adding books', 0, 1), (6, 'Sending Emma to Kindle', 0, 1), "
                              "(7, 'Backing up the catalog', 1, 1)"),
                  "INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"state\", \"at\") "
                  "VALUES (" + std::to_string(book) + ", 6, 'r@kindle.example', 0, 1)"})
                if (auto s = c.execute(sql); !s) return std::unexpected(s.error());
            return {};
        }));
        engine.stop();
    }
    auto app = makeApp({"--data-dir", data.string()});
    ASSERT_TRUE(app->engine());
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(apptest::waitUntil([&] { return app->startUp().finished(); }));
    const auto& engine = *app->engine();
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM \"jobs\" WHERE \"id\" IN (5, 6) AND \"state\" = 3"), 2);
    EXPECT_EQ(count(engine, "SELECT \"state\" FROM \"jobs\" WHERE \"id\" = 7"), 1) << "an ended job stays as it was";
    EXPECT_EQ(count(engine, "SELECT \"state\" FROM \"kindleSends\" WHERE \"jobID\" = 6"), 2)
        << "a send cut off is a failed send, so it can be retried";
}

// The catalog is prepared in this process and its engine stopped, then the real program deletes
// both books by id. Its printed line and the files in the Trash are checked separately, as either
// could be right without the other.
TEST_F(WindowStartUpTest, TheProgramDeletesToTheTrashAndSaysWhat) {
    TOMERY_REQUIRE_FIXTURES();
    const fs::path data = folder / "data";
    {
        auto engine = apptest::openEngine(data);
        engine.adder()->add({testsupport::sampleBook("moby-dick.epub"), testsupport::sampleBook("hefty-water.epub")});
        ASSERT_EQ(count(engine, "SELECT COUNT(*) FROM \"books\""), 2);
        engine.stop();
    }
    const auto said = deleteToTrash(data, "1,2");
    EXPECT_NE(said.out.find("deleted ids=1,2 to=trash\n"), std::string::npos) << said.out;
    // The program inherits the sandbox's HOME and XDG_DATA_HOME from this process, so its Trash
    // lies inside the sandbox.
    const fs::path trash = apptest::sandbox() / "home" / ".local" / "share" / "Trash" / "files";
    int trashed = 0;
    if (fs::exists(trash))
        for (const auto& entry : fs::directory_iterator(trash)) trashed += entry.path().extension() == ".epub";
    // At least two and not exactly two, because the sandbox's home is shared by the tests of this
    // process and isn't emptied between them.
    EXPECT_GE(trashed, 2);
}

// A fresh home has no data folder: the Trash is made there, 0700 on the way, and never in the working folder; a
// data folder that is no absolute path gives no Trash, and the book stays where it is with the reason said.
class TrashWithoutADataFolderTest : public WindowStartUpTest, public testing::WithParamInterface<bool> {};

TEST_P(TrashWithoutADataFolderTest, DeletingToTheTrashMakesItOrFails) {
    TOMERY_REQUIRE_FIXTURES();
    const bool fresh = GetParam();  // else XDG_DATA_HOME is relative
    const fs::path data = folder / "data", home = folder / "home", work = folder / "work";
    fs::create_directories(home);
    fs::create_directories(work);
    {
        auto engine = apptest::openEngine(data);
        engine.adder()->add({testsupport::sampleBook("moby-dick.epub")});
        ASSERT_EQ(count(engine, "SELECT COUNT(*) FROM \"books\""), 1);
        engine.stop();
    }
    // A bare name removes XDG_DATA_HOME, which leaves HOME/.local/share as the data folder. The
    // other run sets it to the relative "data"; if that were followed, work/data would appear and
    // the check for an empty working folder would fail.
    const auto [out, err] = deleteToTrash(
        data, "1", {"HOME=" + home.string(), fresh ? "XDG_DATA_HOME" : "XDG_DATA_HOME=data"}, work);
    EXPECT_TRUE(fs::is_empty(work)) << "nothing in the working folder";
    const fs::path trash = home / ".local" / "share" / "Trash";
    if (fresh) {
        EXPECT_NE(out.find("deleted ids=1 to=trash\n"), std::string::npos) << out << err;
        // owner_all is 0700, and it is asked of each folder made on the way, not just of the Trash
        // itself.
        for (const auto& made : {home / ".local", home / ".local" / "share", trash, trash / "files", trash / "info"})
            EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
        std::vector<std::string> files, infos;
        if (fs::exists(trash / "files"))
            for (const auto& entry : fs::directory_iterator(trash / "files")) files.push_back(entry.path().filename());
        if (fs::exists(trash / "info"))
            for (const auto& entry : fs::directory_iterator(trash / "info")) infos.push_back(entry.path().filename());
        ASSERT_EQ(files.size(), 1u) << err;
        EXPECT_TRUE(files[0].ends_with(".epub")) << files[0];
        // The Trash pairs a file with its record by name: files/x.epub goes with
        // info/x.epub.trashinfo. One file and exactly one matching record also rules out leftovers
        // from a half-done move.
        EXPECT_EQ(infos, std::vector<std::string>{files[0] + ".trashinfo"});
    } else {
        // The line is printed even when nothing was deleted, with an empty list after "ids=". The
        // reason goes to standard error.
        EXPECT_NE(out.find("deleted ids= to=trash\n"), std::string::npos) << out << err;
        EXPECT_NE(err.find("Tomery can't move files to the Trash: there is no data folder"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(trash));
        auto engine = apptest::openEngine(data);
        EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM \"books\" WHERE \"deletedAt\" IS NULL"), 1) << "kept";
        engine.stop();
    }
}

// Names the runs Fresh for true and Relative for false, so a failure report says which home was in
// use.
INSTANTIATE_TEST_SUITE_P(Homes, TrashWithoutADataFolderTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fresh" : "Relative"; });

// No switches at all makes this an ordinary launch; makeApp still points the settings and the
// default data directory into the test's folder.
TEST_F(WindowStartUpTest, AnOrdinaryLaunchMigratesTheOldReaderPaper) {
    fs::create_directories(folder / "config");
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before makeApp reads it.
    std::ofstream(folder / "config" / Preferences::personalFileName)
        << R"({"readerPaper": "sepia", "fixChoice": "Review each change", "fixThreshold": 70})";
    auto app = makeApp({});
    ASSERT_TRUE(app->engine());
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(apptest::waitUntil([&] { return app->startUp().finished(); }));
    EXPECT_FALSE(app->preferences().contains("readerPaper"));
    // The value is translated, not copied: "sepia" under the old key becomes "paper" under the new
    // one. In the same way "Review each change" is looked for below as "review".
    EXPECT_EQ(app->preferences().text("readerLightTheme"), "paper");
    // The fixer's old choices move into the library settings, written off the GUI thread, and their keys go.
    EXPECT_EQ(count(*app->engine(), "SELECT count(*) FROM \"settings\" WHERE \"key\" = 'fixChoice' AND "
                                    "\"value\" = 'review'"), 1);
    // The cast compares the threshold as a number, so 70 and 70.0 are both accepted however the
    // setting is stored.
    EXPECT_EQ(count(*app->engine(), "SELECT count(*) FROM \"settings\" WHERE \"key\" = 'fixThreshold' AND "
                                    "CAST(\"value\" AS REAL) = 70"), 1);
    EXPECT_FALSE(app->preferences().contains("fixChoice"));
    EXPECT_FALSE(app->preferences().contains("fixThreshold"));
}

}  // namespace
