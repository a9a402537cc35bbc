// The ledger offscreen: columns shown and hidden through the header menu, the Title column's fit, sort indicators
// and header clicks, group rows, selection, opening, menus and the extra columns.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"

#include "Tomery/BookTable/BookTable.hpp"

#include <QHeaderView>
#include <QSignalSpy>
#include <QAccessible>
#include <QTest>

#include <unicode/locid.h>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::BookRow;
using C = LedgerColumn;
using Sort = BookFilter::Sort;

namespace {

// Handling one round of events can post further ones, so three rounds run. This does not sleep:
// whatever hangs on a timer that has yet to run out needs qWait or waitUntil instead.
void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The series follows from the position: 0 to 2 are Alpha, 3 to 7 Beta, 8 and up Gamma. So 12 rows
// give groups of 3, 5 and 4 books, and 3 rows give Alpha alone. The display row numbers in the
// tests rest on this split.
std::vector<BookRow> seriesRows(int count) {
    std::vector<BookRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(apptest::bookRow(i + 1, "Ann Author", i < 3 ? "Alpha" : i < 8 ? "Beta" : "Gamma"));
    return rows;
}

class BookTableTest : public apptest::AppTest {
protected:
    // The order matters: the table is built on the preferences, and the opener is put into the
    // commands before setEnvironment hands them over. Showing and draining at the end gives the
    // table a real size, on which the width tests rely.
    void SetUp() override {
        apptest::AppTest::SetUp();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        preferences = tomery::platform::PreferenceStore::inMemory();
        table = std::make_unique<BookTable>(*preferences);
        table->resize(1200, 500);
        commands->openerToUse = opener;
        table->setEnvironment({commands, seriesMenus, std::nullopt});
        table->show();
        drain();
    }
    // Replaces all inputs at once, so an argument left out goes back to its default: a second call
    // without a selection passes an empty one.
    void show(std::vector<BookRow> rows, BookFilter::Grouping group = BookFilter::Grouping::none,
              std::set<std::int64_t> selection = {}, Sort sort = Sort::title) {
        BookTable::Inputs inputs;
        inputs.rows = std::move(rows);
        inputs.group = group;
        inputs.selection = std::move(selection);
        inputs.sort = sort;
        inputs.place = BookFilter{};
        table->setInputs(std::move(inputs));
        drain();
    }
    BookTableView& view() { return *table->tableView(); }
    // Viewport coordinates, 14 pixels below the row's top. The number is a display row, so group
    // rows count too, and the point has to be worked out again after a group collapses or opens.
    QPoint rowPoint(int row) { return QPoint(60, view().rowViewportPosition(row) + 14); }

