// The Import History window over the real importer adding copies of the sample books from a temporary folder, with
// Show in Folder reaching a file manager of the test's own on a private session bus.
#include "FileManagerDouble.hpp"
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/FileViewer.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"
#include "Tomery/ImportHistory/ImportHistoryWindow.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/BookImporter.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QTest>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::ImportEvent;
using tomery::catalog::ImportOutcome;
using tomery::catalog::Job;
using tomery::catalog::JobState;
namespace fs = std::filesystem;

namespace {

// Fixture for the window tests. A test starts imports with engine->adder(), opens the window, and
// polls with waitUntil, because runs and their events turn up some time after the call that caused
// them. The library location is set inside the test's folder, so a path under folder / "Library"
// tells a library copy from a source file in folder / "incoming".
class ImportHistoryWindowTest : public apptest::SettingsTest {
protected:
    // The base set-up has to come first, since the engine and the folder used here are inherited
    // from it. The write is waited for, so an import started by a test finds the location already
    // stored.
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(engine->settings()
                        ->set(tomery::catalog::SettingKeys::libraryLocation(), (folder / "Library").string())
                        .wait());
    }
    // The window is given a plain pointer to the engine and, by default, a reveal function that
    // captures this fixture, so it has to be destroyed while both still exist.
    void destroyViews() override { window.reset(); }

    // Builds and shows the window over the fixture's engine, queries and workers. Without an
    // argument, reveal requests are recorded in revealed; with one, they go to the caller's
    // function and revealed stays empty. A second call replaces the window, which leaves a
    // reference from the first call dangling.
    ImportHistoryWindow& open(std::function<void(std::vector<fs::path>)> reveal = {}) {
        ImportRunDetail::Setup setup;
        setup.engine = &*engine;
        setup.queries = makeQueries();
        setup.workers = workers;
        setup.gui = std::make_shared<tomery::platform::GuiExecutor>();
        // One call appends one list, even an empty one, so revealed.size() counts requests and not
        // files.
        setup.reveal = reveal ? std::move(reveal) : [this](std::vector<fs::path> files) { revealed.push_back(files); };
        window = std::make_unique<ImportHistoryWindow>(std::move(setup));
        window->show();
        return *window;
    }
    // Two sample books copied into a folder of their own.
    fs::path incoming() {
        const fs::path in = folder / "incoming";
        fs::create_directories(in);
        // Files that are already there are skipped, so a second call doesn't throw as a plain
        // copy_file would.
        for (const char* name : {"wasteland.epub", "trees.epub"})
            fs::copy_file(testsupport::fixturesDir() / "books" / name, in / name, fs::copy_options::skip_existing);
        return in;
    }
    // Reads shownEvents() and not events(), so the result depends on the filter in force: with the
    // skipped filter set, added books are missing from it.
    std::vector<ImportOutcome> outcomes(const ImportRunDetail& detail) {
        std::vector<ImportOutcome> found;
        for (const auto& event : detail.shownEvents()) found.push_back(event.outcome);
        return found;
    }

    // Empty until open() is called.
    std::unique_ptr<ImportHistoryWindow> window;
    // Reveal requests in the order they came; back() is the latest.
    std::vector<std::vector<fs::path>> revealed;
};

