/*
 * Checks series following at three levels. FollowingRow::build is tested as a plain function from
 * summaries and releases to rows. The view runs over a real engine whose releases are inserted by
 * SQL before it is made, and its selection and the browse scope have to follow each other. The
 * menu and the button go through SeriesFollowing, which pushes an undo step at once while the
 * store answers later, so those tests wait for the catalog or FollowedNames before they judge the
 * result.
 */
#include "Tomery/Following/FollowingView.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Following/FollowSeriesButton.hpp"
#include "Tomery/Following/FollowedNames.hpp"
#include "Tomery/Following/SeriesFollowing.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"
#include "ViewTestSupport.hpp"

#include "Catalog/Threads/ManualExecutor.hpp"

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::FollowedSeriesSummary;
using tomery::catalog::SeriesRelease;
using Kind = FollowingRow::Find::Kind;

namespace {

// The owned positions are one string separated by spaces, such as "1.0 2.0 3.0", and nullopt when
// no owned book has a number.
FollowedSeriesSummary summary(std::int64_t id, std::string name, std::optional<std::string> indexes, std::int64_t owned) {
    FollowedSeriesSummary s;
    s.id = id;
    s.name = std::move(name);
    s.author = "Jane Doe";
    s.owned = owned;
    s.ownedIndexes = std::move(indexes);
    return s;
}

// An index of nullopt is a release without a number, and a date may be partial, such as "2026-01".
SeriesRelease release(std::int64_t id, std::int64_t series, std::optional<double> index, std::string title,
                      std::optional<std::string> date = std::nullopt, std::optional<std::string> link = std::nullopt) {
    SeriesRelease r;
    r.id = id;
    r.seriesID = series;
    r.seriesIndex = index;
    r.title = std::move(title);
    r.releaseDate = std::move(date);
    r.link = std::move(link);
    r.source = "Hardcover";
    return r;
}

// The prefixes show which formatter a text went through: 500 becomes "at 500" and a release date
// becomes "on 2027-03-02". The cast drops the fraction, so no decimals appear.
FollowingRow::Texts texts() {
    return {[](double seconds) { return "at " + std::to_string(static_cast<long long>(seconds)); },
            [](const std::string& date) { return "on " + date; }};
}

TEST(FollowingRowTest, FindsBeyondTheHighestOwnedPositionWithTheirKinds) {
    // Series 1 owns up to 3, so its release at 2 is left out, 4 and 5 are kept, and the unnumbered
    // one is kept as a maybe.
    const std::vector<SeriesRelease> releases{
        release(1, 1, 2, "Two"), release(2, 1, 4, "Four", "2026-01"), release(3, 1, 5, "Five", "2027-03-02"),
        release(4, 1, std::nullopt, "Somewhere", std::nullopt, "javascript:alert(1)"),
        release(5, 2, 0, "Zero"), release(6, 2, 1, "One", std::nullopt, "https://books.example/one"),
        release(7, 3, 2, "Gap Two")};
    auto salt = summary(1, "Salt Kings", "1.0 2.0 3.0", 3);
    auto other = summary(2, "Loose Ends", std::nullopt, 2);
    other.checkedAt = 500;
    other.lastError = "Hardcover didn't answer (HTTP 503)";
    other.nextCheckAt = 7700;
    auto gap = summary(3, "Gaps", "1.0 3.0", 2);
    gap.lastError = "Fixture: boom";
    // The day is passed in, which keeps the kinds fixed: against 2026-12-18, "2026-01" is already
    // out and "2027-03-02" is only announced.
    const auto rows = FollowingRow::build({salt, other, gap}, releases, "2026-12-18", texts());
    ASSERT_EQ(rows.size(), 3u);

    std::vector<std::pair<Kind, std::string>> finds;
    for (const auto& f : rows[0].finds) finds.emplace_back(f.kind, f.title);
    EXPECT_EQ(finds, (std::vector<std::pair<Kind, std::string>>{{Kind::out, "4 · Four"},
                                                                {Kind::announced, "5 · Five"},
                                                                {Kind::maybe, "Somewhere"}}));
    EXPECT_EQ(rows[0].finds[1].date, "on 2027-03-02");
    EXPECT_EQ(rows[0].finds[2].link, std::nullopt);  // only web links open
    // checkedAt was left unset for this series, and so was lastError.
    EXPECT_EQ(rows[0].checked, "Not yet");
    EXPECT_EQ(rows[0].problem, std::nullopt);
    EXPECT_EQ(rows[0].have, "1–3");

    // No numbered book: everything above 0.
    ASSERT_EQ(rows[1].finds.size(), 1u);
    // The release at 0 isn't above 0, so only the one at 1 remains.
    EXPECT_EQ(rows[1].finds[0].link, "https://books.example/one");
    EXPECT_EQ(rows[1].checked, "at 500");
    // The message gets a closing full stop, and the retry sentence follows because nextCheckAt is
    // set. The third series has an error but no next check, so its text ends after the full stop.
    EXPECT_EQ(rows[1].problem, "Hardcover didn't answer (HTTP 503). Tries again at 7700.");
    EXPECT_TRUE(rows[2].finds.empty());  // 2 lies below the highest owned 3
    EXPECT_EQ(rows[2].problem, "Fixture: boom.");
    EXPECT_STREQ(FollowingRow::badge(Kind::announced), "ANNOUNCED");
}

class FollowingViewTest : public apptest::ViewTest {
protected:
    void destroyViews() override {
        view.reset();
        watcher.reset();
    }
    // Sets the scope to the whole place before the view is built, and hands over the environment
    // before the view is shown. The undo stack is given as a function, which the view can ask when
    // it needs the stack.
    void make() {
        state = std::make_unique<BrowseState>(*preferences);
        state->setScope(BookFilter::Scope::following());
        view = std::make_unique<FollowingView>(*state);
        view->resize(900, 600);
        FollowingView::Environment environment;
        environment.queries = makeQueries();
        environment.store = engine->following();
        environment.checker = engine->releases();
        environment.undoStack = [this] { return &undo; };
        view->setEnvironment(environment);
        view->show();
    }
    // Seeds three owned books at positions 1 to 3, follows their series, then inserts four
    // releases for series id 1. "Two" lies below the highest owned position, so the view shows
    // three finds. The years 2020 and 2999 keep one find out and one announced whatever the day of
    // the run. seenAt isn't given, so all four start unseen.
    void followSaltKings() {
        for (int i = 1; i <= 3; ++i)
            book("Salt " + std::to_string(i), "\"seriesName\", \"seriesIndex\"", "'Salt Kings', " + std::to_string(i));
        ASSERT_TRUE(engine->following()->follow("Salt Kings", 100));
        seed({"INSERT INTO \"seriesReleases\" (\"seriesID\", \"key\", \"title\", \"seriesIndex\", \"releaseDate\", "
              "\"source\", \"link\", \"foundAt\") VALUES "
              "(1, 'n:2', 'Two', 2, NULL, 'Fixture', NULL, 1), (1, 'n:4', 'Four', 4, '2020', 'Fixture', NULL, 1), "
              "(1, 'n:5', 'Five', 5, '2999-01-01', 'Fixture', 'https://x.example/5', 1), "
              "(1, 't:maybe', 'Maybe', NULL, NULL, 'Fixture', NULL, 1)"});
    }
    // Returns -1 when the read fails or yields no value, so a failure can't pass for the 0 the
    // test waits for.
    std::int64_t unseen() {
        auto count = engine->database()->read([](tomery::catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"seriesReleases\" WHERE \"seenAt\" IS NULL");
        });
        return count && *count ? **count : -1;
    }