    // Declared before the table, which works on these preferences: members are destroyed in
    // reverse order, so the table goes first.
    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    std::shared_ptr<apptest::RecordingCommands> commands = std::make_shared<apptest::RecordingCommands>();
    std::shared_ptr<apptest::RecordingOpener> opener = std::make_shared<apptest::RecordingOpener>();
    std::shared_ptr<apptest::RecordingSeriesMenus> seriesMenus = std::make_shared<apptest::RecordingSeriesMenus>();
    std::unique_ptr<BookTable> table;
};

TEST_F(BookTableTest, TheHeaderMenuShowsAndHidesColumnsAndWritesThemAtOnce) {
    show(seriesRows(12));
    auto menu = table->coordinator().headerMenu();
    // A plus sign marks a ticked column. Title has no entry, so the menu offers no way to hide it;
    // the three unticked ones at the end are hidden by default.
    QStringList titles;
    for (auto* action : menu->actions()) titles << action->text() + (action->isChecked() ? "+" : "");
    EXPECT_EQ(titles, (QStringList{"Author+", "Series+", "Tags+", "Size+", "Date Added+", "Read State+", "Belongs To",
                                   "Device", "Progress"}));
    EXPECT_TRUE(view().isColumnHidden(static_cast<int>(C::owners)));

    view().fitTitleColumn(1);  // what the timer does 0.15 s after the last width change
    // columnWidth includes the gap, so title + tags below covers the whole space that hiding Tags
    // sets free.
    const int title = view().columnWidth(C::title);
    const int tags = view().columnWidth(C::tags);
    table->coordinator().toggleColumn(C::tags);
    // The text lists departures from the defaults: a column shown by default is named plainly once
    // hidden, and one hidden by default gets a plus sign once shown. With Tags hidden and Progress
    // shown it reads "tags,+progress".
    EXPECT_EQ(preferences->text(LedgerColumns::preferenceKey), "tags");
    EXPECT_TRUE(view().isColumnHidden(static_cast<int>(C::tags)));
    EXPECT_EQ(view().columnWidth(C::title), title + tags) << "Title widens by the column's width and its gap";
    table->coordinator().toggleColumn(C::progress);
    EXPECT_EQ(preferences->text(LedgerColumns::preferenceKey), "tags,+progress");
    table->coordinator().toggleColumn(C::tags);
    table->coordinator().toggleColumn(C::progress);
    EXPECT_EQ(preferences->text(LedgerColumns::preferenceKey), "");
}

TEST_F(BookTableTest, TitleIsFittedAndNeverNarrowerThanItsMinimum) {
    show(seriesRows(3));
    int others = 0;
    for (auto column : ledger::allColumns)
        if (column != C::title && !view().isColumnHidden(static_cast<int>(column))) others += view().columnWidth(column);
    // Called with 1, the fit is exact to the pixel: Title gets whatever the viewport has left
    // beside the other visible columns.
    view().fitTitleColumn(1);
    EXPECT_EQ(view().columnWidth(C::title), view().viewport()->width() - others);
    table->resize(300, 500);
    drain();
    view().fitTitleColumn(1);
    EXPECT_EQ(view().columnWidth(C::title), 140 + BookTableView::columnGap);
}

TEST_F(BookTableTest, OnANarrowLedgerTheOtherColumnsGiveWayBeforeTheTitle) {
    show(seriesRows(3));
    // Takes the gap off, so the numbers below are content widths: a column 110 wide has a
    // columnWidth of 110 + columnGap.
    const auto width = [&](C column) { return view().columnWidth(column) - BookTableView::columnGap; };
    EXPECT_EQ(width(C::tags), 110) << "wide: every column at its own width";
    EXPECT_EQ(width(C::state), 64);
    // As beside an open inspector: the title keeps its width while Author, Series, Tags and State narrow.
    table->resize(760, 500);
    drain();
    EXPECT_TRUE(apptest::waitUntil([&] { return width(C::title) >= 300; }, std::chrono::seconds(2))) << width(C::title);
    EXPECT_LT(width(C::tags), 110);
    EXPECT_LT(width(C::state), 64);
    EXPECT_LT(width(C::series), 150);
    EXPECT_EQ(width(C::size), 60) << "the person alone sizes Size and Added";
    // Too narrow for that: the others stop at their minimum and the title at its own.
    table->resize(300, 500);
    drain();
    // The fit comes 0.15 s after the last width change; 400 ms is well past that, so the minimums
    // are read once the widths have settled.
    QTest::qWait(400);
    EXPECT_EQ(width(C::tags), 44);
    EXPECT_EQ(width(C::title), 140);
    // Wide again: every column gets its width back.
    table->resize(1200, 500);
    drain();
    EXPECT_TRUE(apptest::waitUntil([&] { return width(C::title) >= 300; }, std::chrono::seconds(2)));
    EXPECT_EQ(width(C::tags), 110);
}

TEST_F(BookTableTest, WhileTheWidthChangesTitleMovesInStepsOf40AndFitsExactlyOnceNoButtonIsHeld) {
    show(seriesRows(3));
    const auto exact = [&] {
        int others = 0;
        for (auto column : ledger::allColumns)
            if (column != C::title && !view().isColumnHidden(static_cast<int>(column))) others += view().columnWidth(column);
        return view().viewport()->width() - others;
    };
    // The button stays down until the release further below. Meanwhile the table takes the resize
    // as unfinished and holds back the exact fit.
    QTest::mousePress(view().viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    // The checks need an exact content width that is not itself a multiple of 40. Another window
    // width or other column widths may land on one, and then EXPECT_NE fails although the stepping
    // works.
    table->resize(1213, 500);
    QCoreApplication::processEvents();
    const int stepped = view().columnWidth(C::title);
    // The steps apply to the content width, so the gap comes off first: a content width of 400 or
    // 440 passes, 413 would not.
    EXPECT_EQ((stepped - BookTableView::columnGap) % 40, 0);
    EXPECT_NE(stepped, exact());
    QTest::qWait(400);
    EXPECT_EQ(view().columnWidth(C::title), stepped) << "a held button is a resize still going on";
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(apptest::waitUntil([&] { return view().columnWidth(C::title) == exact(); }, std::chrono::seconds(2)));
}

TEST_F(BookTableTest, SortIndicatorsAndHeaderClicks) {
    QSignalSpy asked(table.get(), &BookTable::sortRequested);
    show(seriesRows(3));
    auto* header = view().horizontalHeader();
    EXPECT_EQ(header->sortIndicatorSection(), static_cast<int>(C::title));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    show(seriesRows(3), BookFilter::Grouping::none, {}, Sort::recent);
    EXPECT_EQ(header->sortIndicatorSection(), static_cast<int>(C::added));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    for (auto none : {Sort::reading, Sort::deleted}) {
        show(seriesRows(3), BookFilter::Grouping::none, {}, none);
        EXPECT_EQ(header->sortIndicatorSection(), -1);
    }

    // headerClicked is called directly, without a mouse, so the spy can be read straight after the
    // loop.
    for (auto column : {C::tags, C::size, C::state, C::owners, C::device, C::progress})
        table->coordinator().headerClicked(static_cast<int>(column));
    EXPECT_EQ(asked.size(), 0) << "columns without a sort ask for none";
    table->coordinator().headerClicked(static_cast<int>(C::series));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0][0].value<Sort>(), Sort::series);
}

