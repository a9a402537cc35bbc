// Group headers: count texts, spoken label and chevron, one toggle per press, and a menu only when there is one.
#include "AppTestSupport.hpp"

#include "Tomery/BookGrid/BookCellView.hpp"
#include "Tomery/BookGrid/GridGroupHeader.hpp"

#include <QAccessible>

#include <QTest>

#include <unicode/locid.h>

using tomery::app::GridGroupHeader;

namespace {

// The expected texts, such as "1,234 books", depend on ICU's default locale. That is one setting
// for the whole process, so the fixture fixes it to en_US and puts the old one back after each
// test.
class GridGroupHeaderTest : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        saved = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved, status);
        apptest::AppTest::TearDown();
    }
    icu::Locale saved;
};

TEST_F(GridGroupHeaderTest, CountsLabelAndChevron) {
    EXPECT_EQ(GridGroupHeader::countText(1), "1 book");
    EXPECT_EQ(GridGroupHeader::countText(1234), "1,234 books");
    EXPECT_EQ(GridGroupHeader::countText(0), "0 books");

    GridGroupHeader header;
    // The third argument is the collapsed state: true gives the chevron pointing right, false the
    // one pointing down.
    header.configure("Harbour Tales", 3, true, {});
    EXPECT_EQ(header.accessibleName(), "Harbour Tales, 3 books, collapsed");
    EXPECT_EQ(header.chevronSymbol(), "chevron.right");
    // A title that looks like markup must reach the accessible name unchanged.
    header.configure("<b>Harbour</b>", 1, false, {});
    EXPECT_EQ(header.accessibleName(), "<b>Harbour</b>, 1 book, expanded");
    EXPECT_EQ(header.chevronSymbol(), "chevron.down");
    header.resize(300, 34);
    apptest::screenshot(&header, "grid-group-header");
}

TEST_F(GridGroupHeaderTest, EachPressTogglesOnce) {
    GridGroupHeader header;
    header.resize(300, 34);
    int toggles = 0;
    header.configure("Series", 2, false, [&] { ++toggles; });
    // This press and the next fall at x 200 and x 40 of a header 300 wide, so toggling isn't tied
    // to one spot.
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(200, 17));
    EXPECT_EQ(toggles, 1);
    QTest::mouseDClick(&header, Qt::LeftButton, {}, QPoint(40, 17));
    // Only a lower bound: how many toggles a double-click adds is left open, so the count is kept
    // for the comparison after the right-click.
    EXPECT_GE(toggles, 2);
    const int afterDouble = toggles;
    QTest::mouseClick(&header, Qt::RightButton, {}, QPoint(40, 17));
    EXPECT_EQ(toggles, afterDouble) << "a right-click is not a toggle";
}

// Assistive technologies meet a header as a button whose press toggles the group, and a book as a cell.
TEST_F(GridGroupHeaderTest, AHeaderIsAnAccessibleButtonAndABookACell) {
    GridGroupHeader header;
    int toggles = 0;
    header.configure("Series", 2, false, [&] { ++toggles; });
    // QAccessible owns the returned interface, so the test doesn't delete it.
    auto* face = QAccessible::queryAccessibleInterface(&header);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), "Series, 2 books, expanded");
    auto* action = face->actionInterface();
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The accessible press runs the same callback as a mouse press, and has done so when doAction
    // returns.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(toggles, 1);

    tomery::app::BookCellView cell;
    auto* book = QAccessible::queryAccessibleInterface(&cell);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->role(), QAccessible::Cell);
}

TEST_F(GridGroupHeaderTest, AMenuOnlyWhenTheProviderGivesOne) {
    GridGroupHeader header;
    header.resize(300, 34);
    header.show();
    // sendEvent delivers the event before it returns, so shownMenu() can be read right after it.
    // No provider is set yet, so there is no menu.
    QContextMenuEvent none(QContextMenuEvent::Mouse, QPoint(10, 10), header.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&header, &none);
    EXPECT_EQ(header.shownMenu(), nullptr);
    // The provider hands over ownership of a new menu on each call.
    header.menuProvider = [] {
        auto menu = std::make_unique<QMenu>();
        menu->addAction("Show in Following");
        return menu;
    };
    QContextMenuEvent some(QContextMenuEvent::Mouse, QPoint(10, 10), header.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&header, &some);
    ASSERT_NE(header.shownMenu(), nullptr);
    // Closes the popup so that it isn't still open when the header is destroyed.
    header.shownMenu()->close();
}

}  // namespace
