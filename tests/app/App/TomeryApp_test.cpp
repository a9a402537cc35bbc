/*
 * Runs a whole TomeryApp inside the test process and checks what a launch leaves on disk, on
 * screen and in the catalog. Most tests fill an Environment if they need one, build the app with
 * makeApp from command-line switches, and then call showFirstWindow. They act through keys, menus,
 * the window state or the app's own entry points. Much of the work ends later on the event loop,
 * so results are polled with waitUntil rather than read at once. Data directories lie under the
 * fixture's folder, and the engine must have opened before a test reads its database.
 */
#include "AppTestSupport.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "Tomery/AIFixes/AIFixesWindow.hpp"
#include "Tomery/LibraryWindow/CatalogErrorView.hpp"
#include "Tomery/ImportAndFix/CalibreImportSheet.hpp"
#include "Tomery/ImportAndFix/FixMetadataSheet.hpp"
#include "Tomery/Following/FollowingView.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/App/SceneWindow.hpp"
#include "Tomery/Settings/PeoplePane.hpp"

#include "FixedScreens.hpp"
#include "TestSupport.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

#include <QLabel>
#include <QMenuBar>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QPointer>
#include <QToolButton>
#include <QUndoStack>

#include <map>
#include <sstream>

using namespace tomery::app;

