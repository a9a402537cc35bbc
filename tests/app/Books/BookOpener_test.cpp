/*
 * Checks where a request to open books ends up: in the library window's reader, a reader window, a
 * chosen desktop app, the default app, a recorder, or nowhere. Each test builds a
 * LibraryBookOpener whose effects land in the fixture's lists and counters instead of on the
 * desktop, while chosen apps are shell scripts that write down their arguments. The opener answers
 * through a callback, so openAndWait() waits for the outcome before the test looks at those lists.
 * The tests at the end need no engine and cover the parsing of command lines and the wording of
 * outcomes.
 */
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"
#include "../metadata/ZipBuilder.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Books/BookOpener.hpp"
#include "Tomery/Common/DesktopApps.hpp"
#include "Tomery/App/LaunchActions.hpp"
#include "Tomery/Common/OpenRecorder.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <sstream>

using namespace tomery::app;
using tomery::catalog::Connection;
using tomery::catalog::DbResult;
using tomery::catalog::SettingKeys;
using Outcome = LibraryBookOpener::Outcome;
using Kind = Outcome::Kind;

namespace {

// A reader that can show every readable book; counts the sessions it made.
struct CountingReaders final : ReaderSessions {
    int opened = 0;
    void open(std::int64_t bookID, const tomery::libraryfs::Engine&,
              std::function<void(std::shared_ptr<ReaderSession>)> done) override {
        ++opened;
        // Answers before open() returns and without looking at the book's file, so a book that
        // reaches the reader is shown whatever its file holds.
        done(std::make_shared<ReaderSession>(bookID));
    }
};

class BookOpenerTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The environment is set before the engine's threads start: they read it (the time zone) meanwhile.
        applications = folder / "xdg-data" / "applications";
        std::filesystem::create_directories(applications);
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((folder / "xdg-data").string()));
        // Points to a folder that is not created here, so the applications installed on the
        // machine stay out of the lookup and only the entries a test writes can be found.
        qputenv("XDG_DATA_DIRS", QByteArray::fromStdString((folder / "no-system").string()));
        engine.emplace(apptest::openEngine(folder / "data"));
        state = new BrowseState(preferences);
        // The recorder hooks are static and outlive a test. They are cleared here and again in
        // TearDown(), because a hook left behind would capture locals of a test that has ended.
        OpenRecorder::handler() = nullptr;
        OpenRecorder::walk() = nullptr;
    }
    void TearDown() override {
        OpenRecorder::handler() = nullptr;
        OpenRecorder::walk() = nullptr;
        delete state;
        engine->stop();
        AppTest::TearDown();
    }

    // A book whose only file is `file` (the catalog's path and its one book file).
    std::int64_t bookWithFile(const std::string& title, const std::filesystem::path& file) {
        // Only the catalog learns of the file; nothing is written to disk. A test that needs the
        // file's content writes it itself.
        const auto id = apptest::addBook(*engine, title);
        EXPECT_TRUE(engine->database()->write([&](Connection& c) -> DbResult<void> {
            if (auto s = c.execute("UPDATE \"books\" SET \"path\" = ? WHERE \"id\" = ?", {file.string(), id}); !s)
                return s;
            return c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
                             "VALUES (?, 'epub', ?, 1, 1)",
                             {id, file.string()});
        }));
        return id;
    }

    // Without reader sessions the opener can't show a book itself and falls back to the default
    // app. The setup points into the fixture, so an opener must not outlive its test.
    std::shared_ptr<LibraryBookOpener> opener(std::shared_ptr<ReaderSessions> readers = {}) {
        LibraryBookOpener::Setup setup;
        setup.engine = &*engine;
        setup.state = state;
        setup.preferences = &preferences;
        setup.openWindow = [this](Scene scene, std::optional<std::int64_t> id) { windows.emplace_back(scene, id); };
        setup.readers = std::move(readers);
        setup.workers = workers;
        // Stands between the opener and the desktop: the file is noted, and defaultAppAnswers
        // decides whether the default app seems to have taken it.
        setup.openFile = [this](const std::filesystem::path& file) {
            defaultOpened.push_back(file);
            return defaultAppAnswers;
        };
        return std::make_shared<LibraryBookOpener>(std::move(setup));
    }

    Outcome openAndWait(LibraryBookOpener& o, std::vector<std::int64_t> ids, BookOpener::Kind kind) {
        std::optional<Outcome> outcome;
        o.open(ids, kind, [&](const Outcome& done) { outcome = done; });
        EXPECT_TRUE(apptest::waitUntil([&] { return outcome.has_value(); }));
        // Running out of time becomes a failed outcome with a text of its own, so the caller's
        // comparison fails instead of an empty optional being read.
        return outcome.value_or(Outcome{Kind::failed, "no answer"});
    }

    void setApp(const std::string& id, bool quick = false) {
        // The write is waited for, so the opener used next finds the new setting in place.
        ASSERT_TRUE(engine->settings()->set(quick ? SettingKeys::quickOpenApp() : SettingKeys::openApp(), id).wait());
    }

    // An application entry whose program writes each argument on a line of `record`.
    void installRecordingApp(const std::string& id, const std::string& name, const std::string& codes) {
        const auto script = folder / "record-args.sh";
        // "record" gets one line per argument and "runs" one line per start, which tells one start
        // with three files from three starts with one. Quoting "$@" keeps a name with spaces on a
        // single line, and both files are appended to, so a second start would show.
        testsupport::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                           (folder / "record").string() + "\"\necho run >> \"" +
                                           (folder / "runs").string() + "\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The script's path is quoted because the Exec line is split at spaces; the field codes
        // stay outside the quotes so that they are expanded as arguments.
        testsupport::writeFile(applications / id, "[Desktop Entry]\nType=Application\nName=" + name +
                                                      "\nExec=\"" + script.string() + "\" " + codes + "\n");
    }

    // A file that doesn't exist yet gives no lines, so a test can poll for the output of a program
    // that is still starting.
    std::vector<std::string> lines(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::unique_ptr<tomery::platform::PreferenceStore> ownPreferences = tomery::platform::PreferenceStore::inMemory();
    // Bound to *ownPreferences, so it has to be declared after it: members are initialized in the
    // order of declaration.
    tomery::platform::PreferenceStore& preferences = *ownPreferences;
    BrowseState* state = nullptr;
    // These are real threads, unlike executors that a test drives by hand, so results have to be
    // waited for.
    std::shared_ptr<tomery::catalog::WorkerPool> workers = std::make_shared<tomery::catalog::WorkerPool>(2);
    std::filesystem::path applications;
    std::vector<std::pair<Scene, std::optional<std::int64_t>>> windows;
    std::vector<std::filesystem::path> defaultOpened;
    bool defaultAppAnswers = true;
};

