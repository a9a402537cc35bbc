// The one-book inspector in a library window: editing on request once the row is here, saving as one undoable step,
// undo and redo in order, the focus handed back, what a bare, deleted, long or many-tagged book shows, and a write
// that fails.
#include "InspectorTestSupport.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/Inspector/BookDetailsForm.hpp"
#include "Tomery/Inspector/BookInspector.hpp"
#include "Tomery/Inspector/BookSummary.hpp"
#include "Tomery/Inspector/EditingHeader.hpp"
#include "Tomery/Inspector/FlowTags.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "Tomery/Inspector/ShowAllButton.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace tomery::app;
using apptest::waitUntil;
using Field = BookDetailsForm::Field;

namespace {

class BookInspectorTest : public apptest::InspectorTest {
protected:
    // Selects the book and asks to edit it at once, as Ctrl+I right after a click does.
    BookInspector* editAtOnce(std::int64_t id) {
        // No events run between the two calls, so the request to edit comes before the inspector
        // has the book's row and has to be remembered until it does.
        window->state().setSelection({id});
        window->state().editBooks({id});
        auto* inspector = waitForInspector<BookInspector>();
        // Waits for the form as well as the editing state, so callers can use form() at once.
        EXPECT_TRUE(waitUntil([&] { return inspector->isEditing() && inspector->form(); }));
        return inspector;
    }
    // Sends real key presses instead of setting the text, because a line edit reports user edits
    // only for typed changes. Selecting everything first makes the typing replace the old text.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // Waits until the book's details have been written `steps` more times than `version`, then for the view.
    bool waitForWrites(std::int64_t id, std::int64_t version, int steps) {
        // Relies on the version rising by one with each write: from version 4, two steps wait for
        // 6. The comparison is >= because the count may already be further on when it is looked
        // at.
        return waitUntil([&] { return stored(id).detailsVersion >= version + steps; });
    }
};

// A cap taken from the font's line spacing alone cut a wrapped label's last line through: the cap holds whole
// lines of the label's own layout, for the caption font the facts use.
TEST(InspectorLines, ACapHoldsItsLinesWholeAndNoMore) {
    // These tests use no fixture, and Qt can't create a widget before the application object
    // exists.
    apptest::ensureApplication();
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(true);
    // The font comes first, since both the measured height and the cap depend on it.
    inspector::setCaption(&label);
    for (int lines = 1; lines <= 3; ++lines) {
        QStringList rows;
        for (int i = 0; i < lines; ++i) rows << "Moby-Dick";
        label.setText(rows.join('\n'));
        // Measured before the cap is set, so it is the full height that this many rows need at
        // that width.
        const int needed = label.heightForWidth(400);
        inspector::limitLines(&label, lines);
        EXPECT_GE(label.maximumHeight(), needed) << lines << " lines show whole";
        // The cap is left from the shorter text and has to be smaller than the height with one
        // more row, or part of the hidden line would show.
        label.setText(rows.join('\n') + "\nand one more");
        EXPECT_LT(label.maximumHeight(), label.heightForWidth(400)) << "a line beyond " << lines << " stays hidden";
    }
}

// A deep path cut off at the label's edge lost its file name: it breaks after slashes into three lines, and what
// doesn't fit leaves folders out of its middle, never the file's name.
TEST(InspectorLines, ADeepPathLosesFoldersFromItsMiddleAndKeepsItsFileNameWhole) {
    apptest::ensureApplication();
    QLabel caption;
    inspector::setCaption(&caption);
    const QFontMetrics metrics(caption.font());
    const QString name = "Moby-Dick; or, The Whale - Herman Melville.epub";
    const QString deep = "/media/reader/Library/Books/Fiction/American Classics/Melville, Herman/Moby-Dick (12)/" + name;
    // Wide enough for the file name with the room of two letters to spare, so the folders have to
    // share the other lines or be left out.
    const int width = metrics.horizontalAdvance(name) + metrics.horizontalAdvance("xx");
    // Each case gives a path, a width in pixels, whether folders must be left out, and how the
    // text must begin. An empty beginning accepts any, for rows so narrow that the first folder
    // may go too.
    const struct {
        QString path;
        int width;
        bool elided;
        QString start;
    } cases[] = {
        {"/books/1.epub", 400, false, "/books/"},
        {deep, 10'000, false, "/media/"},
        {deep, width, true, "/media/"},
        {deep, width / 3, true, ""},  // the name itself takes more than a line
        {"/" + QString(300, u'x') + "/" + name, width, true, ""},
        {"/a/" + QString(400, u'n') + ".epub", width, true, ""},  // a name longer than three lines shows whole
    };
    for (const auto& c : cases) {
        // The text is worked out from the path, the font metrics and the width alone, so the cases
        // need no label on screen.
        const auto shown = inspector::PathLabel::shown(c.path, metrics, c.width, 3);
        const auto lines = shown.split(u'\n');
        // Joining the lines takes the breaks out again, so a path that lost nothing must match the
        // original character for character.
        const QString joined = lines.join(QString());
        // The part after the last slash: in "/books/1.epub" that slash is at 6, so the name starts
        // at 7.
        const QString file = c.path.mid(c.path.lastIndexOf(u'/') + 1);
        EXPECT_TRUE(joined.endsWith("/" + file)) << shown.toStdString();
        // Compares in both directions: a shortened path must carry the mark, and a whole one must
        // not.
        EXPECT_EQ(joined.contains(QStringLiteral("\u2026/")), c.elided) << shown.toStdString();
        if (!c.elided) EXPECT_EQ(joined, c.path);
        // The limit of three lines is only asked for when the mark and the file name fit into the
        // width of two. The 400-letter name is wider than that and takes as many lines as it
        // needs, because a name is never cut.
        if (metrics.horizontalAdvance(QStringLiteral("\u2026/") + file) <= 2 * c.width)
            EXPECT_LE(lines.size(), 3) << shown.toStdString();
        EXPECT_TRUE(joined.startsWith(c.start)) << shown.toStdString();
        // Holds for the long names too: they are broken over several lines and don't run past the
        // edge.
        for (const auto& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), c.width) << line.toStdString();
    }

    // In a row narrower than the path, the label shows the shortened text and keeps the whole path.
    QWidget row;
    auto* layout = new QVBoxLayout(&row);
    // Without margins the label gets the full width of the row, the same width the cases above
    // were worked out for.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new inspector::PathLabel(deep, 3, &row);
    inspector::setCaption(label);
    layout->addWidget(label);
    row.resize(width, 200);
    row.show();
    // The layout gives the label its width while events are processed. Until then it can't know
    // which folders to leave out.
    QApplication::processEvents();
    EXPECT_TRUE(label->text().contains(QStringLiteral("\u2026/"))) << label->text().toStdString();
    EXPECT_TRUE(label->text().endsWith(name)) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), deep);
    // A plain label with the same text and font tells how much height the broken lines need.
    QLabel whole(label->text());
    whole.setFont(label->font());
    EXPECT_GE(label->height(), whole.sizeHint().height()) << "its lines get their height";
}

}  // namespace