namespace {

// Counts the panels it was asked to show and chooses nothing.
struct CountingPanel : FilePanel {
    int shown = 0;
    // The answer chooseItems gives. Left empty it stands for a cancelled panel, and a test that
    // wants an import fills it before the command runs.
    std::vector<std::filesystem::path> items;
    void chooseItems(QWidget*, const Request&, Items chosen) override {
        ++shown;
        // The answer arrives before chooseItems returns, so a caller must be ready for its
        // callback to run inside the call.
        chosen(items);
    }
    void chooseFolder(QWidget*, const Request&, Folder chosen) override {
        ++shown;
        // No value means that no folder was chosen.
        chosen(std::nullopt);
    }
};

// Adds nothing to the shared fixture but a suite name of its own; the temporary folder and makeApp
// come from the base class.
class TomeryAppTest : public apptest::AppTest {};

TEST_F(TomeryAppTest, ADataDirectoryLaunchMakesTheCatalogAndItsFoldersAndOneLibraryWindow) {
    const auto data = folder / "data";
    auto app = makeApp({"--data-dir", data.string()});
    ASSERT_TRUE(app->engine()) << app->openError().value_or("");
    // These are checked before a window is shown, because opening the engine alone has to make
    // them.
    for (const auto* name : {"tomery.sqlite", "Covers", "Recently Deleted", "Release Cache"})
        EXPECT_TRUE(std::filesystem::exists(data / name)) << name;
    // The measure launch further down expects a count of one here, so the pair pins down which
    // launches start the task.
    EXPECT_EQ(std::ranges::count(app->engine()->startedTasks(), std::string("daily work")), 0)
        << "no daily work without --daily-work-after";
    EXPECT_EQ(app->watchdog(), nullptr);

    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(apptest::visibleWindows().size(), 1u);
    EXPECT_EQ(window->windowTitle(), "Tomery");
    EXPECT_EQ(window->size(), QSize(1440, 900));
    EXPECT_EQ(window->minimumSize(), QSize(900, 560));
    EXPECT_FALSE(window->showsCatalogError());
    const auto menus = window->menuBar()->actions();
    QStringList titles;
    for (auto* menu : menus) titles << menu->text();
    // This stops the test on a mismatch, because the next step indexes the first menu. The
    // ampersands belong to the action text: they mark the mnemonic letters.
    ASSERT_EQ(titles, (QStringList{"&File", "&Edit", "&Book", "&Window", "&Help"}));
    QStringList file;
    // Text and shortcut are joined by a bar, so a separator, which has neither, shows up as a lone
    // "|" and its position is checked too.
    for (auto* action : menus[0]->menu()->actions()) file << action->text() + "|" + action->shortcut().toString();
    EXPECT_EQ(file, (QStringList{"Add Books…|Ctrl+O", "Import Calibre Library…|Ctrl+Shift+I", "|",
                                 "New Collection from Search…|Ctrl+Alt+N", "|", "Settings…|Ctrl+,", "|", "Quit|Ctrl+Q"}));
    apptest::screenshot(window, "library-window-empty");
}

// Two data directories never share a library folder by default: each keeps its books inside itself, and a stored
// location stays as it is.
TEST_F(TomeryAppTest, ADataDirectoryKeepsItsBooksInsideItUnlessALocationIsStored) {
    using tomery::catalog::SettingKeys;
    // Reads the location from the running engine's settings, so the default and a stored value are
    // seen through the same path.
    const auto location = [](TomeryApp& app) {
        return app.engine()->settings()->settings()->value(SettingKeys::libraryLocation());
    };
    std::vector<std::string> locations;
    for (const auto* name : {"one", "two"}) {
        auto app = makeApp({"--data-dir", (folder / name).string()});
        ASSERT_TRUE(app->engine()) << app->openError().value_or("");
        locations.push_back(location(*app));
        EXPECT_EQ(locations.back(), (folder / name / "Tomery Library").string());
        // The engine is stopped before the app goes out of scope and the next directory is opened.
        app->engine()->stop();
    }
    EXPECT_NE(locations[0], locations[1]);

    {
        // The location has to be on disk before the app launches. A bare engine stores it, wait()
        // holds until the write is done, and the block ends the engine before the app opens the
        // same directory.
        auto engine = apptest::openEngine(folder / "three");
        ASSERT_TRUE(engine.settings()->set(SettingKeys::libraryLocation(), (folder / "Chosen").string()).wait());
        engine.stop();
    }
    auto app = makeApp({"--data-dir", (folder / "three").string()});
    ASSERT_TRUE(app->engine());
    EXPECT_EQ(location(*app), (folder / "Chosen").string());
}

// A path handed over from a later launch reaches the import byte for byte, UTF-8 or not, and gets its outcome.
TEST_F(TomeryAppTest, AHandedOverPathThatIsNotUTF8ReachesTheImportWhole) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    ASSERT_TRUE(app->engine());
    // The byte E9 followed by a space is not valid UTF-8, so a conversion to text and back would
    // change the name. The percent sign is there for any escaping on the way, which must not read
    // it as the start of an escape.
    const auto comic = folder / "in" / "Caf\xe9 100%.cbz";
    testsupport::writeFile(comic, "PK");
    DesktopRequest request;
    request.add = {comic.string()};
    // Encoding and decoding the request takes the path through the same form a later launch would
    // send it in, instead of handing the object over directly.
    app->handle(*DesktopRequest::decode(request.encode()));
    const auto added = [&] { return apptest::jobDetail(*app->engine(), "Adding books"); };
    ASSERT_TRUE(apptest::waitUntil([&] { return !added().empty(); }, std::chrono::seconds(30)));
    // The display text shows the stray byte as the replacement character. A CBZ file can't be
    // added, so the outcome is a failure message, which is enough to prove that the path reached
    // the importer.
    EXPECT_EQ(added(), "No new books · 1 couldn’t be added: Caf\uFFFD 100%.cbz: Tomery can’t add CBZ files");
    // What is shown and what is stored differ: the event row must still hold the original bytes.
    auto source = app->engine()->database()->read([](tomery::catalog::Connection& c) {
        return c.fetchValue<std::string>("SELECT \"sourcePaths\" FROM \"importEvents\"");
    });
    // Two layers are checked before the value is used: the read can fail, and a read that succeeds
    // can still find no row or a null.
    ASSERT_TRUE(source && *source);
    EXPECT_EQ(**source, comic.string());
}

