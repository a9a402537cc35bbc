// The edit check: its field-value rules and choice of books, its keys and focus probes on offscreen windows, and
// runs of the real program with "--script edit" on the template's books added to a library folder (so that they
// are managed) and on a 2-book library, with the catalog read afterwards.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Harness/EditCheck.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QTest>
#include <QTableView>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using harnesstest::Line;
using tomery::app::EditCheck;

namespace {

TEST(EditCheckValues, PathsFoldersAndTextsAsLineValues) {
    // The encoding works on UTF-8 bytes: É becomes %C3%89. Slashes and the punctuation in the
    // third row stay readable, while a percent sign, a question mark and a number sign are encoded
    // so that decoding gives back the same path.
    const struct {
        std::string path, field;
    } paths[] = {
        {"/Library/A B/Title.epub", "/Library/A%20B/Title.epub"},
        {"/Library/Émile/Été.epub", "/Library/%C3%89mile/%C3%89t%C3%A9.epub"},
        {"/Lib/Ann-Lee_~1.2/x(1)!$&'*+,;=:@.epub", "/Lib/Ann-Lee_~1.2/x(1)!$&'*+,;=:@.epub"},
        {"/a/100%/b?c#d.epub", "/a/100%25/b%3Fc%23d.epub"},
        {"", ""},
    };
    for (const auto& c : paths) EXPECT_EQ(EditCheck::pathField(c.path), c.field) << c.path;

    // The result is the name of the folder that holds the last path component. Trailing slashes do
    // not count as a component, so "/Library/A B//" is the item "A B" inside "Library". A bare
    // file name gives "." and a file at the root gives "/".
    const struct {
        std::string path, folder;
    } folders[] = {
        {"/Library/A B/Title.epub", "A B"},
        {"/Library/A B/", "Library"},
        {"/Library/A B//", "Library"},
        {"Author/Book/Book.epub", "Book"},
        {"/Title.epub", "/"},
        {"Title.epub", "."},
    };
    for (const auto& c : folders) EXPECT_EQ(EditCheck::folderName(c.path), c.folder) << c.path;

    // Only the ordinary space is replaced, one underscore for each, so two leading spaces stay
    // visible as two. Tabs and no-break spaces pass through unchanged.
    const struct {
        std::string text, value;
    } texts[] = {
        {"Edited By Keys", "Edited_By_Keys"}, {"  two  ", "__two__"}, {"tab\there", "tab\there"},
        {"no\u00a0break", "no\u00a0break"},   {"", ""},
    };
    for (const auto& c : texts) EXPECT_EQ(EditCheck::spacesToUnderscores(c.text), c.value) << c.text;

    EXPECT_TRUE(EditCheck::sameText("\u00e9t\u00e9", "e\u0301te\u0301")) << "composed and decomposed";
    // Only the way an accent is encoded is ignored. A letter without its accent remains a
    // different text.
    EXPECT_FALSE(EditCheck::sameText("ete", "\u00e9t\u00e9"));
}

// Sets only the two fields that the cases below vary. The others keep their defaults.
tomery::catalog::BookRow row(std::int64_t id, std::string author) {
    tomery::catalog::BookRow r;
    r.id = id;
    r.author = std::move(author);
    return r;
}

TEST(EditCheckValues, TheBooksOfTheMultiBookEdit) {
    using Group = EditCheck::Group;
    // An author qualifies with three books. Among those who qualify the first in sort order wins,
    // and the group is that author's first three books in list order. Adams has 9, 4, 8 and 7, so
    // the group is 9, 4 and 8, although Baker's books are listed earlier. If nobody qualifies, the
    // first rows are taken, up to three, with no author.
    const struct {
        std::vector<tomery::catalog::BookRow> rows;
        Group group;
    } cases[] = {
        // No author with three books: the first three rows, no author.
        {{row(5, "A"), row(6, "B"), row(7, "A"), row(8, "C")}, {{5, 6, 7}, std::nullopt}},
        {{row(5, "A"), row(6, "B")}, {{5, 6}, std::nullopt}},
        {{}, {{}, std::nullopt}},
        // Adams comes before Baker wherever their books are listed; list order within the group.
        {{row(1, "Baker"), row(2, "Baker"), row(3, "Baker"), row(9, "Adams"), row(4, "Adams"), row(8, "Adams"),
          row(7, "Adams")},
         {{9, 4, 8}, "Adams"}},
        // Upper case before lower case.
        {{row(1, "ann"), row(2, "ann"), row(3, "ann"), row(4, "Zed"), row(5, "Zed"), row(6, "Zed")},
         {{4, 5, 6}, "Zed"}},
        // Books without an author are no author's group.
        {{row(1, ""), row(2, ""), row(3, ""), row(4, "Ada"), row(5, "Ada"), row(6, "Ada")}, {{4, 5, 6}, "Ada"}},
        {{row(1, ""), row(2, ""), row(3, "")}, {{1, 2, 3}, std::nullopt}},
        // Composed and decomposed spellings are one author; the group's text is its first row's.
        {{row(1, "E\u0301mile"), row(2, "\u00c9mile"), row(3, "\u00c9mile")}, {{1, 2, 3}, "E\u0301mile"}},
    };
    for (const auto& c : cases) {
        const auto group = EditCheck::editCheckGroup(c.rows);
        EXPECT_EQ(group.ids, c.group.ids);
        EXPECT_EQ(group.author, c.group.author);
    }
}

class EditCheckKeys : public apptest::AppTest {};

// Builds a menu that puts the search rules against each other: a shifted twin, an item without a
// shortcut, a key used twice, a second shortcut on one item and a sequence of two keys.
TEST_F(EditCheckKeys, MenuItemsAreFoundBySingleKeyAndExactModifiers) {
    QMenuBar bar;
    auto* edit = bar.addMenu("Edit");
    auto* undo = edit->addAction("Undo");
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    auto* redo = edit->addAction("Redo");
    redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    auto* plain = edit->addAction("Plain");
    auto* more = edit->addMenu("More");
    auto* nested = more->addAction("Nested");
    nested->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_I)});
    auto* later = edit->addAction("Later");
    // The same key as the nested item before it. The search has to stop at the first match in menu
    // order.
    later->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    auto* chord = edit->addAction("Chord");
    // Two keys pressed in turn. Ctrl+K alone must not match, since it is only the start of the
    // sequence.
    chord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K, Qt::CTRL | Qt::Key_C));

    // A capital "Z" with only Ctrl still finds Undo, because Shift counts only as a modifier and
    // is not read from the letter. The keypad flag is ignored, whereas an additional Alt prevents
    // the match.
    const struct {
        QString characters;
        Qt::KeyboardModifiers modifiers;
        QAction* found;
    } cases[] = {
        {"z", Qt::ControlModifier, undo},
        {"z", Qt::ControlModifier | Qt::ShiftModifier, redo},
        {"Z", Qt::ControlModifier, undo},
        {"z", Qt::NoModifier, nullptr},
        {"z", Qt::ControlModifier | Qt::AltModifier, nullptr},
        {"z", Qt::ControlModifier | Qt::KeypadModifier, undo},
        {"i", Qt::ControlModifier, nested},  // the submenu is searched where it stands, before later items
        {"", Qt::NoModifier, nullptr},       // an item without a shortcut never matches
        {"k", Qt::ControlModifier, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EditCheck::findMenuItem(c.characters, c.modifiers, &bar), c.found) << c.characters.toStdString();
    // A window may have no menu bar, so a null one gives no item.
    EXPECT_EQ(EditCheck::findMenuItem("z", Qt::ControlModifier, nullptr), nullptr);
    (void)plain;
}