TEST_F(BookInspectorTest, EditsOnRequestSavesOnReturnAndUndoesInOrder) {
    auto metadata = details("Old Title");
    metadata.authors = {tomery::metadata::BookAuthor("Jane Doe")};
    const auto id = addBooks({metadata}).at(0);
    openWindow();
    auto* inspector = editAtOnce(id);
    // The remembered request is used up once the form is open. Left standing, it would ask for
    // editing again later.
    EXPECT_FALSE(window->state().pendingEdit());
    auto* title = inspector->form()->field(Field::title);
    ASSERT_TRUE(waitUntil([&] { return window->focusWidget() == title; })) << "the title takes the focus";
    EXPECT_EQ(title->text(), "Old Title");
    // The sort name is derived from "Jane Doe" and shown as a placeholder only, so the field
    // itself stays empty.
    EXPECT_EQ(inspector->form()->field(Field::sortName)->placeholderText(), "Doe, Jane");
    // Tab goes down the form in the order of its fields, the summary last.
    const Field order[] = {Field::authors, Field::sortName, Field::series,   Field::number, Field::publisher,
                           Field::published, Field::language, Field::isbn, Field::tags};
    for (const auto next : order) {
        QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(window->focusWidget(), inspector->form()->field(next)) << static_cast<int>(next);
    }
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), inspector->form()->summaryField());
    title->setFocus();

    // Every wait below counts from this version: the save is write 1, the first undo 2, the redo
    // 3, and the last three steps bring it to 6.
    const auto version = stored(id).detailsVersion;
    type(title, "New Title");
    QTest::keyClick(title, Qt::Key_Return);
    // Form and undo step change at once on Return, without waiting for the catalog. That is what
    // makes an undo before the write possible.
    EXPECT_FALSE(inspector->isEditing());
    ASSERT_EQ(undo()->count(), 1);
    EXPECT_EQ(undo()->undoText(), "Edit Details");
    // Undo before the write has landed: it waits for the write, then puts back exactly what it changed.
    undo()->undo();
    ASSERT_TRUE(waitForWrites(id, version, 2));
    EXPECT_EQ(stored(id).title, "Old Title");
    EXPECT_EQ(undo()->redoText(), "Edit Details");

    undo()->redo();
    ASSERT_TRUE(waitForWrites(id, version, 3));
    EXPECT_EQ(stored(id).title, "New Title");
    ASSERT_TRUE(waitUntil([&] { return inspector->titleLabel() && inspector->titleLabel()->text() == "New Title"; }))
        << "the inspector follows the catalog";
    // Three steps in a row without a wait between them. Their writes have to land in the same
    // order, or the book could end up with "New Title".
    undo()->undo();
    undo()->redo();
    undo()->undo();
    ASSERT_TRUE(waitForWrites(id, version, 6));
    EXPECT_EQ(stored(id).title, "Old Title");
    EXPECT_EQ(stored(id).author, "Jane Doe");
    // Undoing and redoing move along the stack and add nothing to it, and a step that was undone
    // still counts.
    EXPECT_EQ(undo()->count(), 1);
}