TEST_F(TomeryAppTest, AJunkCatalogShowsItsErrorAndNoLibraryCommandDoesAnything) {
    const auto data = folder / "data";
    std::filesystem::create_directories(data);
    // A file of 4096 letters lacks the header SQLite looks for, so the open fails with "not a
    // database" rather than making a fresh catalog over the file.
    testsupport::writeFile(data / "tomery.sqlite", std::string(4096, 'x'));
    // The test keeps its own share of the panel so that it can read the count after the app has
    // taken the environment.
    auto panel = std::make_shared<CountingPanel>();
    TomeryApp::Environment environment;
    environment.filePanel = panel;
    auto app = makeApp({"--data-dir", data.string()}, environment);
    ASSERT_FALSE(app->engine());
    ASSERT_TRUE(app->openError());
    EXPECT_NE(app->openError()->find("not a database"), std::string::npos) << *app->openError();
    EXPECT_FALSE(std::filesystem::exists(data / "Covers")) << "nothing else is made";

    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(window->showsCatalogError());
    // The error window may be made smaller than a library window, whose minimum is 900 by 560.
    EXPECT_EQ(window->minimumSize(), QSize(500, 300));
    ASSERT_TRUE(apptest::findByAccessibleName<QLabel>(window, CatalogErrorView::title));
    auto* description = window->findChild<QLabel*>("catalogErrorDescription");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->text().toStdString(), *app->openError());
    // Plain text keeps characters such as "<" in an error or a path from being read as markup.
    EXPECT_EQ(description->textFormat(), Qt::PlainText);

    // The key press and the direct trigger take different ways to a command. The count must stay
    // at zero for both, so a shortcut that is merely switched off would not be enough to pass.
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    app->commands().importCalibre()->trigger();
    EXPECT_EQ(panel->shown, 0);
    apptest::screenshot(window, "library-window-catalog-error");
}

