// The cover grid offscreen over a real library: what the viewport holds, groups and their headers, selection by
// click and by header, cover-size and caption changes, opening, menus, keys and settling widths.
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"
#include "BookListTestSupport.hpp"
#include "CoverLibrary.hpp"

#include "Tomery/BookGrid/BookGrid.hpp"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::BookRow;
using Command = BookCommands::Command;

namespace {

// Runs the event loop three times over, so that work which one event queues for a later round
// still gets its turn. It waits for no time to pass: what depends on a timer goes through
// waitUntil instead.
void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

class BookGridTest : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        // The engine opens after the base SetUp has run and before the grid, whose cover source is
        // built on it. The optional lets the member stay empty until then.
        engine.emplace(apptest::openEngine(folder / "data"));
        // A fresh store for each test, so a cover size or caption setting made in one test never
        // reaches the next.
        preferences = tomery::platform::PreferenceStore::inMemory();
        grid = std::make_unique<BookGrid>(*preferences);
        // The size is fixed because tests count on it: the bound on live cells further down is
        // worked out from the height of 600.
        grid->resize(800, 600);
        grid->setEnvironment({loads.source(*engine), commands, nullptr});
        commands->openerToUse = opener;
        grid->show();
    }
    void TearDown() override {
        // The grid goes first, while the preferences it was given by reference and the engine
        // behind its covers still exist. The check on the engine covers a SetUp that ended before
        // opening it, since TearDown runs even then.
        grid.reset();
        if (engine) engine->stop();
        apptest::AppTest::TearDown();
    }

    // Series: books 1–5 "Alpha", 6–20 "Beta", the rest "Gamma".
    std::vector<BookRow> seriesLibrary(int count) {
        // The index starts at 0, so i < 5 takes the first five books and i < 20 the next fifteen.
        // A library of 30 therefore has groups of 5, 15 and 10.
        return apptest::insertBooks(*engine, count, 8, [](int i) {
            return std::pair{std::string("Ann Author"),
                             std::optional<std::string>(i < 5 ? "Alpha" : i < 20 ? "Beta" : "Gamma")};
        });
    }
    // Replaces all the grid's inputs in one go, as a new list from the library would. Calling it
    // again in the same test also replaces the selection, with an empty one unless ids are given.
    void show(std::vector<BookRow> rows, BookFilter::Grouping group = BookFilter::Grouping::none,
              std::set<std::int64_t> selection = {}) {
        BookGrid::Inputs inputs;
        inputs.rows = std::move(rows);
        inputs.group = group;
        inputs.selection = std::move(selection);
        inputs.place = BookFilter{};
        grid->setInputs(std::move(inputs));
        drain();
    }
    BookCollectionView& view() { return *grid->collectionView(); }
    // The point is in the coordinates of the viewport, where the clicks are sent. Only a book that
    // has a cell right now can be asked for, and the point has to be taken anew after a scroll or
    // a layout change.
    QPoint centreOf(std::int64_t index) {
        return view().visibleCells().at(index)->geometry().center();
    }

    // Members are destroyed from the last to the first, so the grid, declared at the end, is gone
    // before the preferences and the engine above it even without the reset in TearDown.
    std::optional<tomery::libraryfs::Engine> engine;
    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    apptest::ManualCovers loads;
    std::shared_ptr<apptest::RecordingCommands> commands = std::make_shared<apptest::RecordingCommands>();
    std::shared_ptr<apptest::RecordingOpener> opener = std::make_shared<apptest::RecordingOpener>();
    std::unique_ptr<BookGrid> grid;
};

TEST_F(BookGridTest, TheWidgetsAliveDependOnTheViewportNotTheRows) {
    const auto rows = apptest::insertBooks(*engine, 400, 12);
    show(rows);
    loads.finishLoads();
    const auto& cells = view().visibleCells();
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells.begin()->first, 0);
    if (!testsupport::fixturesDir().empty())  // the covers come from the sample books
        EXPECT_TRUE(cells.begin()->second->shownImage()) << "the first book has its cover";
    apptest::screenshot(grid.get(), "grid-ungrouped");

    std::size_t most = 0;
    auto* bar = view().verticalScrollBar();
    // Walks the whole list a page at a time and keeps the highest number of cell widgets seen,
    // since a count taken at one position would miss cells that pile up while scrolling.
    for (int y = 0; y <= bar->maximum(); y += bar->pageStep()) {
        bar->setValue(y);
        most = std::max(most, view().cellWidgetCount());
    }
    const auto m = view().gridLayout().current();
    // Whole rows that fit in 600 pixels, plus two for rows cut at the top and bottom. An item
    // height of 178 gives 600 / 200 + 2 = 5 rows, so with 6 columns at most 30 widgets may live,
    // against 400 books.
    const auto perViewport = static_cast<std::size_t>(m.columns) * static_cast<std::size_t>(600 / (m.itemHeight + 22) + 2);
    EXPECT_LE(most, perViewport) << "rows: " << rows.size();
    EXPECT_EQ(view().visibleCells().rbegin()->first, 399);
}