    std::shared_ptr<tomery::platform::PreferenceStore> preferences = tomery::platform::PreferenceStore::inMemory();
    // Declared before the view, which is built on it, so that it is destroyed after the view.
    std::unique_ptr<BrowseState> state;
    std::unique_ptr<FollowingView> view;
    std::unique_ptr<FollowedSeriesWatcher> watcher;
    QUndoStack undo;
};

TEST_F(FollowingViewTest, WithNothingFollowedItSaysSo) {
    make();
    ASSERT_TRUE(apptest::waitUntil([&] { return view->findChild<EmptyStateView*>()->isVisible(); }));
    EXPECT_EQ(view->findChild<EmptyStateView*>()->content().title, "Not Following Any Series");
    EXPECT_EQ(view->subtitle(), "0 series");
    EXPECT_FALSE(view->checkNowEnabled());
    // An empty result counts as loaded too.
    EXPECT_TRUE(state->listHasLoaded());
}

TEST_F(FollowingViewTest, RowsShowTheFindsMarkThemSeenAndFollowTheScope) {
    followSaltKings();
    make();
    // Waits for the finds as well as the row, so the checks below don't meet a row that is still
    // incomplete.
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1 && view->rows()[0].finds.size() == 3; }));
    const auto& row = view->rows()[0];
    std::vector<Kind> kinds;
    for (const auto& f : row.finds) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::maybe, Kind::out, Kind::announced}));  // the releases' order
    EXPECT_EQ(view->subtitle(), "1 series");
    EXPECT_TRUE(view->checkNowEnabled());
    // Every find is seen once the place has shown them, also the hidden one.
    ASSERT_TRUE(apptest::waitUntil([&] { return unseen() == 0; }));

    auto* list = view->findChild<QListWidget*>();
    // Selecting a row narrows the scope to its series; further down, widening the scope clears the
    // selection again.
    list->setCurrentRow(0);
    EXPECT_EQ(state->scope(), BookFilter::Scope::following("Salt Kings"));
    EXPECT_TRUE(state->history().back.empty());  // no visit
    // findChildren also returns hidden labels, hence the visibility check. The note must be shown
    // exactly once.
    EXPECT_TRUE(apptest::waitUntil([&] {
        int notes = 0;
        for (auto* label : view->findChildren<QLabel*>())
            notes += label->isVisible() && label->text() == "Maybe: the source gave no number, so these never notify.";
        return notes == 1;
    }));

    state->setScope(BookFilter::Scope::following());
    EXPECT_TRUE(list->selectedItems().isEmpty());
}