TEST_F(TomeryAppTest, CtrlOShowsTheAddPanelAndHandsTheChoiceToTheImporter) {
    TOMERY_REQUIRE_FIXTURES();
    auto panel = std::make_shared<CountingPanel>();
    const auto book = testsupport::sampleBook("moby-dick.epub");
    // With an item set, the panel answers as if a person had picked this book, and the import
    // starts from inside the key press.
    panel->items = {book};
    TomeryApp::Environment environment;
    environment.filePanel = panel;
    auto app = makeApp({"--data-dir", (folder / "data").string()}, environment);
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(panel->shown, 1);
    // The panel's count is settled at once, but the import is a job. Its detail is polled until it
    // is no longer empty, and that text is the outcome.
    const auto added = [&] { return apptest::jobDetail(*app->engine(), "Adding books"); };
    ASSERT_TRUE(apptest::waitUntil([&] { return !added().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(added(), "Added 1 book");
}

TEST_F(TomeryAppTest, NoTwoCommandsOfALibraryWindowShareAKey) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Qt runs neither of two actions that share a shortcut in one window.
    std::map<QString, QStringList> byKey;
    // The search goes through all descendants of the window, and shortcuts() also gives the
    // alternative keys, so a clash with a second shortcut is found as well. An action without a
    // key adds nothing to the map.
    for (auto* action : window->findChildren<QAction*>())
        for (const auto& key : action->shortcuts())
            byKey[key.toString()] << action->text();
    for (const auto& [key, actions] : byKey) EXPECT_EQ(actions.size(), 1) << key.toStdString() << ": " << actions.join(", ").toStdString();
    // shortcut() gives the first of an action's keys, the one a menu shows beside it.
    EXPECT_EQ(window->redoAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
}

TEST_F(TomeryAppTest, ABackgroundLaunchShowsItsFirstWindowMinimizedWithoutTakingTheFocus) {
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--background"});
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    // Whether the desktop then leaves the focus where it was is the window system's part (offscreen activates
    // every window it shows); the window asks for it.
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    // A minimized window still counts as the frontmost library window, which is how a later
    // request finds it.
    EXPECT_EQ(app->windows().frontmostLibrary(), window);

    // A launch from the desktop hands over an empty request: the window comes back as an ordinary one.
    app->handle(DesktopRequest{});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // The attribute has to be cleared as well as the minimized state, or later shows of this
    // window would still not activate it.
    EXPECT_FALSE(window->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(TomeryAppTest, ScenesOpenAsTheirKindSays) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    auto& windows = app->windows();
    auto* first = windows.open(Scene::library);
    auto* second = windows.open(Scene::library);
    EXPECT_NE(first, second) << "many library windows";

    // A reader window is identified by its scene and book number together: asking for 7 again
    // gives the same window, while 8 gives another.
    auto* reader7 = windows.open(Scene::reader, 7);
    EXPECT_EQ(windows.open(Scene::reader, 7), reader7) << "one reader window per book";
    auto* reader8 = windows.open(Scene::reader, 8);
    EXPECT_NE(reader8, reader7);
    EXPECT_EQ(windows.windows(Scene::reader).size(), 2u);

    for (const auto& [scene, title, size] : std::vector<std::tuple<Scene, QString, QSize>>{
             {Scene::importHistory, "Import History", {900, 560}},
             {Scene::aiFixes, "AI Fixes", {860, 560}},
             {Scene::settings, "Settings", {860, 660}},
             // A reader window is titled by its book: empty while it has none (no book 7 here).
             {Scene::reader, "", {1100, 780}}}) {
        // Book 7 already has its window, so the reader row gets that one back; the other rows make
        // theirs here.
        auto* window = windows.open(scene, scene == Scene::reader ? std::optional<std::int64_t>(7) : std::nullopt);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_EQ(window->windowTitle(), title);
        // The scene's size, or less on a smaller screen (with room for the window manager's frame), wholly on it.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // With an available area of 1280 by 800 the limit is 1264 by 752. A 1100 by 780 reader
        // would then open at 1100 by 752, while 860 by 660 stays as it is. The minimum size is
        // applied last, so it wins over a very small screen.
        EXPECT_EQ(window->size(), size.boundedTo(area.size() - QSize(16, 48)).expandedTo(window->minimumSize()))
            << title.toStdString();
        // A window held at its minimum may be larger than the screen, and then it can't lie wholly
        // on it.
        if (window->width() <= area.width() && window->height() <= area.height())
            EXPECT_TRUE(area.contains(window->frameGeometry())) << title.toStdString();
        EXPECT_EQ(windows.open(scene, scene == Scene::reader ? std::optional<std::int64_t>(7) : std::nullopt), window)
            << "brought forward, not opened again";
        apptest::screenshot(window, "scene-" + std::string(sceneInfo(scene).identifier));
    }

    // Ctrl+, opens the one settings window from any window.
    auto* settings = windows.find(Scene::settings);
    settings->close();
    // A closed window leaves the registry later, on the event loop. Without this wait, the key
    // press below could find the old settings window and prove nothing.
    apptest::waitUntil([&] { return windows.find(Scene::settings) == nullptr; });
    ASSERT_EQ(windows.find(Scene::settings), nullptr);
    // A window shortcut fires in the active window, so the library window is activated before the
    // key is sent.
    first->activateWindow();
    QTest::keyClick(first, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(windows.find(Scene::settings));
    // The second press comes from a reader window and must find the settings window that is
    // already open.
    QTest::keyClick(reader8, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(windows.windows(Scene::settings).size(), 1u);

    reader7->close();
    apptest::waitUntil([&] { return windows.windows(Scene::reader).size() == 1; });
    EXPECT_NE(windows.open(Scene::reader, 7), reader7) << "a closed window is made anew";
}

TEST_F(TomeryAppTest, TheFixAndCalibreSheetsOpenOverTheLibraryWindowAndEmptyTheirRequestsWhenTheyClose) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const auto book = apptest::addBook(*app->engine(), "Old Title");

    // The sheet isn't opened directly. The request is set on the flows, and the library window
    // answers it by showing the sheet.
    app->flows().setFixing(FixSelection{QUuid::createUuid(), {book}});
    FixMetadataSheet* fix = nullptr;
    // The sheet is looked up again on each poll and kept in the outer variable, so the lines below
    // use the one that became visible.
    ASSERT_TRUE(apptest::waitUntil([&] { return (fix = window->findChild<FixMetadataSheet*>()) && fix->isVisible(); }));
    EXPECT_EQ(fix->windowModality(), Qt::WindowModal);
    // Segments are addressed by the numeric value of the mode, so their order in the control must
    // match the order of FixMode.
    fix->mode()->segment(static_cast<int>(tomery::catalog::FixMode::review))->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return fix->reviewText()->isVisibleTo(fix); }));
    fix->fixButton()->click();
    // The request must be gone as soon as the click returns. If it stayed, the flows would still
    // hold a selection that has already been handed on.
    EXPECT_FALSE(app->flows().fixing());
    auto* fixes = app->windows().find(Scene::aiFixes);
    ASSERT_TRUE(fixes);
    EXPECT_TRUE(qobject_cast<AIFixesWindow*>(fixes));
    EXPECT_TRUE(fixes->isVisible());

    const tomery::libraryfs::CalibreLibrary::Summary summary{folder / "Calibre Library", 2, 3, 1};
    app->flows().setCalibreSummary(summary);
    app->flows().presentCalibreImport(summary);
    CalibreImportSheet* calibre = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (calibre = window->findChild<CalibreImportSheet*>()) && calibre->isVisible(); }));
    // The title takes the last part of the summary's folder path, not the full path.
    EXPECT_EQ(calibre->title()->text(), "Import “Calibre Library”");
    QTest::keyClick(calibre, Qt::Key_Escape);
    // Escape has to empty the request just as finishing would, or the flows would still hold the
    // summary of a closed sheet.
    EXPECT_FALSE(app->flows().calibreSummary());
}

