/*
 * Tests the commands that act on lists of book ids: which lists they apply to, the menus and keys
 * that offer them, and what running them sets off. The base fixture opens an engine and fills one
 * shared BookActions with it, a worker pool, a GUI executor and recording callbacks. Command
 * objects made by commands() share that BookActions, so a test can exchange a part between two
 * runs. A second fixture adds a window, its browse state and the Book menu. Much of the work runs
 * on worker threads, so tests poll for results, and teardown stops the workers before the engine.
 */
#include "AppTestSupport.hpp"
#include "FileManagerDouble.hpp"
#include "TestSupport.hpp"

#include "Tomery/Books/BookCommandTitles.hpp"
#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Books/BookMenuCommands.hpp"
#include "Tomery/Common/FileViewer.hpp"
#include "Tomery/Books/LibraryBookCommands.hpp"
#include "Tomery/Common/OpenRecorder.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QUndoStack>

using namespace tomery::app;
using tomery::catalog::Connection;
using tomery::catalog::SettingKeys;
using Command = BookCommands::Command;

namespace {

// Gives consecutive ids from the first number on, below zero too: range(-198, 200) ends at 1 and
// so holds a single positive id.
std::vector<std::int64_t> range(std::int64_t from, std::size_t count) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(from + static_cast<std::int64_t>(i));
    return ids;
}

class BookCommandsTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        engine.emplace(apptest::openEngine(folder / "data"));
        actions->engine = &*engine;
        actions->workers = workers;
        actions->gui = gui;
        // The callback reads the member at each call, so a test changes the number of devices by
        // assigning to remembered.
        actions->rememberedDevices = [this] { return remembered; };
        actions->showKindleAddress = [this] { ++kindleAddressShown; };
        actions->openFile = [this](const std::filesystem::path& file) {
            opened.push_back(file);
            return true;
        };
        OpenRecorder::handler() = nullptr;
    }
    // The order matters: the handler is cleared first, as it can refer to a test's locals. Then
    // the workers stop, since their tasks may still use the engine, and the engine follows.
    void TearDown() override {
        OpenRecorder::handler() = nullptr;
        workers->stop();
        engine->stop();
        AppTest::TearDown();
    }
    std::shared_ptr<LibraryBookCommands> commands(BrowseState* state = nullptr) {
        return std::make_shared<LibraryBookCommands>(actions, state);
    }
    // Gives one string per entry: a dash for a separator, otherwise the text, the shortcut in
    // brackets and "[off]" when disabled, as in "Delete (Del) [off]".
    static QStringList menuText(const QMenu& menu) {
        QStringList items;
        for (auto* action : menu.actions()) {
            if (action->isSeparator()) items << "—";
            else
                items << action->text() + (action->shortcut().isEmpty() ? "" : " (" + action->shortcut().toString() + ")") +
                             (action->isEnabled() ? "" : " [off]");
        }
        return items;
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::shared_ptr<tomery::catalog::WorkerPool> workers = std::make_shared<tomery::catalog::WorkerPool>(2);
    std::shared_ptr<tomery::catalog::Executor> gui = std::make_shared<tomery::platform::GuiExecutor>();
    std::shared_ptr<BookActions> actions = std::make_shared<BookActions>();
    int remembered = 0;
    int kindleAddressShown = 0;
    std::vector<std::filesystem::path> opened;
};