TEST_F(BookInspectorTest, SavingUnchangedWritesNothingAndHandsTheFocusToTheGrid) {
    const auto ids = addBooks({details("Alpha"), details("Beta")});
    openWindow();
    auto* grid = window->findChild<BookCollectionView*>();
    ASSERT_TRUE(grid);
    // A widget that isn't visible can't take the keyboard focus, so the grid has to be on screen
    // before it can be handed back.
    ASSERT_TRUE(waitUntil([&] { return grid->isVisible(); }));
    auto* inspector = editAtOnce(ids[0]);
    const auto version = stored(ids[0]).detailsVersion;
    auto* tags = inspector->form()->field(Field::tags);
    tags->setFocus();
    QTest::keyClick(tags, Qt::Key_Return);
    EXPECT_FALSE(inspector->isEditing());
    // Return with nothing changed closes the form but leaves no empty step to undo. The version is
    // compared only after the wait for the focus, when events have run and a stray write would
    // have had time to show.
    EXPECT_EQ(undo()->count(), 0);
    ASSERT_TRUE(waitUntil([&] { return window->focusWidget() == grid; }));
    EXPECT_EQ(stored(ids[0]).detailsVersion, version);

    // Esc in the Number field cancels what was typed.
    window->state().editBooks({ids[0]});
    ASSERT_TRUE(waitUntil([&] { return inspector->isEditing() && inspector->form(); }));
    auto* number = inspector->form()->field(Field::number);
    // Typed so that there is a change to throw away. Without it, cancelling and saving would look
    // the same.
    type(number, "7");
    QTest::keyClick(number, Qt::Key_Escape);
    EXPECT_FALSE(inspector->isEditing());
    EXPECT_EQ(undo()->count(), 0);

    // Another book selected while the form is open: the form goes, nothing is written.
    window->state().editBooks({ids[0]});
    ASSERT_TRUE(waitUntil([&] { return inspector->isEditing() && inspector->form(); }));
    type(inspector->form()->field(Field::title), "Changed");
    window->state().setSelection({ids[1]});
    // Asked for again because the inspector may be another widget after the selection changes. The
    // wait on the id keeps the first book's state from passing for the second's.
    auto* other = waitForInspector<BookInspector>();
    ASSERT_TRUE(waitUntil([&] { return other->id() == ids[1] && other->book(); }));
    EXPECT_FALSE(other->isEditing());
    EXPECT_EQ(stored(ids[0]).title, "Alpha");
    EXPECT_EQ(undo()->count(), 0);
}