TEST_F(TomeryAppTest, TheFileMenuAndTheAddPanelAsAPersonSeesThem) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* file = window->menuBar()->actions().front()->menu();
    // popup() returns at once, unlike exec(), so the test can wait for the menu and take its
    // picture. The point is just below the menu bar, in screen coordinates.
    file->popup(window->mapToGlobal(QPoint(0, window->menuBar()->height())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(file));
    apptest::screenshot(file, "library-window-file-menu");
    file->close();

    QString seen;
    // The timer is set before the panel opens, so its callback runs even if chooseItems keeps the
    // control in an event loop of its own until the dialog closes.
    QTimer::singleShot(300, [&] {
        if (auto* panel = QApplication::activeModalWidget()) {
            seen = panel->windowTitle();
            apptest::screenshot(panel, "add-books-panel");
            // The rejection is queued so that this callback has returned before the dialog starts
            // to close.
            QMetaObject::invokeMethod(panel, "reject", Qt::QueuedConnection);
        }
    });
    DialogFilePanel panel;
    // The optional tells "no answer yet" from the empty list that a cancelled panel gives.
    std::optional<std::vector<std::filesystem::path>> chosen;
    panel.chooseItems(window, ImporterBookFlows::addBooksRequest(), [&](auto items) { chosen = items; });
    ASSERT_TRUE(apptest::waitUntil([&] { return chosen.has_value(); }));
    EXPECT_TRUE(chosen->empty());
    EXPECT_EQ(seen, "Add Books");
}

TEST_F(TomeryAppTest, AMeasureLaunchOpensTheDefaultFolderWithDailyWorkAndTheWatchdog) {
    auto measured = makeApp({"--measure"});
    EXPECT_NE(measured->watchdog(), nullptr);
    // Without --data-dir the launch uses the default folder, which in these tests lies inside the
    // temporary one.
    EXPECT_EQ(measured->services().dataDirectory, folder / "default-data");
    EXPECT_EQ(std::ranges::count(measured->engine()->startedTasks(), std::string("daily work")), 1);
}

}  // namespace