TEST_F(FollowingViewTest, StopFollowingLeavesTheRowAndUndoPutsItBack) {
    followSaltKings();
    make();
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1; }));
    state->setScope(BookFilter::Scope::following("Salt Kings"));
    // The button has no name to look up, so it is found by its text.
    QPushButton* stop = nullptr;
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->text() == "Stop Following") stop = button;
    ASSERT_TRUE(stop);
    stop->click();
    // The scope falls back to the whole place within the click, before the wait for the row to go.
    EXPECT_EQ(state->scope(), BookFilter::Scope::following());
    // Waits for the undo step as well as the empty list, since the lines below need both.
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().empty() && undo.count() == 1; }));
    EXPECT_EQ(undo.undoText(), "Stop Following");
    undo.undo();
    // Undoing restores the three finds along with the row, not just the followed name.
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1 && view->rows()[0].finds.size() == 3; }));
    EXPECT_FALSE(undo.canRedo());
}

// A walk reaches the place's rows, its commands and its release links, and the inspector's button, by label.
TEST_F(FollowingViewTest, AWalkFindsTheRowsTheCommandsTheLinksAndTheFollowButton) {
    // The switch is static and would stay on for later tests in the same process, so the last line
    // turns it off again.
    WalkTargets::setActiveForTesting(true);
    followSaltKings();
    make();
    ASSERT_TRUE(apptest::waitUntil([&] { return view->rows().size() == 1; }));
    EXPECT_TRUE(WalkTargets::find("following:Salt Kings"));
    EXPECT_TRUE(WalkTargets::find("Check Now"));
    state->setScope(BookFilter::Scope::following("Salt Kings"));
    // This command's label carries the series name, unlike the button's visible text, "Stop
    // Following".
    ASSERT_TRUE(apptest::waitUntil([&] { return WalkTargets::find("Stop Following Salt Kings") != nullptr; }));
    // The series' details and its releases arrive on their own turns.
    for (const char* label : {"Show Books", "release: 5 · Five"})
        EXPECT_TRUE(apptest::waitUntil([&] { return WalkTargets::find(QString::fromUtf8(label)) != nullptr; }))
            << label;
    apptest::screenshot(view.get(), "following-series");
    // Built without a context or an undo stack: the button's label can be found even where nothing
    // can be followed.
    FollowSeriesButton button("Salt Kings", std::nullopt, {});
    EXPECT_EQ(WalkTargets::find("inspector: Follow series"), &button);
    WalkTargets::setActiveForTesting(false);
}