TEST_F(BookTableTest, GroupRowsAreNeverSelectedAndAClickTogglesThem) {
    const auto rows = seriesRows(12);
    // The display rows are Alpha's header at 0 with books 1 to 3, Beta's header at 4 with books 5
    // to 9, and Gamma's header at 10 with books 11 to 14: 15 in all.
    show(rows, BookFilter::Grouping::series, {rows[1].id});
    apptest::screenshot(table.get(), "ledger-grouped");
    EXPECT_EQ(view().model()->rowCount(), 12 + 3);
    EXPECT_EQ(view().columnSpan(0, 0), static_cast<int>(ledger::allColumns.size()));
    // The spy starts after show(), so signals sent while the first inputs were set are not
    // counted.
    QSignalSpy told(table.get(), &BookTable::selectionChanged);

    view().selectAll();
    for (const auto& index : view().selectionModel()->selectedRows())
        EXPECT_FALSE(table->coordinator().model().groupAt(index.row())) << "row " << index.row();
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0][0].value<std::set<std::int64_t>>().size(), 12u);

    show(rows, BookFilter::Grouping::series, {rows[1].id});
    QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, rowPoint(0));
    EXPECT_TRUE(table->coordinator().list().state.groups.isCollapsed(0));
    // Collapsing the group drops its hidden books from the selection. The last signal is the one
    // read, because the number of signals is only known as a lower bound.
    ASSERT_GE(told.size(), 2);
    EXPECT_TRUE(told.back()[0].value<std::set<std::int64_t>>().empty()) << "the only selected book was in it";
    EXPECT_TRUE(view().selectionModel()->selectedRows().empty());
    EXPECT_EQ(view().model()->rowCount(), 12 + 3 - 3);
    // Odd display rows are striped, group rows never: Beta's header is now row 1, its second book row 3.
    const QImage picture = view().viewport()->grab().toImage();
    const auto colourAt = [&](int row) {
        // The point at x = 250 has to hit plain background: a pixel of text there would match
        // neither stripe colour.
        return picture.pixelColor(250, view().rowViewportPosition(row) + 14);
    };
    EXPECT_EQ(colourAt(1), view().palette().color(QPalette::Base));
    EXPECT_EQ(colourAt(3), view().palette().color(QPalette::AlternateBase));
    EXPECT_EQ(colourAt(2), view().palette().color(QPalette::Base));

    opener->opened.clear();
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, rowPoint(1));
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {}, rowPoint(1));
    drain();
    EXPECT_TRUE(opener->opened.empty()) << "a double-click on a header row opens nothing";
    // Index 8 is Gamma's first book in the list of rows. Its display row depends on which groups
    // are collapsed, so the model is asked for it.
    const auto gamma = table->coordinator().model().tableRows({8});
    ASSERT_EQ(gamma.size(), 1u);
    table->coordinator().openClicked(gamma[0], Qt::AltModifier);
    drain();
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], (std::pair{std::vector<std::int64_t>{rows[8].id}, BookOpener::Kind::newWindow}));
    apptest::screenshot(table.get(), "ledger-grouped-collapsed");
}

