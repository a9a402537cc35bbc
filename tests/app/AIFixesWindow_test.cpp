// The AI Fixes window and its fix detail over an engine whose fixes come from FixStore::record and from the fixer
// with a canned AI double.
#include "FixTestSupport.hpp"

#include "Tomery/AIFixes/AIFixesWindow.hpp"
#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Catalog/Records/BookField.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

#include <QTest>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::BookField;
using tomery::catalog::BookFix;
using tomery::catalog::FixState;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using Filter = AIFixesWindow::Filter;

namespace {

// Tests put books and fixes into the engine first, then call open() and wait for the window's list
// to fill, because the fixes arrive asynchronously. Decisions are waited for in the same way,
// through the state of the fix they change.
class AIFixesWindowTest : public apptest::FixTest {
protected:
    // The window and its detail hold a plain pointer into `engine`, so they have to go before it
    // does.
    void destroyViews() override { window.reset(); }

    // Without an engine the window still gets its queries, so the list fills as usual and only the
    // decisions lack something to act on. The detail takes the same pointer, null or not, from
    // setup.engine.
    AIFixesWindow& open(bool withEngine = true) {
        AIFixesWindow::Setup setup;
        setup.engine = withEngine ? &*engine : nullptr;
        setup.queries = makeQueries();
        setup.detail = {setup.engine, workers, std::make_shared<tomery::platform::GuiExecutor>()};
        window = std::make_unique<AIFixesWindow>(std::move(setup));
        window->show();
        return *window;
    }
    // A fix recorded for the book: the title "Old" becomes "New" and the author "Ann" becomes "Bea".
    std::int64_t record(std::int64_t bookID, FixState state, std::int64_t confidence = 87) {
        // `after` starts as a copy of the book's current details, so the title and the authors are
        // the only fields in which the two sides differ. The book must therefore have its old
        // values before this is called.
        BookMetadata before = engine->books()->book(bookID).value()->metadata();
        BookMetadata after = before;
        after.title = "New";
        after.authors = {BookAuthor("Bea Writer")};
        EXPECT_TRUE(engine->fixes()->record({bookID, before.title.value_or(""), state, confidence, 80, "Reasons.",
                                             std::nullopt, after, before}));
        // Ids grow with each insert, so the largest one is the fix just recorded.
        return count("SELECT max(id) FROM bookFixes");
    }
    // addBook is given the title alone. The managed flag is then set straight in the table and the
    // author through an edit, which gives the book the old author that the fixes replace.
    std::int64_t bookAnn(const std::string& title) {
        const auto id = apptest::addBook(*engine, title);
        seed({"UPDATE books SET isManaged = 1 WHERE id = " + std::to_string(id)});
        edit(id, [](BookMetadata& d) { d.authors = {BookAuthor("Ann Author")}; });
        return id;
    }
    // Changes the book's details as a hand edit does.
    void edit(std::int64_t book, const std::function<void(BookMetadata&)>& change) {
        EXPECT_TRUE(engine->books()->updateDetails(
            book, [&](const tomery::catalog::Book& b)
                      -> std::expected<std::optional<BookMetadata>, tomery::catalog::DatabaseError> {
                auto d = b.metadata();
                change(d);
                return d;
            }));
    }
    // The ids in display order after the filter, where fixes() gives the whole list whatever the
    // filter.
    std::vector<std::int64_t> listed() {
        std::vector<std::int64_t> ids;
        for (const auto& fix : window->shownFixes()) ids.push_back(fix.id);
        return ids;
    }
    std::string emptyTitle() { return window->emptyState()->content().title.toStdString(); }
    std::string title(std::int64_t book) { return sqlite("SELECT title FROM books WHERE id = " + std::to_string(book)); }
    std::string author(std::int64_t book) { return sqlite("SELECT author FROM books WHERE id = " + std::to_string(book)); }