TEST_F(BookCommandsTest, EachCommandAppliesToTheListsItIsFor) {
    const auto fifty = range(1, 50), fiftyOne = range(1, 51), twoHundred = range(-198, 200),
               twoHundredOne = range(-199, 201);
    const std::vector<std::int64_t> none, nonPositive{0, -3}, one{7};
    // Open takes up to 50 ids and Send to Kindle up to 200, with ids below 1 counted in:
    // range(-199, 201) also holds one positive id but is one too long. Delete, Put Back and Fix
    // Metadata accept lists without a positive id, and copying needs a remembered device.
    const struct {
        Command command;
        const std::vector<std::int64_t>& ids;
        int remembered;
        bool available;
    } cases[] = {
        {Command::open, fifty, 0, true},           {Command::open, fiftyOne, 0, false},
        {Command::open, none, 0, false},           {Command::showInFinder, fiftyOne, 0, false},
        {Command::sendToKindle, twoHundred, 0, true},  // one positive among 200
        {Command::sendToKindle, twoHundredOne, 0, false},
        {Command::sendToKindle, nonPositive, 0, false},
        {Command::quickLook, nonPositive, 0, false},  {Command::editDetails, nonPositive, 0, false},
        {Command::markRead, nonPositive, 0, false},   {Command::followDevices, one, 0, true},
        {Command::deleteBooks, nonPositive, 0, true}, {Command::putBack, nonPositive, 0, true},
        {Command::fixMetadata, nonPositive, 0, true}, {Command::fixMetadata, none, 0, false},
        {Command::copyToDevice, one, 0, false},       {Command::copyToDevice, one, 1, true},
        {Command::copyToDevice, fiftyOne, 1, false},
    };
    auto c = commands();
    for (const auto& item : cases) {
        SCOPED_TRACE(commandTitle(item.command).toStdString() + " on " + std::to_string(item.ids.size()));
        remembered = item.remembered;
        EXPECT_EQ(c->isAvailable(item.command, item.ids), item.available);
    }

    // Running one that does not apply only beeps.
    const int beeps = Beeper::count();
    c->run(Command::open, fiftyOne);
    c->run(Command::sendToKindle, twoHundredOne);
    EXPECT_EQ(Beeper::count(), beeps + 2);
    EXPECT_TRUE(opened.empty());
}

TEST_F(BookCommandsTest, TheContextMenuListsTheCommandsWithTheirKeys) {
    auto c = commands();
    remembered = 0;
    // The ids come first; the second argument picks the menu for deleted books, and the third
    // decides whether Delete is enabled.
    auto menu = c->contextMenu({3, 4}, false, true);
    EXPECT_EQ(menuText(*menu),
              (QStringList{"Open", "Show in Folder", "Quick Look (Ctrl+Y)", "—", "Edit Details… (Ctrl+I)", "—",
                           "Mark as Read (Ctrl+Shift+R)", "Mark as Reading (Ctrl+Shift+E)",
                           "Mark as Unread (Ctrl+Shift+U)", "Let Devices Decide", "—", "Copy to Device… [off]",
                           "Send to Kindle (Ctrl+Shift+K)", "Fix Metadata with AI…", "—",
                           "Delete (Del)"}));
    EXPECT_EQ(menuText(*c->contextMenu({3}, true, true)), (QStringList{"Put Back", "Show in Folder"}));
    EXPECT_EQ(menuText(*c->contextMenu({3}, false, false)).last(), "Delete (Del) [off]")
        << "no managed book among them";

    // The menu acts on the books it was opened for.
    auto flows = std::make_unique<ImporterBookFlows>(nullptr, workers, gui);
    actions->flows = flows.get();
    auto fix = c->contextMenu({3, 4}, false, true);
    // Position 13 counts the separators: Open is 0, the first separator 3, Copy to Device 11 and
    // Fix Metadata 13. An entry added above it shifts the number.
    fix->actions().at(13)->trigger();
    ASSERT_TRUE(flows->fixing());
    EXPECT_EQ(flows->fixing()->ids, (std::vector<std::int64_t>{3, 4}));
    const auto first = flows->fixing()->id;
    fix->actions().at(13)->trigger();
    EXPECT_NE(flows->fixing()->id, first) << "every request is a new one";
    // The actions hold a plain pointer, and flows is destroyed when the test ends.
    actions->flows = nullptr;
}

