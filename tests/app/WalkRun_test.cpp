// The UI walk's parts in process, offscreen: splitting step texts, the rendering of state lines and the quoting of
// texts, posted clicks and the real-input guard (a foreign event injected through the window system), walk
// targets, accessibility nodes, book points in a grouped ledger, and a run that finds no window.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"

#include "Tomery/BookTable/BookTable.hpp"
#include "Tomery/Harness/Walk/WalkBooks.hpp"
#include "Tomery/Harness/Walk/WalkControls.hpp"
#include "Tomery/Harness/Walk/WalkKeys.hpp"
#include "Tomery/Harness/Walk/WalkMenus.hpp"
#include "Tomery/Harness/Walk/WalkInput.hpp"
#include "Tomery/Harness/Walk/WalkRun.hpp"
#include "Tomery/Harness/Walk/WalkSearch.hpp"
#include "Tomery/Harness/Walk/WalkState.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>
#include <qpa/qwindowsysteminterface.h>

#include <cstdio>

using namespace tomery::app;
using nlohmann::json;
using tomery::catalog::BookFilter;

namespace {

// A walk output kept in memory.
struct Captured {
    // This and size are written by the stream below and valid only after a flush or close. They
    // are declared before file because its initializer takes their addresses, which is also why a
    // Captured has to stay where it was made.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    ~Captured() {
        // The stream goes first, as closing it may still write to the buffer. open_memstream
        // allocates that buffer with malloc and leaves freeing it to the caller.
        std::fclose(file);
        std::free(buffer);
    }
    std::string text() {
        // Until a flush, buffer and size can lag behind what was printed. The text is everything
        // since the start, so tests compare with an earlier copy plus the new lines.
        std::fflush(file);
        return std::string(buffer, size);
    }
    walk::Output output() const { return walk::Output{file}; }
};

// Runs the task on the event loop until it ends.
template <class T>
bool runTask(Task<T>& task, bool& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // done has to be false on entry, or the wait ends at once; tests that run a second task reset
    // it first.
    ScriptTasks tasks;
    // Task and flag are passed as parameters because captures would live in the lambda object,
    // which is gone after this statement, while the coroutine goes on. Both references point to
    // objects of the caller.
    tasks.start([](Task<T>& inner, bool& flag) -> Task<void> {
        co_await inner;
        flag = true;
    }(task, done));
    return apptest::waitUntil([&done] { return done; }, limit);
}

// The book's point in the window, found as the walk finds it.
std::optional<QPointF> pointOf(const QString& title, QWidget* window) {
    std::optional<QPointF> point;
    bool done = false;
    // As in runTask, nothing is captured: the coroutine gets copies of the title and the window
    // pointer, and writes its result through a reference to point.
    auto finding = [](QString wanted, QPointer<QWidget> in, std::optional<QPointF>& out) -> Task<void> {
        auto inner = walk::bookPoint(wanted, in);
        out = co_await inner;
    }(title, window, point);
    // An unfinished search fails the test here, so that an empty result means that the walk found
    // no point.
    EXPECT_TRUE(runTask(finding, done));
    return point;
}

class WalkRunTest : public apptest::AppTest {
protected:
    void TearDown() override {
        // The switch is static and would otherwise stay on for the tests that follow in this
        // process.
        WalkTargets::setActiveForTesting(false);
        apptest::AppTest::TearDown();
    }
};

