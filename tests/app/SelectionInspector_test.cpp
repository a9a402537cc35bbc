// The selection inspector in a library window: what the selected books share, editing once their details are read,
// Mixed fields left alone, tags on and off all books, one undoable step however many books, and a write that fails.
#include "InspectorTestSupport.hpp"

#include "Tomery/Inspector/EditingHeader.hpp"
#include "Tomery/Inspector/SelectionForm.hpp"
#include "Tomery/Inspector/SelectionInspector.hpp"

#include "Catalog/Records/Job.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace tomery::app;
using apptest::waitUntil;
using Field = SelectionForm::Field;

namespace {

// Selects books in a library window, waits until the inspector has read them, and checks what it
// shows or what its form writes. Results are looked for in three places: the inspector's widgets,
// the stored books and the undo stack. Reads and writes finish later than the call that starts
// them, so tests wait for a condition before they check. Books are added before the window opens,
// and the fixture's select helper returns just when the inspector has caught up with the
// selection.
class SelectionInspectorTest : public apptest::InspectorTest {
protected:
    // Even books get Glass Rivers and odd ones Harbour Tales, so any two neighbours have a Mixed
    // series. Books 0 to 2 carry Fantasy as well as Maps, the other nine just Maps; authors and
    // publisher are the same in all.
    std::vector<std::int64_t> twelveBooks() {
        std::vector<tomery::metadata::BookMetadata> list;
        for (int i = 0; i < 12; ++i) {
            auto metadata = details(fmt::format("Book {}", i));
            metadata.authors = {tomery::metadata::BookAuthor("Jane Doe")};
            metadata.seriesName = i % 2 ? "Harbour Tales" : "Glass Rivers";
            metadata.publisher = "Northwind";
            metadata.tags = i < 3 ? std::vector<std::string>{"Fantasy", "Maps"} : std::vector<std::string>{"Maps"};
            list.push_back(std::move(metadata));
        }
        return addBooks(list);
    }
    // Either asks for editing or merely selects. Both go through the window's state, as the
    // inspector follows that and is not called directly.
    SelectionInspector* select(const std::vector<std::int64_t>& ids, bool edit) {
        if (edit) window->state().editBooks(ids);
        else window->state().setSelection({ids.begin(), ids.end()});
        auto* inspector = waitForInspector<SelectionInspector>();
        const std::set<std::int64_t> selection(ids.begin(), ids.end());
        // The inspector may still hold the details of an earlier selection, so its being there is
        // not enough.
        EXPECT_TRUE(waitUntil([&] { return inspector->readFor() == selection; }));
        if (edit) {
            // The form is made once the details are read, so callers may use form() without a
            // check after this.
            EXPECT_TRUE(waitUntil([&] { return inspector->isEditing() && inspector->form(); }));
        }
        return inspector;
    }
    static void type(QLineEdit* field, const QString& text) {
        // Typing then replaces what the field was filled with instead of adding to it.
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // Sorted by id, so the last one is the newest.
    std::vector<tomery::catalog::Job> jobs() {
        return engine->database()
            ->read([](tomery::catalog::Connection& c) { return tomery::catalog::Job::fetchAll(c, "ORDER BY \"id\""); })
            .value();
    }
};

}  // namespace

TEST_F(SelectionInspectorTest, ShowsWhatTheBooksShare) {
    const auto ids = twelveBooks();
    openWindow();
    auto* inspector = select({ids[0], ids[1], ids[2]}, false);
    EXPECT_EQ(inspector->countLabel()->text(), "3 Books Selected");
    EXPECT_EQ(inspector->value("Authors"), "Jane Doe");
    // The three books are Glass Rivers, Harbour Tales and Glass Rivers again.
    EXPECT_EQ(inspector->value("Series"), "Mixed");
    EXPECT_EQ(inspector->value("Publisher"), "Northwind");
    EXPECT_EQ(inspector->value("Language"), "\u2014");
    EXPECT_EQ(inspector->chipTexts(), (QStringList{"Fantasy \u00b7 3", "Maps \u00b7 3"}));
    ASSERT_TRUE(inspector->editButton());
    EXPECT_EQ(inspector->editButton()->text(), "Edit 3 Books\u2026");

    // A change made elsewhere arrives underneath.
    seed({"UPDATE \"books\" SET \"publisher\" = 'Elsewhere' WHERE \"id\" = " + std::to_string(ids[0])});
    // Book 0 now differs from the other two, and the selection was not touched: the inspector must
    // read again by itself.
    ASSERT_TRUE(waitUntil([&] { return inspector->value("Publisher") == "Mixed"; }));
}

TEST_F(SelectionInspectorTest, EditsTwelveBooksLeavingMixedFieldsAlone) {
    const auto ids = twelveBooks();
    openWindow();
    auto* inspector = select(ids, true);
    auto* form = inspector->form();
    EXPECT_EQ(form->header()->title()->text(), "Editing 12 Books");
    EXPECT_EQ(form->note()->text(), "Changes apply to all 12. Fields left as Mixed stay as they are.");
    // The field itself is empty and Mixed is just its placeholder, so the word can never be saved
    // as a series name.
    EXPECT_EQ(form->field(Field::series)->text(), "");
    EXPECT_EQ(form->field(Field::series)->placeholderText(), "Mixed");
    EXPECT_EQ(form->field(Field::publisher)->text(), "Northwind");
    // The larger count comes first: Maps is on all 12 and Fantasy on 3.
    EXPECT_EQ(form->chipTexts(), (QStringList{"Maps \u00b7 12 of 12", "Fantasy \u00b7 3 of 12"}));

    // Spaces in a Mixed field, and Return in the blank tag field: saved, nothing written, no undo step.
    type(form->field(Field::series), "   ");
    // Return in the tag field saves when the field is blank. With text in it, as further down, it
    // adds the tags and editing goes on.
    QTest::keyClick(form->field(Field::newTag), Qt::Key_Return);
    EXPECT_FALSE(inspector->isEditing());
    EXPECT_EQ(undo()->count(), 0);
    EXPECT_EQ(stored(ids[0]).seriesName, "Glass Rivers");
    EXPECT_EQ(stored(ids[1]).seriesName, "Harbour Tales");

    // The publisher changed, a tag struck and two typed: one step for all twelve.
    window->state().editBooks(ids);
    ASSERT_TRUE(waitUntil([&] { return inspector->isEditing() && inspector->form(); }));
    // The save above ended editing, so the form has to be fetched again.
    form = inspector->form();
    type(form->field(Field::publisher), "Southwind");
    auto* strike = form->chipButton("Remove Fantasy from all");
    ASSERT_TRUE(strike);
    strike->click();
    // A struck tag stays as a chip whose button now offers to keep it, so the strike can be taken
    // back before saving.
    ASSERT_TRUE(waitUntil([&] { return form->chipButton("Keep Fantasy") != nullptr; }));
    // The text is split at commas and trimmed, and the repeated scifi counts once: two new tags in
    // all.
    type(form->field(Field::newTag), "scifi, Space , scifi");
    QTest::keyClick(form->field(Field::newTag), Qt::Key_Return);
    EXPECT_EQ(form->field(Field::newTag)->text(), "");
    EXPECT_TRUE(form->chipTexts().contains("+ scifi"));
    EXPECT_TRUE(form->chipTexts().contains("+ Space"));
    EXPECT_TRUE(inspector->isEditing());
    QTest::keyClick(form->field(Field::language), Qt::Key_Return);
    // The undo step is there as soon as Return is handled, while the stored books follow later and
    // need the wait below.
    ASSERT_EQ(undo()->count(), 1);
    EXPECT_EQ(undo()->undoText(), "Edit 12 Books");
    ASSERT_TRUE(waitUntil([&] { return stored(ids[11]).publisher == "Southwind"; }));
    // Book 0 had Fantasy and Maps. Fantasy was struck, Maps stays, and the new tags follow in the
    // order typed.
    EXPECT_EQ(stored(ids[0]).tags(), (std::vector<std::string>{"Maps", "scifi", "Space"}));
    EXPECT_EQ(stored(ids[0]).seriesName, "Glass Rivers");
    EXPECT_EQ(stored(ids[1]).seriesName, "Harbour Tales");
}

TEST_F(SelectionInspectorTest, SixHundredBooksAreOneJobAndOneStep) {
    std::vector<tomery::metadata::BookMetadata> list;
    for (int i = 0; i < 600; ++i) list.push_back(details(fmt::format("Book {}", i)));
    const auto ids = addBooks(list);
    openWindow();
    auto* inspector = select(ids, true);
    auto* publisher = inspector->form()->field(Field::publisher);
    type(publisher, "Bulk Press");
    QTest::keyClick(publisher, Qt::Key_Return);
    ASSERT_EQ(undo()->count(), 1);
    EXPECT_EQ(undo()->undoText(), "Edit 600 Books");
    // Waits for the newest job to leave the running state, so the title and the last book are read
    // after the work is over.
    ASSERT_TRUE(waitUntil([&] { return !jobs().empty() && jobs().back().state != tomery::catalog::JobState::running; }));
    EXPECT_EQ(jobs().back().title, "Editing 600 books");
    EXPECT_EQ(stored(ids[599]).publisher, "Bulk Press");
}

TEST_F(SelectionInspectorTest, AFailedWriteShowsItsErrorAndKeepsTheDraft) {
    const auto ids = twelveBooks();
    openWindow();
    auto* inspector = select({ids[0], ids[1]}, true);
    // Comes after select, so the form is open and filled before writes begin to fail.
    refuseBookWrites();
    auto* language = inspector->form()->field(Field::language);
    type(language, "fr");
    QTest::keyClick(language, Qt::Key_Return);
    // Asks whether the label is shown within the inspector, whatever the state of the window
    // around it.
    ASSERT_TRUE(waitUntil([&] { return inspector->errorLabel()->isVisibleTo(inspector); }));
    EXPECT_NE(inspector->errorLabel()->text().indexOf("the catalog refused"), -1);
    // The form must still be there for the typed text to be checked, hence a check that stops the
    // test.
    ASSERT_TRUE(inspector->isEditing() && inspector->form());
    EXPECT_EQ(inspector->form()->field(Field::language)->text(), "fr");
    EXPECT_EQ(undo()->count(), 0);
    EXPECT_EQ(stored(ids[0]).language, std::nullopt);
}

TEST_F(SelectionInspectorTest, RecentlyDeletedOffersNoEditing) {
    const auto ids = twelveBooks();
    seed({"UPDATE \"books\" SET \"deletedAt\" = 1700000000"});
    openWindow();
    // The seed marked every book as deleted, so the window has to go to this scope before they are
    // selected.
    window->state().goToScope(tomery::catalog::BookFilter::Scope::recentlyDeleted());
    auto* inspector = select({ids[0], ids[1]}, false);
    EXPECT_FALSE(inspector->editButton());
    // The request is made directly, past the absent button, and the state itself must turn it
    // down.
    window->state().setPendingEdit(true);
    EXPECT_FALSE(window->state().pendingEdit());
    EXPECT_FALSE(inspector->isEditing());
}

TEST_F(SelectionInspectorTest, AFailedReadNeverOpensTheFormOnAnotherSelection) {
    const auto ids = twelveBooks();
    openWindow();
    auto* inspector = select({ids[0], ids[1], ids[2]}, false);
    EXPECT_EQ(inspector->chipTexts(), (QStringList{"Fantasy \u00b7 3", "Maps \u00b7 3"}));
    // The tag counts can no longer be read.
    seed({"ALTER TABLE \"tags\" RENAME TO \"tagsAway\""});
    // The select helper is no use here: it waits for a read of this selection, which cannot
    // succeed now.
    window->state().editBooks({ids[5], ids[6]});
    // That something does not happen cannot be waited for, so the test gives the failing read a
    // fixed time.
    QTest::qWait(1500);
    EXPECT_FALSE(inspector->isEditing()) << "the form would show the first selection's values";
    // The wish to edit is kept, not dropped, and is not met with the details of books 0 to 2.
    EXPECT_TRUE(window->state().pendingEdit());
    // A failed read must not count as one for the new selection, as that is what lets the form
    // open.
    EXPECT_NE(inspector->readFor(), (std::set<std::int64_t>{ids[5], ids[6]}));
}