// With assistive technologies on, each group row is a button named as the row is spoken; its press toggles.
TEST_F(BookTableTest, GroupRowsAreAccessibleButtonsWhosePressToggles) {
    // The flag belongs to the whole process. It is switched on before the rows are set, so that
    // the group row has its button when the test asks for it, and off again at the end.
    QAccessible::setActive(true);
    const auto rows = seriesRows(12);
    show(rows, BookFilter::Grouping::series);
    auto* widget = view().indexWidget(view().model()->index(0, 0));
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->accessibleName(), view().model()->index(0, 0).data(Qt::AccessibleTextRole).toString());
    auto* face = QAccessible::queryAccessibleInterface(widget);
    ASSERT_TRUE(face && face->actionInterface());
    EXPECT_EQ(face->role(), QAccessible::Button);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(apptest::waitUntil([&] { return table->coordinator().list().state.groups.isCollapsed(0); }));
    // Asked through a fresh index, since one taken before the collapse may no longer be valid.
    EXPECT_TRUE(view().model()->index(0, 0).data(Qt::AccessibleTextRole).toString().endsWith("collapsed"));
    QAccessible::setActive(false);
}

TEST_F(BookTableTest, AShownSelectionIsOneRangePerRunOfAdjacentRows) {
    // Thousands of one-row ranges made every refresh of a large selected list freeze the window.
    const auto rows = seriesRows(12);
    std::set<std::int64_t> chosen;
    // Without groups a display row equals the position, so these form the runs 0 to 2, 4 to 8 and
    // 11: three ranges holding 3 + 5 + 1 = 9 rows.
    for (const int i : {0, 1, 2, 4, 5, 6, 7, 8, 11}) chosen.insert(rows[static_cast<std::size_t>(i)].id);
    show(rows, BookFilter::Grouping::none, chosen);
    EXPECT_EQ(view().selectionModel()->selection().size(), 3);
    EXPECT_EQ(view().selectionModel()->selectedRows().size(), 9);

    // Group rows split the runs: Alpha, Beta and Gamma's books each make one.
    std::set<std::int64_t> all;
    for (const auto& row : rows) all.insert(row.id);
    // The headers sit at display rows 0, 4 and 10, which leaves the ranges 1 to 3, 5 to 9 and 11
    // to 14.
    show(rows, BookFilter::Grouping::series, all);
    EXPECT_EQ(view().selectionModel()->selection().size(), 3);
    EXPECT_EQ(view().selectionModel()->selectedRows().size(), 12);
}