TEST_F(BookGridTest, GroupsShowHeadersAndACollapsedGroupItsHeaderOnly) {
    // Set before the rows are shown, so the first layout already uses it. The test needs at least
    // two headers inside the viewport, which the assertion below makes sure of.
    preferences->set(BookGrid::coverSizeKey, std::int64_t{1});
    show(seriesLibrary(30), BookFilter::Grouping::series);
    loads.finishLoads();
    const auto& headers = view().visibleHeaders();
    ASSERT_GE(headers.size(), 2u);
    // Headers are keyed by the group's position, not by a book's index: 0 is "Alpha" and 1 is
    // "Beta".
    EXPECT_EQ(headers.at(0)->name(), "Alpha");
    EXPECT_EQ(headers.at(0)->count(), "5 books");
    apptest::screenshot(grid.get(), "grid-grouped");

    // The point is in the header's own coordinates. One click anywhere on the header line folds
    // the group, and a second would unfold it.
    QTest::mouseClick(headers.at(0), Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_TRUE(grid->coordinator().list().state.groups.isCollapsed(0));
    EXPECT_EQ(view().visibleHeaders().at(0)->chevronSymbol(), "chevron.right");
    // Folding doesn't renumber the books: "Alpha" keeps the indexes 0 to 4, so what is still shown
    // starts at 5.
    for (const auto& [index, cell] : view().visibleCells()) EXPECT_GE(index, 5) << "no book of the collapsed group";
    apptest::screenshot(grid.get(), "grid-grouped-collapsed");
}

TEST_F(BookGridTest, CollapsingTheGroupOfTheOnlySelectedBookEmptiesTheSelection) {
    preferences->set(BookGrid::coverSizeKey, std::int64_t{1});
    const auto rows = seriesLibrary(30);
    // One selected book in each of two groups: row 2 belongs to "Alpha" and row 7 to "Beta", so
    // folding "Beta" must take away exactly one of them.
    show(rows, BookFilter::Grouping::series, {rows[2].id, rows[7].id});
    ASSERT_GE(view().visibleHeaders().size(), 2u);
    // Connected after the first show, so the counts below start from the clicks alone.
    QSignalSpy told(grid.get(), &BookGrid::selectionChanged);
    QTest::mouseClick(view().visibleHeaders().at(1), Qt::LeftButton, {}, QPoint(100, 10));
    ASSERT_EQ(told.size(), 1);
    // The signal carries book ids while the view's own selection holds row indexes, which is why
    // the same book appears here as rows[2].id and just below as 2.
    EXPECT_EQ(told[0][0].value<std::set<std::int64_t>>(), (std::set<std::int64_t>{rows[2].id}));
    EXPECT_EQ(view().selectionIndexes(), (std::set<std::int64_t>{2})) << "the other group's book stays selected";

    QTest::mouseClick(view().visibleHeaders().at(1), Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_EQ(told.size(), 1) << "expanding changes no selection";

    // Both groups are open again, and the new inputs select row 9, a book of "Beta". The count of
    // two after the click also shows that handing in a selection from outside emits no signal.
    show(rows, BookFilter::Grouping::series, {rows[9].id});
    QTest::mouseClick(view().visibleHeaders().at(1), Qt::LeftButton, {}, QPoint(100, 10));
    ASSERT_EQ(told.size(), 2);
    EXPECT_TRUE(told[1][0].value<std::set<std::int64_t>>().empty()) << "the only selected book was in it";
    EXPECT_TRUE(view().selectionIndexes().empty());
}

TEST_F(BookGridTest, ACoverSizeChangeKeepsTheFirstVisibleBook20BelowTheTop) {
    show(apptest::insertBooks(*engine, 300, 0));
    view().verticalScrollBar()->setValue(1500);
    auto& layout = view().gridLayout();
    // The layout is held by reference and so describes the new cover size after the change, while
    // the anchor is a plain index that means the same book in both layouts.
    const auto anchor = layout.itemAt(view().visibleTop());
    preferences->set(BookGrid::coverSizeKey, std::int64_t{5});
    EXPECT_EQ(layout.covers(), CoverSize::forLevel(5));
    // The expected position comes from the new layout: a frame starting at 1820.4 puts the top of
    // the viewport at lround(1800.4) = 1800. The scroll bar holds whole pixels, hence the
    // rounding.
    EXPECT_EQ(view().visibleTop(), std::lround(layout.itemFrame(anchor).top() - 20));

    view().scrollToTop();
    preferences->set(BookGrid::coverSizeKey, std::int64_t{1});
    EXPECT_EQ(view().visibleTop(), 0) << "a grid at the top stays there";
}

TEST_F(BookGridTest, CaptionsOffMakeItems42ShorterWithoutAReload) {
    show(apptest::insertBooks(*engine, 20, 0));
    const double before = view().gridLayout().current().itemHeight;
    // The pointer is kept to tell a cell that was updated in place from a new widget at the same
    // index.
    auto* first = view().visibleCells().at(0);
    preferences->set(BookGrid::captionsKey, false);
    EXPECT_EQ(view().gridLayout().current().itemHeight, before - 42);
    EXPECT_EQ(view().visibleCells().at(0), first) << "the same cell, not reloaded";
    EXPECT_FALSE(first->showsCaption());
    // Writing a value that is already set must not upset the cell: the real change right after it
    // still has to reach the same widget.
    preferences->set(BookGrid::captionsKey, false);
    preferences->set(BookGrid::captionsKey, true);
    EXPECT_TRUE(first->showsCaption());
}

TEST_F(BookGridTest, BadgesFollowThePreferenceOnTheShownCells) {
    auto rows = apptest::insertBooks(*engine, 4, 0);
    // Only the row handed to the grid is changed, not the library, so the badge has to come from
    // the row.
    rows[1].readState = tomery::catalog::ReadState::reading;
    show(rows);
    EXPECT_EQ(view().visibleCells().at(1)->badgeState(), tomery::catalog::ReadState::reading);
    preferences->set(BookGrid::badgesKey, false);
    // The row still says reading. With badges turned off the cell reports unread, the state that
    // stands for no badge here.
    EXPECT_EQ(view().visibleCells().at(1)->badgeState(), tomery::catalog::ReadState::unread);
}

TEST_F(BookGridTest, ClicksSelectAndOpen) {
    const auto rows = apptest::insertBooks(*engine, 20, 0);
    show(rows);
    QSignalSpy told(grid.get(), &BookGrid::selectionChanged);
    // The plain click leaves {2} and the Ctrl+click adds 5, one signal each. The Shift+click that
    // follows then takes the range from the last clicked book, 5 to 7, and drops 2.
    QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, centreOf(2));
    QTest::mouseClick(view().viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(5));
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told[1][0].value<std::set<std::int64_t>>(), (std::set<std::int64_t>{rows[2].id, rows[5].id}));
    QTest::mouseClick(view().viewport(), Qt::LeftButton, Qt::ShiftModifier, centreOf(7));
    EXPECT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[5].id, rows[6].id, rows[7].id}));

    // A double click on a selected book opens the whole selection, in row order. The one with Alt
    // lands on book 0, outside the selection, and opens that book alone.
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, centreOf(6));
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, Qt::AltModifier, centreOf(0));
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, centreOf(0));  // QTest's double click leaves it down
    drain();
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(opener->opened[0], (std::pair{std::vector<std::int64_t>{rows[5].id, rows[6].id, rows[7].id},
                                            BookOpener::Kind::quick}));
    EXPECT_EQ(opener->opened[1].second, BookOpener::Kind::newWindow);
    EXPECT_EQ(opener->opened[1].first, (std::vector<std::int64_t>{rows[0].id}));
}