// A main window with a field, a table and an Edit menu whose Undo counts its triggers.
struct KeyWindow {
    // Owns the widgets and actions behind the pointers below through Qt's parent links, so they
    // live exactly as long as this object.
    QMainWindow window;
    QLineEdit* field = nullptr;
    QTableView* table = nullptr;
    QAction* undo = nullptr;
    QAction* plainTab = nullptr;
    int undos = 0;
    int tabs = 0;
    int finds = 0;

    KeyWindow() {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        field = new QLineEdit;
        table = new QTableView;
        column->addWidget(field);
        column->addWidget(table);
        window.setCentralWidget(content);
        auto* edit = window.menuBar()->addMenu("Edit");
        undo = edit->addAction("Undo");
        undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
        // The handlers write to counters through this, so the object must stay at one address
        // while the window exists.
        QObject::connect(undo, &QAction::triggered, [this] { ++undos; });
        plainTab = edit->addAction("Tab");
        // A plain key on a menu item, with no Ctrl. The test of the inactive window uses it to
        // show that such a key does not trigger the item through the menu.
        plainTab->setShortcut(QKeySequence(Qt::Key_F5));
        QObject::connect(plainTab, &QAction::triggered, [this] { ++tabs; });
        // An action of the window's own, in no menu.
        auto* find = new QAction("Find", &window);
        find->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
        // Adding the action to the window makes its shortcut work there without a menu entry, so a
        // search of the menu bar alone would not find it.
        window.addAction(find);
        QObject::connect(find, &QAction::triggered, [this] { ++finds; });
        window.resize(600, 400);
        window.show();
    }
};

