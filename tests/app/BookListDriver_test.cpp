// The list model shared by the grid and the table: coalesced flushes, places, groups, reveals, the books a gesture
// acts on, and the key equivalents.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/BookList/BookListDriver.hpp"

#include <QCoreApplication>
#include <QKeyEvent>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::BookRow;
using Update = BookListState::Update;
using Command = BookCommands::Command;

namespace {

// Handles the events queued so far and returns without waiting for later ones. A submitted pass is
// queued rather than run at once, so a test that submits has to call this before it looks at the
// outcome.
void drain() { QCoreApplication::processEvents(); }

// A place is a whole filter, but only the scope is set here. Two calls with the same scope
// therefore give equal places, which is what the tests mean by staying in the same place.
BookFilter placeOf(BookFilter::Scope scope) {
    BookFilter filter;
    filter.scope = std::move(scope);
    return filter;
}

// Ids run in row order, so a book's row index is its id minus one: book 4 is at index 3. Grouped
// by series, Alpha is group 0, Beta group 1 and Gamma group 2. Since the author is the same
// throughout, grouping by author gives one group.
std::vector<BookRow> seriesRows() {
    // Three series groups: Alpha (1, 2), Beta (3, 4, 5), Gamma (6)
    return {apptest::bookRow(1, "A", "Alpha"), apptest::bookRow(2, "A", "Alpha"), apptest::bookRow(3, "A", "Beta"),
            apptest::bookRow(4, "A", "Beta"),  apptest::bookRow(5, "A", "Beta"),  apptest::bookRow(6, "A", "Gamma")};
}

// Each test gets a new driver, and the driver keeps its state between passes within that test. The
// order of passes therefore matters: the first one supplies the first rows and the first place,
// and each later one is compared with what came before it.
class BookListDriverTest : public apptest::AppTest {
protected:
    // Submits and flushes; the updates applied.
    std::vector<Update> pass(BookListDriver::Inputs inputs) {
        // The callback below writes to this local by reference, so the flush has to happen before
        // the function returns. That is why the drain sits between the submit and the return.
        std::vector<Update> updates;
        // Replaces whatever callback the caller put in the inputs. A test that needs its own has
        // to submit directly and drain by itself.
        inputs.apply = [&updates](const Update& u) { updates.push_back(u); };
        driver.submit(std::move(inputs));
        drain();
        return updates;
    }
    // For passes that should apply exactly once. Any other number fails the test without stopping
    // it, and with no update at all the caller gets an empty one, so its own checks still run
    // without reading a missing element.
    Update one(BookListDriver::Inputs inputs) {
        auto updates = pass(std::move(inputs));
        EXPECT_EQ(updates.size(), 1u);
        return updates.empty() ? Update{} : updates.front();
    }