TEST_F(WalkRunTest, StepTextsSplitAtTheirFirstColonAfterTheLeadingOnes) {
    // Colons in front are dropped, then the first one left separates word and argument. Later
    // colons belong to the argument, which keeps its case and blanks; so a title such as Part One:
    // The Shore needs no escaping.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {":book:Dune", "book", "Dune"},
        {"menu-item:Sort:Title", "menu-item", "Sort:Title"},
        {"book:", "book", ""},
        {"wait-idle", "wait-idle", ""},
        {"book:Part One: The Shore", "book", "Part One: The Shore"},
        {"::", "", ""},
        {"", "", ""},
        {"Book:Dune", "Book", "Dune"},
        {"book: Dune ", "book", " Dune "},
    };
    for (const auto& [text, word, argument] : cases)
        EXPECT_EQ(WalkRun::split(text), (std::pair<std::string, std::string>{word, argument})) << text;

    // The first equals sign splits. No sign gives nullopt, a sign at the end an empty value, and
    // the two stay distinct.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> values = {
        {"Line spacing=1.5", "Line spacing", "1.5"},
        {"a=b=c", "a", "b=c"},
        {"label", "label", std::nullopt},
        {"label=", "label", ""},
    };
    for (const auto& [text, label, value] : values)
        EXPECT_EQ(WalkRun::splitValue(text), (std::pair<std::string, std::optional<std::string>>{label, value})) << text;
}

TEST_F(WalkRunTest, StepWordsMatchWholeAndCaseSensitively) {
    // A set, so order and repeats in steps() don't matter, but adding or renaming a step word
    // needs a change here too.
    std::set<std::string> words;
    for (const auto& entry : WalkRun::steps()) words.insert(std::string(entry.word));
    EXPECT_EQ(words, (std::set<std::string>{"import", "add-books", "calibre-sheet", "book", "add-book", "double",
                                            "empty", "device-refresh", "button", "sidebar", "toggle", "key", "type", "field", "rclick", "header-menu", "menu-item", "mainmenu", "toolbar-menu", "column", "scroll-end", "wait-text", "wait-idle",
                                            "wait-book", "close-window", "wait-device", "segment", "picker", "slider",
                                            "stepper"}));
    for (const std::string unknown : {"Book", "book ", "add-book:", "", "books"}) EXPECT_FALSE(words.contains(unknown));
}

TEST_F(WalkRunTest, OnlyTheScriptWalkSwitchesMarkersOn) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"walk", true}, {"Walk", false}, {"walk ", false}, {"rounds", false}, {"", false}, {std::nullopt, false}};
    for (const auto& [script, on] : cases) EXPECT_EQ(WalkTargets::isWalkScript(script), on) << script.value_or("none");
}

TEST_F(WalkRunTest, StateLinesAreCompactWithSortedKeysAndEscapedSlashes) {
    json state = json::object();
    // Inserted out of order: keys come out sorted at both levels, while the array keeps its order.
    // A slash is written as \/, and é stays as it is.
    state["zeta"] = json::array({1, "a/b"});
    // nlohmann makes an object of a list whose items are all pairs starting with a string.
    state["alpha"] = {{"y", true}, {"b", "Café"}};
    state["mid"] = "x";
    EXPECT_EQ(walk::renderJSON(state), R"({"alpha":{"b":"Café","y":true},"mid":"x","zeta":[1,"a\/b"]})");
    EXPECT_EQ(walk::renderJSON(json::object()), "{}");
}

TEST_F(WalkRunTest, QuotedTextsEscapeQuotesBackslashesAndControlCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sort", R"("Sort")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"Don't", R"("Don\'t")"},
        {R"(a\b)", R"("a\\b")"},
        {"tab\there\nline", R"("tab\there\nline")"},
        {std::string("bell\x07", 5), R"("bell\u0007")"},
        {"Zoë…", "\"Zoë…\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(walk::quoteText(text), expected) << text;
    EXPECT_EQ(walk::quoteList({}), "[]");
    EXPECT_EQ(walk::quoteList({"A", "B\""}), R"(["A", "B\""])");
}

TEST_F(WalkRunTest, DistancesAreTheShortestDecimalThatReadsBack) {
    // Whole numbers keep one decimal, as in 2.0, and small ones such as 0.002 are written without
    // an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {-1.0, "-1.0"}, {1.5, "1.5"}, {0.0031, "0.0031"}, {12.5, "12.5"}, {2.0, "2.0"}, {0.002, "0.002"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(walk::shortestDecimal(value), text);
}