TEST_F(EditCheckKeys, TypedTextAndKeysReachTheFocusedField) {
    KeyWindow w;
    w.window.activateWindow();
    // Qt acts on window shortcuts only in the active window, and activation arrives through the
    // event loop. Without this wait the last check of the test could fail by chance.
    ASSERT_TRUE(apptest::waitUntil([&] { return w.window.isActiveWindow(); }));
    w.field->setFocus();
    // There are three kinds of answer: "(empty)" for a focused field without text, the text with
    // underscores for a filled one, and "-" when no text field has the focus.
    EXPECT_EQ(EditCheck::focusedFieldText(&w.window), "(empty)");
    EditCheck::typeText(&w.window, "Old Name");
    EXPECT_EQ(w.field->text(), "Old Name") << "delivered at once";
    // Selects the old name so that the typing below replaces it instead of adding to it.
    EditCheck::pressKey(&w.window, Qt::Key_A, "a", Qt::ControlModifier);
    // The text mixes a combining accent with a character that takes two UTF-16 units, so typing
    // that splits or composes characters would change the result.
    EditCheck::typeText(&w.window, QString::fromUtf8("Edited By Ke\u0301ys \U0001F30A"));
    EXPECT_EQ(w.field->text(), QString::fromUtf8("Edited By Ke\u0301ys \U0001F30A")) << "Ctrl+A selected the old text";
    EXPECT_EQ(EditCheck::focusedFieldText(&w.window), "Edited_By_Ke\u0301ys_\U0001F30A");
    EXPECT_FALSE(EditCheck::listHasFocus(&w.window)) << "no book list, but the field has the focus";

    // The window is active: Ctrl+Z goes to the field, which takes its own undo before the menu's shortcut.
    EditCheck::pressKey(&w.window, Qt::Key_Z, "z", Qt::ControlModifier);
    EXPECT_EQ(w.undos, 0);
    // Replacing the selection and typing the new text are undone together, which brings back the
    // old name in one step.
    EXPECT_EQ(w.field->text(), "Old Name");

    // A table has no undo of its own, so the same key now travels on to the window's shortcut and
    // triggers the menu item.
    w.table->setFocus();
    EXPECT_EQ(EditCheck::focusedFieldText(&w.window), "-");
    EditCheck::pressKey(&w.window, Qt::Key_Z, "z", Qt::ControlModifier);
    EXPECT_EQ(w.undos, 1) << "through the window's shortcut";
}

// Shortcuts do not fire in a window that is not active, so pressKey has to find the action for a
// Ctrl key by itself. The second window takes the activation to create that situation.
TEST_F(EditCheckKeys, CtrlKeysOfAnInactiveWindowTriggerItsActionOrMenuItem) {
    KeyWindow w;
    QWidget other;
    other.resize(300, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return other.isActiveWindow(); }));
    ASSERT_FALSE(w.window.isActiveWindow());
    // In an inactive window this sets the focus widget that the window remembers. It is not the
    // application's focus, and it keeps the text field from taking Ctrl+Z first.
    w.table->setFocus();
    EditCheck::pressKey(&w.window, Qt::Key_Z, "z", Qt::ControlModifier);
    EXPECT_EQ(w.undos, 1);
    EditCheck::pressKey(&w.window, Qt::Key_Z, "z", Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.undos, 1) << "Shift+Ctrl+Z is another key";
    EditCheck::pressKey(&w.window, Qt::Key_F, "f", Qt::ControlModifier);
    EXPECT_EQ(w.finds, 1) << "the window's own action";
    // The item still matches the key, but it is disabled, so the counter has to stay at 1.
    w.undo->setEnabled(false);
    EditCheck::pressKey(&w.window, Qt::Key_Z, "z", Qt::ControlModifier);
    EXPECT_EQ(w.undos, 1) << "a disabled item takes nothing";
    // A key without Ctrl goes to the window even when a menu item has it.
    EditCheck::pressKey(&w.window, Qt::Key_F5, "", Qt::NoModifier);
    EXPECT_EQ(w.tabs, 0);
    // Typing reaches the inactive window's focused field.
    w.field->setFocus();
    EditCheck::typeText(&w.window, "abc");
    EXPECT_EQ(w.field->text(), "abc");
}

