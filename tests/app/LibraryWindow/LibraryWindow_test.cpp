// The library window over a real catalog: the empty library and its way out, the reader mode, the window's own
// shortcuts, drops, the toolbar against the browse state and the scope's policy, collections loading in two
// stages and going away, the shared requests of BookFlows and the import-problem alert.
#include "ViewTestSupport.hpp"

#include "Tomery/BookBrowser/BookBrowser.hpp"
#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookTable/BookTableView.hpp"
#include "Tomery/BookTable/BookTable.hpp"
#include "Tomery/LibraryWindow/BrowserHost.hpp"
#include "Tomery/Devices/KindleEmailLine.hpp"
#include "Tomery/LibraryWindow/EmptyLibraryView.hpp"
#include "Tomery/Following/FollowedNames.hpp"
#include "Tomery/Following/FollowingView.hpp"
#include "Tomery/LibraryWindow/LibraryToolbar.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Reader/ReaderAppearanceButton.hpp"
#include "Tomery/Reader/ReaderContents.hpp"
#include "Tomery/Reader/ReaderView.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "Tomery/Sidebar/LibrarySidebar.hpp"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using Scope = BookFilter::Scope;

namespace {

// Stands in for the application's import flows, so a click or a drop opens no panel and imports
// nothing. Just the three entry points are replaced; the requests and the problem text
// (requestLibrary, requestRecentlyDeleted, setProblem, problem) are inherited as they are, and the
// test of shared requests depends on that.
class RecordingFlows final : public BookFlows {
public:
    // One entry per call, not per path, so a drop of two files reads as one entry with two paths
    // and can't be mistaken for two drops.
    void addBooks(const tomery::libraryfs::Engine&, std::vector<std::filesystem::path> items) override {
        added.push_back(std::move(items));
    }
    // A call without an engine leaves the count alone, so a count of 1 also proves that the window
    // handed its engine on.
    void chooseBooksToImport(const tomery::libraryfs::Engine* engine, QWidget*) override {
        if (engine) ++addPanels;
    }
    void chooseCalibreLibrary(const tomery::libraryfs::Engine* engine, QWidget*) override {
        if (engine) ++calibrePanels;
    }
    // Holds the paths of each addBooks call, in call order.
    std::vector<std::vector<std::filesystem::path>> added;
    int addPanels = 0;
    int calibrePanels = 0;
};

// Opens real library windows over the seeded catalog. The windows get raw pointers to the engine,
// the preferences and the flows, so whatever is added here for them to borrow has to outlive them.
class LibraryWindowTest : public apptest::ViewTest {
protected:
    // The preferences live in memory and are made anew for each test, so a layout stored by one
    // test can't decide what another one starts with.
    void SetUp() override {
        apptest::ViewTest::SetUp();
        preferences = tomery::platform::PreferenceStore::inMemory();
    }
    // Closes the windows while the objects they point to still exist.
    void destroyViews() override { windows.clear(); }