std::string drmEPUB() {
    // The rights.xml entry is what marks the book as protected. The mimetype entry comes first and
    // uncompressed, as the EPUB container format asks.
    return metadatatest::ZipBuilder()
        .stored("mimetype", "application/epub+zip")
        .deflated("META-INF/rights.xml", "<rights/>")
        .build();
}

TEST_F(BookOpenerTest, ARecordingLaunchRecordsAProtectedEPUBForItsDefaultApp) {
    const auto file = folder / "Locked.epub";
    testsupport::writeFile(file, drmEPUB());
    const auto book = bookWithFile("Locked", file);
    // The launch's own recorder, as "--record-opens" installs it.
    std::ostringstream out;
    auto options = apptest::options({"--data-dir", (folder / "data").string(), "--record-opens"});
    launchactions::applyToWindow(options, *state, preferences, out);
    auto readers = std::make_shared<CountingReaders>();
    auto o = opener(readers);

    // A protected book is meant for the default app, but the recorder takes it first: the outcome
    // is "delivered", one tab-separated line holds the command and the bare file name, and
    // openFile is not called.
    EXPECT_EQ(openAndWait(*o, {book}, BookOpener::Kind::open).kind, Kind::delivered);
    EXPECT_EQ(out.str(), "opened\tOpen with Default App\tLocked.epub\n");
    EXPECT_EQ(readers->opened, 0) << "the reader never sees a protected book";
    EXPECT_TRUE(defaultOpened.empty());
}

TEST_F(BookOpenerTest, TheChosenAppStartsOnceWithAllTheFiles) {
    // %F puts every file into one command line as an argument of its own, so three books and
    // "--files" make four recorded lines from a single start.
    installRecordingApp("org.example.Recorder.desktop", "Recorder", "--files %F");
    setApp("org.example.Recorder.desktop");
    std::vector<std::int64_t> books;
    for (const auto* title : {"One", "Two", "Three"})
        books.push_back(bookWithFile(title, folder / (std::string(title) + " book.epub")));

    const auto outcome = openAndWait(*opener(), books, BookOpener::Kind::open);
    EXPECT_EQ(outcome, (Outcome{Kind::app, "Recorder"}));
    EXPECT_EQ(outcome.description(), "in Recorder");
    // The outcome only says that the app was started. The script runs in its own process, so its
    // lines may arrive later.
    ASSERT_TRUE(apptest::waitUntil([&] { return lines(folder / "record").size() == 4; }));
    EXPECT_EQ(lines(folder / "record"),
              (std::vector<std::string>{"--files", (folder / "One book.epub").string(),
                                        (folder / "Two book.epub").string(), (folder / "Three book.epub").string()}));
    EXPECT_EQ(lines(folder / "runs").size(), 1u);

    // A quick open without its own app goes to the reader; this opener has no reader sessions, so the default app.
    EXPECT_EQ(openAndWait(*opener(), books, BookOpener::Kind::quick).kind, Kind::defaultApp);
    // Three books were asked for, but the default app is given only the first one's file.
    EXPECT_EQ(defaultOpened, (std::vector<std::filesystem::path>{folder / "One book.epub"}));
}

