// Smart collections in a library window over a real catalog: the sheet's live count, its two entry points and
// their starting query, saving and its refusals, and the undoable New, Edit and Delete steps.
#include "ViewTestSupport.hpp"

#include "TestSupport.hpp"

#include "Tomery/App/AppCommands.hpp"
#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Collections/CollectionSheetView.hpp"
#include "Tomery/Collections/CollectionSteps.hpp"
#include "Tomery/Collections/SaveSearchButton.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Sidebar/LibrarySidebar.hpp"

#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QUndoStack>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::SmartCollection;
using Scope = BookFilter::Scope;

namespace {

// A reader that shows nothing, so a window can have a book open without a web view.
class BlankReaderViews final : public ReaderViews {
public:
    using ReaderViews::ReaderViews;
    // The four factories disregard the session and callbacks they are given. Each widget takes the
    // caller's parent, so Qt's parent ownership deletes it along with that parent.
    QWidget* makeContents(const Session&, QWidget* parent) override { return new QWidget(parent); }
    QWidget* makeReader(const Session&, QWidget* parent) override { return new QWidget(parent); }
    QWidget* makeTitle(const Session&, std::function<void()>, QWidget* parent) override { return new QWidget(parent); }
    QWidget* makeAppearanceButton(const Session&, QWidget* parent) override { return new QWidget(parent); }
};

// The window is not part of the set-up: tests seed the catalog first and then call open(), which
// lets one of them trigger a command while no window exists. The engine, the workers and seed()
// are inherited.
class CollectionSheetTest : public apptest::ViewTest {
protected:
    void SetUp() override {
        apptest::ViewTest::SetUp();
        preferences = tomery::platform::PreferenceStore::inMemory();
        seed({"INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')"});
        commands = std::make_unique<AppCommands>(AppCommands::Actions{}, false);
    }
    void destroyViews() override { window.reset(); }

    // The context borrows the engine and the preferences as raw pointers, so both have to outlive
    // the window. Waiting for exposure and activating the window matter to the callers: hasFocus()
    // is true only in the active window, and the shortcut needs it too. The fixture keeps
    // ownership of what is returned.
    LibraryWindow* open() {
        LibraryWindow::Context context;
        context.options = apptest::options({});
        context.engine = &*engine;
        context.preferences = preferences.get();
        context.workers = workers;
        context.reader = std::make_shared<BlankReaderViews>(*preferences, [] {});
        window = std::make_unique<LibraryWindow>(std::move(context));
        window->setMenuBar(commands->makeMenuBar(window.get()));
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::setActiveWindow(window.get());
        return window.get();
    }
    // The state asks for a sheet and the widget follows, so callers poll for it here. A helper
    // that returns a value can't use ASSERT, so after a time-out the failure is recorded and the
    // pointer may be null.
    CollectionSheetView* waitForSheet() {
        EXPECT_TRUE(apptest::waitUntil([&] { return window->collectionSheet() && window->collectionSheet()->isVisible(); }));
        return window->collectionSheet();
    }
    bool waitForCount(CollectionSheetView* sheet, const QString& line) {
        return apptest::waitUntil([&] { return sheet->countLabel()->text() == line; });
    }
    std::vector<SmartCollection> stored() { return engine->collections()->all().value(); }
    // There are two layers here: value() opens the result of the read, and the optional inside is
    // empty when no row has the id. That makes !stored(id) the tests' check for a deletion.
    std::optional<SmartCollection> stored(std::int64_t id) { return engine->collections()->collection(id).value(); }
    // Writes straight to the store, so nothing lands on the window's undo stack and a test can
    // still expect its count to be 0.
    SmartCollection collection(const std::string& name, const std::string& query) {
        return engine->collections()->create(name, query).value();
    }
    void newCollection() { QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier | Qt::AltModifier); }
    // Inserting over a full selection replaces the text in one edit. Key clicks would take the
    // search through "s", "st" and so on, with a count possible for each.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        field->insert(text);
    }

    // Declaration order matters: members are destroyed in reverse, so the window goes before the
    // commands and preferences it was built with.
    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    std::unique_ptr<AppCommands> commands;
    std::unique_ptr<LibraryWindow> window;
};