// A window with one button, shown and active.
struct ButtonWindow {
    QWidget window;
    QPushButton* button = new QPushButton("Press", &window);
    int clicks = 0;
    ButtonWindow() {
        window.setWindowTitle("Walk test");
        window.resize(400, 300);
        button->setGeometry(20, 20, 120, 40);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        window.show();
        window.activateWindow();
        // Activation comes through the event loop, so it has to be waited for.
        apptest::waitUntil([this] { return QApplication::activeWindow() == &window; });
    }
};

TEST_F(WalkRunTest, PostedClicksReachTheControlAndOnlyForeignInputIsReported) {
    Captured out;
    walk::Input input(out.output());
    input.installGuard();
    ButtonWindow shown;
    QWindow* handle = shown.window.windowHandle();
    ASSERT_NE(handle, nullptr);

    // Real input before the run posted anything: no posted time to compare with.
    const bool firstInProcess = walk::Input::postedTimestamps().empty();
    // Events handed to Qt's window system interface look like input from the platform. Synchronous
    // delivery handles them before the call returns, so the output can be read right after.
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, static_cast<ulong>(walk::Input::now()), QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, static_cast<ulong>(walk::Input::now()), QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
    // Posted times are kept for the whole process. Only when no earlier test posted one is the
    // distance -1.0, so only then is the text known. The press and the release together print one
    // line.
    if (firstInProcess)
        EXPECT_EQ(out.text(), "walk_interrupted\treal input arrived during the run (event 10, -1.0 s from the nearest "
                              "posted one)\n");
    const auto before = out.text();

    bool done = false;
    auto clicking = input.click(QPointF(shown.button->geometry().center()), &shown.window, Qt::NoModifier, 1);
    ASSERT_TRUE(runTask(clicking, done));
    EXPECT_EQ(shown.clicks, 1);
    // A cause reads as event number, x and click count: 2x1 for the mouse up of a single click,
    // 10x0 for a key press, 1x2 for the second press of a double click.
    EXPECT_EQ(input.currentCause(), "2x1") << "the last input handled was the click's mouse up";
    EXPECT_EQ(out.text(), before) << "the walk's own events print nothing";

    // A foreign key press 1.5 s after the last posted event, and one within 1 ms of it.
    const auto last = walk::Input::postedTimestamps().back();
    // The timestamp is passed in, so 1.5 s need not go by. last stays the newest posted time: the
    // 0.002 s reported further down shows that foreign events aren't added to the list.
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, static_cast<ulong>(last + 1500), QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b");
    EXPECT_EQ(out.text(), before + "walk_interrupted\treal input arrived during the run (event 10, 1.5 s from the "
                                   "nearest posted one)\n");
    EXPECT_EQ(input.currentCause(), "10x0");
    const auto reported = out.text();
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, static_cast<ulong>(last + 1), QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, "c");
    EXPECT_EQ(out.text(), reported) << "within the tolerance it counts as the walk's own";
    // One millisecond more than the key before, and it is reported: the tolerance lies between 1
    // ms and 2 ms, with 1 ms still inside.
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, static_cast<ulong>(last + 2), QEvent::KeyPress, Qt::Key_D, Qt::NoModifier, "d");
    EXPECT_EQ(out.text(), reported + "walk_interrupted\treal input arrived during the run (event 10, 0.002 s from the "
                                     "nearest posted one)\n");

    // Nothing to click prints one line and posts nothing.
    const auto posted = walk::Input::postedTimestamps().size();
    const auto quiet = out.text();
    done = false;
    auto nothing = input.click(std::nullopt, &shown.window, Qt::NoModifier, 1);
    ASSERT_TRUE(runTask(nothing, done));
    EXPECT_EQ(out.text(), quiet + "walk_error\tnothing to click\n");
    EXPECT_EQ(walk::Input::postedTimestamps().size(), posted);
}

// Counts the presses and double clicks it receives.
class ClickCounter : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0, doubles = 0;
    // Read inside the handler, because by the time the click has ended the mouse up is the current
    // cause.
    std::string causeAtDouble;
    walk::Input* input = nullptr;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    // QWidget's own handler would pass the event on to mousePressEvent, and the second press would
    // be counted there.
    void mouseDoubleClickEvent(QMouseEvent*) override {
        ++doubles;
        if (input) causeAtDouble = input->currentCause();
    }
};