TEST_F(BookOpenerTest, ALaunchThatCannotHappenFailsAndBeeps) {
    const auto book = bookWithFile("One", folder / "one.epub");
    testsupport::writeFile(applications / "org.example.Broken.desktop",
                           "[Desktop Entry]\nType=Application\nName=Broken\nExec=\"unclosed %F\n");
    testsupport::writeFile(applications / "org.example.Link.desktop",
                           "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.com\n");
    testsupport::writeFile(applications / "org.example.Gone.desktop",
                           "[Desktop Entry]\nType=Application\nName=Gone\nExec=" + (folder / "missing").string() + " %f\n");
    // Each entry fails at another stage: no entry with that id, a command line that can't be
    // split, an entry of the wrong type, and a sound entry whose program isn't there, which shows
    // only when it is started.
    const struct {
        const char* app;
        const char* reason;
    } cases[] = {
        {"org.example.Missing.desktop", "nowhere: no application “org.example.Missing.desktop” is installed"},
        {"org.example.Broken.desktop", "nowhere: “Broken”: its command line has an unclosed quote"},
        {"org.example.Link.desktop", "nowhere: “org.example.Link.desktop” isn’t an application that can be started"},
        {"org.example.Gone.desktop", "nowhere: “Gone” could not be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        setApp(c.app);
        const int beeps = Beeper::count();
        const auto outcome = openAndWait(*opener(), {book}, BookOpener::Kind::open);
        EXPECT_EQ(outcome.kind, Kind::failed);
        EXPECT_EQ(outcome.description(), c.reason);
        EXPECT_EQ(Beeper::count(), beeps + 1);
        // Not only a beep: an alert says why.
        QMessageBox* alert = nullptr;
        // The alert is not handed to the test, so it is looked for among the top-level widgets.
        // Only a visible box counts, which passes over one that an earlier case has closed.
        ASSERT_TRUE(apptest::waitUntil([&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) alert = box;
            return alert != nullptr;
        }));
        EXPECT_EQ(alert->text(), "Tomery couldn\u2019t open the book.");
        // "nowhere: " is 9 characters long. The alert shows the reason without that prefix and
        // ends it with a period.
        EXPECT_EQ(alert->informativeText().toStdString(), std::string(c.reason).substr(9) + ".") << "the reason";
        alert->close();
        // Lets the event loop finish closing the box, so the next case can't mistake it for its
        // own.
        QTest::qWait(20);
    }
    EXPECT_TRUE(defaultOpened.empty());

    // No default app for the file is a failure too.
    setApp("");
    // openFile now answers false, and the opener has to report that as a failure instead of
    // claiming the default app has the book.
    defaultAppAnswers = false;
    EXPECT_EQ(openAndWait(*opener(), {book}, BookOpener::Kind::open).kind, Kind::failed);
}