TEST_F(BookInspectorTest, ShowsWhatTheBookHas) {
    auto rich = details("Rich & Strange");
    rich.authors = {tomery::metadata::BookAuthor("Jane Doe"), tomery::metadata::BookAuthor("John Roe")};
    rich.seriesName = "Harbour Tales";
    rich.publisher = "Northwind";
    rich.language = "en";
    // One tag more than the 12 chips shown at first, named tag00 to tag12, so exactly one is
    // hidden behind the button.
    for (int i = 0; i < 13; ++i) rich.tags.push_back(fmt::format("tag{:02}", i));
    rich.summary = std::string(501, 'w');
    const auto ids = addBooks({details("Bare"), rich});
    openWindow();

    window->state().setSelection({ids[0]});
    auto* bare = waitForInspector<BookInspector>();
    ASSERT_TRUE(waitUntil([&] { return bare->book().has_value(); }));
    // Facts the book has no value for get no row at all, and tags and summary get no empty section
    // either.
    EXPECT_EQ(bare->factLabels(), (QStringList{"Size", "Location"}));
    auto* location = bare->findChild<inspector::PathLabel*>("locationValue");
    ASSERT_TRUE(location);
    EXPECT_EQ(location->path(), "/books/1.epub");
    EXPECT_EQ(location->toolTip(), "/books/1.epub");
    EXPECT_FALSE(bare->findChild<FlowTags*>());
    EXPECT_FALSE(bare->findChild<BookSummary*>());

    window->state().setSelection({ids[1]});
    BookInspector* inspector = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Looked up anew on each try, since the inspector of the first book may still be there or
        // may be replaced while waiting.
        inspector = inspectorAs<BookInspector>();
        return inspector && inspector->id() == ids[1] && inspector->book();
    }));
    EXPECT_EQ(inspector->factLabels(), (QStringList{"Publisher", "Language", "Size", "Location"}));
    // A title is shown as it is written. Read as rich text, characters such as & or < in it could
    // be taken for markup.
    EXPECT_EQ(inspector->titleLabel()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(inspector->editButton());
    EXPECT_EQ(inspector->editButton()->toolTip(), "Edit Details (Ctrl+I)");
    auto* series = inspector->findChild<QPushButton*>("seriesLink");
    ASSERT_TRUE(series);
    EXPECT_EQ(series->text(), "Harbour Tales");  // no index: the name alone

    auto* tags = inspector->findChild<FlowTags*>();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->chips().size(), 12u);
    ASSERT_TRUE(tags->showAllButton());
    // The same button opens and closes the list, so after the click its text changes and the
    // thirteenth chip appears.
    tags->showAllButton()->click();
    EXPECT_EQ(tags->chips().size(), 13u);
    EXPECT_EQ(tags->showAllButton()->text(), "Show Less");

    auto* summary = inspector->findChild<BookSummary*>();
    ASSERT_TRUE(summary && summary->showAllButton());
    EXPECT_EQ(summary->text()->text().size(), 421) << "the excerpt: 420 characters and an ellipsis";
    summary->showAllButton()->click();
    EXPECT_EQ(summary->text()->text().size(), 501);

    // A link leads to its place in the sidebar.
    tags->chips()[3]->click();
    EXPECT_EQ(window->state().scope(), tomery::catalog::BookFilter::Scope::tag("tag03"));
}