TEST_F(BookCommandsTest, OnlyTheThreeReadStateLettersAreLookedUp) {
    const auto shiftCtrl = Qt::ShiftModifier | Qt::ControlModifier;
    // The modifiers must be exactly Shift and Ctrl, apart from the keypad flag, which is ignored:
    // an added Alt or a missing Shift gives no command. Shift+Ctrl+K is Send to Kindle's key in
    // the menu, yet it is not looked up here.
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<Command> command;
    } cases[] = {
        {"Shift+Ctrl+R", Qt::Key_R, shiftCtrl, Command::markRead},
        {"Shift+Ctrl+E", Qt::Key_E, shiftCtrl, Command::markReading},
        {"Shift+Ctrl+U", Qt::Key_U, shiftCtrl, Command::markUnread},
        {"Shift+Ctrl+U with Keypad", Qt::Key_U, shiftCtrl | Qt::KeypadModifier, Command::markUnread},
        {"Shift+Ctrl+Alt+R", Qt::Key_R, shiftCtrl | Qt::AltModifier, std::nullopt},
        {"Ctrl+R", Qt::Key_R, Qt::ControlModifier, std::nullopt},
        {"Shift+Ctrl+K", Qt::Key_K, shiftCtrl, std::nullopt},
        {"Shift+Ctrl+1", Qt::Key_1, shiftCtrl, std::nullopt},
    };
    auto c = commands();
    for (const auto& item : cases) {
        const QKeyEvent event(QEvent::KeyPress, item.key, item.modifiers);
        EXPECT_EQ(c->commandForKeyEvent(event), item.command) << item.name;
    }
}

TEST_F(BookCommandsTest, ShowInFinderAsksTheFileManagerOnce) {
    apptest::PrivateBus bus;
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    apptest::FileManagerDouble manager;
    ASSERT_TRUE(manager.registerOn(bus.connect("files")));
    std::vector<std::filesystem::path> folders;
    // The lambda is the fallback that opens a folder and tells whether that worked. It must not
    // run while a file manager answers on the bus.
    actions->viewer = std::make_shared<FileViewer>(bus.connect("app"), [&](const std::filesystem::path& f) {
        folders.push_back(f);
        return true;
    });
    // The titles become file names under /nowhere. The space in the first one checks that paths
    // are percent-encoded: "A B" arrives as A%20B.epub.
    const auto a = apptest::addBook(*engine, "A B"), b = apptest::addBook(*engine, "C");
    // No book has the id 9999; it is left out, and the other two keep their order in one call.
    commands()->run(Command::showInFinder, {a, 9999, b});
    ASSERT_TRUE(apptest::waitUntil([&] { return !manager.shown.empty(); }));
    // A second call would arrive after the first, so the pause gives it time before exactly one is
    // expected.
    QTest::qWait(50);
    ASSERT_EQ(manager.shown.size(), 1u);
    EXPECT_EQ(manager.shown.front(), (QStringList{"file:///nowhere/A%20B.epub", "file:///nowhere/C.epub"}));
    EXPECT_TRUE(folders.empty());

    // Without a file manager on the bus, the folder opens.
    apptest::PrivateBus empty;
    actions->viewer = std::make_shared<FileViewer>(empty.connect("other app"), [&](const std::filesystem::path& f) {
        folders.push_back(f);
        return true;
    });
    // Both books lie in /nowhere, so the folder opens once and not once per book.
    commands()->run(Command::showInFinder, {a, b});
    ASSERT_TRUE(apptest::waitUntil([&] { return !folders.empty(); }));
    EXPECT_EQ(folders, (std::vector<std::filesystem::path>{"/nowhere"}));

    // Whether the files were shown is told to whoever asks: the file manager answered, or each folder opened.
    std::vector<int> told;
    // Both viewers are temporaries, gone at the end of their statements, so an answer that comes
    // later must not lean on them. The first has no file manager and a folder step that fails,
    // hence 0; the second finds the file manager on its bus, hence 1.
    FileViewer(empty.connect("asker"), [](const std::filesystem::path&) { return false; })
        .reveal({"/nowhere/C.epub"}, [&](bool shown) { told.push_back(shown); });
    FileViewer(bus.connect("asker 2")).reveal({"/nowhere/A B.epub"}, [&](bool shown) { told.push_back(shown); });
    ASSERT_TRUE(apptest::waitUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<int>{0, 1}));

    // A recording launch records instead.
    std::vector<std::string> recorded;
    // While a handler is set, the files go to it with the command's title instead of being opened,
    // so opened stays empty and manager.shown does not grow.
    OpenRecorder::handler() = [&](const std::string& title, const std::vector<std::filesystem::path>& files) {
        for (const auto& f : files) recorded.push_back(title + ":" + f.filename().string());
    };
    commands()->run(Command::showInFinder, {b});
    // Each command finds its files on a worker: one at a time keeps the record's order.
    ASSERT_TRUE(apptest::waitUntil([&] { return recorded.size() == 1; }));
    commands()->run(Command::open, {a});  // no opener: the generic file step
    ASSERT_TRUE(apptest::waitUntil([&] { return recorded.size() == 2; }));
    EXPECT_EQ(recorded, (std::vector<std::string>{"Show in Folder:C.epub", "Open:A B.epub"}));
    EXPECT_EQ(manager.shown.size(), 2u);  // the command's, and the direct ask above
    EXPECT_TRUE(opened.empty());
}