TEST_F(FollowingViewTest, FollowingFromTheMenuIsOneUndoableStep) {
    for (int i = 1; i <= 2; ++i)
        book("Salt " + std::to_string(i), "\"seriesName\", \"seriesIndex\"", "'Salt Kings', " + std::to_string(i));
    // No FollowingView is made here; the watcher is kept in the fixture so that it lives through
    // all the waits below.
    watcher = std::make_unique<FollowedSeriesWatcher>(makeQueries());
    SeriesFollowing::Context context{engine->following(), workers, queries->parts().main, {}};
    // The button and the menu share one context and one undo stack, so a follow from either can be
    // undone the same way.
    FollowSeriesButton button("Salt Kings", context, [this] { return &undo; });
    EXPECT_EQ(button.text(), "Follow");
    EXPECT_EQ(button.toolTip(), QString::fromUtf8("Be told when “Salt Kings” has a new volume"));
    std::unique_ptr<QMenu> menu(SeriesFollowing::menuItems(context, "Salt Kings", [this] { return &undo; }, {}));
    // A series that isn't followed gets two entries; once it is followed, a third leads to its
    // place in Following.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QString::fromUtf8("Follow “Salt Kings”"));
    EXPECT_EQ(menu->actions()[1]->text(), "Show Series");
    menu->actions()[0]->trigger();
    // The step is there at once, before the store has answered.
    EXPECT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), "Follow Series");
    ASSERT_TRUE(apptest::waitUntil([&] { return FollowedNames::shared().contains("Salt Kings"); }));
    EXPECT_EQ(button.text(), "Following");  // once the catalog change was observed
    EXPECT_EQ(button.toolTip(), QString::fromUtf8("Stop following “Salt Kings”"));

    // The menu is built anew, because its entries are chosen when it is made.
    menu.reset(SeriesFollowing::menuItems(context, "Salt Kings", [this] { return &undo; }, {}));
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text(), QString::fromUtf8("Stop Following “Salt Kings”"));
    EXPECT_EQ(menu->actions()[2]->text(), "Show in Following");

    undo.undo();
    ASSERT_TRUE(apptest::waitUntil([&] { return !FollowedNames::shared().contains("Salt Kings"); }));
    // An undone follow leaves no redo step; the same is checked after each kind of undo here.
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(button.text(), "Follow");
    button.click();  // the button follows too
    ASSERT_TRUE(apptest::waitUntil([&] { return button.showsFollowed(); }));
    undo.undo();
    ASSERT_TRUE(apptest::waitUntil([&] { return !button.showsFollowed(); }));

    // A series no book carries: nothing is followed, yet the step is there; undoing it stops nothing.
    const auto before = undo.count();
    // The step is pushed before the store could report that it followed nothing.
    SeriesFollowing::follow(context, "Nope", &undo);
    EXPECT_EQ(undo.count(), before + 1);
    EXPECT_EQ(undo.undoText(), "Follow Series");
    undo.undo();
    // Nothing is expected to happen, so there is no condition to wait for; 300 ms give a wrong
    // follow time to appear.
    QTest::qWait(300);
    EXPECT_FALSE(FollowedNames::shared().contains("Nope"));
    EXPECT_FALSE(undo.canRedo());

    // An undo before the follow has been stored waits for it: the series ends unfollowed, not followed.
    auto manual = std::make_shared<tomery::catalog::ManualExecutor>();
    // One manual executor stands in both the worker's and the main thread's place, so nothing
    // queued runs until runPending. That holds the follow back while undo() is called.
    const SeriesFollowing::Context held{engine->following(), manual, manual, {}};
    SeriesFollowing::follow(held, "Salt Kings", &undo);
    undo.undo();
    EXPECT_GE(manual->runPending(), 3);  // the follow, then the stop it let through, then its store call
    // Counts the rows in the catalog itself: FollowedNames already lacked the name before this
    // step and would prove nothing.
    const auto followed = engine->database()->read([](tomery::catalog::Connection& c) {
        return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"followedSeries\"");
    });
    // The read can fail, and it can succeed without a value; both are ruled out before the count
    // is used.
    ASSERT_TRUE(followed && *followed);
    EXPECT_EQ(**followed, 0);
}

}  // namespace