    // The window belongs to the fixture: the returned pointer is good until the windows are
    // cleared or the entry is popped. It may be called several times in a test; the windows then
    // share one engine, one set of preferences and one flows object, which is how the tests with
    // two windows work.
    LibraryWindow* open(std::vector<std::string> switches = {}) {
        LibraryWindow::Context context;
        context.options = apptest::options(std::move(switches));
        context.engine = &*engine;
        context.preferences = preferences.get();
        context.flows = &flows;
        context.workers = workers;
        // Requests for another window are written down instead of carried out, so a test can
        // compare the scene and its value.
        context.openWindow = [this](Scene scene, std::optional<std::int64_t> value) { opened.emplace_back(scene, value); };
        windows.push_back(std::make_unique<LibraryWindow>(std::move(context)));
        auto* window = windows.back().get();
        window->show();
        // EXPECT and not ASSERT: a fatal assertion returns without a value and so doesn't compile
        // in a function that returns a window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }
    // A row for a remembered root is enough for the window to count the catalog as a library. It
    // can be seeded before the window opens or, as in the first test, while it is already showing
    // the empty view.
    void ownLibrary() { seed({"INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')"}); }
    // Qt matches a window's shortcuts against the active window, so the window is made active
    // before the key is sent; otherwise the key could arrive without triggering anything. Control
    // is the default modifier.
    static void press(LibraryWindow* window, int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QApplication::setActiveWindow(window);
        QTest::keyClick(window, static_cast<Qt::Key>(key), modifiers);
    }
    // Gives the texts in menu order with the separators left out, so two groups run together: a
    // text such as "Author" can appear twice, once as a sort and once after "None". With
    // checkedOnly just the ticked entries remain.
    static QStringList entries(QMenu* menu, bool checkedOnly = false) {
        QStringList out;
        for (auto* action : menu->actions())
            if (!action->isSeparator() && (!checkedOnly || action->isChecked())) out << action->text();
        return out;
    }

    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    RecordingFlows flows;
    // Filled by the openWindow callback that open() passes in.
    std::vector<std::pair<Scene, std::optional<std::int64_t>>> opened;
    // Declared after the preferences and the flows, so it is destroyed before them even if
    // destroyViews hasn't emptied it.
    std::vector<std::unique_ptr<LibraryWindow>> windows;
};

// Goes through the empty state once: the view appears, its two buttons reach the flows, and a root
// added to the catalog afterwards swaps in the list without a new window.
TEST_F(LibraryWindowTest, AFreshCatalogInvitesBooksUntilItHasALibrary) {
    auto* window = open();
    auto* empty = window->emptyLibrary();
    ASSERT_TRUE(apptest::waitUntil([&] { return empty->isVisible(); }));
    EXPECT_EQ(empty->importCalibreButton()->text(), "Import Calibre Library…");
    EXPECT_TRUE(empty->importCalibreButton()->isDefault());
    EXPECT_EQ(empty->addBooksButton()->text(), "Add Books…");
    EXPECT_TRUE(apptest::findByAccessibleName<QWidget>(window, "Bring in your books") ||
                window->findChild<QWidget*>("emptyLibrary"));
    apptest::screenshot(window, "library-window-empty");
    empty->importCalibreButton()->click();
    empty->addBooksButton()->click();
    EXPECT_EQ(flows.calibrePanels, 1);
    EXPECT_EQ(flows.addPanels, 1);
    // A remembered root brings the list in, in the same window.
    ownLibrary();
    // Nothing tells the window about the new row, so this passes only if the window watches the
    // catalog itself.
    EXPECT_TRUE(apptest::waitUntil([&] { return window->browserHost()->isVisible(); }));
    EXPECT_FALSE(empty->isVisible());
}

// Covers two more ways past the empty view: a folder given on the command line, and a setting
// stored in the catalog that arrives after the window is open.
TEST_F(LibraryWindowTest, ALibraryFolderOptionOrAHasLibrarySettingShowsTheList) {
    auto* withFolder = open({"--library", (folder / "books").string()});
    auto* withSetting = open();
    seed({"INSERT INTO \"settings\" (\"key\", \"value\") VALUES ('hasLibrary', '1')"});
    EXPECT_TRUE(apptest::waitUntil([&] { return withSetting->browserHost()->isVisible(); }));
    // The next two checks are about something that must not happen. Polling would succeed at its
    // first look, so a fixed pause gives a late switch to the empty view time to show itself.
    QTest::qWait(700);
    EXPECT_TRUE(withFolder->browserHost()->isVisible());
    EXPECT_FALSE(withFolder->emptyLibrary()->isVisible());
}

// Follows one window through a whole visit to the reader: entering, shortcuts while it is up,
// leaving, and where the keyboard focus ends up, then the same trip from the ledger and with the
// inspector closed. The steps build on each other, so the layout and inspector set in one part are
// what the next part starts from.
TEST_F(LibraryWindowTest, TheReaderTakesOverTheWindowAndTheShortcutsKeepWorking) {
    ownLibrary();
    for (const char* title : {"Dune", "Emma", "Persuasion"}) book(title);
    auto* window = open();
    auto& state = window->state();
    // The rows and the sidebar's counts are waited for separately, because the subtitle is read
    // straight afterwards without a wait of its own.
    ASSERT_TRUE(apptest::waitUntil([&] { return window->browserHost()->browser()->rows().size() == 3; }));
    ASSERT_TRUE(apptest::waitUntil([&] { return window->sidebar()->queries().counts().total == 3; }));
    EXPECT_EQ(window->toolbar()->subtitleLabel()->text(), "3 books");
    QTest::qWait(300);
    apptest::screenshot(window, "library-window-covers");
    // Control+2 picks the ledger and Control+1 the covers. State and stored preference are both
    // checked without waiting, so the shortcut has to write them at once.
    press(window, Qt::Key_2);
    EXPECT_EQ(state.layout(), LibraryLayout::list);
    EXPECT_EQ(preferences->text("libraryLayout"), "list");
    QTest::qWait(300);
    apptest::screenshot(window, "library-window-ledger");

    state.setReader(std::make_shared<ReaderSession>(2));
    // The reader grows in from 0.98 of its frame, about its centre, while it fades in.
    const QRect entering = window->readerLayer() ? window->readerLayer()->geometry() : QRect();
    // The frame of the layer beneath it, the library.
    const auto beneath = [&] { return window->readerLayer()->parentWidget()->layout()->itemAt(0)->widget()->geometry(); };
    // Measured at the same moment as the entering frame, so that the two can be compared later,
    // when the layer has already grown to full size.
    const QRect area = window->readerLayer() ? beneath() : QRect();
    EXPECT_FALSE(window->inspector()->isVisible());
    EXPECT_FALSE(window->activityBar()->isVisible());
    ASSERT_TRUE(window->readerLayer());
    EXPECT_TRUE(window->readerContents()->isVisible());
    // The reader's own views: its surface, its contents, and its title and appearance button on the toolbar.
    EXPECT_TRUE(qobject_cast<ReaderView*>(window->readerLayer()));
    EXPECT_TRUE(qobject_cast<ReaderContents*>(window->readerContents()));
    EXPECT_TRUE(window->toolbar()->findChild<ReaderTitle*>());
    EXPECT_TRUE(window->toolbar()->findChild<ReaderAppearanceButton*>());
    EXPECT_FALSE(window->sidebar()->isVisible());
    // The browser must survive the reader: the shortcut for the covers below changes its layout
    // while it is covered.
    EXPECT_TRUE(window->browserHost()->browser()) << "the list stays beneath the reader";
    EXPECT_FALSE(window->toolbar()->searchBox()->isVisible());
    ASSERT_TRUE(window->toolbar()->libraryAction());
    // The opacity effect is taken off when the fade is over, so its absence is the sign that the
    // reader has arrived.
    ASSERT_TRUE(apptest::waitUntil([&] { return !window->readerLayer()->graphicsEffect(); }));
    QTest::qWait(50);
    // With a library 1000 pixels wide the entering frame should be 980; the tolerance of one pixel
    // covers rounding to whole pixels. The centres get the same allowance.
    EXPECT_NEAR(entering.width(), area.width() * LibraryWindow::readerEntryScale, 1.0);
    EXPECT_NEAR(entering.height(), area.height() * LibraryWindow::readerEntryScale, 1.0);
    EXPECT_LE(std::abs(entering.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(entering.center().y() - area.center().y()), 1);
    EXPECT_EQ(window->readerLayer()->geometry(), beneath());
    apptest::screenshot(window, "library-window-reader");
    // The reader is still up here, so this shows that layout shortcuts reach the browse state and
    // the preferences from inside it.
    press(window, Qt::Key_1);
    EXPECT_EQ(state.layout(), LibraryLayout::grid);
    EXPECT_EQ(preferences->text("libraryLayout"), "grid");
    // The search box is hidden behind the reader and can't take the focus, so all that can be seen
    // now is the request being counted.
    press(window, Qt::Key_F);
    EXPECT_EQ(state.searchFocusRequests(), 1);

    // "Library" closes the reader; the inspector the user had open comes back, and the book list takes the keyboard
    // on the next turn: a Find asked for in the reader is spent, not kept for the search box.
    window->toolbar()->libraryAction()->trigger();
    // The state and readerLayer() let go of the reader at once, although its widget lives on for
    // the length of the animation and is reached through leavingReader().
    EXPECT_FALSE(state.reader());
    EXPECT_FALSE(window->readerLayer());
    // It leaves as it came: over the list, it fades and shrinks back to 0.98 of its frame about its centre, lets
    // clicks through to the list, and then goes.
    QPointer<QWidget> leaving = window->leavingReader();
    ASSERT_TRUE(leaving);
    EXPECT_TRUE(leaving->isVisible());
    // Qt paints later siblings over earlier ones, so being the last child means lying on top.
    EXPECT_EQ(leaving->parentWidget()->children().last(), leaving.data()) << "above the list";
    EXPECT_TRUE(leaving->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Found by its object name; renaming the animation in the window breaks this lookup.
    auto* leave = leaving->findChild<QAbstractAnimation*>("readerLeave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->totalDuration(), 180);
    // Pausing and jumping to 60 of the 180 milliseconds holds the animation a third of the way
    // through, so the checks on opacity and size don't race the clock.
    leave->pause();
    leave->setCurrentTime(60);
    const QRect library = window->browserHost()->parentWidget()->geometry();
    const auto* fading = qobject_cast<QGraphicsOpacityEffect*>(leaving->graphicsEffect());
    ASSERT_TRUE(fading);
    EXPECT_GT(fading->opacity(), 0.0);
    EXPECT_LT(fading->opacity(), 1.0);
    // Partway through, the width must lie strictly between the two ends: for a library 1000 pixels
    // wide, below 1000 and above 979, which is 980 less one for rounding.
    EXPECT_LT(leaving->width(), library.width());
    EXPECT_GT(leaving->width(), library.width() * LibraryWindow::readerEntryScale - 1);
    EXPECT_LE(std::abs(leaving->geometry().center().x() - library.center().x()), 1);
    apptest::screenshot(window, "library-window-reader-leaving");
    // A paused animation never finishes, so without this the widget would stay and the next wait
    // would run out.
    leave->resume();
    EXPECT_TRUE(apptest::waitUntil([&] { return !leaving; }));
    EXPECT_FALSE(window->leavingReader());
    EXPECT_TRUE(window->inspector()->isVisible());
    EXPECT_TRUE(window->activityBar()->isVisible());
    EXPECT_TRUE(window->sidebar()->isVisible());
    // Asks for the type of the focused widget rather than a particular one. With no focused widget
    // the cast gives null and the answer is false.
    const auto listHasFocus = [&] { return qobject_cast<BookCollectionView*>(QApplication::focusWidget()) != nullptr; };
    // The focus moves on a later turn of the event loop, so it is waited for. The search box is
    // checked only after that, when a leftover Find request would already have taken the focus.
    EXPECT_TRUE(apptest::waitUntil(listHasFocus));
    EXPECT_FALSE(window->toolbar()->searchBox()->hasFocus());

    // Find in the library focuses the search box once; a later trip to the reader and back does not bring it back.
    press(window, Qt::Key_F);
    // With no reader in the way the same shortcut focuses the box at once. That puts the focus on
    // the wrong widget for the next trip, which must still end on the list.
    EXPECT_TRUE(window->toolbar()->searchBox()->hasFocus());
    state.setReader(std::make_shared<ReaderSession>(2));
    window->toolbar()->libraryAction()->trigger();
    EXPECT_TRUE(apptest::waitUntil(listHasFocus));
    EXPECT_FALSE(window->toolbar()->searchBox()->hasFocus());
    // In the ledger the table takes it.
    press(window, Qt::Key_2);
    state.setReader(std::make_shared<ReaderSession>(2));
    window->toolbar()->libraryAction()->trigger();
    EXPECT_TRUE(apptest::waitUntil([&] { return qobject_cast<BookTableView*>(QApplication::focusWidget()) != nullptr; }));
    press(window, Qt::Key_1);

    // With the inspector closed, it stays closed after the reader.
    state.setShowsInspector(false);
    state.setReader(std::make_shared<ReaderSession>(3));
    // Opening in a new window does two things: it closes the reader here and asks for a reader
    // scene with the number of the session, 3.
    window->toolbar()->openInNewWindowAction()->trigger();
    EXPECT_FALSE(state.reader());
    EXPECT_FALSE(window->inspector()->isVisible());
    // A size of exactly one also shows that the earlier trips to the reader asked for no window,
    // and it guards the index on the next line.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(Scene::reader, std::optional<std::int64_t>(3)));
}

// dropURLs answers whether it took anything. The paths are not created by the test, so the choice
// between local and remote rests on the URLs alone.
TEST_F(LibraryWindowTest, DropsTakeLocalFilesAndFoldersOnly) {
    auto* window = open();
    const QList<QUrl> mixed = {QUrl("https://example.com/book.epub"), QUrl::fromLocalFile("/tmp/a.epub"),
                               QUrl::fromLocalFile("/tmp/folder")};
    // One usable URL is enough for true. The web address is left out, and the two local paths go
    // on in their original order as a single call.
    EXPECT_TRUE(window->dropURLs(mixed));
    ASSERT_EQ(flows.added.size(), 1u);
    EXPECT_EQ(flows.added[0], (std::vector<std::filesystem::path>{"/tmp/a.epub", "/tmp/folder"}));
    // With nothing local among the URLs the answer is false and the flows aren't called, so the
    // count stays at 1.
    EXPECT_FALSE(window->dropURLs({QUrl("https://example.com/a.epub"), QUrl("mailto:ann@example.com")}));
    EXPECT_EQ(flows.added.size(), 1u);

    // A window made without a context has no engine to import into, so it refuses even a local
    // file.
    LibraryWindow withoutEngine(std::nullopt);
    EXPECT_FALSE(withoutEngine.dropURLs({QUrl::fromLocalFile("/tmp/a.epub")}));
}

// Checks that the toolbar mirrors the browse state and that its actions write back to it: first
// the history, then the layout, then the sort menu scope by scope, and last the inspector.
TEST_F(LibraryWindowTest, TheToolbarFollowsTheHistoryTheScopeAndItsPolicy) {
    ownLibrary();
    auto* window = open();
    auto& state = window->state();
    auto* toolbar = window->toolbar();
    EXPECT_FALSE(toolbar->backAction()->isEnabled());
    EXPECT_FALSE(toolbar->forwardAction()->isEnabled());
    // One change of scope makes one step of history. Going back returns to the starting scope,
    // which turns Back off and Forward on.
    state.goToScope(Scope::nowReading());
    EXPECT_TRUE(toolbar->backAction()->isEnabled());
    toolbar->backAction()->trigger();
    EXPECT_EQ(state.scope(), Scope::all());
    EXPECT_TRUE(toolbar->forwardAction()->isEnabled());
    EXPECT_FALSE(toolbar->backAction()->isEnabled());
    toolbar->forwardAction()->trigger();
    EXPECT_EQ(state.scope(), Scope::nowReading());

    // Authors and series always show covers; the user's choice comes back elsewhere.
    state.setLayout(LibraryLayout::list);
    state.goToScope(Scope::author("Ann Author"));
    EXPECT_TRUE(toolbar->coversAction()->isChecked());
    EXPECT_FALSE(toolbar->coversAction()->isEnabled());
    EXPECT_EQ(toolbar->coversAction()->toolTip(), "Authors and series always show covers");
    // The scope's policy changes what the browser is given, not what the user chose: the browser
    // gets the grid while the state still says list. Writing the forced layout into the state
    // would lose the choice, and the ledger would not come back in All Books.
    EXPECT_EQ(window->browserHost()->browser()->inputs().layout, LibraryLayout::grid);
    EXPECT_EQ(state.layout(), LibraryLayout::list);
    state.goToScope(Scope::all());
    EXPECT_TRUE(toolbar->ledgerAction()->isChecked());
    EXPECT_TRUE(toolbar->ledgerAction()->isEnabled());
    toolbar->coversAction()->trigger();
    EXPECT_EQ(state.layout(), LibraryLayout::grid);

    // What the sort menu should look like in one scope: whether its button can be used, its
    // entries in order, and the ticked ones.
    struct Case {
        Scope scope;
        bool enabled;
        QStringList entries;
        QStringList checked;
    };
    // Three scopes have a fixed order, so the menu holds one ticked entry and the button is off.
    // In the others the sorts come first and a second group starts at "None", with one tick in
    // each. For a tag, Title to Recently Added are the sorts, and None, Author and Series the
    // second group. A series offers no Series in that second group, and Following offers no Author
    // there.
    const std::vector<Case> cases = {
        {Scope::recentlyAdded(), false, {"Recently Added"}, {"Recently Added"}},
        {Scope::recentlyDeleted(), false, {"Date Deleted"}, {"Date Deleted"}},
        {Scope::nowReading(), false, {"Reading First"}, {"Reading First"}},
        {Scope::series("Dune"), true, {"Series", "Author", "Recently Added", "None", "Author"}, {"Series", "None"}},
        {Scope::following(), true, {"Series", "Author", "Recently Added", "None", "Series"}, {"Series", "None"}},
        {Scope::tag("sea"), true, {"Title", "Author", "Series", "Recently Added", "None", "Author", "Series"},
         {"Title", "None"}},
    };
    for (const auto& c : cases) {
        state.goToScope(c.scope);
        // Adds the menu's actual entries to a failure message, which tells the cases of the loop
        // apart.
        SCOPED_TRACE(entries(toolbar->sortMenu()).join(",").toStdString());
        EXPECT_EQ(toolbar->sortButton()->isEnabled(), c.enabled);
        EXPECT_EQ(entries(toolbar->sortMenu()), c.entries);
        EXPECT_EQ(entries(toolbar->sortMenu(), true), c.checked);
    }
    // Choosing from the menu sorts through the browse state.
    state.goToScope(Scope::all());
    // Looked up by text because the position of an entry depends on the scope.
    for (auto* action : toolbar->sortMenu()->actions())
        if (action->text() == "Recently Added") action->trigger();
    EXPECT_EQ(state.sort(), BookFilter::Sort::recent);

    // The action is a toggle whose text names what it will do next, so after hiding the inspector
    // it offers to show it.
    toolbar->inspectorAction()->trigger();
    EXPECT_FALSE(state.showsInspector());
    EXPECT_FALSE(window->inspector()->isVisible());
    EXPECT_EQ(toolbar->inspectorAction()->text(), "Show Inspector");
    EXPECT_TRUE(apptest::findByAccessibleName(window, "toolbar: Add Books…"));
}

// Typing must reach the state and a search set on the state must reach the box, each checked
// without a wait, so neither direction may be delayed.
TEST_F(LibraryWindowTest, TheSearchBoxAndTheBrowseStateFollowEachOther) {
    ownLibrary();
    auto* window = open();
    auto& state = window->state();
    auto* box = window->toolbar()->searchBox();
    EXPECT_EQ(box->placeholderText(), "Search, or author: series: tag: format:");
    QTest::keyClicks(box, "du");
    EXPECT_EQ(state.search(), "du");
    EXPECT_TRUE(state.isSearching());
    state.setSearch("emma");
    EXPECT_EQ(box->text(), "emma");
    box->clear();
    EXPECT_EQ(state.search(), "");
    // Takes the focus off the box first; otherwise the check after the shortcut could pass without
    // the shortcut doing anything.
    window->setFocus();
    press(window, Qt::Key_F);
    EXPECT_TRUE(box->hasFocus());

    // A narrow window keeps the search box on the toolbar.
    window->resize(window->minimumSize());
    QTest::qWait(50);
    EXPECT_TRUE(box->isVisible());
    EXPECT_GE(box->width(), 160);
    // A widget counts as visible even when it lies partly outside its parent, so the box's frame
    // is translated into the toolbar's coordinates and has to fit inside it.
    const QRect inToolbar(box->mapTo(window->toolbar(), QPoint(0, 0)), box->size());
    EXPECT_TRUE(window->toolbar()->rect().contains(inToolbar));
}

// A collection's saved search has to be read from the catalog, so the scope changes first and the
// query follows. The second half covers a collection that vanishes while shown and one that was
// never there.
TEST_F(LibraryWindowTest, CollectionsLoadInTwoStagesAndADeletedOneSendsTheWindowHome) {
    ownLibrary();
    book("Dune");
    book("Emma");
    seed({"INSERT INTO \"collections\" (\"id\", \"name\", \"query\", \"createdAt\") VALUES (7, 'Desert', 'dune', 1)"});
    auto* window = open();
    auto& state = window->state();
    auto* host = window->browserHost();
    // Gives the window a search of its own, which must be gone by the time it is back in All
    // Books.
    state.setSearch("e");
    state.goToScope(Scope::collection(7));
    // First without the saved search, then with it and the collection's name as title.
    EXPECT_FALSE(host->browser()->inputs().filter.collectionQuery);
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(apptest::waitUntil([&] { return host->browser()->inputs().filter.collectionQuery.has_value(); }));
    EXPECT_EQ(*host->browser()->inputs().filter.collectionQuery, "dune");
    EXPECT_TRUE(apptest::waitUntil([&] { return window->windowTitle() == "Desert"; }));

    // The row disappears beneath a window that is showing it; the window has to notice and leave
    // by itself.
    seed({"DELETE FROM \"collections\" WHERE \"id\" = 7"});
    EXPECT_TRUE(apptest::waitUntil([&] { return state.scope() == Scope::all(); }));
    EXPECT_EQ(state.search(), "");

    // A window sent to a collection that no longer exists ends up in All Books.
    state.goToScope(Scope::collection(99));
    EXPECT_TRUE(apptest::waitUntil([&] { return state.scope() == Scope::all(); }));
}

// Both windows were given the same flows object, so a single request must move each of them. Scope
// and search are compared without a wait, which means the request is carried out before the call
// returns.
TEST_F(LibraryWindowTest, SharedRequestsReachEveryWindowAndTheProblemAlertClearsItsText) {
    auto* first = open();
    auto* second = open();
    flows.requestRecentlyDeleted();
    EXPECT_EQ(first->state().scope(), Scope::recentlyDeleted());
    EXPECT_EQ(second->state().scope(), Scope::recentlyDeleted());
    // A place carries a search along with its scope. One window is checked for the scope and the
    // other for the search.
    BookFilter place;
    place.scope = Scope::tag("sea");
    place.search = "whale";
    flows.requestLibrary(place);
    EXPECT_EQ(first->state().scope(), Scope::tag("sea"));
    EXPECT_EQ(second->state().search(), "whale");

    // Destroys the second window, so its pointer must not be used from here on. The flows outlive
    // it, and the problem set next has to reach the remaining window alone.
    windows.pop_back();
    flows.setProblem("There is no metadata.db in that folder.");
    auto* alert = first->problemAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Tomery can’t import that folder");
    EXPECT_EQ(alert->informativeText(), "There is no metadata.db in that folder.");
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), "OK");
    // Dismissing the alert also empties the problem in the flows, which is what lets a later one
    // raise an alert again.
    alert->buttons()[0]->click();
    EXPECT_FALSE(flows.problem());
    // The next problem shows again.
    flows.setProblem("Still no metadata.db.");
    EXPECT_TRUE(apptest::waitUntil([&] { return first->problemAlert() != nullptr; }));
}

TEST_F(LibraryWindowTest, TheTitleIsTheListsAndTheSubtitleSitsOnTheToolbar) {
    ownLibrary();
    book("Dune");
    auto* window = open();
    // The title comes from the list and arrives after the scope has changed, so it is waited for.
    window->state().goToScope(Scope::recentlyDeleted());
    EXPECT_TRUE(apptest::waitUntil([&] { return window->windowTitle() == "Recently Deleted"; }));
    window->state().goToScope(Scope::all());
    EXPECT_TRUE(apptest::waitUntil([&] { return window->toolbar()->subtitleLabel()->text() == "1 book"; }));
    EXPECT_EQ(window->splitter()->count(), 3);

    // The Following place replaces the list and titles the window itself.
    window->state().goToScope(Scope::following());
    // The view must exist as soon as the scope changes. Its title comes later and is polled for
    // below.
    ASSERT_TRUE(qobject_cast<FollowingView*>(window->followingView()));
    EXPECT_TRUE(window->followingView()->isVisible());
    EXPECT_TRUE(apptest::waitUntil([&] { return window->windowTitle() == "Following"; }));
    window->state().goToScope(Scope::all());
    EXPECT_TRUE(window->browserHost()->isVisible());
    EXPECT_TRUE(apptest::waitUntil([&] { return window->windowTitle() != "Following"; }));
}

}  // namespace

// Takes a followed series away in the Following place and brings it back with undo, watching that
// the toolbar's subtitle belongs to whichever view is in front.
TEST_F(LibraryWindowTest, StoppingFollowingInTheFollowingPlaceIsUndoneInTheWindow) {
    ownLibrary();
    const auto id = book("Salt One");
    // The book is given its series by hand, so that the followed name matches something in the
    // library.
    seed({"UPDATE \"books\" SET \"seriesName\" = 'Salt Kings', \"seriesIndex\" = 1 WHERE \"id\" = " + std::to_string(id)});
    ASSERT_TRUE(engine->following()->follow("Salt Kings", 100));
    auto* window = open();
    // Every window keeps the followed names current.
    ASSERT_TRUE(apptest::waitUntil([&] { return FollowedNames::shared().contains("Salt Kings"); }));
    window->state().goToScope(Scope::following("Salt Kings"));
    auto* view = qobject_cast<FollowingView*>(window->followingView());
    ASSERT_TRUE(view);
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1; }));
    QPushButton* stop = nullptr;
    // Buttons are told apart by their text. The view has exactly one row at this point, so there
    // is no second series whose button could be picked by mistake.
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->text() == "Stop Following") stop = button;
    ASSERT_TRUE(stop);
    const auto subtitle = [&] { return window->toolbar()->subtitleLabel()->text().toStdString(); };
    ASSERT_TRUE(apptest::waitUntil([&] { return subtitle() == "1 series"; })) << subtitle();
    stop->click();
    // The change goes through the catalog, so the undo step and the emptied list are waited for
    // together before either is examined.
    ASSERT_TRUE(apptest::waitUntil([&] { return window->undoStack()->canUndo() && view->rows().empty(); }));
    EXPECT_EQ(window->undoStack()->undoText(), "Stop Following");
    // The list behind the place hears of the change too; the subtitle stays the place's.
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // The wait above never succeeds on purpose: it keeps the event loop running for its full 300
    // milliseconds, long enough for the list in the background to refresh and, if it wrongly
    // could, to write its own count here.
    EXPECT_EQ(subtitle(), "0 series");
    EXPECT_EQ(window->windowTitle(), "Following");
    window->undoStack()->undo();
    EXPECT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1; }));
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(subtitle(), "1 series");
    // The undone step leaves nothing to redo, so following can't be stopped again from the stack.
    EXPECT_FALSE(window->undoStack()->canRedo());
    // Back on the list, its own subtitle again.
    window->state().goToScope(Scope::all());
    EXPECT_TRUE(apptest::waitUntil([&] { return subtitle() == "1 book"; })) << subtitle();
}