TEST_F(WalkRunTest, ADoubleClickIsTwoPairsThatQtMakesADoubleClickOf) {
    Captured out;
    walk::Input input(out.output());
    input.installGuard();
    ClickCounter window;
    window.input = &input;
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    const auto posted = walk::Input::postedTimestamps().size();
    bool done = false;
    auto clicking = input.click(QPointF(100, 100), &window, Qt::NoModifier, 2);
    ASSERT_TRUE(runTask(clicking, done));
    EXPECT_EQ(window.doubles, 1);
    EXPECT_EQ(window.presses + window.doubles, 2) << "the second press comes as the double click";
    EXPECT_EQ(window.causeAtDouble, "1x2") << "the second press of a double click";
    EXPECT_EQ(walk::Input::postedTimestamps().size(), posted + 4) << "down, up, down, up";
    EXPECT_EQ(out.text(), "");
}

TEST_F(WalkRunTest, TargetsAreTheShownLabelledControlsInWindowCoordinates) {
    WalkTargets::setActiveForTesting(true);
    QWidget window;
    window.resize(500, 400);
    auto* shown = new QPushButton("Shown", &window);
    shown->setGeometry(10, 20, 120, 30);
    auto* hiddenParent = new QWidget(&window);
    auto* hidden = new QPushButton("Hidden", hiddenParent);
    hiddenParent->hide();
    auto* collapsed = new QPushButton("Collapsed", &window);
    collapsed->setGeometry(10, 60, 0, 30);
    auto* disabled = new QPushButton("Off", &window);
    disabled->setGeometry(200, 20, 80, 30);
    disabled->setEnabled(false);
    auto* area = new QScrollArea(&window);
    area->setGeometry(10, 100, 300, 100);
    auto* inner = new QWidget;
    // The content is 600 high in an area of 100, so the button at 500 starts out of view.
    inner->resize(280, 600);
    auto* far = new QPushButton("Far", inner);
    far->setGeometry(0, 500, 100, 30);
    area->setWidget(inner);
    WalkTargets::label(shown, "target: Shown");
    WalkTargets::label(hidden, "target: Hidden");
    WalkTargets::label(collapsed, "target: Collapsed");
    WalkTargets::label(disabled, "target: Off");
    WalkTargets::label(far, "target: Far");

    EXPECT_TRUE(WalkTargets::targets().empty() || [] {
        for (const auto& target : WalkTargets::targets())
            if (target.label.startsWith("target: ")) return false;
        return true;
    }()) << "a window not on screen shows no targets";
    window.show();
    std::map<QString, WalkTargets::Target> byLabel;
    for (const auto& target : WalkTargets::targets())
        if (target.label.startsWith("target: ")) byLabel[target.label] = target;
    // Shown, Off and Far. The button under a hidden parent and the one with width 0 are left out.
    EXPECT_EQ(byLabel.size(), 3u);
    ASSERT_TRUE(byLabel.contains("target: Shown"));
    const auto& target = byLabel["target: Shown"];
    EXPECT_EQ(target.frame, QRectF(10, 20, 120, 30));
    // The centre: 10 + 120 / 2 and 20 + 30 / 2. The trailing point keeps the height and lies 18
    // inside the right edge at 130.
    EXPECT_EQ(target.point, QPointF(70, 35));
    EXPECT_EQ(target.trailing, QPointF(112, 35));
    EXPECT_EQ(target.window, &window);
    EXPECT_TRUE(target.enabled);
    EXPECT_FALSE(byLabel["target: Off"].enabled) << "a disabled control is still a target";
    EXPECT_TRUE(byLabel.contains("target: Far")) << "scrolled out of sight but listed";

    EXPECT_EQ(WalkTargets::describe(collapsed), "window=true hidden=false width=0 in_view=no scroll view");
    // The button was never hidden itself, only its parent, and still reports hidden. Its width of
    // 100 is what Qt gives a child widget without a geometry.
    EXPECT_EQ(WalkTargets::markerReport("target: Hidden"), "window=true hidden=true width=100 in_view=no scroll view")
        << WalkTargets::markerReport("target: Hidden").toStdString();
    EXPECT_EQ(WalkTargets::markerReport("nobody"), "");
    // The result tells whether something was scrolled: a control outside a scroll area and one
    // already in view both give false.
    EXPECT_FALSE(WalkTargets::scrollIntoView("target: Shown")) << "not in a scroll area";
    EXPECT_EQ(WalkTargets::describe(far), "window=true hidden=false width=100 in_view=false");
    EXPECT_TRUE(WalkTargets::scrollIntoView("target: Far"));
    EXPECT_EQ(WalkTargets::describe(far), "window=true hidden=false width=100 in_view=true");
    EXPECT_FALSE(WalkTargets::scrollIntoView("target: Far")) << "already in view";
    window.hide();
    // The window's hiding shows as window=false alone; hidden stays false, since neither the
    // button nor a parent inside the window was hidden.
    EXPECT_EQ(WalkTargets::describe(shown), "window=false hidden=false width=120 in_view=no scroll view");
}