namespace {

TEST_F(TomeryAppTest, TheFirstWindowEndsWhatAnEarlierProcessLeftRunning) {
    const auto data = folder / "data";
    {
        // An earlier process that ended while a job ran and a book was being sent.
        auto engine = apptest::openEngine(data);
        const auto book = apptest::addBook(engine, "Emma");
        // Both rows go in with one write, and the first error ends it. The send names job 1, the
        // row inserted just before it in a new catalog.
        ASSERT_TRUE(engine.database()->write([&](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
            if (auto s = c.execute("INSERT INTO \"jobs\" (\"title\", \"startedAt\") VALUES ('Adding books', 1)"); !s)
                return s;
            return c.execute("INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"state\", \"at\") "
                             "VALUES (?, 1, 'ann@kindle.com', 0, 1)",
                             {book});
        }));
        engine.stop();
    }
    auto app = makeApp({"--data-dir", data.string()});
    ASSERT_TRUE(app->engine());
    // A failed query and a missing row both give an empty string, so they fail the comparisons
    // below instead of crashing the test.
    const auto value = [&](const char* sql) {
        auto found = app->engine()->database()->read(
            [&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
        return found && *found ? **found : std::string();
    };
    // Joining an empty string turns the number into text, which is what the helper fetches.
    EXPECT_EQ(value("SELECT \"state\" || '' FROM \"jobs\""), "0") << "nothing changes before a window opens";
    app->showFirstWindow();
    // Opening the window moves the job from state 0 to 3. It is polled because the change need not
    // be done when showFirstWindow returns.
    EXPECT_TRUE(apptest::waitUntil([&] { return value("SELECT \"state\" || '' FROM \"jobs\"") == "3"; }));
    EXPECT_TRUE(apptest::waitUntil([&] {
        // State and reason are read as one string, so a send that has the new state but not yet
        // its reason doesn't end the wait.
        return value("SELECT \"state\" || ' ' || \"reason\" FROM \"kindleSends\"") == "2 Tomery quit before the mail server had it";
    }));
}

TEST_F(TomeryAppTest, AReleaseFixtureLaunchIsQuietAtItsFirstCheckAndAnnouncesTheNextNewVolume) {
    const auto fixture = folder / "releases.json";
    // The catalog gets volumes 1 and 2, so this one is new to the library at the first check, yet
    // it must not be announced then.
    const std::string three = R"({"title": "Salt Three", "seriesIndex": 3, "authors": ["Jane Doe"], "languages": []})";
    // Replaces the whole file with one series and the given list of volumes. Calling it between
    // two checks is how a new release appears.
    const auto write = [&](const std::string& volumes) {
        testsupport::writeFile(fixture, R"({"Salt Kings": {"volumes": [)" + volumes + "]}}");
    };
    write(three);
    // Declared before the app, because the app writes to it through a pointer and must be gone
    // first.
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--release-fixture", fixture.string()},
                       std::move(environment));
    ASSERT_TRUE(app->engine()) << app->openError().value_or("");
    const auto seeded = app->engine()->database()->write([](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
        if (auto s = c.execute("INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')"); !s)
            return std::unexpected(s.error());
        // Gives the books of the series to be followed: "Salt 1" at index 1 and "Salt 2" at index
        // 2, both under the root inserted above.
        for (int i = 1; i <= 2; ++i) {
            const auto n = std::to_string(i);
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\", "
                                   "\"seriesName\", \"seriesIndex\") VALUES "
                                   "('/books/" + n + ".epub', 1, 1, 'Salt " + n + "', 'Salt " + n +
                                   "', 'Jane Doe', 'Doe, Jane', 'Doe', 1700000000, 'Salt Kings', " + n + ")");
                !s)
                return std::unexpected(s.error());
        }
        return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().description();
    ASSERT_TRUE(app->engine()->following()->follow("Salt Kings", 100));

    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    window->state().goToScope(tomery::catalog::BookFilter::Scope::following(std::nullopt));
    // The guarded pointer turns null if the window replaces its view, so a stale view can't be
    // used unnoticed.
    QPointer<FollowingView> view = qobject_cast<FollowingView*>(window->followingView());
    ASSERT_TRUE(view);
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1 && view->checkNowEnabled(); }));
    // Counts the release lines written so far. The search goes on one character after each hit, so
    // it comes to an end.
    const auto releaseLines = [&] {
        const auto text = out.str();
        std::size_t count = 0;
        for (auto at = text.find("kind=release"); at != std::string::npos; at = text.find("kind=release", at + 1))
            ++count;
        return count;
    };

    view->checkNowButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] {
        // The row reads "Not yet" until a check has finished, and the button is enabled again
        // after it. Both are needed, since the button was enabled before the click as well.
        return view->rows().size() == 1 && view->rows()[0].checked != "Not yet" && view->checkNowEnabled();
    })) << out.str();
    // Silence can't be waited for, so the event loop gets a little time in which a late line would
    // show up.
    QTest::qWait(200);
    EXPECT_EQ(releaseLines(), 0u) << out.str();

    write(three + R"(, {"title": "Salt Four", "seriesIndex": 4, "authors": ["Jane Doe"], "languages": []})");
    view->checkNowButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return releaseLines() > 0; })) << out.str();
    QTest::qWait(200);
    // The file now lists volumes 3 and 4. A single line means that 4 was announced and 3 was not
    // announced late; the wait before it leaves room for a second line to appear.
    EXPECT_EQ(releaseLines(), 1u) << out.str();
    EXPECT_NE(out.str().find("series=Salt Kings"), std::string::npos) << out.str();
}