TEST_F(CollectionSheetTest, TheCountLineSaysWhatTheCountFound) {
    // counted is empty when there is no usable count, matches is the number that came with it, and
    // query is the text in the field now.
    struct Case {
        std::optional<std::string> counted;
        std::int64_t matches;
        std::string query;
        QString line;
    };
    // A blank search gives the prompt, even with 7 matches in row two. A real search with an empty
    // counted gives a single space and ignores the 7. Otherwise the number is used, with "book"
    // for 1, "books" for 0 and a thousands separator in 1,234.
    const Case cases[] = {
        {std::nullopt, 0, "", "Type a search."},
        {std::nullopt, 7, " \t ", "Type a search."},
        {std::nullopt, 7, "storm", " "},
        {"storm", 1, "storm", "Finds 1 book now."},
        {"storm", 0, "storm", "Finds 0 books now."},
        {"storm", 1234, "storm", "Finds 1,234 books now."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CollectionSheetView::countLine(c.counted, c.matches, c.query), c.line) << c.matches << c.query;
}

TEST_F(CollectionSheetTest, TheCountFollowsTheSearchAndTheCatalogAndStaysBlankWhenACountFails) {
    book("Storm at Sea");
    book("Emma");
    open();
    window->state().setCollectionSheet(CollectionSheet{CollectionSheet::New{""}});
    auto* sheet = waitForSheet();
    EXPECT_EQ(sheet->countLabel()->text(), "Type a search.");
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    type(sheet->queryField(), "storm");
    EXPECT_TRUE(waitForCount(sheet, "Finds 1 book now."));
    // A matching book added while the sheet is open is counted.
    book("The Storm Rider");
    EXPECT_TRUE(waitForCount(sheet, "Finds 2 books now."));
    type(sheet->queryField(), "storm unread");
    EXPECT_TRUE(waitForCount(sheet, "Finds 2 books now."));
    type(sheet->queryField(), "whale");
    EXPECT_TRUE(waitForCount(sheet, "Finds 0 books now."));

    // The text is bound, never SQL: nothing matches and the books stay.
    type(sheet->queryField(), "x') OR 1=1; DROP TABLE \"books\"; --");
    EXPECT_TRUE(waitForCount(sheet, "Finds 0 books now."));
    EXPECT_EQ(engine->books()->book(1).value()->title, "Storm at Sea");

    // A count the full-text engine refuses leaves the line blank, not the previous number.
    type(sheet->queryField(), "storm");
    // A real number is put back first, so that the blank line further down is a change and not a
    // leftover.
    EXPECT_TRUE(waitForCount(sheet, "Finds 2 books now."));
    // Takes away a table the full-text search reads, so the next count fails in the store while
    // the sheet stays open.
    seed({"DROP TABLE \"summaryFTS\""});
    type(sheet->queryField(), "sea");
    EXPECT_TRUE(apptest::waitUntil([&] { return !sheet->counted(); }));
    EXPECT_EQ(sheet->countLabel()->text(), " ");
    type(sheet->queryField(), "  ");
    // No wait here: the prompt needs no count, so it is there as soon as the text changes.
    EXPECT_EQ(sheet->countLabel()->text(), "Type a search.");
    apptest::screenshot(sheet, "collection-sheet-refused-count");
}

TEST_F(CollectionSheetTest, BothEntryPointsStartFromThePlaceAndSearch) {
    open();
    auto& state = window->state();
    auto* button = window->findChild<SaveSearchButton*>("saveSearch");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), "Save this search as a collection (Ctrl+Alt+N)");
    state.goToScope(Scope::tag("sailing"));
    state.setSearch(" storm ");
    EXPECT_TRUE(button->isEnabled());

    newCollection();
    auto* sheet = waitForSheet();
    EXPECT_EQ(sheet->windowTitle(), "New Collection");
    EXPECT_EQ(sheet->titleLabel()->text(), "New Collection");
    // The place becomes a term and goes in front: the tag sailing gives tag:"sailing", the search
    // " storm " is trimmed to storm, and one space joins them.
    EXPECT_EQ(sheet->queryField()->text(), "tag:\"sailing\" storm");
    EXPECT_EQ(sheet->nameField()->text(), "");
    EXPECT_TRUE(apptest::waitUntil([&] { return sheet->nameField()->hasFocus(); }));
    apptest::screenshot(window.get(), "collection-sheet-new");

    // Another new-collection request keeps the sheet shown with what it holds.
    type(sheet->nameField(), "Sea");
    button->click();
    // The same pointer means no second sheet was made, and the typed name shows that the fields
    // were not reset.
    EXPECT_EQ(window->collectionSheet(), sheet);
    EXPECT_EQ(sheet->nameField()->text(), "Sea");
    sheet->cancelButton()->click();
    EXPECT_TRUE(apptest::waitUntil([&] { return !window->collectionSheet(); }));
    EXPECT_FALSE(state.collectionSheet());
    EXPECT_TRUE(stored().empty());

    // In a collection only the search is taken; the Save Search button opens the same sheet.
    const auto sea = collection("Sea", "tag:\"sea\"");
    state.goToScope(Scope::collection(sea.id));
    state.setSearch("\tstorm ");
    button->click();
    EXPECT_EQ(waitForSheet()->queryField()->text(), "storm");
}