TEST_F(WalkRunTest, AccessibilityNodesAreTheLabelledElementsButNeverTheWindow) {
    QWidget window;
    window.setWindowTitle("Only the title");
    auto* layout = new QVBoxLayout(&window);
    auto* save = new QPushButton("Save");
    auto* off = new QPushButton("Later");
    off->setEnabled(false);
    auto* field = new QLineEdit("typed text");
    auto* gone = new QLabel("Gone");
    layout->addWidget(save);
    layout->addWidget(off);
    layout->addWidget(field);
    layout->addWidget(gone);
    gone->hide();
    window.show();
    std::map<QString, walk::Node> byLabel;
    // emplace keeps the first node when two share a label.
    for (const auto& node : walk::nodes(&window)) byLabel.emplace(node.label, node);
    EXPECT_FALSE(byLabel.contains("Only the title"));
    EXPECT_FALSE(byLabel.contains("Gone")) << "a hidden view is not in the tree";
    ASSERT_TRUE(byLabel.contains("Save"));
    EXPECT_TRUE(walk::isButtonRole(byLabel["Save"].role));
    EXPECT_TRUE(byLabel["Save"].enabled);
    ASSERT_TRUE(byLabel.contains("Later"));
    EXPECT_FALSE(byLabel["Later"].enabled);
    EXPECT_TRUE(byLabel.contains("typed text")) << "a field's value is its label";
    EXPECT_FALSE(walk::isButtonRole(std::nullopt));
    EXPECT_FALSE(walk::isButtonRole(QAccessible::StaticText));
}