TEST_F(BookCommandsTest, SendToKindleAsksForTheAddressOrShowsTheRefusal) {
    QMainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto preferences = tomery::platform::PreferenceStore::inMemory();
    auto* state = new BrowseState(*preferences, &window);
    const auto book = apptest::addBook(*engine, "Emma");
    commands(state)->run(Command::sendToKindle, {book});
    ASSERT_TRUE(apptest::waitUntil([&] { return kindleAddressShown == 1; }));

    // Waits until the address is stored; otherwise the command could still find none and ask for
    // it again.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::kindleEmail(), std::string("ann@kindle.com")).wait());
    commands(state)->run(Command::sendToKindle, {book, 0});
    QMessageBox* refusal = nullptr;
    // The assignment inside the check keeps the pointer once the box is found. The search covers
    // the window's children, so the refusal has to be parented to the window its state belongs to.
    ASSERT_TRUE(apptest::waitUntil([&] { return (refusal = window.findChild<QMessageBox*>("kindleRefusal")); }));
    EXPECT_EQ(refusal->windowModality(), Qt::WindowModal);
    EXPECT_EQ(refusal->text(), "Tomery can’t send these books");
    EXPECT_FALSE(refusal->informativeText().isEmpty()) << "the service's own words";
    EXPECT_EQ(kindleAddressShown, 1);
    refusal->close();
}