TEST_F(CollectionSheetTest, TheCommandBeepsWithoutAWindowOrWithABookInTheReader) {
    const int before = Beeper::count();
    commands->newCollection()->trigger();  // no library window yet
    EXPECT_EQ(Beeper::count(), before + 1);
    open();
    // No book row is seeded: a reader session in the state is enough to turn the command into a
    // beep.
    window->state().setReader(std::make_shared<ReaderSession>(1));
    newCollection();
    EXPECT_EQ(Beeper::count(), before + 2);
    EXPECT_FALSE(window->state().collectionSheet());
    window->state().setReader(nullptr);
    newCollection();
    EXPECT_TRUE(window->state().collectionSheet());
}

TEST_F(CollectionSheetTest, SavingANewCollectionRefusesATakenNameAndUndoesAndRedoes) {
    book("Storm at Sea");
    collection("Sea Stories", "sea");
    open();
    auto& state = window->state();
    state.setSearch("storm");
    const auto history = state.history();
    newCollection();
    auto* sheet = waitForSheet();
    type(sheet->nameField(), "   ");
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    // Differs from the stored "Sea Stories" only in letter case, which is enough for a refusal.
    // The message quotes the name as typed, not as stored.
    type(sheet->nameField(), "sea STORIES");
    sheet->saveButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->problem().has_value(); }));
    EXPECT_EQ(sheet->problemLabel()->text(), "There's already a collection called “sea STORIES”.");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(window->undoStack()->count(), 0);
    apptest::screenshot(sheet, "collection-sheet-name-taken");

    type(sheet->nameField(), "Storms");
    sheet->saveButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !window->collectionSheet(); }));
    ASSERT_EQ(stored().size(), 2u);
    const auto made = stored().back();
    EXPECT_EQ(made.name, "Storms");
    EXPECT_EQ(made.query, "storm");
    // The window shows it with an empty search; the place it came from is the newest history entry.
    EXPECT_EQ(state.scope(), Scope::collection(made.id));
    EXPECT_EQ(state.search(), "");
    EXPECT_NE(state.history(), history);
    EXPECT_TRUE(apptest::waitUntil([&] { return window->windowTitle() == "Storms"; }));
    apptest::screenshot(window.get(), "collection-shown");

    auto* undo = window->undoStack();
    EXPECT_EQ(undo->undoText(), "New Collection");
    undo->undo();
    // Undo leaves the collection at once, so the scope is read without a wait, while the removal
    // of the row is waited for.
    EXPECT_EQ(state.scope(), Scope::all());
    EXPECT_TRUE(apptest::waitUntil([&] { return !stored(made.id); }));
    undo->redo();
    // Redo restores the same collection under the same id, not a lookalike with a new one. It
    // doesn't navigate back to it.
    EXPECT_TRUE(apptest::waitUntil([&] { return stored(made.id) == made; }));
    EXPECT_EQ(state.scope(), Scope::all());
}