TEST_F(BookOpenerTest, TheReaderShowsTheFirstBookWhereThePlacementSays) {
    const auto first = bookWithFile("First", folder / "first.epub");
    testsupport::writeFile(folder / "first.epub", "not a zip, so not protected");
    const auto second = bookWithFile("Second", folder / "second.epub");
    auto readers = std::make_shared<CountingReaders>();

    // An empty list is answered too, with "nothing", so a caller waiting for the callback isn't
    // left hanging.
    EXPECT_EQ(openAndWait(*opener(), {}, BookOpener::Kind::open).kind, Kind::nothing);
    // The temporary opener lives until the end of the whole expression, which is after
    // openAndWait() has its answer. Two books are passed and only the first is shown.
    EXPECT_EQ(openAndWait(*opener(readers), {first, second}, BookOpener::Kind::open).kind, Kind::reader);
    ASSERT_TRUE(state->reader());
    EXPECT_EQ(state->reader()->bookID(), first);
    // Escape in the reader takes it out of the library window.
    state->reader()->onEscape();
    EXPECT_FALSE(state->reader());

    preferences.set("readerPlacement", std::string("newWindow"));
    EXPECT_EQ(openAndWait(*opener(readers), {first}, BookOpener::Kind::open).kind, Kind::readerWindow);
    // A placement the opener doesn't know falls back to the reader in the library window.
    preferences.set("readerPlacement", std::string("somewhere"));
    EXPECT_EQ(openAndWait(*opener(readers), {first}, BookOpener::Kind::open).kind, Kind::reader);
    // newWindow ignores both app settings and the placement.
    setApp("org.example.Missing.desktop");
    setApp("org.example.Missing.desktop", true);
    EXPECT_EQ(openAndWait(*opener(readers), {first, second}, BookOpener::Kind::newWindow).kind, Kind::readerWindow);
    // Two windows were asked for: one by the "newWindow" placement and one by the newWindow kind.
    // The opens in between went to the library window and added none, and the second book never
    // got a window.
    EXPECT_EQ(windows, (std::vector<std::pair<Scene, std::optional<std::int64_t>>>{{Scene::reader, first},
                                                                                   {Scene::reader, first}}));
    // A book without a readable file opens nowhere when it has no file at all.
    const auto fileless = apptest::addBook(*engine, "Nothing");
    ASSERT_TRUE(engine->database()->write([&](Connection& c) {
        return c.execute("UPDATE \"books\" SET \"path\" = '' WHERE \"id\" = ?", {fileless});
    }));
    EXPECT_EQ(openAndWait(*opener(readers), {fileless}, BookOpener::Kind::newWindow).description(),
              "nowhere: Tomery found no file to open");
}

// In a walk the reader's books are recorded under their command and never shown; a launch that only records opens
// still reads in the reader.
TEST_F(BookOpenerTest, AWalkRecordsReadAndReadInNewWindowInsteadOfOpening) {
    const auto book = bookWithFile("First", folder / "first.epub");
    testsupport::writeFile(folder / "first.epub", "not a zip, so not protected");
    auto readers = std::make_shared<CountingReaders>();
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> recorded;
    // The prefix shows which hook made a record. This one must stay silent for books that go to
    // the reader, even later in the test when both hooks are set.
    OpenRecorder::handler() = [&](const std::string& command, const std::vector<std::filesystem::path>& files) {
        recorded.emplace_back("opens: " + command, files);
    };
    EXPECT_EQ(openAndWait(*opener(readers), {book}, BookOpener::Kind::open).kind, Kind::reader);
    EXPECT_EQ(readers->opened, 1);
    EXPECT_TRUE(recorded.empty());
    // Takes the reader out of the window, so the check at the end proves that the walk put none
    // back.
    state->setReader(nullptr);

    OpenRecorder::walk() = [&](const std::string& command, const std::vector<std::filesystem::path>& files) {
        recorded.emplace_back(command, files);
    };
    EXPECT_EQ(openAndWait(*opener(readers), {book}, BookOpener::Kind::open).kind, Kind::delivered);
    EXPECT_EQ(openAndWait(*opener(readers), {book}, BookOpener::Kind::newWindow).kind, Kind::delivered);
    preferences.set("readerPlacement", std::string("newWindow"));
    // A quick open has no command of its own here: with the placement at "newWindow" it is
    // recorded as "Read in New Window", just like the newWindow kind before it.
    EXPECT_EQ(openAndWait(*opener(readers), {book}, BookOpener::Kind::quick).kind, Kind::delivered);
    using Recorded = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;
    EXPECT_EQ(recorded, (Recorded{{"Read", {folder / "first.epub"}},
                                  {"Read in New Window", {folder / "first.epub"}},
                                  {"Read in New Window", {folder / "first.epub"}}}));
    // The one session dates from before the walk hook was set.
    EXPECT_EQ(readers->opened, 1);
    EXPECT_FALSE(state->reader());
    EXPECT_TRUE(windows.empty());
    // A book without a file is delivered with nothing recorded.
    const auto fileless = apptest::addBook(*engine, "Nothing");
    ASSERT_TRUE(engine->database()->write([&](Connection& c) {
        return c.execute("UPDATE \"books\" SET \"path\" = '' WHERE \"id\" = ?", {fileless});
    }));
    EXPECT_EQ(openAndWait(*opener(readers), {fileless}, BookOpener::Kind::open).kind, Kind::delivered);
    EXPECT_EQ(recorded.size(), 3u);
}