TEST_F(ImportHistoryWindowTest, StatusTextsReasonsAndLabels) {
    struct Run {
        JobState state;
        std::optional<std::string> detail;
        const char* text;
    };
    // Each row gives a job's state and detail and the text expected for them. A running job
    // ignores its detail, so "2 of 5" still reads "Running…". A finished one shows the detail by
    // itself, while a failed one puts "Failed: " before it. Both have a fallback for a missing
    // detail.
    for (const auto& c : std::vector<Run>{{JobState::running, "2 of 5", "Running…"},
                                          {JobState::finished, "Added 2 books", "Added 2 books"},
                                          {JobState::finished, std::nullopt, "Finished"},
                                          {JobState::failed, "The disk is full.", "Failed: The disk is full."},
                                          {JobState::failed, std::nullopt, "Failed: unknown error"},
                                          {JobState::interrupted, std::nullopt, "Cut off when Tomery quit"}}) {
        Job job;
        job.state = c.state;
        job.detail = c.detail;
        EXPECT_EQ(ImportRunDetail::statusText(job).toStdString(), c.text);
    }
    struct Event {
        ImportOutcome outcome;
        std::optional<std::string> detail;
        bool trashed;
        const char* reason;
        const char* label;
    };
    // The Trash note is appended to whatever reason there is. An added book without a detail gets
    // a standard reason, but a failed one gets none, so a trashed failure starts with the
    // separator. The last row checks that markup in a detail comes back unchanged, as plain
    // characters.
    for (const auto& c : std::vector<Event>{
             {ImportOutcome::added, std::nullopt, false, "New to your library", "Added"},
             {ImportOutcome::added, std::nullopt, true, "New to your library · Original moved to the Trash", "Added"},
             {ImportOutcome::formatsAdded, "Added PDF", false, "Added PDF", "New format"},
             {ImportOutcome::skipped, "The same file as “Trees”", false, "The same file as “Trees”", "Skipped"},
             {ImportOutcome::failed, std::nullopt, true, " · Original moved to the Trash", "Failed"},
             {ImportOutcome::failed, "<b>not bold</b>", false, "<b>not bold</b>", "Failed"}}) {
        ImportEvent event;
        event.outcome = c.outcome;
        event.detail = c.detail;
        event.trashed = c.trashed;
        EXPECT_EQ(ImportRunDetail::reasonText(event).toStdString(), c.reason);
        EXPECT_EQ(ImportRunDetail::outcomeLabel(c.outcome).toStdString(), c.label);
    }
    // A filter turned into its raw value and back must be the same filter, or a choice kept as
    // text would come back as another one.
    for (const auto filter : ImportRunDetail::allFilters)
        EXPECT_EQ(ImportRunDetail::filterFrom(ImportRunDetail::rawValue(filter)), filter);
    // Pins the literal text, which differs from the enumerator's name. The round trip above would
    // still pass if the text were changed.
    EXPECT_EQ(ImportRunDetail::rawValue(ImportRunDetail::Filter::formats), "New Formats");
}

TEST_F(ImportHistoryWindowTest, NoImportsYetAndNoSelection) {
    auto& shown = open();
    // With no runs there is no change to wait for, so a fixed pause gives the first, empty list
    // time to arrive.
    QTest::qWait(200);
    EXPECT_EQ(shown.emptyState()->content().title, "No Imports Yet");
    // The symbol is looked up by name, so a misspelt name would show up here as a null icon.
    EXPECT_FALSE(symbolIcon(shown.emptyState()->content().symbol.toStdString()).isNull());
    // With no runs at all, the filter must not change the message to one about filtered events.
    shown.setFilter(ImportRunDetail::Filter::skipped);
    EXPECT_EQ(shown.emptyState()->content().title, "No Imports Yet");

    engine->adder()->add({incoming()});
    // The test hasn't selected anything: a detail appears because the window picks the new run
    // itself.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail() != nullptr; }));
    // The run is still listed, so the message must now be about the selection and not about
    // missing imports.
    shown.select(std::nullopt);
    EXPECT_FALSE(shown.detail());
    EXPECT_EQ(shown.emptyState()->content().title, "No Selection");
}