TEST_F(BookInspectorTest, EveryLineGetsTheHeightItsWrappedTextNeedsWhenTheColumnScrolls) {
    auto rich = details("A Rather Long Title of a Book That Wraps Over Lines");
    rich.authors = {tomery::metadata::BookAuthor("Charles Madison Curry"),
                    tomery::metadata::BookAuthor("Erle Elsworth Clippinger")};
    rich.publisher = "Rand McNally & Company of Chicago and New York";
    rich.published = "2008-05-20";
    rich.language = "en";
    rich.tags = {"Children -- Books and reading", "Children's literature -- Study and teaching"};
    const auto id = addBooks({rich}).at(0);
    openWindow();
    // Low enough that the long title, facts and tags don't fit, which the assertion on the heights
    // below confirms before anything is measured.
    window->resize(1000, 520);
    window->state().setSelection({id});
    auto* inspector = waitForInspector<BookInspector>();
    ASSERT_TRUE(waitUntil([&] { return inspector->book().has_value() && inspector->titleLabel(); }));
    // Wrapped labels get their final height only after their width is known, which can take more
    // than one layout pass.
    QTest::qWait(200);
    ASSERT_GT(inspector->widget()->height(), inspector->viewport()->height()) << "the column scrolls";

    for (auto* label : inspector->widget()->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        // A wrapped label's height depends on the width it was given, while any other label simply
        // has its size hint.
        const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        // A label capped to a number of lines is meant to be shorter than its text, so the cap is
        // the most that is asked of it.
        EXPECT_GE(label->height(), std::min(needed, label->maximumHeight())) << label->text().toStdString();
    }
    // The column's parts follow one another without overlapping.
    std::vector<QWidget*> parts;
    // Only direct children, because a nested widget always lies inside its parent and would count
    // as an overlap.
    for (auto* part : inspector->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (part->isVisible()) parts.push_back(part);
    // Children come in the order they were added, not from top to bottom.
    std::ranges::sort(parts, {}, [](QWidget* part) { return part->y(); });
    int bottom = 0;
    for (auto* part : parts) {
        EXPECT_GE(part->y(), bottom) << part->metaObject()->className() << " " << part->objectName().toStdString();
        // QRect's bottom is the last row inside the rectangle, hence the 1: a part at y 10 with
        // height 20 has bottom 29, and the next may start at 30.
        bottom = part->geometry().bottom() + 1;
    }
}

TEST_F(BookInspectorTest, AnOverlongSummaryStaysOutOfTheForm) {
    auto metadata = details("Long");
    std::string summary;
    // The euro sign takes three bytes in UTF-8, so 10,000 of them make the 30 KB in the notice.
    // The size is counted in bytes, not characters.
    for (int i = 0; i < 10000; ++i) summary += "\u20ac";
    metadata.summary = summary;
    const auto id = addBooks({metadata}).at(0);
    openWindow();
    auto* inspector = editAtOnce(id);
    ASSERT_TRUE(inspector->form()->summaryNotice());
    EXPECT_FALSE(inspector->form()->summaryField());
    EXPECT_EQ(inspector->form()->summaryNotice()->text(),
              "Too long to edit here (30 KB). Ask your assistant to change it.");
    const auto version = stored(id).detailsVersion;
    auto* title = inspector->form()->field(Field::title);
    type(title, "Shorter Title");
    QTest::keyClick(title, Qt::Key_Return);
    ASSERT_TRUE(waitForWrites(id, version, 1));
    EXPECT_EQ(stored(id).title, "Shorter Title");
    // The form never held the summary, so saving the title must leave it as stored. Writing every
    // field from the form would have emptied it.
    EXPECT_EQ(stored(id).summary, summary);
}

TEST_F(BookInspectorTest, ABookInRecentlyDeletedIsNotEdited) {
    const auto id = addBooks({details("Gone")}).at(0);
    // Marked as deleted before the window opens, so the window never sees the book as a normal
    // one.
    seed({"UPDATE \"books\" SET \"deletedAt\" = 1700000000 WHERE \"id\" = " + std::to_string(id)});
    openWindow();
    window->state().goToScope(tomery::catalog::BookFilter::Scope::recentlyDeleted());
    window->state().setSelection({id});
    auto* inspector = waitForInspector<BookInspector>();
    // The missing button means something only once the book has loaded, since there could be none
    // before that in any case.
    ASSERT_TRUE(waitUntil([&] { return inspector->book().has_value(); }));
    EXPECT_FALSE(inspector->editButton());
    // Asks for editing past the missing button. The state refuses it on the spot, so no request is
    // left waiting for a later selection.
    window->state().setPendingEdit(true);
    EXPECT_FALSE(window->state().pendingEdit());
    EXPECT_FALSE(inspector->isEditing());
}

TEST_F(BookInspectorTest, AFailedWriteShowsItsErrorAndKeepsTheDraft) {
    const auto id = addBooks({details("Kept")}).at(0);
    openWindow();
    auto* inspector = editAtOnce(id);
    // Only now, with the book added and its form open, so that the save is the one write that
    // fails.
    refuseBookWrites();
    type(inspector->form()->field(Field::title), "Typed Title");
    type(inspector->form()->field(Field::publisher), "Typed Press");
    QTest::keyClick(inspector->form()->field(Field::publisher), Qt::Key_Return);
    // The refusal comes back after Return has been handled, so the error has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return inspector->errorLabel()->isVisibleTo(inspector); }));
    EXPECT_NE(inspector->errorLabel()->text().indexOf("the catalog refused"), -1);
    // A save closes the form at once, so after the failure editing has to be open again. The form
    // is fetched anew here because it may not be the widget that was typed into.
    ASSERT_TRUE(inspector->isEditing() && inspector->form());
    EXPECT_EQ(inspector->form()->field(Field::title)->text(), "Typed Title");
    EXPECT_EQ(inspector->form()->field(Field::publisher)->text(), "Typed Press");
    // A save puts its undo step on the stack before the write lands, so the failure has to take
    // that step away again.
    EXPECT_EQ(undo()->count(), 0) << "nothing to undo";
    EXPECT_EQ(stored(id).title, "Kept");
}