// A plain click on one book of a larger selection selects it alone once the button is up; a press that moves as
// far as a drag keeps the whole selection, and so does a double click, which opens all of it.
TEST_F(BookGridTest, APlainClickInsideASelectionSelectsThatBookAlone) {
    const auto rows = apptest::insertBooks(*engine, 20, 0);
    show(rows);
    // Brings back the same three books before each case, whatever the last one left selected,
    // because the first plain click lands on a book and starts anew.
    const auto selectThree = [&] {
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, centreOf(1));
        QTest::mouseClick(view().viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(3));
        QTest::mouseClick(view().viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(4));
        ASSERT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[1].id, rows[3].id, rows[4].id}));
    };
    selectThree();
    // Press and release are sent apart to look at the selection in between. Narrowing it on the
    // press would leave a drag with one book instead of three.
    QTest::mousePress(view().viewport(), Qt::LeftButton, {}, centreOf(3));
    EXPECT_EQ(grid->inputs().selection.size(), 3u) << "the press alone keeps the selection";
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, centreOf(3));
    EXPECT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[3].id}));

    selectThree();
    QTest::mousePress(view().viewport(), Qt::LeftButton, {}, centreOf(4));
    // Two pixels beyond the distance at which Qt counts a press as a drag: with a distance of 10
    // the pointer moves 12 to the right.
    const QPoint far = centreOf(4) + QPoint(QApplication::startDragDistance() + 2, 0);
    // For a move, Qt names no button as the one that changed and lists the left one as held, which
    // is how the view can tell a drag from plain hovering.
    QMouseEvent moved(QEvent::MouseMove, far, view().viewport()->mapToGlobal(far), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(view().viewport(), &moved);
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, far);
    EXPECT_EQ(grid->inputs().selection.size(), 3u) << "a press that moved as a drag keeps the selection";

    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, centreOf(1));
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, centreOf(1));
    drain();
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0].first, (std::vector<std::int64_t>{rows[1].id, rows[3].id, rows[4].id}));
    EXPECT_EQ(grid->inputs().selection.size(), 3u);
}