    std::unique_ptr<AIFixesWindow> window;
};

// Works on the helper functions alone and opens no window.
TEST_F(AIFixesWindowTest, StatusLinesAndColours) {
    struct Case {
        FixState state;
        std::int64_t confidence;
        const char* line;
        const char* colour;  // none: the secondary colour
    };
    // Three states show no certainty. Turned down and undone get 87 here to prove that the number
    // is left out even when there is one, while a proposed fix prints even 0%.
    const std::vector<Case> cases = {
        {FixState::proposed, 0, "To review · 0% certain", nullptr},
        {FixState::applied, 87, "Applied · 87% certain", "#2e9d3a"},
        {FixState::leftAlone, 60, "Left alone · 60% certain", "#e67e22"},
        {FixState::rejected, 87, "Turned down", nullptr},
        {FixState::undone, 87, "Undone", nullptr},
        {FixState::failed, 0, "Failed", "#d73027"},
        {FixState::unchanged, 99, "Already right · 99% certain", "#2e9d3a"},
    };
    for (const auto& c : cases) {
        BookFix fix;
        fix.state = c.state;
        fix.confidence = c.confidence;
        EXPECT_EQ(fixStatusLine(fix).toStdString(), c.line);
        const auto colour = fixStateColour(c.state);
        // A missing colour becomes an empty string on both sides, so a state without its own
        // colour fails if it is given one.
        EXPECT_EQ(colour ? colour->name().toStdString() : std::string(), c.colour ? c.colour : "");
    }
    // Each filter must survive the trip to its raw value and back. A text that is no raw value
    // gives nothing rather than a default filter.
    for (const auto filter : AIFixesWindow::allFilters)
        EXPECT_EQ(AIFixesWindow::filterFrom(AIFixesWindow::rawValue(filter)), filter);
    EXPECT_EQ(AIFixesWindow::filterFrom("to review"), std::nullopt);
}

TEST_F(AIFixesWindowTest, NoFixesReadsNoAIFixesYetUnderEveryFilter) {
    auto& shown = open();
    // A fixed wait, because the list is empty both before and after the fixes arrive and so offers
    // no condition to wait for.
    QTest::qWait(200);
    for (const auto filter : AIFixesWindow::allFilters) {
        shown.setFilter(filter);
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(emptyTitle(), "No AI Fixes Yet");
    }
    // The symbol is only a name, so this checks that it leads to a real icon.
    EXPECT_FALSE(symbolIcon(shown.emptyState()->content().symbol.toStdString()).isNull());
}

TEST_F(AIFixesWindowTest, FiltersKeepTheSelectionAndTheDetailFollowsTheWholeList) {
    const auto book = bookAnn("Old");
    const auto proposed = record(book, FixState::proposed);
    const auto failed = record(book, FixState::failed, 0);
    const auto left = record(book, FixState::leftAlone);
    const auto applied = record(book, FixState::applied);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 4; }));
    // Newest first, the reverse of the order in which they were recorded.
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{applied, left, failed, proposed}));
    // With fixes in the list and none selected, the empty state asks for a selection instead of
    // saying that there are none.
    EXPECT_EQ(emptyTitle(), "No Selection");

    shown.select(applied);
    ASSERT_TRUE(shown.detail());
    // The review filter leaves only the proposed fix. The applied one drops out of the list but
    // stays selected, because the detail looks its fix up among all the fixes.
    shown.setFilter(Filter::review);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{proposed}));
    EXPECT_EQ(shown.selection(), applied);
    ASSERT_TRUE(shown.detail());  // hidden by the filter, still shown
    EXPECT_EQ(shown.detail()->fix().id, applied);
    // This filter takes in failed fixes as well as those left alone.
    shown.setFilter(Filter::leftAlone);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{left, failed}));
}