namespace {

// Follows a series from its header's menu in the cover grid, looks at how the menu changes, and
// undoes the step after the window has moved to another scope.
TEST_F(LibraryWindowTest, SeriesHeadersOfferFollowingWithUndoOnTheWindow) {
    ownLibrary();
    for (const char* title : {"Salt One", "Salt Two"}) {
        const auto id = book(title);
        seed({"UPDATE \"books\" SET \"seriesName\" = 'Salt Kings', \"seriesIndex\" = 1 WHERE \"id\" = " +
              std::to_string(id)});
    }
    auto* window = open();
    // The step is expected on this window's undo stack, so the window is made the active one
    // before anything is triggered.
    QApplication::setActiveWindow(window);
    window->state().setGrouping(BookFilter::Grouping::series);
    auto* browser = window->browserHost()->browser();
    // The cover grid shows first; its headers ask the same list driver as the table's.
    ASSERT_TRUE(browser->grid());
    auto& list = browser->grid()->coordinator().list();
    // Both conditions are needed: the rows must already be grouped by series, and there must be a
    // first group, because groupMenu(0) is asked about it next.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return browser->rowsGroup() == BookFilter::Grouping::series && !list.state.groups.groups.empty();
    }));
    // The menu is handed over to the caller and describes the moment it was made. To see the
    // effect of following, the test has to ask for a new one further down.
    auto menu = list.groupMenu(0);
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu.get()), (QStringList{QString::fromUtf8("Follow “Salt Kings”"), "Show Series"}));
    menu->actions()[0]->trigger();
    // The shared names and the undo stack are waited for one after the other; the second menu is
    // built only once the name counts as followed.
    ASSERT_TRUE(apptest::waitUntil([&] { return FollowedNames::shared().contains("Salt Kings"); }));
    ASSERT_TRUE(apptest::waitUntil([&] { return window->undoStack()->count() == 1; }));
    EXPECT_EQ(window->undoStack()->undoText(), "Follow Series");

    menu = list.groupMenu(0);
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu.get()), (QStringList{QString::fromUtf8("Stop Following “Salt Kings”"), "Show Series",
                                                "Show in Following"}));
    // Entry 1 is "Show Series" in the menu just compared. It moves the window to that series, so
    // the undo below also shows that the stack survives a change of scope.
    menu->actions()[1]->trigger();
    EXPECT_EQ(window->state().scope(), Scope::series("Salt Kings"));

    window->undoStack()->undo();
    EXPECT_TRUE(apptest::waitUntil([&] { return !FollowedNames::shared().contains("Salt Kings"); }));
    EXPECT_FALSE(window->undoStack()->canRedo());
}