TEST_F(BookGridTest, KeysOpenAndReachTheBookCommandsOnlyWithTheFocus) {
    const auto rows = apptest::insertBooks(*engine, 20, 0);
    show(rows, BookFilter::Grouping::none, {rows[3].id});
    view().setFocus();
    // Three keys but two openings, recorded in the order they were made: open first, then quick.
    // One of the keys therefore opens nothing.
    QTest::keyClick(&view(), Qt::Key_Return);
    QTest::keyClick(&view(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(&view(), Qt::Key_Space);
    drain();
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(opener->opened[0].second, BookOpener::Kind::open);
    EXPECT_EQ(opener->opened[1].second, BookOpener::Kind::quick);

    QTest::keyClick(&view(), Qt::Key_Y, Qt::ControlModifier);
    // The whole list of runs is compared, so this also shows that Return, Shift+Return and Space
    // ran no book command.
    EXPECT_EQ(commands->runs, (std::vector<std::pair<Command, std::vector<std::int64_t>>>{{Command::quickLook, {rows[3].id}}}));

    QTest::keyClick(&view(), Qt::Key_Right);
    EXPECT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[4].id}));
    QTest::keyClick(&view(), Qt::Key_Down);
    // Down moves by one full row, so the step is read from the layout: with 5 columns, book 4
    // leads to book 9.
    const auto columns = view().gridLayout().current().columns;
    EXPECT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[static_cast<std::size_t>(4 + columns)].id}));
}

TEST_F(BookGridTest, RightClicksShowTheMenuOfTheBooksUnderThePointer) {
    const auto rows = apptest::insertBooks(*engine, 20, 0);
    show(rows, BookFilter::Grouping::none, {rows[1].id, rows[2].id});
    const auto send = [&](QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view().viewport()->mapToGlobal(at));
        QApplication::sendEvent(view().viewport(), &event);
    };
    send(QPoint(5, 5));  // the margin
    EXPECT_TRUE(commands->menus.empty());
    // Book 2 is selected, so its menu is for both selected books. Book 4 is not, so its menu is
    // for that book alone, and the selection stays as it was.
    send(centreOf(2));
    send(centreOf(4));
    ASSERT_EQ(commands->menus.size(), 2u);
    EXPECT_EQ(commands->menus[0].ids, (std::vector<std::int64_t>{rows[1].id, rows[2].id}));
    EXPECT_EQ(commands->menus[1].ids, (std::vector<std::int64_t>{rows[4].id}));
    EXPECT_EQ(grid->inputs().selection, (std::set<std::int64_t>{rows[1].id, rows[2].id})) << "a right-click selects nothing";
    // The menus are windows of their own and would stay open into the next test.
    for (auto* menu : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(menu)) m->close();
}