TEST_F(ImportHistoryWindowTest, AddingTheFolderTwiceSelectsTheNewRunWithItsSkippedBooks) {
    const auto in = incoming();
    // Started before the window exists, so the window has to find a run that it didn't see begin.
    engine->adder()->add({in});
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.runs().size() == 1 && shown.detail(); }));
    const auto first = shown.runs().front().id;
    EXPECT_EQ(shown.selection(), first);
    // A run can be listed before both of its books are recorded, so the events are waited for
    // separately.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail()->events().size() == 2; }));
    EXPECT_EQ(outcomes(*shown.detail()), (std::vector<ImportOutcome>{ImportOutcome::added, ImportOutcome::added}));

    // The same files again. Both are already in the library, so this second run should skip both.
    engine->adder()->add({in});
    ASSERT_TRUE(apptest::waitUntil([&] {
        // The run must also have finished: the status text is compared with the stored detail
        // below, and while a run is going the text is "Running…" whatever the detail says.
        return shown.runs().size() == 2 && shown.selection() != first && shown.detail() &&
               shown.detail()->events().size() == 2 && shown.runs().front().state == JobState::finished;
    }));
    // Runs are listed newest first, so front() is the run just made and back() would be the first
    // one.
    EXPECT_EQ(shown.selection(), shown.runs().front().id);
    EXPECT_EQ(shown.detail()->status()->text().toStdString(), *shown.runs().front().detail);
    for (const auto& event : shown.detail()->events()) {
        EXPECT_EQ(event.outcome, ImportOutcome::skipped);
        // For a book titled "Trees" the detail reads: The same file as “Trees”. The next check
        // shows that reasonText passes it on without adding anything, as nothing was trashed.
        EXPECT_EQ(event.detail, "The same file as “" + event.title + "”");
        EXPECT_EQ(ImportRunDetail::reasonText(event).toStdString(), *event.detail);
    }

    // Filters narrow the events in memory; one that keeps nothing shows an empty table.
    shown.setFilter(ImportRunDetail::Filter::added);
    // shownEvents() is what the filter leaves, whereas events() still holds both skipped books.
    // The table's model has to follow the filtered list: 0 rows here, then 2 under the skipped
    // filter.
    EXPECT_TRUE(shown.detail()->shownEvents().empty());
    EXPECT_EQ(shown.detail()->table()->model()->rowCount(), 0);
    shown.setFilter(ImportRunDetail::Filter::skipped);
    EXPECT_EQ(shown.detail()->table()->model()->rowCount(), 2);

    // An older run chosen by hand stays chosen while the runs change, until a new run begins.
    shown.select(first);
    EXPECT_EQ(shown.detail()->run().id, first);
    // Delivers the same list again, like a refresh in which no run is new, so the window has no
    // cause to move the selection.
    shown.deliver(shown.runs());
    EXPECT_EQ(shown.selection(), first);
}

TEST_F(ImportHistoryWindowTest, ImportAnywayAddsTheSkippedBookInANewSelectedRun) {
    const auto in = incoming();
    // The first run adds both books, and the second skips both as the same files.
    engine->adder()->add({in});
    engine->adder()->add({in});
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail() && shown.detail()->events().size() == 2; }));
    // Copied, because the selection moves to another run before the event is used.
    const ImportEvent skipped = shown.detail()->events().front();
    shown.select(shown.runs().back().id);  // the person looks at the older run
    ASSERT_EQ(skipped.outcome, ImportOutcome::skipped);
    // The detail showing now is the older run's, yet the event comes from the newer one. The
    // import has to work from the event it is handed and not from the rows on screen.
    shown.detail()->importAnyway(skipped);
    // The third run holds one event, since a single book was imported again. It must become the
    // selection even though the older run had been chosen by hand.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return shown.runs().size() == 3 && shown.selection() == shown.runs().front().id && shown.detail() &&
               shown.detail()->events().size() == 1;
    }));
    EXPECT_EQ(shown.detail()->events().front().outcome, ImportOutcome::added);
    // Two books from the first run and one more copy from the forced import make 3; the skipping
    // run added none.
    EXPECT_EQ(sqlite("SELECT count(*) FROM books"), "3");
    EXPECT_TRUE(fs::exists(in / fs::path(skipped.sourcePathList().front()).filename()));  // left where it was
}