class BookMenuTest : public BookCommandsTest {
protected:
    // The deletion goes into the actions before the menu commands are built on them. The window
    // has to be active at the end, or the search field could not take the keyboard focus.
    void SetUp() override {
        BookCommandsTest::SetUp();
        window = std::make_unique<QMainWindow>();
        preferences = tomery::platform::PreferenceStore::inMemory();
        state = new BrowseState(*preferences, window.get());
        search = new QLineEdit(window.get());
        window->setCentralWidget(search);
        window->setMenuBar(new QMenuBar(window.get()));
        window->menuBar()->addMenu("&File");
        window->menuBar()->addMenu("&Help");
        deletion = std::make_unique<BookDeletion>(engine->deleter(), workers, gui, [] { return nullptr; });
        actions->deletion = deletion.get();
        // The last argument adds further entries to the Book menu. Here it is a plain action that
        // stays enabled whatever is selected, so it turns up in each list of enabled items below.
        menus = new BookMenuCommands(*window->menuBar(), *window, *state, commands(state), nullptr, nullptr,
                                     [](QMenu& book, BrowseState&) { book.addAction("Copy to Device…"); });
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override {
        // The window goes first, because it owns the state and the search field, and its menu can
        // reach the deletion through the actions. The other order would leave a live menu with a
        // dead pointer.
        window.reset();
        deletion.reset();
        BookCommandsTest::TearDown();
    }
    // Calls update() first, which brings the items in line with the current state, so a test can
    // ask straight after setSelection or setScope.
    QStringList enabledBookItems() {
        menus->update();
        QStringList on;
        for (auto* action : menus->bookMenu()->actions())
            if (!action->isSeparator() && action->isEnabled()) on << action->text();
        return on;
    }

    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    BrowseState* state = nullptr;
    QLineEdit* search = nullptr;
    BookMenuCommands* menus = nullptr;
    std::unique_ptr<BookDeletion> deletion;
};

TEST_F(BookMenuTest, TheBookMenuFollowsTheSelectionAndThePlace) {
    const QStringList all{"Edit Details…", "Quick Look", "Mark as Read", "Mark as Reading", "Mark as Unread",
                          "Let Devices Decide", "Send to Kindle", "Copy to Device…"};
    // Nine entries, the two separators included. The one added by the fixture comes after them and
    // is left out.
    EXPECT_EQ(menuText(*menus->bookMenu()).mid(0, 9),
              (QStringList{"Edit Details… (Ctrl+I) [off]", "Quick Look (Ctrl+Y) [off]", "—",
                           "Mark as Read (Ctrl+Shift+R) [off]", "Mark as Reading (Ctrl+Shift+E) [off]",
                           "Mark as Unread (Ctrl+Shift+U) [off]", "Let Devices Decide [off]", "—",
                           "Send to Kindle (Ctrl+Shift+K) [off]"}));
    state->setSelection({0, -2});
    EXPECT_EQ(enabledBookItems(), QStringList{"Copy to Device…"}) << "no ids of 1 or more";
    state->setSelection({1, 2});
    EXPECT_EQ(enabledBookItems(), all);
    std::set<std::int64_t> many;
    // 201 ids are one too many for Send to Kindle; taking out id 201 leaves exactly 200, which
    // pass.
    for (const auto id : range(1, 201)) many.insert(id);
    state->setSelection(many);
    EXPECT_FALSE(enabledBookItems().contains("Send to Kindle"));
    many.erase(201);
    state->setSelection(many);
    EXPECT_TRUE(enabledBookItems().contains("Send to Kindle"));
    state->setReader(std::make_shared<ReaderSession>(1));
    EXPECT_EQ(enabledBookItems(), all) << "a book in the reader disables nothing";
    state->setReader(nullptr);
    state->setScope(BrowseState::Scope::recentlyDeleted());
    EXPECT_EQ(enabledBookItems(), (QStringList{"Quick Look", "Copy to Device…"}));
}

TEST_F(BookMenuTest, TheDeleteItemCountsTheSelectionAndLeavesTypingAlone) {
    EXPECT_EQ(menus->deleteItem()->text(), "Delete Book");
    EXPECT_FALSE(menus->deleteItem()->isEnabled());
    const auto a = apptest::addBook(*engine, "A"), b = apptest::addBook(*engine, "B");
    state->setSelection({a});
    EXPECT_EQ(menus->deleteItem()->text(), "Delete Book");
    EXPECT_TRUE(menus->deleteItem()->isEnabled());
    state->setSelection({a, b});
    EXPECT_EQ(menus->deleteItem()->text(), "Delete 2 Books");
    EXPECT_EQ(menus->deleteItem()->shortcuts(), (QList<QKeySequence>{QKeySequence("Del"), QKeySequence("Ctrl+Backspace")}));
    // An open reader switches Delete off, although the items of the Book menu stay enabled with
    // one.
    state->setReader(std::make_shared<ReaderSession>(a));
    EXPECT_FALSE(menus->deleteItem()->isEnabled());
    state->setReader(nullptr);

    // Typing in the search field: Delete and Ctrl+Backspace edit the text and delete no book. (These books lie
    // outside a library, so a deletion would find nothing to delete and beep.)
    int beeps = Beeper::count();
    search->setText("moby dick");
    search->setFocus();
    ASSERT_TRUE(apptest::waitUntil([&] { return search->hasFocus(); }));
    search->setCursorPosition(0);
    // The field claims the key before the menu's shortcut can act on it, so Delete at position 0
    // takes the "m" and leaves "oby dick".
    QTest::keyClick(search, Qt::Key_Delete);
    EXPECT_EQ(search->text(), "oby dick");
    search->end(false);
    QTest::keyClick(search, Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_NE(search->text(), "oby dick");
    // A deletion would do its work on another thread and beep later, so the count is read after a
    // pause.
    QTest::qWait(100);
    EXPECT_EQ(Beeper::count(), beeps) << "no deletion ran";

    // With the list in focus the item deletes the selected books.
    search->clearFocus();
    window->setFocus();
    menus->deleteItem()->trigger();
    ASSERT_TRUE(apptest::waitUntil([&] { return Beeper::count() == beeps + 1; }));
}

TEST_F(BookCommandsTest, ChosenFilesGoToTheImporterInOneCallAndAFolderWithoutCatalogIsAProblem) {
    TOMERY_REQUIRE_FIXTURES();
    ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (folder / "Library").string()).wait());
    // Five books and a folder holding one more.
    struct Panel : FilePanel {
        std::vector<std::filesystem::path> items;
        std::optional<std::filesystem::path> folder;
        void chooseItems(QWidget*, const Request&, Items chosen) override { chosen(items); }
        void chooseFolder(QWidget*, const Request&, Folder chosen) override { chosen(folder); }
    };
    auto panel = std::make_shared<Panel>();
    const char* names[] = {"moby-dick.epub", "trees.epub", "wasteland.epub", "hefty-water.epub", "page-blanche.epub"};
    for (const auto* name : names) {
        panel->items.push_back(folder / "in" / name);
        std::filesystem::create_directories(folder / "in");
        std::filesystem::copy_file(testsupport::sampleBook(name), panel->items.back());
    }
    std::filesystem::create_directories(folder / "in" / "more");
    std::filesystem::copy_file(testsupport::sampleBook("childrens-literature.epub"), folder / "in/more/c.epub");
    // The folder itself is chosen and not the file in it, so the importer has to look inside to
    // find the sixth book.
    panel->items.push_back(folder / "in" / "more");
    ImporterBookFlows flows(panel, workers, gui);
    flows.chooseBooksToImport(&*engine, nullptr);
    // A failed read or a query without a value gives -1, which matches none of the expected
    // counts.
    const auto count = [&](const std::string& sql) {
        auto value = engine->database()->read([&](Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        return value && *value ? **value : -1;
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return !apptest::jobDetail(*engine, "Adding books").empty(); },
                                   std::chrono::seconds(60)));
    // A single job shows that the chosen items went over together; 5 files and 1 book from the
    // folder make the 6 events.
    EXPECT_EQ(count("SELECT count(*) FROM \"jobs\" WHERE \"title\" = 'Adding books'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\""), 6);

    // Not a Calibre library: the problem a window tells.
    panel->folder = folder / "in";
    // This folder holds the copied EPUB files but no metadata.db, which is what the message asks
    // for.
    flows.chooseCalibreLibrary(&*engine, nullptr);
    ASSERT_TRUE(apptest::waitUntil([&] { return flows.problem().has_value(); }));
    EXPECT_EQ(*flows.problem(), "This folder isn’t a Calibre library. Choose the one that contains metadata.db.");
    EXPECT_FALSE(flows.calibreSummary());
    // A cancelled panel changes nothing.
    flows.setProblem(std::nullopt);
    // Without a value the panel reports a cancel. The earlier problem had to be cleared first, or
    // the last check would find that one.
    panel->folder.reset();
    flows.chooseCalibreLibrary(&*engine, nullptr);
    // Nothing is expected to happen, so there is no state to poll for; the pause gives a stray
    // result time to show.
    QTest::qWait(50);
    EXPECT_FALSE(flows.problem());
}

}  // namespace