TEST_F(BookGridTest, AWidthChangeSettlesThenGlides) {
    show(apptest::insertBooks(*engine, 40, 0));
    const double before = view().gridLayout().width();
    // The settling below is tested with no mouse button held. A button left down by an earlier
    // double click would end the test here, which is one reason those tests send the release
    // themselves.
    ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::NoButton);
    grid->resize(1000, 600);
    // A single round, so the view is caught before its new width has settled.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view().isSettling());
    EXPECT_EQ(view().gridLayout().width(), before) << "the old layout holds while the width settles";
    ASSERT_TRUE(apptest::waitUntil([&] { return !view().isSettling(); }));
    EXPECT_EQ(view().gridLayout().width(), view().viewport()->width());

    // The switch is shared by all layouts, so it has to be set back at the end. The checks in
    // between are EXPECTs, which don't leave the test early and skip that.
    UniformGridLayout::settlesWidth = false;
    grid->resize(700, 600);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view().isSettling());
    EXPECT_EQ(view().gridLayout().width(), view().viewport()->width());
    UniformGridLayout::settlesWidth = true;
}

// Every shown cell sits at its layout frame and no two shown cells overlap.
testing::AssertionResult cellsMatchTheLayout(BookCollectionView& view) {
    // Layout frames count from the top of the whole list, cells from the top of the viewport: a
    // frame at 1500 with the bar at 1400 belongs at 100.
    const int dy = view.verticalScrollBar()->value();
    std::vector<std::pair<std::int64_t, QRect>> frames;
    for (const auto& [index, cell] : view.visibleCells()) {
        if (!cell->isVisible()) continue;
        // The cell widget is larger than its item by the ring's margin on each side. Taking it off
        // leaves the rectangle the layout knows.
        const QRect frame = cell->geometry().adjusted(BookCellView::ringMargin, BookCellView::ringMargin,
                                                      -BookCellView::ringMargin, -BookCellView::ringMargin);
        // Fractional frames grow outward to whole pixels: a left edge of 10.4 and a width of 100.3
        // cover 10 to 111, so 101 pixels.
        const QRect expected = view.gridLayout().itemFrame(index).translated(0, -dy).toAlignedRect();
        if (frame != expected)
            return testing::AssertionFailure() << "book " << index << " at " << frame.x() << "," << frame.y() << " "
                                               << frame.width() << "×" << frame.height() << ", its frame at "
                                               << expected.x() << "," << expected.y() << " " << expected.width()
                                               << "×" << expected.height();
        frames.emplace_back(index, frame);
    }
    // Each pair is compared once. Frames that merely touch don't count as overlapping.
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t j = i + 1; j < frames.size(); ++j)
            if (frames[i].second.intersects(frames[j].second))
                return testing::AssertionFailure() << "books " << frames[i].first << " and " << frames[j].first
                                                   << " overlap";
    return testing::AssertionSuccess();
}

TEST_F(BookGridTest, CellsSitAtTheirFramesAfterResizesAndScrollsThatComeWhileTheyGlide) {
    show(apptest::insertBooks(*engine, 300, 0));
    ASSERT_TRUE(cellsMatchTheLayout(view()));
    // Both have to be false in the same look, since a view that has stopped settling may be about
    // to glide.
    auto settled = [&] { return apptest::waitUntil([&] { return !view().isSettling() && !view().isGliding(); }); };
    // A new width while the cells glide to the last one's places, narrower and wider.
    for (int width : {1100, 760, 1300, 900}) {
        grid->resize(width, 600);
        ASSERT_TRUE(apptest::waitUntil([&] { return view().isGliding(); }, std::chrono::seconds(2)));
        // The second width arrives while the cells are still on their way to the first one's
        // places, for instance 1100 and then 930. They must end at the places for the last width.
        grid->resize(width - 170, 600);
        ASSERT_TRUE(settled());
        EXPECT_TRUE(cellsMatchTheLayout(view())) << "after " << width << " then " << width - 170;
    }
    // A scroll while the cells glide.
    grid->resize(1200, 600);
    ASSERT_TRUE(apptest::waitUntil([&] { return view().isGliding(); }, std::chrono::seconds(2)));
    // The glide's targets were worked out for the old scroll position, so cells that kept them
    // would end 900 pixels off.
    view().verticalScrollBar()->setValue(view().verticalScrollBar()->value() + 900);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(cellsMatchTheLayout(view())) << "after a scroll";
}

}  // namespace