TEST_F(AIFixesWindowTest, OnlyTheThousandNewestAreListed) {
    const auto book = bookAnn("Old");
    std::vector<std::string> rows;
    // One row more than the window lists. They all share the creation time 1, so only the id tells
    // them apart: the lowest must be missing and the highest must come first.
    for (int i = 0; i < 1001; ++i)
        rows.push_back("INSERT INTO bookFixes (bookID, bookTitle, state, confidence, threshold, reasoning, createdAt) "
                       "VALUES (" + std::to_string(book) + ", 'Old', 0, 50, 80, '', 1)");
    seed(rows);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1000; }));
    const auto lowest = count("SELECT min(id) FROM bookFixes");
    for (const auto& fix : shown.fixes()) EXPECT_NE(fix.id, lowest);
    EXPECT_EQ(shown.fixes().front().id, count("SELECT max(id) FROM bookFixes"));
}

TEST_F(AIFixesWindowTest, ABookInRecentlyDeletedHidesItsFixUntilItIsPutBack) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(fix);
    // The window isn't told to reload. It has to notice the change to the book by itself, here and
    // when the book is put back.
    ASSERT_TRUE(engine->books()->markDeleted({book}, 5));
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().empty(); }));
    EXPECT_FALSE(shown.detail());
    EXPECT_EQ(emptyTitle(), "No AI Fixes Yet");
    ASSERT_TRUE(engine->books()->putBack({book}));
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    // Nothing selects the fix again. The selection outlived the deletion, so the detail and the
    // list's current row return with the fix.
    ASSERT_TRUE(shown.detail());
    EXPECT_EQ(shown.detail()->fix().id, fix);
    EXPECT_EQ(shown.list()->currentIndex().row(), 0);
}

TEST_F(AIFixesWindowTest, AProposedFixComparesFieldByFieldAndAcceptsOnlyTheTickedFields) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(fix);
    auto* detail = shown.detail();
    ASSERT_TRUE(detail);
    // Only fields that differ are compared, in the order title, then authors.
    EXPECT_EQ(detail->changedFields(), (std::vector<BookField>{BookField::title, BookField::authors}));
    EXPECT_EQ(detail->oldText(BookField::title)->text(), "Old");
    EXPECT_TRUE(detail->oldText(BookField::title)->font().strikeOut());
    EXPECT_EQ(detail->newText(BookField::title)->text(), "New");
    EXPECT_EQ(detail->newText(BookField::authors)->text(), "Bea Writer");
    // Titles come from book files and from the AI, so markup in them has to show as plain
    // characters.
    EXPECT_EQ(detail->oldText(BookField::title)->textFormat(), Qt::PlainText);
    ASSERT_TRUE(detail->checkbox(BookField::title) && detail->checkbox(BookField::authors));
    EXPECT_TRUE(detail->checkbox(BookField::title)->isChecked());
    ASSERT_EQ(detail->buttons().size(), 2u);
    EXPECT_EQ(detail->buttons()[0]->text(), "Turn Down");
    EXPECT_EQ(detail->buttons()[1]->text(), "Accept Changes");

    // Both boxes start ticked, so this click takes the authors out of the decision.
    detail->checkbox(BookField::authors)->click();
    // The key goes to the window and not to the button, so it works only through the default
    // button.
    QTest::keyClick(&shown, Qt::Key_Return);  // Return presses Accept Changes
    // Checked before any events are processed: the decision counts as running as soon as the key
    // press returns, and the disabled buttons keep a second one from starting.
    EXPECT_TRUE(detail->deciding());
    for (auto* button : detail->buttons()) EXPECT_FALSE(button->isEnabled());
    // The list is tested for being empty first, since front() on an empty list is undefined.
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown.fixes().empty() && shown.fixes().front().state == FixState::applied; }));
    EXPECT_EQ(title(book), "New");
    // The unticked field keeps the book's old value although the fix as a whole counts as applied.
    EXPECT_EQ(author(book), "Ann Author");
    ASSERT_EQ(shown.detail(), detail);  // the same detail, redrawn
    // An applied fix has nothing left to choose, so the box is gone, but the suggestion that
    // wasn't taken stays readable.
    EXPECT_FALSE(detail->checkbox(BookField::authors));
    EXPECT_EQ(detail->newText(BookField::authors)->text(), "Bea Writer");
    EXPECT_EQ(detail->statusLabel()->text(), "Applied · 87% certain");
    ASSERT_EQ(detail->buttons().size(), 1u);
    EXPECT_EQ(detail->buttons()[0]->text(), "Undo This Fix");
    // With no default button, Return can't undo the fix by accident.
    EXPECT_FALSE(detail->defaultButton());
}