TEST_F(BookOpenerTest, AnAppGetsAtMostFiftyBooks) {
    installRecordingApp("org.example.Recorder.desktop", "Recorder", "%U");
    setApp("org.example.Recorder.desktop");
    std::vector<std::int64_t> books;
    // Sixty books are passed and fifty lines expected. The entry's only argument is %U, so each
    // line in the record stands for one book.
    for (int i = 0; i < 60; ++i) books.push_back(bookWithFile("B" + std::to_string(i), folder / ("b" + std::to_string(i) + ".epub")));
    EXPECT_EQ(openAndWait(*opener(), books, BookOpener::Kind::open).kind, Kind::app);
    ASSERT_TRUE(apptest::waitUntil([&] { return lines(folder / "record").size() == 50; }));
    // %U hands over file URLs, not paths, and the first book asked for comes first.
    EXPECT_EQ(lines(folder / "record").front(), "file://" + (folder / "b0.epub").string());
}

TEST(DesktopAppsTest, AnExecLineBecomesAnArgumentVector) {
    const DesktopApp app{"org.example.Viewer.desktop", "My Viewer", "", "viewer-icon", "/apps/viewer.desktop"};
    // The names are picked for what they do to a command line: a space must not split an argument,
    // and a percent sign must not be read as a field code. In a URL they become "a%20b" and
    // "100%25".
    const std::vector<std::filesystem::path> files{"/books/a b.epub", "/books/100%.pdf"};
    // A lone %f takes all the files, as %F does, but inside a longer argument such as "--file=%f"
    // it takes only the first. %i turns into two arguments, "--icon" and the icon's name, %c into
    // the app's name, %k into the entry's path and %% into a percent sign, while %d and %n vanish.
    // With no field code the files go at the end. Only double quotes group words: single quotes,
    // "~" and an escaped "$HOME" come through as plain text, since no shell expands the line.
    const struct {
        const char* exec;
        QStringList arguments;
    } cases[] = {
        {"viewer %F", {"viewer", "/books/a b.epub", "/books/100%.pdf"}},
        {"viewer %U", {"viewer", "file:///books/a%20b.epub", "file:///books/100%25.pdf"}},
        {"viewer %f", {"viewer", "/books/a b.epub", "/books/100%.pdf"}},
        {"viewer --file=%f", {"viewer", "--file=/books/a b.epub"}},
        {"\"/opt/My App/viewer\" --title \"%c\" %F", {"/opt/My App/viewer", "--title", "My Viewer", "/books/a b.epub", "/books/100%.pdf"}},
        {"viewer \"say \\\"hi\\\" \\$HOME\" %F", {"viewer", "say \"hi\" $HOME", "/books/a b.epub", "/books/100%.pdf"}},
        {"viewer %i %k 100%% %d %n %F", {"viewer", "--icon", "viewer-icon", "/apps/viewer.desktop", "100%", "/books/a b.epub", "/books/100%.pdf"}},
        {"viewer", {"viewer", "/books/a b.epub", "/books/100%.pdf"}},
        {"sh -c 'rm -rf ~' %F", {"sh", "-c", "'rm", "-rf", "~'", "/books/a b.epub", "/books/100%.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        // Works on a copy, so that the id, name, icon and path stay the same and only the command
        // line differs from case to case.
        auto withExec = app;
        withExec.exec = c.exec;
        auto arguments = DesktopApps::arguments(withExec, files);
        ASSERT_TRUE(arguments) << arguments.error();
        EXPECT_EQ(*arguments, c.arguments);
    }
    // A quote left open, or a line that yields no program name, is an error and not an empty
    // argument vector.
    for (const auto* bad : {"viewer \"open", "", "  ", "\"\" %F"}) {
        auto withExec = app;
        withExec.exec = bad;
        EXPECT_FALSE(DesktopApps::arguments(withExec, files)) << bad;
    }
}

TEST(BookOpenerOutcomeTest, DescribesWhereABookWent) {
    // Only "app" and "failed" use the detail text; the other kinds have a fixed wording. A failure
    // reads "nowhere: " plus its detail, the form that the alert test cuts apart.
    const struct {
        Outcome outcome;
        const char* text;
    } cases[] = {
        {{Kind::app, "Evince"}, "in Evince"},
        {{Kind::reader, {}}, "in the library window's reader"},
        {{Kind::readerWindow, {}}, "in a reader window of its own"},
        {{Kind::defaultApp, {}}, "in its default app"},
        {{Kind::delivered, {}}, "recorded by the test run"},
        {{Kind::nothing, {}}, "nowhere: Tomery found no file to open"},
        {{Kind::failed, "no application “x.desktop” is installed"}, "nowhere: no application “x.desktop” is installed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.outcome.description(), c.text);
}

}  // namespace