// Once the first list has loaded and the app is quiet, a reader page is made ready ahead of the first book.
TEST_F(TomeryAppTest, AQuietAppPreparesTheReaderPageOnceTheListHasLoaded) {
    TomeryApp::Environment environment;
    environment.warmReader = true;
    auto app = makeApp({"--data-dir", (folder / "data").string()}, std::move(environment));
    ASSERT_TRUE(app->engine()) << app->openError().value_or("");
    apptest::addBook(*app->engine(), "Salt One");
    ASSERT_TRUE(app->engine()->database()->write([](tomery::catalog::Connection& c) {
        return c.execute("INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')");
    }));
    // The spare page belongs to the process, not to a window, so one left by an earlier test would
    // make the wait below pass too soon.
    EXPECT_FALSE(ReaderPage::hasSpare());
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(apptest::waitUntil([&] { return ReaderPage::hasSpare(); }, std::chrono::seconds(30)));
    // The app is destroyed by hand here so that the spare can be checked afterwards.
    app.reset();
    EXPECT_FALSE(ReaderPage::hasSpare()) << "the spare page goes with the app";
}

// A launch on a data directory moves its first main window, once, onto the test display.
TEST_F(TomeryAppTest, TheFirstMainWindowOfADataDirectoryLaunchMovesOnceToTheTestDisplay) {
    // Two made-up displays, each with its full area, the part left free for windows and a refresh
    // rate. The object is declared before the app, which holds a pointer to it.
    const apptest::FixedScreens screens({{QRect(0, 0, 1280, 800), QRect(0, 25, 1280, 775), 60},
                                         {QRect(1280, 0, 2560, 1440), QRect(1280, 30, 2560, 1410), 120}});
    TomeryApp::Environment environment;
    environment.testDisplay = &screens;
    auto app = makeApp({"--data-dir", (folder / "data").string()}, std::move(environment));
    auto* first = app->showFirstWindow();
    ASSERT_TRUE(first);
    // This is the 1440 by 900 window centred in the free area of the second display: 1280 + (2560
    // - 1440) / 2 = 1840 across and 30 + (1410 - 900) / 2 = 285 down.
    const QRect placed(1840, 285, 1440, 900);
    EXPECT_EQ(first->geometry(), placed);
    auto* second = app->windows().open(Scene::library);
    ASSERT_TRUE(second && second != first);
    QTest::qWait(50);
    EXPECT_NE(second->geometry(), placed) << "only the first main window moves";
    first->setGeometry(QRect(10, 10, 1000, 700));
    first->hide();
    // Hiding and showing gives the placement a second chance to run, and the geometry set by hand
    // must survive it.
    first->show();
    EXPECT_EQ(first->geometry(), QRect(10, 10, 1000, 700)) << "and only once";
}

// A click on a new-release notice shows the Following place of that one series, whatever the window showed.
TEST_F(TomeryAppTest, ANewReleaseNoticeClickShowsTheFollowingPlaceOfItsSeries) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    ASSERT_TRUE(app->engine()) << app->openError().value_or("");
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    window->state().goToScope(tomery::catalog::BookFilter::Scope::all());
    // A search is set because it would otherwise go on filtering the new place; the notice has to
    // clear it along with the scope.
    window->state().setSearch("salt");

    app->notifier().opened(tomery::libraryfs::NotificationPolicy::Destination::following, "Salt Kings");
    const auto following = tomery::catalog::BookFilter::Scope::following("Salt Kings");
    EXPECT_TRUE(apptest::waitUntil([&] { return window->state().scope() == following; }));
    EXPECT_EQ(window->state().search(), "");
    // A notice without a series shows the whole Following place.
    app->notifier().opened(tomery::libraryfs::NotificationPolicy::Destination::following, std::nullopt);
    EXPECT_TRUE(apptest::waitUntil(
        [&] { return window->state().scope() == tomery::catalog::BookFilter::Scope::following(std::nullopt); }));
}