    BookListDriver driver;
};

// Three submissions before the event loop turns leave one flush, and it uses the inputs of the
// third: three rows and the callback holding n = 3. Each callback captures its own n by value, so
// a run of the first or second would fail the check on n.
TEST_F(BookListDriverTest, SubmissionsInOneTurnFlushOnceFromTheLast) {
    int applied = 0;
    std::vector<BookRow> seen;
    for (int n = 1; n <= 3; ++n)
        driver.submit({.rows = apptest::bookRows(1, n), .apply = [&, n](const Update&) {
                           ++applied;
                           // Reading the state inside the callback shows that the new rows are
                           // already in place when apply is called. A view can therefore read the
                           // driver's state while it handles the update.
                           seen = driver.state.rows;
                           EXPECT_EQ(n, 3);
                       }});
    EXPECT_TRUE(driver.isScheduled());
    drain();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(driver.isScheduled());
    ASSERT_TRUE(driver.latest()) << "the inputs stay after a flush";

    // Nothing changed: apply still runs, with an empty update.
    EXPECT_EQ(one({.rows = apptest::bookRows(1, 3)}), Update{});
}

// The inner block destroys the driver while its flush is still in the queue, and only then does
// the loop turn. The counter lives outside the block, so a callback that ran anyway would be
// counted.
TEST_F(BookListDriverTest, AFlushQueuedForADriverThatIsGoneNeverRuns) {
    int applied = 0;
    {
        BookListDriver gone;
        gone.submit({.rows = apptest::bookRows(1, 2), .apply = [&](const Update&) { ++applied; }});
    }
    drain();
    EXPECT_EQ(applied, 0);
}

TEST_F(BookListDriverTest, RowsObserverSeesTheRowsAfterApply) {
    std::vector<std::string> order;
    // The observer is set on the class, not on one driver, and this one holds a reference to the
    // local list.
    BookListDriver::setRowsObserver([&](const std::vector<BookRow>& rows) {
        order.push_back("observer " + std::to_string(rows.size()));
    });
    driver.submit({.rows = apptest::bookRows(1, 4), .apply = [&](const Update&) { order.push_back("apply"); }});
    drain();
    // Cleared before the test ends, because the observer is shared by the drivers and would
    // otherwise go on pointing at a list that no longer exists.
    BookListDriver::setRowsObserver({});
    EXPECT_EQ(order, (std::vector<std::string>{"apply", "observer 4"}));
}

// Scrolling to the top needs an earlier place to differ from. The first pass has none, so it
// reloads and leaves the scroll position alone.
TEST_F(BookListDriverTest, TheFirstPlaceNeverScrollsALaterOneDoes) {
    const auto rows = apptest::bookRows(1, 3);
    auto first = one({.rows = rows, .place = placeOf(BookFilter::Scope::all())});
    EXPECT_TRUE(first.reload);
    EXPECT_FALSE(first.scrollToTop);
    EXPECT_FALSE(one({.rows = rows}).scrollToTop) << "no place leaves the place alone";
    // The pass before this one named no place, and the comparison is still with "all books" from
    // the first pass. Leaving the place out neither changes nor forgets the one the driver holds.
    EXPECT_FALSE(one({.rows = rows, .place = placeOf(BookFilter::Scope::all())}).scrollToTop);
    EXPECT_TRUE(one({.rows = rows, .place = placeOf(BookFilter::Scope::recentlyAdded())}).scrollToTop);
}

TEST_F(BookListDriverTest, CollapsedGroupsSurviveNewRowsButNotANewGroupingOrPlace) {
    const auto place = placeOf(BookFilter::Scope::all());
    auto rows = seriesRows();
    one({.rows = rows, .grouping = BookFilter::Grouping::series, .place = place});
    // Collapses Beta directly in the state, with no pass in between. The passes that follow either
    // keep or drop this.
    driver.state.toggleGroup(1);
    ASSERT_TRUE(driver.state.groups.isCollapsed(1));

    // The new book joins the last group, so Beta stays group 1 and the check by index below still
    // speaks of the same group.
    rows.push_back(apptest::bookRow(7, "A", "Gamma"));
    EXPECT_TRUE(one({.rows = rows, .grouping = BookFilter::Grouping::series, .place = place}).reload);
    EXPECT_TRUE(driver.state.groups.isCollapsed(1)) << "new rows in the same place and grouping";

    // By author there is only group 0, so what became of Beta can't be asked here. The next pass
    // goes back to series, and the check after it finds group 1 expanded.
    const auto regrouped = one({.rows = rows, .grouping = BookFilter::Grouping::author, .place = place});
    EXPECT_TRUE(regrouped.reload);
    one({.rows = rows, .grouping = BookFilter::Grouping::series, .place = place});
    EXPECT_FALSE(driver.state.groups.isCollapsed(1)) << "a new grouping expands every group";

    // Collapsed once more so that the next pass differs in its place only, with the same rows and
    // the same grouping.
    driver.state.toggleGroup(1);
    one({.rows = rows, .grouping = BookFilter::Grouping::series, .place = placeOf(BookFilter::Scope::tag("x"))});
    EXPECT_FALSE(driver.state.groups.isCollapsed(1)) << "a new place expands every group";
}

// Selected ids become row indexes in ascending order: books 4 and 2 among ids 1 to 5 give 1 and 3,
// and the first of them is revealed. The second pass already had rows and asks for no reveal, so
// it reports index 4 as selected and scrolls nowhere.
TEST_F(BookListDriverTest, TheFirstRowsRevealTheSelectionOnce) {
    const auto update = one({.rows = apptest::bookRows(1, 5), .selection = {4, 2}});
    EXPECT_EQ(update.selectedIndexes, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(update.reveal, 1);
    const auto later = one({.rows = apptest::bookRows(1, 5), .selection = {5}});
    EXPECT_EQ(later.selectedIndexes, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(later.reveal, std::nullopt);
}

// Raising the reveal number asks for the selected book to be shown. Book 4 sits at index 3 in the
// collapsed Beta group, so the group is expanded first. That changes the visible rows, which is
// why the update also reloads, and the request is then used up.
TEST_F(BookListDriverTest, RevealingABookInACollapsedGroupExpandsIt) {
    const auto place = placeOf(BookFilter::Scope::all());
    one({.rows = seriesRows(), .grouping = BookFilter::Grouping::series, .place = place});
    driver.state.toggleGroup(1);
    const auto update =
        one({.rows = seriesRows(), .grouping = BookFilter::Grouping::series, .selection = {4}, .place = place,
             .reveal = 1});
    EXPECT_TRUE(update.reload);
    EXPECT_EQ(update.reveal, 3);
    EXPECT_FALSE(driver.state.groups.isCollapsed(1));
    EXPECT_FALSE(driver.state.revealsChosen);
}

// The reveal number identifies a request: repeating it asks for nothing new, and a different
// number starts another. A request whose book is not in the rows stays pending, and revealsChosen
// tells whether one is.
TEST_F(BookListDriverTest, ARevealRequestSurvivesOnePlaceChangeNotTwo) {
    const auto rows = apptest::bookRows(1, 3);
    one({.rows = rows, .place = placeOf(BookFilter::Scope::all())});
    // Book 9 is not among the rows: the request waits.
    EXPECT_EQ(one({.rows = rows, .selection = {9}, .place = placeOf(BookFilter::Scope::all()), .reveal = 1}).reveal,
              std::nullopt);
    EXPECT_TRUE(driver.state.revealsChosen);
    one({.rows = rows, .selection = {9}, .place = placeOf(BookFilter::Scope::tag("t")), .reveal = 1});
    EXPECT_TRUE(driver.state.revealsChosen) << "the first place change keeps it";
    // Ids 7, 8 and 9, which puts the awaited book at index 2.
    auto withBook = apptest::bookRows(7, 3);
    const auto at = one({.rows = withBook, .selection = {9}, .place = placeOf(BookFilter::Scope::tag("t")), .reveal = 1});
    EXPECT_EQ(at.reveal, 2) << "still pending in the same place, so it reveals once the book comes";

    // A second request, again with book 9 absent. From here the place goes from tag "t" to all
    // books, which the request survives, and then to tag "a", which drops it.
    one({.rows = rows, .selection = {9}, .place = placeOf(BookFilter::Scope::tag("t")), .reveal = 2});
    one({.rows = rows, .selection = {9}, .place = placeOf(BookFilter::Scope::all()), .reveal = 2});
    EXPECT_TRUE(driver.state.revealsChosen);
    one({.rows = rows, .selection = {9}, .place = placeOf(BookFilter::Scope::tag("a")), .reveal = 2});
    EXPECT_FALSE(driver.state.revealsChosen) << "dropped at the second place change";
    // The book is there now, but the number is still 2, so the dropped request doesn't come back.
    EXPECT_EQ(one({.rows = withBook, .selection = {9}, .place = placeOf(BookFilter::Scope::tag("a")), .reveal = 2}).reveal,
              std::nullopt);
}

// No reveal number is passed here; the returning flag alone brings book 3 into view at index 2.
// The same update also scrolls to the top because the place changed, so one update can carry both.
TEST_F(BookListDriverTest, ReturningToAPlaceRevealsItsSelection) {
    const auto rows = apptest::bookRows(1, 5);
    one({.rows = rows, .place = placeOf(BookFilter::Scope::all())});
    one({.rows = apptest::bookRows(10, 2), .place = placeOf(BookFilter::Scope::tag("t"))});
    const auto back =
        one({.rows = rows, .selection = {3}, .place = placeOf(BookFilter::Scope::all()), .returning = true});
    EXPECT_TRUE(back.scrollToTop);
    EXPECT_EQ(back.reveal, 2);
}

TEST_F(BookListDriverTest, TheUserSelectionIsKeptByIDAndTold) {
    one({.rows = apptest::bookRows(1, 5)});
    std::vector<std::set<std::int64_t>> told;
    driver.onSelect = [&](const std::set<std::int64_t>& s) { told.push_back(s); };
    // With five rows, 7 and -1 lie outside the list and are ignored. Indexes 3 and 0 are books 4
    // and 1, told as the set {1, 4}.
    const std::vector<std::int64_t> indexes = {3, 0, 7, -1};
    driver.select(indexes);
    // Picking the same rows again changes nothing, so the callback isn't called a second time.
    driver.select(indexes);
    EXPECT_EQ(told, (std::vector<std::set<std::int64_t>>{{1, 4}}));
    EXPECT_EQ(driver.selectedIDs(), (std::vector<std::int64_t>{1, 4}));
}

TEST_F(BookListDriverTest, AClickActsOnTheSelectionOnlyWhenItsBookIsSelected) {
    auto commands = std::make_shared<apptest::RecordingCommands>();
    driver.commands = commands;
    auto rows = apptest::bookRows(1, 5);
    // Book 2 is the only unmanaged row. The selection {2, 4} still contains a managed book because
    // of 4, while {2} alone does not.
    rows[1].isManaged = false;
    one({.rows = rows, .selection = {4, 2}, .place = placeOf(BookFilter::Scope::recentlyDeleted())});
    // Index 1 is book 2, which is selected, so the whole selection is meant. Index 0 is book 1,
    // which isn't, so only that book is. Index 5 is past the last row and gives no books.
    EXPECT_EQ(driver.state.openTargets(1), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(driver.state.openTargets(0), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(driver.state.openTargets(5).empty());
    // An index outside the rows returns no menu and doesn't ask the commands for one, which is why
    // just one request is recorded after the next call.
    EXPECT_EQ(driver.contextMenu(-1), nullptr);
    ASSERT_NE(driver.contextMenu(3), nullptr);
    ASSERT_EQ(commands->menus.size(), 1u);
    EXPECT_EQ(commands->menus[0].ids, (std::vector<std::int64_t>{2, 4}));
    EXPECT_TRUE(commands->menus[0].inRecentlyDeleted);
    EXPECT_TRUE(commands->menus[0].containsManaged);
    EXPECT_FALSE(driver.state.containsManaged(std::vector<std::int64_t>{2}));
}

// The result of a toggle is the selection that is left, or nothing when the selection is
// unaffected. Collapsing Beta takes book 4 out of {1, 4} and leaves {1}. Expanding it again
// doesn't bring book 4 back, and group 7 doesn't exist.
TEST_F(BookListDriverTest, CollapsingRemovesOnlyTheGroupsSelectedBooks) {
    one({.rows = seriesRows(), .grouping = BookFilter::Grouping::series, .selection = {1, 4}});
    EXPECT_EQ(driver.state.toggleGroup(2), std::nullopt) << "no selected book in Gamma";
    EXPECT_EQ(driver.state.toggleGroup(1), (std::set<std::int64_t>{1}));
    EXPECT_EQ(driver.state.toggleGroup(1), std::nullopt) << "expanding changes no selection";
    EXPECT_EQ(driver.state.toggleGroup(7), std::nullopt);
}

TEST_F(BookListDriverTest, GroupMenusAreSeriesMenusOfTheGroupsFirstBook) {
    auto menus = std::make_shared<apptest::RecordingSeriesMenus>();
    auto rows = seriesRows();
    // Book 8 has no series and forms group 3 after Gamma. Group 4 is then the first index past the
    // end.
    rows.push_back(apptest::bookRow(8, "A"));
    one({.rows = rows, .grouping = BookFilter::Grouping::series});
    EXPECT_EQ(driver.groupMenu(1), nullptr) << "no series menus without an engine";
    driver.seriesMenus = menus;
    ASSERT_NE(driver.groupMenu(1), nullptr);
    EXPECT_EQ(menus->asked, (std::vector<std::string>{"Beta"}));
    EXPECT_EQ(driver.groupMenu(3), nullptr) << "the books without a series";
    EXPECT_EQ(driver.groupMenu(4), nullptr);
    one({.rows = rows, .grouping = BookFilter::Grouping::author});
    // The group exists and its books do have series, but series menus are offered only while the
    // list is grouped by series.
    EXPECT_EQ(driver.groupMenu(0), nullptr);
}

// With an opener the call is queued, so nothing is recorded until the loop turns. Without one, the
// command itself runs at once, or a beep says that it doesn't apply.
TEST_F(BookListDriverTest, OpeningGoesThroughTheOpenerOnTheNextTurn) {
    auto commands = std::make_shared<apptest::RecordingCommands>();
    auto opener = std::make_shared<apptest::RecordingOpener>();
    driver.open({1}, BookOpener::Kind::quick);  // no commands: nothing
    driver.commands = commands;
    commands->openerToUse = opener;
    driver.open({1, 2}, BookOpener::Kind::newWindow);
    EXPECT_TRUE(opener->opened.empty());
    drain();
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0].second, BookOpener::Kind::newWindow);

    commands->openerToUse = nullptr;
    driver.open({3}, BookOpener::Kind::open);
    EXPECT_EQ(commands->runs.back(), (std::pair{Command::open, std::vector<std::int64_t>{3}}));

    commands->unavailable = {Command::open};
    // The count goes on rising between tests, so it is compared with its value just before the
    // call.
    const int beeps = Beeper::count();
    driver.open({3}, BookOpener::Kind::open);
    EXPECT_EQ(Beeper::count(), beeps + 1);
}

// One key press and what should come of it. In the table a key that isn't taken neither runs nor
// beeps, and a key that is taken does exactly one of the two.
struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool recentlyDeleted;
    bool handled;
    // Left empty when no command may run, whether because the key was refused or because it wasn't
    // the list's to handle.
    std::optional<Command> run;
    bool beeps;
};

TEST_F(BookListDriverTest, KeyEquivalents) {
    const auto ctrl = Qt::ControlModifier;
    const auto ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    const std::vector<KeyCase> cases = {
        {"Ctrl+Backspace deletes", Qt::Key_Backspace, ctrl, false, true, Command::deleteBooks, false},
        {"Ctrl+Delete deletes", Qt::Key_Delete, ctrl, false, true, Command::deleteBooks, false},
        {"Ctrl+Alt+Delete is not the key", Qt::Key_Delete, ctrl | Qt::AltModifier, false, false, {}, false},
        {"plain Delete deletes", Qt::Key_Delete, {}, false, true, Command::deleteBooks, false},
        {"Shift+Delete is not the key", Qt::Key_Delete, Qt::ShiftModifier, false, false, {}, false},
        {"plain Backspace is not the key", Qt::Key_Backspace, {}, false, false, {}, false},
        {"plain Delete in Recently Deleted beeps", Qt::Key_Delete, {}, true, true, {}, true},
        {"deleting in Recently Deleted beeps", Qt::Key_Backspace, ctrl, true, true, {}, true},
        {"Ctrl+Shift+R marks read", Qt::Key_R, ctrlShift, false, true, Command::markRead, false},
        {"Ctrl+Shift+R in Recently Deleted beeps", Qt::Key_R, ctrlShift, true, true, {}, true},
        {"Ctrl+Shift+Z matches no command", Qt::Key_Z, ctrlShift, false, false, {}, false},
        {"Ctrl+Shift+K goes to the first matching handler", Qt::Key_K, ctrlShift, false, true, Command::sendToKindle, false},
        {"Ctrl+I edits", Qt::Key_I, ctrl, false, true, Command::editDetails, false},
        {"Ctrl+Shift+I is not edit", Qt::Key_I, ctrlShift, false, false, {}, false},
        {"Ctrl+I in Recently Deleted beeps", Qt::Key_I, ctrl, true, true, {}, true},
        {"Ctrl+Y shows Quick Look", Qt::Key_Y, ctrl, false, true, Command::quickLook, false},
        {"Ctrl+Y works in Recently Deleted", Qt::Key_Y, ctrl, true, true, Command::quickLook, false},
        {"Meta+Y is not Quick Look", Qt::Key_Y, Qt::MetaModifier, false, false, {}, false},
        {"plain Y", Qt::Key_Y, {}, false, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver and recorder for each case, so no run or selection carries over from the
        // case before.
        BookListDriver d;
        auto commands = std::make_shared<apptest::RecordingCommands>();
        d.commands = commands;
        d.submit({.rows = apptest::bookRows(1, 3), .selection = {2},
                  .place = placeOf(c.recentlyDeleted ? BookFilter::Scope::recentlyDeleted() : BookFilter::Scope::all()),
                  .apply = [](const Update&) {}});
        drain();
        const int beeps = Beeper::count();
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers | Qt::KeypadModifier);
        EXPECT_EQ(d.keyEquivalent(event), c.handled);
        if (c.run)
            EXPECT_EQ(commands->runs, (std::vector<std::pair<Command, std::vector<std::int64_t>>>{{*c.run, {2}}}));
        else
            EXPECT_TRUE(commands->runs.empty());
        EXPECT_EQ(Beeper::count() - beeps, c.beeps ? 1 : 0);
    }
}

TEST_F(BookListDriverTest, KeysWithoutASelectionOrCommands) {
    auto commands = std::make_shared<apptest::RecordingCommands>();
    driver.commands = commands;
    one({.rows = apptest::bookRows(1, 3)});
    QKeyEvent quickLook(QEvent::KeyPress, Qt::Key_Y, Qt::ControlModifier);
    // Not taking the key matters as much as not running anything, since a false result is what
    // lets the press go further.
    EXPECT_FALSE(driver.keyEquivalent(quickLook)) << "no selection: the view passes the key on";

    one({.rows = apptest::bookRows(1, 3), .selection = {1}});
    const int beeps = Beeper::count();
    commands->unavailable = {Command::quickLook};
    // The book is selected but the command is refused: the key still counts as handled and beeps,
    // unlike the case with no selection.
    EXPECT_TRUE(driver.keyEquivalent(quickLook));
    EXPECT_EQ(Beeper::count(), beeps + 1) << "a command that does not apply beeps";

    driver.commands = nullptr;
    QKeyEvent remove(QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_TRUE(driver.deleteKey(remove)) << "handled silently without commands";
    EXPECT_EQ(Beeper::count(), beeps + 1);
    // Without commands the two paths differ. The delete key was swallowed in silence just above,
    // while Quick Look is swallowed with a beep, which brings the count to two.
    EXPECT_TRUE(driver.keyEquivalent(quickLook));
    EXPECT_EQ(Beeper::count(), beeps + 2);
}

TEST_F(BookListDriverTest, AnOpenQuickLookPanelFollowsTheSelection) {
    auto lookup = std::make_shared<apptest::ManualFileLookup>();
    one({.rows = apptest::bookRows(1, 5)});
    // The panel is one shared object, so it outlives this test's driver. That is why the test
    // closes it at the end.
    auto& panel = QuickLookPanel::shared();
    panel.show({1}, lookup);
    // The panel needs the answer to its first lookup before it shows, so the lookup is answered by
    // hand and the loop turned before visibility is checked.
    lookup->answer(0);
    drain();
    ASSERT_TRUE(panel.isPanelVisible());

    // Row indexes, not ids: 2 and 1 are books 3 and 2, and the panel's second lookup asks for them
    // as 2, 3.
    const std::vector<std::int64_t> pick = {2, 1};
    driver.select(pick);
    ASSERT_EQ(lookup->pending.size(), 2u);
    EXPECT_EQ(lookup->pending[1].ids, (std::vector<std::int64_t>{2, 3}));
    panel.close();
}

}  // namespace