TEST_F(ImportHistoryWindowTest, ShowInFinderRevealsTheBooksFilesElseTheSources) {
    const auto in = incoming();
    engine->adder()->add({in});
    engine->adder()->add({in});
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.runs().size() == 2 && shown.detail() && shown.detail()->events().size() == 2; }));
    // Skipped: the sources, at once.
    const ImportEvent skipped = shown.detail()->events().front();
    // Clicked where the row draws its button.
    auto* table = shown.detail()->table();
    // The cell in column 3 of the first row. visualRect answers in viewport coordinates, which is
    // why the click goes to the viewport. The point 12 pixels in from the right edge falls on the
    // drawn button.
    const QRect actions = table->visualRect(table->model()->index(0, 3));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(actions.right() - 12, actions.center().y()));
    // Checked without waiting: a skipped event's sources are in the event itself, so nothing has
    // to be looked up first.
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed.back(), (std::vector<fs::path>{skipped.sourcePathList().front()}));

    // Added: the book's current file in the library.
    shown.select(shown.runs().back().id);
    // Selecting another run loads its events afresh, so they have to be waited for before front()
    // may be read.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail()->events().size() == 2; }));
    // A copy that can be changed, because its bookID is overwritten further down.
    ImportEvent added = shown.detail()->events().front();
    ASSERT_EQ(added.outcome, ImportOutcome::added);
    shown.detail()->showInFinder(added);
    // This request needs the book's file from the catalog, so it is answered later and not within
    // the call.
    ASSERT_TRUE(apptest::waitUntil([&] { return revealed.size() == 2; }));
    ASSERT_EQ(revealed.back().size(), 1u);
    // The sources lie in the incoming folder, so this prefix proves that the library's own file
    // was chosen.
    EXPECT_TRUE(revealed.back().front().string().starts_with((folder / "Library").string()));

    // A book removed for good: the sources again.
    added.bookID = 999999;
    shown.detail()->showInFinder(added);
    ASSERT_TRUE(apptest::waitUntil([&] { return revealed.size() == 3; }));
    EXPECT_EQ(revealed.back(), (std::vector<fs::path>{added.sourcePathList().front()}));
    // An event without sources reveals an empty list.
    ImportEvent bare;
    bare.outcome = ImportOutcome::failed;
    shown.detail()->showInFinder(bare);
    // The entry before this one holds a path, so an empty last entry shows that a new request was
    // made and that it carried no files.
    EXPECT_TRUE(revealed.back().empty());
}

TEST_F(ImportHistoryWindowTest, AWalkFindsTheRunsTheBooksAndImportAnyway) {
    const auto in = incoming();
    engine->adder()->add({in});
    engine->adder()->add({in});
    // Switched on before the window is built, so its markers are there to be found. The switch
    // isn't tied to this window and would stay on for later tests.
    WalkTargets::setActiveForTesting(true);
    // Turns the markers off again at the end of the scope, also when a failed ASSERT returns from
    // the test early.
    struct Quiet {
        ~Quiet() { WalkTargets::setActiveForTesting(false); }
    } quiet;
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.runs().size() == 2 && shown.detail() && shown.detail()->events().size() == 2; }));
    const auto older = shown.runs().back().id;
    // A run's marker is named by its id and an event's by its title: "import:" or "event:"
    // followed by that value.
    ASSERT_TRUE(WalkTargets::find("import:" + QString::number(shown.runs().front().id)));
    auto* olderRow = WalkTargets::find("import:" + QString::number(older));
    ASSERT_TRUE(olderRow);
    // The marker's geometry serves as viewport coordinates, so the click lands on the list row
    // underneath it and selects that run.
    QTest::mouseClick(shown.list()->viewport(), Qt::LeftButton, {}, olderRow->geometry().center());
    EXPECT_EQ(shown.selection(), older);
    shown.select(shown.runs().front().id);
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail()->events().size() == 2; }));

    const ImportEvent skipped = shown.detail()->events().front();
    EXPECT_TRUE(WalkTargets::find("event:" + QString::fromStdString(skipped.title)));
    // The marker sits over the drawn button: a click there imports the book anyway.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the details of the runs shown before go
    auto* importAnyway = WalkTargets::find("Import Anyway");
    ASSERT_TRUE(importAnyway);
    ASSERT_TRUE(shown.detail()->isAncestorOf(importAnyway));
    QApplication::processEvents();  // laid out
    // The marker may be nested more deeply, so its centre is mapped to the viewport that receives
    // the click. mapTo needs the viewport to be an ancestor of the marker.
    const QPoint centre = importAnyway->mapTo(shown.detail()->table()->viewport(), importAnyway->rect().center());
    QTest::mouseClick(shown.detail()->table()->viewport(), Qt::LeftButton, {}, centre);
    // A third run can come from nothing but the click, as the test itself started two.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.runs().size() == 3; }));
}