// The names of owners are loaded apart from the rows, and only once the column asks for them. The
// test turns the column on first and adds the owner afterwards, so the name can only arrive
// through the observation.
TEST_F(LibraryWindowTest, TheLedgersOwnersColumnFollowsTheCatalog) {
    ownLibrary();
    const auto id = book("Emma");
    seed({"INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (3, 'Ann', 0, 1)"});
    auto* window = open();
    window->state().setLayout(LibraryLayout::list);
    auto* browser = window->browserHost()->browser();
    // The table may not exist yet right after the change of layout, so the condition tests for it
    // before it looks at the rows.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return browser->table() && browser->table()->coordinator().list().state.rows.size() == 1;
    }));
    auto& coordinator = browser->table()->coordinator();
    coordinator.toggleColumn(LedgerColumn::owners);
    ASSERT_TRUE(coordinator.isObservingExtras());
    seed({"INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") VALUES (" +
          std::to_string(id) + ", 3, 'user', 1)"});
    // The extras can still be missing, or lack this book, on an early look; each is checked before
    // the value is read.
    EXPECT_TRUE(apptest::waitUntil([&] {
        const auto* extras = coordinator.extras();
        return extras && extras->contains(id) && extras->at(id).owners == "Ann";
    }));
}

// The line must be there and loaded before the row for the failed send is added, so that what it
// shows afterwards comes from watching the catalog and not from its first load.
TEST_F(LibraryWindowTest, TheInspectorsDevicesSectionCarriesTheBooksKindleEmailLine) {
    ownLibrary();
    const auto id = book("Emma");
    auto* window = open();
    window->state().setShowsInspector(true);
    window->state().setSelection({id});
    KindleEmailLine* line = nullptr;
    // Searches again on every look, because the inspector builds the section only after the
    // selection has reached it.
    ASSERT_TRUE(apptest::waitUntil([&] {
        line = window->inspector()->findChild<KindleEmailLine*>();
        return line && line->loaded();
    }));
    seed({"INSERT INTO kindleSends (id, bookID, jobID, recipient, fileName, format, size, state, reason, at) VALUES "
          "(1, " + std::to_string(id) + ", 1, 'reader@kindle.example', 'f', 'epub', 2400000, 2, 'Mail refused it', 1)"});
    ASSERT_TRUE(apptest::waitUntil([&] { return line->latest().has_value(); }));
    EXPECT_EQ(line->heading()->text(), "Kindle by email");
    // Just the end is compared: the text closes with the stored reason, and what stands before the
    // colon is left open.
    EXPECT_TRUE(line->latestLine()->text().endsWith(": Mail refused it")) << line->latestLine()->text().toStdString();
}