TEST_F(WalkRunTest, AGroupedLedgerClicksAndReportsTheRightBook) {
    // Kept in memory, so no stored settings are read or changed. It is declared before the window
    // and so outlives the table that is given a reference to it.
    auto preferences = tomery::platform::PreferenceStore::inMemory();
    QMainWindow window;
    window.resize(1200, 600);
    auto* table = new BookTable(*preferences);
    window.setCentralWidget(table);
    window.show();
    std::vector<tomery::catalog::BookRow> rows;
    for (int i = 1; i <= 6; ++i) rows.push_back(apptest::bookRow(i, i <= 3 ? "Ann Author" : "Bea Writer"));
    BookTable::Inputs inputs;
    inputs.rows = rows;
    inputs.group = BookFilter::Grouping::author;
    inputs.place = BookFilter{};
    table->setInputs(std::move(inputs));
    // Two group headers and six books. The rows may arrive through the event loop, so the test
    // waits for them.
    ASSERT_TRUE(apptest::waitUntil([&] { return table->tableView()->model()->rowCount() == 8; }));
    window.activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == &window; }));

    // Book 4 is the first of the second group: display row 5, after two header rows.
    const auto point = pointOf("Book 4", &window);
    ASSERT_TRUE(point);
    auto* view = table->tableView();
    // The walk's points are in window coordinates, while rowAt expects the viewport's, which begin
    // below the column header.
    const QPoint inViewport = view->viewport()->mapFrom(&window, point->toPoint());
    const int row = view->rowAt(inViewport.y());
    EXPECT_EQ(row, 5);
    // Header rows don't count here: the fourth book has index 3 in the list given to the table.
    EXPECT_EQ(table->coordinator().model().bookIndex(row), 3);

    Captured out;
    walk::Input input(out.output());
    bool done = false;
    auto clicking = input.click(point, &window, Qt::NoModifier, 1);
    ASSERT_TRUE(runTask(clicking, done));
    const auto dump = walk::stateDump(&window, {});
    EXPECT_EQ(dump["selected"], json::array({"Book 4"}));
    EXPECT_EQ(dump["layout"], "list");
    EXPECT_EQ(dump["groups"], json::parse(R"([["Ann Author",3],["Bea Writer",3]])"));
    ASSERT_TRUE(dump.contains("ledger_cells"));
    EXPECT_EQ(dump["ledger_cells"].size(), 6u) << dump["ledger_cells"];
    EXPECT_EQ(dump["ledger_cells"]["Book 4"]["Author"], "Bea Writer");
    EXPECT_EQ(dump["ledger_cells"]["Book 3"]["Author"], "Ann Author");
    EXPECT_FALSE(dump.contains("captioned_cells"));

    // A book of a collapsed group has no row to click.
    table->coordinator().toggleGroup(0);
    // Collapsing the first group takes away its three books and keeps its header: 8 - 3 = 5.
    ASSERT_TRUE(apptest::waitUntil([&] { return view->model()->rowCount() == 5; }));
    const auto hiddenPoint = pointOf("Book 1", &window);
    EXPECT_FALSE(hiddenPoint);
}

TEST_F(WalkRunTest, WithoutAWindowWiderThan300TheRunEndsWithNoWindows) {
    QWidget narrow;
    narrow.setFixedSize(296, 200);  // 300 with its frame
    narrow.show();
    // A precondition: a wider window left from an earlier test would give the run something to
    // walk.
    for (auto* window : walk::visibleWindows())
        ASSERT_LE(window->frameGeometry().width(), 300) << window->metaObject()->className();
    Captured out;
    bool quit = false;
    WalkRun::Setup setup;
    setup.out = out.file;
    setup.options.cases = {"book:X"};
    setup.quit = [&quit] { quit = true; };
    WalkRun run(std::move(setup));
    bool done = false;
    auto starting = run.start();
    ASSERT_TRUE(runTask(starting, done, std::chrono::seconds(30)));
    EXPECT_TRUE(quit);
    // The case book:X leaves no trace, as the run ends before its steps; the closing line comes
    // all the same.
    EXPECT_EQ(out.text(), "walk_error\tno_windows\nwalk_done\n");
}