TEST_F(EditCheckKeys, TheListHoldsTheFocusOnlyWhenItIsTheFocusWidget) {
    QWidget empty;
    // There is neither a focus widget nor a list here, and the two absent values compare as equal,
    // so the answer is true. A null window gives the same.
    EXPECT_TRUE(EditCheck::listHasFocus(&empty)) << "neither a focus nor a book list";
    EXPECT_TRUE(EditCheck::listHasFocus(nullptr));
    EXPECT_EQ(EditCheck::focusedFieldText(nullptr), "-");
}

class EditCheckWait : public apptest::AppTest {};

TEST_F(EditCheckWait, TheBookWaitReturnsOnceTheConditionHoldsAndNoneForABookThatIsNotThere) {
    // The last argument 0 keeps a pace already set in the environment, so a slower machine can
    // choose its own.
    setenv("TOMERY_HARNESS_PACE", "0.2", 0);  // the missing book's wait limit at a fifth
    auto engine = apptest::openEngine(folder / "data");
    const auto id = apptest::addBook(engine, "Before");
    auto workers = std::make_shared<tomery::catalog::WorkerPool>(1);
    // Held by a shared pointer because the coroutine and the test both use it: the coroutine can
    // still write to it if a failed assertion leaves the test early.
    struct Results {
        std::optional<tomery::catalog::Book> changed, missing;
        bool waited = false, done = false;
    };
    auto results = std::make_shared<Results>();
    // A static function with parameters by value keeps its copies in the coroutine frame across
    // each co_await. Captures of a lambda would live in the lambda object instead and could be
    // gone when the coroutine resumes. The struct is there because a function cannot be defined
    // inside another one.
    struct Runner {
        static tomery::app::Task<void> run(std::shared_ptr<tomery::catalog::BookStore> books,
                                           std::shared_ptr<tomery::catalog::Executor> workers, std::int64_t id,
                                           std::shared_ptr<Results> results) {
            auto changing = EditCheck::waitForBook(books, workers, id, [](const tomery::catalog::Book& book) {
                return EditCheck::sameText(book.title, "Caf\u00e9");
            });
            results->changed = co_await changing;
            results->waited = true;
            // The condition accepts any book, so an empty result can only come from the id, which
            // lies 1000 above the only book.
            auto missing = EditCheck::waitForBook(books, workers, id + 1000, [](const auto&) { return true; });
            results->missing = co_await missing;
            results->done = true;
        }
    };
    tomery::app::ScriptTasks tasks;
    tasks.start(Runner::run(engine.books(), workers, id, results));
    // Keeps the event loop running so that the wait can make some tries against the old title. A
    // wait that ignored its condition would be finished by now.
    QTest::qWait(300);
    EXPECT_FALSE(results->waited) << "the title is not there yet";
    // Writes the title with a separate accent while the condition uses the composed letter, so the
    // wait ends only if the comparison treats both spellings as equal.
    ASSERT_TRUE(engine.database()->write([&](tomery::catalog::Connection& c) {
        return c.execute("UPDATE \"books\" SET \"title\" = 'Cafe\u0301' WHERE \"id\" = " + std::to_string(id));
    }));
    ASSERT_TRUE(apptest::waitUntil([&] { return results->waited; }, 5s));
    ASSERT_TRUE(results->changed);
    EXPECT_EQ(results->changed->title, "Cafe\u0301") << "the record as read, equal to the wanted title when composed";
    ASSERT_TRUE(apptest::waitUntil([&] { return results->done; }, 20s)) << "about 10 s of tries";
    // Giving up yields an empty result and lets the coroutine run on to its end, so a missing book
    // does not block a script.
    EXPECT_FALSE(results->missing);
}

// The data directory of a library of two sample books, made once per test program.
const std::filesystem::path& twoBookDataDirectory() {
    return harnesstest::sampleLibrary("editcheck-two", {"moby-dick.epub", "wasteland.epub"});
}