TEST_F(BookTableTest, KeysOpenTheSelectionAndMenusFollowTheRow) {
    const auto rows = seriesRows(12);
    show(rows, BookFilter::Grouping::series, {rows[4].id});
    view().setFocus();
    QTest::keyClick(&view(), Qt::Key_Return);
    QTest::keyClick(&view(), Qt::Key_Space);
    drain();
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(opener->opened[0].second, BookOpener::Kind::open);
    EXPECT_EQ(opener->opened[1].second, BookOpener::Kind::quick);

    const auto menuAt = [&](int row) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, rowPoint(row), view().viewport()->mapToGlobal(rowPoint(row)));
        QApplication::sendEvent(view().viewport(), &event);
    };
    menuAt(4);  // Beta's header
    EXPECT_EQ(seriesMenus->asked, (std::vector<std::string>{"Beta"}));
    // Display row 2 is rows[1], after Alpha's header and rows[0]. The selection holds rows[4], so
    // for an unselected row the menu goes by the row under the pointer and not by the selection.
    menuAt(2);
    ASSERT_EQ(commands->menus.size(), 1u);
    EXPECT_EQ(commands->menus[0].ids, (std::vector<std::int64_t>{rows[1].id}));
    // A menu left open would keep grabbing the mouse and keyboard and could disturb the tests
    // after this one.
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget)) menu->close();
}

TEST_F(BookTableTest, ExtraTextsAreObservedOnlyWhileAnExtraColumnShows) {
    tomery::catalog::LedgerExtras::Sink sink;
    int started = 0;
    // Replaces the environment from SetUp, whose third part was empty. The lambda keeps the sink
    // so that the test can push texts itself; the handle it returns has nothing to cancel.
    table->setEnvironment({commands, seriesMenus, [&](tomery::catalog::LedgerExtras::Sink s) {
                               ++started;
                               sink = std::move(s);
                               return tomery::catalog::ObservationHandle([] {});
                           }});
    const auto rows = seriesRows(3);
    show(rows);
    EXPECT_EQ(started, 0) << "all three extra columns hidden";
    table->coordinator().toggleColumn(C::owners);
    EXPECT_EQ(started, 1);
    const auto owners = view().model()->index(0, static_cast<int>(C::owners));
    EXPECT_EQ(owners.data().toString(), "") << "empty until the first texts";
    auto map = std::make_shared<tomery::catalog::LedgerExtras::Map>();
    (*map)[rows[1].id].owners = "You, <b>Sam</b>";
    sink(map);
    // Once texts have come, a row missing from the map has no owners and the cell says so. Before
    // that it stayed blank, because nothing was known yet.
    EXPECT_EQ(owners.data().toString(), "Nobody yet");
    EXPECT_EQ(view().model()->index(1, static_cast<int>(C::owners)).data().toString(), "You, <b>Sam</b>");

    // An error ends the observation, and no new one starts until the inputs are set again.
    sink(std::unexpected(tomery::catalog::ObservationError::cancellation()));
    EXPECT_FALSE(table->coordinator().isObservingExtras());
    show(rows);
    EXPECT_EQ(started, 2) << "the next update starts a new observation";
    // Owners was the last extra column showing, so hiding it ends the observation and drops the
    // texts as well.
    table->coordinator().toggleColumn(C::owners);
    EXPECT_FALSE(table->coordinator().isObservingExtras());
    EXPECT_EQ(table->coordinator().extras(), nullptr);
}

TEST_F(BookTableTest, TheAddedColumnWidensForADateStyleAndNeverNarrows) {
    show(seriesRows(3));
    const int medium = view().columnWidth(C::added);
    preferences->set(ledger::dateStyleKey, std::string("relative"));
    const int relative = view().columnWidth(C::added);
    EXPECT_GE(relative, medium);
    // dateWidth measures the text without the gap, so the gap comes off the column before the two
    // are compared.
    EXPECT_GE(relative - BookTableView::columnGap, ledger::dateWidth(ledger::font(C::added), LedgerDateStyle::relative));
    preferences->set(ledger::dateStyleKey, std::string("medium"));
    EXPECT_EQ(view().columnWidth(C::added), relative);
    preferences->set(ledger::dateStyleKey, std::string("numeric"));
    EXPECT_EQ(view().model()->index(0, static_cast<int>(C::added)).data().toString().size(), 10);
}

}  // namespace