TEST_F(WalkRunTest, PagingVisitsRowsAVisiblePageApartAndEndsOnTheLastTwice) {
    // The step is one less than the visible rows, but at least 1, so neighbouring pages share a
    // row: with 4 visible it goes 0, 3, 6, 9. The last row is then visited once more; no rows give
    // no visits.
    const struct {
        int rows, visible;
        std::vector<int> visited;
    } cases[] = {
        {10, 4, {0, 3, 6, 9, 9}},
        {10, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},
        {10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},
        {1, 5, {0, 0}},
        {0, 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(walk::pagingRows(c.rows, c.visible), c.visited) << c.rows << "/" << c.visible;
}

TEST_F(WalkRunTest, TitlesCompareWithoutTheirMnemonics) {
    // A single & marks the mnemonic and goes; a doubled one stands for a real & and becomes one.
    EXPECT_EQ(walk::withoutMnemonics("&Import Books"), "Import Books");
    EXPECT_EQ(walk::withoutMnemonics("Save && Quit"), "Save & Quit");
    EXPECT_EQ(walk::withoutMnemonics("Add Books\u2026"), "Add Books\u2026");
}

TEST_F(WalkRunTest, ChordsTakeTheirModifierWordsAnywhereAndNameKeysInLowerCase) {
    using walk::Chord;
    const auto ctrl = walk::commandModifier;
    // The key is the part that isn't a modifier word. A letter's text is upper case with shift,
    // but A alone carries no shift modifier. Named keys match in lower case only, so Return is
    // unknown and keeps its spelling as text. ctrl is Qt's Meta here, and cmd is commandModifier.
    const std::vector<std::pair<std::string, Chord>> cases = {
        {"cmd+shift+z", {ctrl | Qt::ShiftModifier, Qt::Key_Z, "Z"}},
        {"shift+cmd+z", {ctrl | Qt::ShiftModifier, Qt::Key_Z, "Z"}},
        {"shift+a", {Qt::ShiftModifier, Qt::Key_A, "A"}},
        {"A", {{}, Qt::Key_A, "A"}},
        {"opt+cmd+i", {ctrl | Qt::AltModifier, Qt::Key_I, "i"}},
        {"ctrl+[", {Qt::MetaModifier, Qt::Key_BracketLeft, "["}},
        {"return", {{}, Qt::Key_Return, "\r"}},
        {"shift+return", {Qt::ShiftModifier, Qt::Key_Return, "\r"}},
        {"Return", {{}, Qt::Key_unknown, "Return"}},
        {"cmd+delete", {ctrl, Qt::Key_Backspace, "\b"}},
        {"up", {{}, Qt::Key_Up, ""}},
        {"cmd+", {ctrl, Qt::Key_unknown, ""}},
        {"2", {{}, Qt::Key_2, "2"}},
    };
    for (const auto& [text, chord] : cases) {
        const auto parsed = walk::parseChord(text);
        EXPECT_EQ(parsed.modifiers, chord.modifiers) << text;
        EXPECT_EQ(parsed.key, chord.key) << text;
        EXPECT_EQ(parsed.text, chord.text) << text;
    }
}

TEST_F(WalkRunTest, TypingGoesOneUserPerceivedCharacterAtATime) {
    EXPECT_EQ(walk::graphemes("ab"), (std::vector<QString>{"a", "b"}));
    // An e with a combining accent is two code points but one step, and a thumbs-up with a skin
    // tone likewise, which leaves two in the line below.
    EXPECT_EQ(walk::graphemes(QString::fromUtf8("e\u0301x")), (std::vector<QString>{QString::fromUtf8("e\u0301"), "x"}));
    EXPECT_EQ(walk::graphemes(QString::fromUtf8("\U0001F44D\U0001F3FD!")).size(), 2u);
    EXPECT_TRUE(walk::graphemes("").empty());
}

TEST_F(WalkRunTest, ItemsAreFoundByTitleAfterTheirSectionOrLastWhenTheSectionIsMissing) {
    // Author stands at 2 and at 5. Without a section the first one wins; after Group By, at 3, it
    // is 5; a section that doesn't exist gives the last match. Titles compare with case.
    const QStringList titles = {"Sort By", "Title", "Author", "Group By", "None", "Author"};
    const std::vector<std::tuple<QString, std::optional<QString>, std::optional<int>>> cases = {
        {"Author", std::nullopt, 2},
        {"Author", QString("Group By"), 5},
        {"Title", QString("Group By"), std::nullopt},  // before the section: never chosen
        {"Author", QString("Nowhere"), 5},
        {"author", std::nullopt, std::nullopt},
        {"Nope", std::nullopt, std::nullopt},
    };
    for (const auto& [item, section, index] : cases)
        EXPECT_EQ(walk::itemIndex(item, section, titles), index) << item.toStdString();
}

TEST_F(WalkRunTest, ControlArgumentsNeedALabelAValueAndForNumbersTheWholeText) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(walk::splitLabelValue("Size=2"), (Pair{{"Size", "2"}}));
    // Equals signs in front are skipped and the next one splits, so a second sign in a row belongs
    // to the value. Unlike in WalkRun::splitValue, an empty value counts as no result.
    EXPECT_EQ(walk::splitLabelValue("=Size=2"), (Pair{{"Size", "2"}}));
    EXPECT_EQ(walk::splitLabelValue("Size==2"), (Pair{{"Size", "=2"}}));
    EXPECT_EQ(walk::splitLabelValue("Size"), Pair{});
    EXPECT_EQ(walk::splitLabelValue("Size="), Pair{});
    EXPECT_EQ(walk::splitLabelValue("="), Pair{});
    EXPECT_EQ(walk::readNumber("3.50"), 3.5);
    EXPECT_EQ(walk::readNumber("-1e2"), -100.0);
    // Hexadecimal and nan are accepted; a blank on either side, a decimal comma or letters that
    // form no number reject the whole text.
    EXPECT_EQ(walk::readNumber("0x10"), 16.0);
    for (const std::string bad : {"", " 2", "2 ", "2,5", "abc"}) EXPECT_FALSE(walk::readNumber(bad)) << bad;
    EXPECT_TRUE(std::isnan(*walk::readNumber("nan")));
}

TEST_F(WalkRunTest, AStepperThatArrivesWithItsLastClickIsNotReportedAsNeverReached) {
    WalkTargets::setActiveForTesting(true);
    Captured out;
    WalkRun::Setup setup;
    setup.out = out.file;
    WalkRun run(std::move(setup));
    run.input().installGuard();
    ButtonWindow shown;
    auto* count = new QSpinBox(&shown.window);
    count->setRange(0, 100);
    count->setGeometry(20, 100, 120, 30);
    // A child added to a window already on screen stays hidden until it is shown.
    count->show();
    WalkTargets::label(count, "Count");

    bool done = false;
    // The box starts at 0 and goes up by 1 per click, so 20 is reached by the twentieth click and
    // only a read after that one sees it.
    auto stepping = walk::setStepper(run, "Count=20");
    ASSERT_TRUE(runTask(stepping, done, std::chrono::seconds(40)));
    EXPECT_EQ(count->value(), 20) << "twenty clicks on the upper arrow";
    EXPECT_EQ(out.text(), "") << "read once more after the twentieth click";

    done = false;
    // Read as a number, so 19.0 equals the box's 19 after one click down.
    auto down = walk::setStepper(run, "Count=19.0");
    ASSERT_TRUE(runTask(down, done));
    EXPECT_EQ(count->value(), 19) << "the lower arrow";
    done = false;
    auto malformed = walk::setStepper(run, "Count=x");
    ASSERT_TRUE(runTask(malformed, done));
    // The only line of the three calls. An argument that can't be read is repeated in full.
    EXPECT_EQ(out.text(), "walk_error\tno stepper Count=x\n");
}

TEST_F(WalkRunTest, TypingPostsADownAndAnUpPerUserPerceivedCharacter) {
    Captured out;
    WalkRun::Setup setup;
    setup.out = out.file;
    WalkRun run(std::move(setup));
    run.input().installGuard();
    ButtonWindow shown;
    auto* line = new QLineEdit(&shown.window);
    line->setGeometry(20, 100, 200, 30);
    line->show();
    line->setFocus();

    const auto before = walk::Input::postedTimestamps().size();
    bool done = false;
    auto typing = walk::typeInto("ab", &shown.window, run);
    ASSERT_TRUE(runTask(typing, done));
    EXPECT_EQ(line->text(), "ab");
    const auto& stamps = walk::Input::postedTimestamps();
    ASSERT_EQ(stamps.size(), before + 4) << "down and up for a, then for b";
    // Stamps are in milliseconds: before + 1 is the up of a, before + 2 the down of b.
    EXPECT_GE(stamps[before + 2] - stamps[before + 1], walk::typingPause.count()) << "15 ms between characters";

    done = false;
    auto accented = walk::typeInto(QString::fromUtf8("e\u0301"), &shown.window, run);
    ASSERT_TRUE(runTask(accented, done));
    EXPECT_EQ(walk::Input::postedTimestamps().size(), before + 6) << "one character, one pair";
    EXPECT_EQ(line->text(), QString::fromUtf8("abe\u0301"));
    EXPECT_EQ(out.text(), "");
}

}  // namespace
