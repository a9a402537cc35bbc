#pragma once
// The ledger's table: one line per book, group header rows spanning the table and drawn with a chevron, the title
// and the count. It opens books on Return, Space and double-click, shows the book or series menu on a right-click,
// offers the book commands' key equivalents while it has the focus, becomes the Quick Look panel's list when it
// takes the focus, and fits the Title column to the width the other shown columns leave free (in 40-point steps
// while the width changes, exactly 0.15 s after the last change, and not while a mouse button is held). Column widths here include the 12-point gap that
// separates columns. GUI thread only.
#include "LedgerColumns.hpp"

#include "Tomery/BookList/ListKeys.hpp"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

namespace tomery::app {

class BookTableCoordinator;

// Draws group header rows on the plain background (no stripe): chevron, name (semibold 13) and count (12,
// secondary), 6 apart.
class GroupHeaderDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class BookTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int columnGap = 12;
    static constexpr int rowHeight = 28;

    explicit BookTableView(QWidget* parent = nullptr);

    void setCoordinator(BookTableCoordinator* coordinator) { coordinator_ = coordinator; }
    BookTableCoordinator* coordinator() const { return coordinator_; }

    // The section of a column (its width plus the gap).
    int columnWidth(LedgerColumn column) const;
    void setColumnWidth(LedgerColumn column, double width);
    // Fits the Title column to the free width, rounded down to whole steps, never below its minimum.
    void fitTitleColumn(int step);
    // On a ledger too narrow for every column's width, the columns the person alone sizes keep theirs and the
    // others give up width, down to their minimum, before the title falls below its own width.
    void shareWidthWithTitle(int width);
    // The width the Title column was last fitted for.
    int fittedWidth() const { return fittedWidth_; }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<BookTableCoordinator> coordinator_;
    ListKeys keys_;
    int fittedWidth_ = 0;
    QTimer exactFit_;
};

}  // namespace tomery::app