// "Show" in the People pane (and a person's page, through the same settings action) moves every library window.
TEST_F(TomeryAppTest, ShowInLibraryFromPeopleMovesEveryLibraryWindow) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    ASSERT_TRUE(app->engine()) << app->openError().value_or("");
    auto& windows = app->windows();
    auto* first = qobject_cast<LibraryWindow*>(windows.open(Scene::library));
    auto* second = qobject_cast<LibraryWindow*>(windows.open(Scene::library));
    ASSERT_TRUE(first && second && first != second);
    // The pane is chosen before the settings window opens, so that it comes up on People and the
    // pane gets built.
    app->preferences().set("settingsPane", std::string("people"));
    auto* settings = windows.open(Scene::settings);
    ASSERT_TRUE(settings);
    PeoplePane* people = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (people = settings->findChild<PeoplePane*>()) != nullptr; }));
    QTest::mouseClick(people->showNobody(), Qt::LeftButton);
    // Both windows are checked, since moving just the frontmost one would satisfy half of this.
    for (auto* window : {first, second})
        EXPECT_TRUE(apptest::waitUntil([&] {
            return window->state().scope() == tomery::catalog::BookFilter::Scope::nobody();
        })) << window->windowTitle().toStdString();
}

}  // namespace

namespace {

TEST_F(TomeryAppTest, ALibraryWindowActsOnBooksThroughItsOpenerAndItsMenus) {
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--record-opens"}, environment);
    ASSERT_TRUE(app->engine());
    const auto book = apptest::addBook(*app->engine(), "Emma");
    // A PDF: the built-in reader can't show it.
    ASSERT_TRUE(app->engine()->books()->relocate(
        book, {tomery::catalog::BookFileInfo{"pdf", (folder / "Emma.pdf").string(), {}, {}}}));
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Asks for activation directly, because the shortcut and menu state checked below depend on
    // which window is active.
    QApplication::setActiveWindow(window);
    // The opener has to exist and the start-up work has to be over before commands run.
    ASSERT_TRUE(apptest::waitUntil([&] { return window->opener() && app->startUp().finished(); }));

    // Open goes through the window's opener: a book the reader can't show goes to the default app, recorded by
    // this launch.
    auto commands = window->context().table.commands;
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->opener(), window->opener());
    // The command gets its books as an argument, so nothing needs to be selected yet.
    commands->run(BookCommands::Command::open, {book});
    ASSERT_TRUE(apptest::waitUntil([&] { return out.str().find("opened\t") != std::string::npos; }));
    EXPECT_NE(out.str().find("opened\tOpen with Default App\tEmma.pdf\n"), std::string::npos) << out.str();
    // A book the reader can show opens in the library window's own reader, not recorded.
    if (std::filesystem::exists(testsupport::sampleBook("trees.epub"))) {
        const auto readable = apptest::addBook(*app->engine(), "Trees");
        ASSERT_TRUE(app->engine()->books()->relocate(
            readable, {tomery::catalog::BookFileInfo{"epub", testsupport::sampleBook("trees.epub").string(), {}, {}}}));
        // Keeps the text so far; an unchanged stream afterwards proves that the built-in reader
        // took the book.
        const auto recorded = out.str();
        commands->run(BookCommands::Command::open, {readable});
        ASSERT_TRUE(apptest::waitUntil([&] { return window->state().reader() != nullptr; }));
        EXPECT_EQ(window->state().reader()->bookID(), readable);
        EXPECT_EQ(out.str(), recorded);
        // Closes the reader again, so the window is back at its list before the selection and the
        // Book menu are used.
        window->state().setReader(nullptr);
    }

    // The Book menu's read-state item is a step on the window's undo stack.
    window->state().setSelection({book});
    auto* bookMenu = window->menuBar()->findChild<QMenu*>("bookMenu");
    ASSERT_TRUE(bookMenu);
    QAction* markRead = nullptr;
    for (auto* action : bookMenu->actions())
        if (action->text() == "Mark as Read") markRead = action;
    ASSERT_TRUE(markRead && markRead->isEnabled());
    ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    markRead->trigger();
    // undoText() names the step on top of the stack, so the command must have been pushed there
    // and not just carried out.
    EXPECT_EQ(window->undoStack()->undoText(), "Mark as Read");
}

}  // namespace