TEST_F(CollectionSheetTest, EditAndRenameStartInTheirFieldsAndUndoOnlyARealChange) {
    const auto sea = collection("Sea", "sea");
    open();
    auto& state = window->state();
    window->sidebar()->onEditCollection(sea);
    auto* sheet = waitForSheet();
    EXPECT_EQ(sheet->windowTitle(), "Edit Collection");
    EXPECT_EQ(sheet->nameField()->text(), "Sea");
    EXPECT_EQ(sheet->queryField()->text(), "sea");
    // Edit puts the focus in the search and Rename, further down, in the name; both open a sheet
    // where either field can be changed.
    EXPECT_TRUE(apptest::waitUntil([&] { return sheet->queryField()->hasFocus(); }));
    sheet->saveButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !window->collectionSheet(); }));
    EXPECT_EQ(window->undoStack()->count(), 0);

    window->sidebar()->onRenameCollection(sea);
    sheet = waitForSheet();
    EXPECT_EQ(sheet->windowTitle(), "Rename Collection");
    EXPECT_TRUE(apptest::waitUntil([&] { return sheet->nameField()->hasFocus(); }));
    type(sheet->nameField(), "Open Sea");
    type(sheet->queryField(), "sea unread");
    sheet->saveButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !window->collectionSheet(); }));
    ASSERT_TRUE(apptest::waitUntil([&] { return stored(sea.id)->name == "Open Sea"; }));
    auto* undo = window->undoStack();
    EXPECT_EQ(undo->undoText(), "Edit Collection");
    undo->undo();
    // Comparing the whole collection shows that one undo puts back both the name and the search.
    EXPECT_TRUE(apptest::waitUntil([&] { return stored(sea.id) == sea; }));
    undo->redo();
    EXPECT_TRUE(apptest::waitUntil([&] { return stored(sea.id)->query == "sea unread"; }));
    EXPECT_EQ(state.scope(), Scope::all());

    // A collection deleted while its sheet is open: the store's message, the sheet stays.
    window->sidebar()->onEditCollection(*stored(sea.id));
    sheet = waitForSheet();
    ASSERT_TRUE(engine->collections()->remove(sea.id));
    // The fields are unchanged, and yet Save has to reach the store: closing early because nothing
    // differs would hide that the collection is gone.
    sheet->saveButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->problem().has_value(); }));
    EXPECT_EQ(*sheet->problem(), "No collection has id " + std::to_string(sea.id) + ".");
}

TEST_F(CollectionSheetTest, DeletingLeavesTheCollectionAndUndoBringsItBackUnderAFreeName) {
    const auto desert = collection("Desert", "dune");
    open();
    auto& state = window->state();
    state.goToScope(Scope::collection(desert.id));
    state.setSearch("e");
    window->sidebar()->onDeleteCollection(desert);
    // The window leaves the collection without waiting for its row to go, so it isn't left showing
    // a deleted one.
    EXPECT_EQ(state.scope(), Scope::all());
    EXPECT_EQ(state.search(), "");
    ASSERT_TRUE(apptest::waitUntil([&] { return !stored(desert.id); }));
    auto* undo = window->undoStack();
    EXPECT_EQ(undo->undoText(), "Delete Collection");
    undo->undo();
    EXPECT_TRUE(apptest::waitUntil([&] { return stored(desert.id) == desert; }));
    EXPECT_EQ(state.scope(), Scope::all());

    // Redo deletes it again; meanwhile another collection takes the name.
    undo->redo();
    ASSERT_TRUE(apptest::waitUntil([&] { return !stored(desert.id); }));
    collection("desert", "sand");
    undo->undo();
    ASSERT_TRUE(apptest::waitUntil([&] { return stored(desert.id).has_value(); }));
    const auto back = *stored(desert.id);
    // Where the sheet refuses a taken name, undo picks a free one by adding a number, and "desert"
    // counts as taking "Desert". The id, search and creation time stay those of the deleted
    // collection.
    EXPECT_EQ(back.name, "Desert (2)");
    EXPECT_EQ(back.query, desert.query);
    EXPECT_EQ(back.createdAt, desert.createdAt);
}