// The template's test library added to a library folder of its own, so that the books are managed and an edit
// moves their files there; made once per test program.
const std::filesystem::path& managedDataDirectory() {
    // Set only after the library is complete. Later calls return the same path and skip the costly
    // import.
    static std::optional<std::filesystem::path> made;
    if (made) return *made;
    const auto& from = harnesstest::sharedTemplate();
    // The process id keeps test programs that run at the same time apart. A leftover directory
    // with the same id is removed before use.
    const auto root = std::filesystem::temp_directory_path() / ("editcheck-managed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    {
        // The engine lives only in this block, so it is destroyed before the path is handed out
        // and the catalog is copied.
        auto engine = apptest::openEngine(root / "data");
        // The location has to be stored before the import, because it is what makes the added
        // books managed. It is an absolute path beside the data directory, and script() copies the
        // data directory alone, so the runs move files in this one Library folder.
        EXPECT_TRUE(engine.settings()
                        ->set(tomery::catalog::SettingKeys::libraryLocation(), (root / "Library").string())
                        .wait());
        engine.adder()->add({from.library});
    }
    made = root / "data";
    return *made;
}

class EditCheckRun : public apptest::AppTest {
protected:
    // Set by script() to the copy used by the latest run, and read by query() when no other
    // catalog is given. A query therefore belongs after a run.
    std::filesystem::path data;
    harnesstest::Run script(const std::string& name, bool two = false) {
        data = folder / ("data-" + std::to_string(++runs_));
        // Each run edits a copy, so the original catalog keeps the titles and paths from before
        // the edit for later comparison.
        std::filesystem::copy(two ? twoBookDataDirectory() : managedDataDirectory(), data,
                              std::filesystem::copy_options::recursive);
        auto run = harnesstest::runTomery({"--data-dir", data.string(), "--script", name},
                                          folder / ("home-" + std::to_string(runs_)), harnesstest::runDeadline(),
                                          harnesstest::desktopScreen(folder));
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // One value of the catalog (of the last run, or the one given), read with the sqlite3 program.
    std::string query(const std::string& sql, std::optional<std::filesystem::path> catalog = std::nullopt) const {
        // The program has exited when this is called, and a separate read-only process sees what
        // it really stored. Line ends are trimmed, and a query without a result gives an empty
        // string.
        QProcess lookup;
        const auto file = catalog.value_or(data) / "tomery.sqlite";
        lookup.start("sqlite3", {"-readonly", QString::fromStdString(file.string()), QString::fromStdString(sql)});
        EXPECT_TRUE(lookup.waitForFinished(10'000));
        return lookup.readAllStandardOutput().trimmed().toStdString();
    }
    // The lines after the display line.
    static std::vector<Line> scriptLines(const harnesstest::Run& run) {
        // Without the display line, index 0 is the first line of the script itself, unlike
        // run.lines, where it is index 1.
        std::vector<Line> lines;
        for (const auto& line : run.lines)
            if (line.event != "display") lines.push_back(line);
        return lines;
    }
    int runs_ = 0;
};

TEST_F(EditCheckRun, EditsByKeysFollowTheFilesUndoRedoAndAMultiBookEditOnTheTemplate) {
    const auto run = script("edit");
    const auto lines = scriptLines(run);
    std::vector<std::string> events;
    for (const auto& line : lines) events.push_back(line.event);
    // The checks below use fixed positions in this list, so a wrong order stops the test here. The
    // steps build on each other: one book is edited, undone, redone and opened again to cancel,
    // then three books are edited together and undone.
    ASSERT_EQ(events, (std::vector<std::string>{"edit_open", "edit_tab", "edit_saved", "edit_files", "edit_undo",
                                                "edit_undo_files", "edit_redo", "edit_cancel", "edit_multi_open",
                                                "edit_multi", "edit_multi_undo", "edit_settled"}))
        << run.out;
    const auto& open = lines[0];
    EXPECT_EQ(open.keys(), (std::vector<std::string>{"book", "field", "managed", "folder"}));
    // The script picks the book itself, so its id is taken from the output and used for the
    // queries that follow.
    const std::string id = open.value("book").value_or("");
    EXPECT_EQ(query("SELECT \"title\" FROM \"books\" WHERE \"id\" = " + id), "Edited By Keys") << "the edit stays";
    // Read from the untouched original, since the run's own catalog already holds the new title.
    const std::string oldTitle = query("SELECT \"title\" FROM \"books\" WHERE \"id\" = " + id, managedDataDirectory());
    EXPECT_EQ(open.value("field"), EditCheck::spacesToUnderscores(oldTitle)) << "the title field took the focus";
    EXPECT_EQ(open.value("managed"), "1");
    const auto& tab = lines[1];
    const std::string author = query("SELECT \"author\" FROM \"books\" WHERE \"id\" = " + id);
    // The author is not part of the edit, so the value in the catalog after the run is still what
    // the form showed.
    EXPECT_EQ(tab.value("field"), EditCheck::spacesToUnderscores(author)) << "Tab went on to the authors";

    EXPECT_EQ(lines[2].text, "vorn edit_saved title=Edited_By_Keys undo=Edit_Details list_focused=1 field=-")
        << "the form closed and gave the focus back to the list";
    const auto& files = lines[3];
    EXPECT_EQ(files.value("out_of_date"), "0");
    // This path is read after the script has ended. The undo moved the file away and the redo
    // moved it back, so it must equal the place reported right after the first save.
    const std::string path = query("SELECT \"path\" FROM \"books\" WHERE \"id\" = " + id);
    EXPECT_EQ(files.value("path"), EditCheck::pathField(path)) << "redo moved the file back to the edited place";
    EXPECT_NE(files.value("path"), files.value("old"));
    EXPECT_EQ(files.value("folder"), EditCheck::spacesToUnderscores(EditCheck::folderName(path)));
    // The folder shown when the form opened is compared with the path in the original catalog,
    // because the later edit renamed that folder.
    EXPECT_EQ(open.value("folder"), EditCheck::spacesToUnderscores(EditCheck::folderName(
                                        query("SELECT \"path\" FROM \"books\" WHERE \"id\" = " + id,
                                              managedDataDirectory()))));
    EXPECT_EQ(lines[4].value("title_restored"), "1");
    EXPECT_EQ(lines[4].value("redo"), "Edit_Details");
    // Undo has to restore the location of the file as well as the title, and leave no file waiting
    // to be rewritten.
    EXPECT_EQ(lines[5].value("same_path"), "1");
    EXPECT_EQ(lines[5].value("out_of_date"), "0");
    EXPECT_EQ(lines[5].value("folder"), open.value("folder"));
    EXPECT_EQ(lines[6].text, "vorn edit_redo title=Edited_By_Keys");
    // The title typed before Escape must not show up here. The last query of this test makes sure
    // that it did not reach the catalog either.
    EXPECT_EQ(lines[7].text, "vorn edit_cancel title=Edited_By_Keys field=- list_focused=1")
        << "Escape abandoned the edit and closed the form";
    EXPECT_EQ(lines[8].text, "vorn edit_multi_open authors_field=Ada_Lenk author=Ada_Lenk");
    // The number in the undo name is the size of the chosen group, three books, which this library
    // has for one author.
    EXPECT_EQ(lines[9].text, "vorn edit_multi first_field=Ada_Lenk all_set=1 undo=Edit_3_Books");
    EXPECT_EQ(lines[10].text, "vorn edit_multi_undo restored=1");
    EXPECT_EQ(lines[11].text, "vorn edit_settled out_of_date=0");

    // The catalog: the file moved with the title and nothing is left to rewrite or carries the typed series.
    const auto oldPath = QUrl::fromPercentEncoding(QByteArray::fromStdString(*files.value("old"))).toStdString();
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(std::filesystem::exists(oldPath)) << oldPath;
    EXPECT_EQ(EditCheck::folderName(path), "Edited By Keys");
    // The series was typed for three books and then undone, so no book may keep it. This looks at
    // the catalog itself and not at what the script reported.
    EXPECT_EQ(query("SELECT count(*) FROM \"books\" WHERE \"seriesName\" = 'Edited Series'"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM \"books\" WHERE \"fileOutOfDate\" = 1"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM \"books\" WHERE \"title\" = 'Never Saved'"), "0");
}

// The script refuses to start when it has fewer books than the edit of three needs. It prints the
// reason and the number found, and still ends with exit code 0, as script() checks.
TEST_F(EditCheckRun, TwoBooksAreTooFewToStart) {
    const auto run = script("edit", true);
    const auto lines = scriptLines(run);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0].text, "vorn edit_failed reason=rows count=2");
}

}  // namespace