// A file that is no book of its format shows as a failed row with its reason, beside the book that was added.
TEST_F(ImportHistoryWindowTest, AFileThatIsNoBookIsAFailedRowWithItsReason) {
    const fs::path in = folder / "mixed";
    fs::create_directories(in);
    fs::copy_file(testsupport::fixturesDir() / "books" / "trees.epub", in / "trees.epub");
    // An empty file with a book's extension: the name gets it picked up for import, and the
    // contents make it fail.
    testsupport::writeFile(in / "Empty.epub", "");
    engine->adder()->add({in});
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail() && shown.detail()->events().size() == 2; }));
    // The local variable hides the method of the same name, so the call needs this->.
    const auto outcomes = this->outcomes(*shown.detail());
    // Counted and not compared as a list, so the test doesn't depend on which file was handled
    // first.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ImportOutcome::failed), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ImportOutcome::added), 1);
    for (const auto& event : shown.detail()->shownEvents())
        if (event.outcome == ImportOutcome::failed) {
            ASSERT_TRUE(event.detail);
            // The reason must name the file, so that a person can tell which one of a folder
            // failed.
            EXPECT_NE(event.detail->find("Empty.epub"), std::string::npos) << *event.detail;
        }
    EXPECT_FALSE(fs::exists(folder / "Library" / "Empty.epub"));
    // A fixed size and one round of events, so the picture shows a window that is laid out.
    window->resize(900, 520);
    QApplication::processEvents();
    apptest::screenshot(window.get(), "import-history-failed-row");
}

TEST_F(ImportHistoryWindowTest, ShowInFinderSendsOneShowItemsCall) {
    apptest::PrivateBus bus;
    // A missing daemon skips the test, but one that is installed and doesn't start fails it on the
    // next line.
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    apptest::FileManagerDouble manager;
    ASSERT_TRUE(manager.registerOn(bus.connect("files")));
    // The viewer and the file manager use separate connections, "app" and "files", so the request
    // really travels over the bus. The function passed here answers true for each path it is
    // given.
    auto viewer = std::make_shared<FileViewer>(bus.connect("app"), [](const fs::path&) { return true; });
    engine->adder()->add({incoming()});
    // The viewer is captured by value, so the shared pointer keeps it alive as long as the window
    // can call it.
    auto& shown = open([viewer](std::vector<fs::path> files) { viewer->reveal(files); });
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.detail() && shown.detail()->events().size() == 2; }));
    ImportEvent event = shown.detail()->events().front();
    // The book was in fact added. Marking the copy as failed makes showInFinder take the event's
    // sources and not the library's file.
    event.outcome = ImportOutcome::failed;  // its sources
    shown.detail()->showInFinder(event);
    ASSERT_TRUE(apptest::waitUntil([&] { return !manager.shown.empty(); }));
    // Leaves time for a second call to arrive; without the pause, the count of 1 would pass even
    // if a duplicate were on its way.
    QTest::qWait(50);
    ASSERT_EQ(manager.shown.size(), 1u);
    ASSERT_EQ(manager.shown.front().size(), 1);
    // Three slashes: the item is a file URI with an empty host and an absolute path, not a bare
    // path.
    EXPECT_TRUE(manager.shown.front().front().startsWith("file:///")) << manager.shown.front().front().toStdString();
}

}  // namespace