TEST_F(AIFixesWindowTest, EveryFieldUntickedTurnsTheFixDown) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(fix);
    shown.detail()->checkbox(BookField::title)->click();
    shown.detail()->checkbox(BookField::authors)->click();
    // Accepting with no field ticked is stored as a rejection, so the fix doesn't end up marked as
    // applied with nothing changed.
    shown.detail()->accept();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().front().state == FixState::rejected; }));
    EXPECT_EQ(title(book), "Old");
    EXPECT_EQ(shown.detail()->statusLabel()->text(), "Turned down");
    // A fix that was turned down offers no further decision.
    EXPECT_TRUE(shown.detail()->buttons().empty());
}

TEST_F(AIFixesWindowTest, ARefusalShowsInRedUntilADecisionSucceeds) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    // The detail alone: the window would drop the fix as soon as it hears of the deletion.
    FixDetail detail(*engine->fixes()->fix(fix).value(), {&*engine, workers, std::make_shared<tomery::platform::GuiExecutor>()});
    detail.show();
    // The book went to Recently Deleted a moment before the decision.
    ASSERT_TRUE(engine->books()->markDeleted({book}, 5));
    // The detail still shows the proposal, so the refusal has to come from the engine when the
    // decision reaches it.
    detail.accept();
    ASSERT_TRUE(apptest::waitUntil([&] { return detail.problem().has_value(); }));
    EXPECT_EQ(detail.problem()->toStdString(), "This book is in Recently Deleted. Put it back to change its details.");
    EXPECT_EQ(detail.problemLabel()->palette().color(QPalette::WindowText).name(), "#d73027");
    // isVisibleTo asks whether the label would show along with the detail, whatever the state of
    // the detail on the screen.
    EXPECT_TRUE(detail.problemLabel()->isVisibleTo(&detail));
    // 0 is the stored value of a proposed fix: the refusal left it open, and the enabled buttons
    // allow another try.
    EXPECT_EQ(count("SELECT state FROM bookFixes WHERE id = " + std::to_string(fix)), 0);
    for (auto* button : detail.buttons()) EXPECT_TRUE(button->isEnabled());

    // Put back, the next decision succeeds and clears the message.
    ASSERT_TRUE(engine->books()->putBack({book}));
    detail.turnDown();
    // Success leaves no message to wait for, so the end of the decision itself is awaited.
    ASSERT_TRUE(apptest::waitUntil([&] { return !detail.deciding(); }));
    EXPECT_FALSE(detail.problem());
    EXPECT_FALSE(detail.problemLabel()->isVisibleTo(&detail));
    // 3 is the stored value of a fix that was turned down.
    EXPECT_EQ(count("SELECT state FROM bookFixes WHERE id = " + std::to_string(fix)), 3);
}