// Three ways for a selected book to leave the list: a search, a delete and a put-back. Each time
// the selection must shrink to what the list still shows, and the inspector must follow it.
TEST_F(LibraryWindowTest, TheInspectorFollowsTheBooksTheListShows) {
    ownLibrary();
    const auto emma = book("Emma"), dune = book("Dune");
    auto* window = open();
    auto& state = window->state();
    state.setShowsInspector(true);
    // Returns the outcome instead of asserting it, so each caller decides whether a failure ends
    // the test.
    const auto shows = [&](InspectorHost::Shown shown) {
        return apptest::waitUntil([&] { return window->inspector()->shown() == shown; });
    };
    state.setSelection({emma});
    ASSERT_TRUE(shows(InspectorHost::Shown::book));

    // A search that leaves the book out: "No Results" beside an empty inspector, not the book.
    state.setSearch("dune");
    EXPECT_TRUE(shows(InspectorHost::Shown::noSelection)) << "Emma left the list";
    // The book is really dropped from the selection, not just hidden in the inspector; that is why
    // the next part selects afresh.
    EXPECT_TRUE(state.selection().empty());
    state.setSearch("");

    // A delete: the deleted book leaves All Books and the selection; the other stays.
    state.setSelection({emma, dune});
    ASSERT_TRUE(shows(InspectorHost::Shown::selection));
    seed({"UPDATE books SET deletedAt = 1700000100 WHERE id = " + std::to_string(emma)});
    EXPECT_TRUE(shows(InspectorHost::Shown::book));
    EXPECT_EQ(state.selection(), (std::set<std::int64_t>{dune}));

    // A put-back: the book leaves Recently Deleted.
    state.goToScope(tomery::catalog::BookFilter::Scope::recentlyDeleted());
    state.setSelection({emma});
    ASSERT_TRUE(shows(InspectorHost::Shown::book));
    // Clearing the deletion date puts the book back in the library, so it drops out of the scope
    // on show and leaves nothing selected.
    seed({"UPDATE books SET deletedAt = NULL WHERE id = " + std::to_string(emma)});
    EXPECT_TRUE(shows(InspectorHost::Shown::noSelection));
    apptest::screenshot(window, "inspector-after-put-back");
}

}  // namespace