TEST_F(CollectionSheetTest, AStoreFailureInAStepShowsItsMessageInTheWindow) {
    const auto desert = collection("Desert", "dune");
    open();
    window->sidebar()->onDeleteCollection(desert);
    ASSERT_TRUE(apptest::waitUntil([&] { return !stored(desert.id); }));
    // The trigger stops inserts alone. Bringing a deleted collection back needs an insert, so the
    // undo below fails with the trigger's text in its error.
    seed({"CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"collections\" BEGIN SELECT RAISE(ABORT, 'the catalog refused'); END"});
    window->undoStack()->undo();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (box = window->findChild<QMessageBox*>("collectionProblem")) != nullptr; }));
    // The title is the step's name, even though it was the undo that failed.
    EXPECT_EQ(box->windowTitle(), "Delete Collection");
    EXPECT_TRUE(box->text().contains("the catalog refused")) << box->text().toStdString();
}

// The whole app on a data directory with added books: the File menu's shortcut opens the sheet for the search,
// Return saves, the sidebar lists the collection and the window shows its books; Ctrl+Z takes it away again.
TEST_F(CollectionSheetTest, TheAppMakesACollectionFromASearchAndUndoesIt) {
    TOMERY_REQUIRE_FIXTURES();
    std::vector<std::string> switches = {"--data-dir", (folder / "app").string(), "--library-location",
                                         (folder / "Library").string()};
    for (const char* name : {"moby-dick.epub", "wasteland.epub", "trees.epub"}) {
        switches.push_back("--add-books");
        switches.push_back(testsupport::sampleBook(name).string());
    }
    auto app = makeApp(switches);
    auto* appWindow = app->showFirstWindow();
    ASSERT_TRUE(appWindow);
    const auto* appEngine = app->engine();
    // Reads the table itself, since the imports finish in their own time; a missing value counts
    // as 0.
    const auto count = [&] {
        return appEngine->database()
            ->read([](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"books\""); })
            .value()
            .value_or(0);
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return count() == 3; }, std::chrono::seconds(30)));
    auto& state = appWindow->state();
    state.setSearch("moby");
    QApplication::setActiveWindow(appWindow);
    // Keys go to the app's window. The fixture's newCollection() and waitForSheet() use its own
    // window member, which this test leaves empty.
    QTest::keyClick(appWindow, Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
    CollectionSheetView* sheet = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (sheet = appWindow->collectionSheet()) && sheet->isVisible(); }));
    EXPECT_EQ(sheet->queryField()->text(), "moby");
    EXPECT_TRUE(waitForCount(sheet, "Finds 1 book now."));
    // Real key presses are used instead of type(), because Return has to travel through the
    // focused field to save the sheet.
    sheet->nameField()->setFocus();
    QTest::keyClicks(sheet->nameField(), "Whales");
    apptest::screenshot(appWindow, "app-collection-sheet");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    ASSERT_TRUE(apptest::waitUntil([&] { return !appWindow->collectionSheet(); }));
    auto& sidebar = appWindow->sidebar()->model();
    EXPECT_TRUE(apptest::waitUntil([&] { return sidebar.indexOfWalkLabel("collection:Whales").isValid(); }));
    // The new id isn't known here, so the kind of scope is checked and the title below tells which
    // collection it is.
    EXPECT_TRUE(state.scope().is<Scope::Collection>());
    EXPECT_TRUE(apptest::waitUntil([&] { return appWindow->windowTitle() == "Whales"; }));
    apptest::screenshot(appWindow, "app-collection-made");

    // The Edit menu's Undo (Ctrl+Z in a text field undoes its typing instead).
    EXPECT_EQ(appWindow->undoAction()->text(), "Undo New Collection");
    appWindow->undoAction()->trigger();
    EXPECT_EQ(state.scope(), Scope::all());
    EXPECT_TRUE(apptest::waitUntil([&] { return !sidebar.indexOfWalkLabel("collection:Whales").isValid(); }));
    // Read without a further wait: once the sidebar has dropped the entry, the row is expected to
    // be gone as well.
    EXPECT_TRUE(appEngine->collections()->all().value().empty());
    apptest::screenshot(appWindow, "app-collection-undone");
}

}  // namespace