TEST_F(AIFixesWindowTest, UndoAfterALaterHandEditKeepsTheEdit) {
    const auto book = bookAnn("Old");
    agent->answer = R"({"identified":true,"confidence":95,"reasoning":"r","title":"New","authors":["Bea Writer"]})";
    // The certainty of 95 is above the threshold of 80, so automatic mode applies the fix at once.
    // The new title can be checked without waiting because the call returns when the work is done.
    engine->fixer()->fix({{book}, tomery::libraryfs::MetadataFixer::Mode::automatic, 80});
    ASSERT_EQ(title(book), "New");
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(shown.fixes().front().id);
    ASSERT_EQ(shown.detail()->buttons().size(), 1u);
    EXPECT_EQ(shown.detail()->buttons()[0]->text(), "Undo This Fix");

    // The title has now gone from "Old" to "New" to "Hand Edit", while the author still has the
    // value the fix gave it. Undo restores only what still matches the fix: the author goes back
    // and the title stays.
    edit(book, [](BookMetadata& d) { d.title = "Hand Edit"; });
    shown.detail()->buttons()[0]->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().front().state == FixState::undone; }));
    EXPECT_EQ(title(book), "Hand Edit");
    EXPECT_EQ(author(book), "Ann Author");
    EXPECT_EQ(shown.detail()->statusLabel()->text(), "Undone");
}

TEST_F(AIFixesWindowTest, ALeftAloneFixNamesItsThresholdAndOffersApplyAnyway) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::leftAlone, 60);
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(fix);
    // The label explains why the fix wasn't applied: its certainty of 60 is below the threshold of
    // 80 it was recorded with.
    ASSERT_TRUE(shown.detail()->thresholdLabel());
    EXPECT_EQ(shown.detail()->thresholdLabel()->text(), "Needs 80% certainty to apply on its own.");
    ASSERT_EQ(shown.detail()->buttons().size(), 1u);
    EXPECT_EQ(shown.detail()->buttons()[0]->text(), "Apply Anyway");
    // Without boxes there is no choice by field, so Apply Anyway takes over the title and the
    // author together.
    EXPECT_FALSE(shown.detail()->checkbox(BookField::title));
    shown.detail()->buttons()[0]->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().front().state == FixState::applied; }));
    EXPECT_EQ(title(book), "New");
    EXPECT_EQ(author(book), "Bea Writer");
}

TEST_F(AIFixesWindowTest, AWalkFindsEachRowByItsTitleAndTheDecisionsByTheirs) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    // Turned on before the window is built, so that it is in force when the rows and buttons
    // appear.
    WalkTargets::setActiveForTesting(true);
    // The switch is global, and a failed ASSERT returns from the test early. The destructor turns
    // it off on every way out, so later tests aren't affected.
    struct Quiet {
        ~Quiet() { WalkTargets::setActiveForTesting(false); }
    } quiet;
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    auto* row = WalkTargets::find("fix:Old");
    ASSERT_TRUE(row);
    // As a child of the viewport the marker has its geometry in viewport coordinates, which lets
    // the click below use its centre directly. It lets mouse events through, so it can't block the
    // row under it.
    EXPECT_EQ(row->parentWidget(), shown.list()->viewport());
    EXPECT_TRUE(row->testAttribute(Qt::WA_TransparentForMouseEvents));
    // A click where the marker sits selects its fix.
    QTest::mouseClick(shown.list()->viewport(), Qt::LeftButton, {}, row->geometry().center());
    EXPECT_EQ(shown.selection(), fix);
    EXPECT_TRUE(WalkTargets::find("Accept Changes"));
    EXPECT_TRUE(WalkTargets::find("Turn Down"));
}

TEST_F(AIFixesWindowTest, WithoutAnEngineDecisionsDoNothing) {
    const auto book = bookAnn("Old");
    const auto fix = record(book, FixState::proposed);
    auto& shown = open(false);
    // The list is filled by the queries, which don't depend on the window's engine pointer.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.fixes().size() == 1; }));
    shown.select(fix);
    shown.detail()->accept();
    EXPECT_FALSE(shown.detail()->deciding());
    // Nothing is expected to happen, so the wait gives a stray decision time to show itself before
    // the book is checked.
    QTest::qWait(100);
    EXPECT_EQ(title(book), "Old");
    EXPECT_FALSE(shown.detail()->problem());
}

}  // namespace
