/*
 * Draws the ledger's rows, divides the viewport's width among the columns, and passes keys and
 * right-clicks on to the coordinator's list. A new viewport width is handled in two steps: the
 * flexible columns are scaled first, then the Title column takes what the others leave, coarsely
 * at once and exactly when the timer fires. The second step reads the section sizes the first one
 * has set, so their order matters. Without a coordinator the key handling gets a null list and no
 * menu opens.
 */
#include "BookTableView.hpp"

#include "BookTableCoordinator.hpp"
#include "BookTableModel.hpp"

#include "Tomery/BookGrid/GridGroupHeader.hpp"
#include "Tomery/Common/Fonts.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include "Metadata/TextTools.hpp"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tomery::app {

// The model's groupRole decides per cell: false or missing goes to the stock painting, true is
// painted here from the group roles and the display text. The option's own rectangle is used, so a
// heading reaches across the table only where its cell is spanned.
void GroupHeaderDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!index.data(BookTableModel::groupRole).toBool()) {
        // A right-aligned cell keeps half the column gap at its right, off the column that follows.
        QStyleOptionViewItem inset = option;
        if (index.data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight)
            inset.rect.adjust(0, 0, -BookTableView::columnGap / 2, 0);
        QStyledItemDelegate::paint(painter, inset, index);
        return;
    }
    // The font and pen set below would otherwise carry over to whatever is painted next with this
    // painter.
    painter->save();
    const QRect r = option.rect;
    // Group rows take no stripe: the row's own background replaces the alternate one.
    painter->fillRect(r, option.palette.color(QPalette::Base));
    const bool collapsed = index.data(BookTableModel::groupCollapsedRole).toBool();
    const QIcon chevron = symbolIcon(collapsed ? "chevron.right" : "chevron.down");
    int x = r.left() + 6;
    chevron.paint(painter, QRect(x, r.center().y() - 6, 12, 12));
    x += 12 + 6;
    const QFont nameFont = fonts::system(13, QFont::DemiBold);
    const QFont countFont = fonts::digits(12);
    const QString count = QString::fromStdString(metadata::text::countText(index.data(BookTableModel::groupCountRole).toLongLong()));
    const int countWidth = QFontMetrics(countFont).horizontalAdvance(count);
    // The count is measured first, so a long name is shortened and the count stays whole. In a
    // 400-wide row starting at 0, x is 24 and right() is 399; a count 20 wide leaves 399 - 8 - 24
    // - 6 - 20 = 341 for the name. In a very narrow row the room stops at 0.
    const int nameRoom = std::max(r.right() - 8 - x - 6 - countWidth, 0);
    const QString name = QFontMetrics(nameFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameRoom);
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(QPalette::Text));
    const QRect nameRect(x, r.top(), QFontMetrics(nameFont).horizontalAdvance(name), r.height());
    painter->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft, name);
    painter->setFont(countFont);
    painter->setPen(option.palette.color(QPalette::PlaceholderText));
    painter->drawText(QRect(nameRect.right() + 6, r.top(), countWidth + 2, r.height()), Qt::AlignVCenter | Qt::AlignLeft, count);
    painter->restore();
}

BookTableView::BookTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowHeight);
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    setItemDelegate(new GroupHeaderDelegate(this));
    // Starting a running timer begins its interval again, so a run of resizes ends in one exact
    // fit.
    exactFit_.setSingleShot(true);
    exactFit_.setInterval(150);
    connect(&exactFit_, &QTimer::timeout, this, [this] {
        // A held mouse button is a resize still going on: the exact fit waits for its end.
        if (QGuiApplication::mouseButtons() != Qt::NoButton) {
            exactFit_.start();
            return;
        }
        fitTitleColumn(1);
    });
}

int BookTableView::columnWidth(LedgerColumn column) const {
    return horizontalHeader()->sectionSize(static_cast<int>(column));
}

// Takes the width without the gap and rounds it up: 80.2 becomes a section of 81 + 12 = 93.
// columnWidth returns the whole section, so passing its result back in here would add the gap a
// second time.
void BookTableView::setColumnWidth(LedgerColumn column, double width) {
    horizontalHeader()->resizeSection(static_cast<int>(column), static_cast<int>(std::ceil(width)) + columnGap);
}

void BookTableView::fitTitleColumn(int step) {
    if (!model()) return;
    const int title = static_cast<int>(LedgerColumn::title);
    int others = 0;
    for (int c = 0; c < model()->columnCount(); ++c)
        if (c != title && !isColumnHidden(c)) others += horizontalHeader()->sectionSize(c);
    // The Title column's own width: the free width less its gap, in whole steps, never below the minimum.
    const int free = viewport()->width() - others - columnGap;
    // With a 900-wide viewport and 500 taken by the others, free is 388: a step of 40 gives 360
    // and a section of 372, a step of 1 gives 388 and a section of 400. A negative free width ends
    // at the minimum. The step must not be 0.
    int target = (free / step) * step;
    target = std::max(target, static_cast<int>(ledger::info(LedgerColumn::title).minimumWidth));
    const int section = target + columnGap;
    if (std::abs(section - horizontalHeader()->sectionSize(title)) >= 1) horizontalHeader()->resizeSection(title, section);
}

// Starts from the standard widths in the column table, not from the flexible sections as they
// stand, so a ledger that grows again gives these columns back what they lost. With no flexible
// column shown, nothing changes.
void BookTableView::shareWidthWithTitle(int width) {
    if (!model()) return;
    const int title = static_cast<int>(LedgerColumn::title);
    int fixed = 0;
    double flexible = 0;
    std::vector<int> shared;
    for (int c = 0; c < model()->columnCount(); ++c) {
        if (c == title || isColumnHidden(c) || c >= static_cast<int>(ledger::allColumns.size())) continue;
        const auto& info = ledger::info(ledger::allColumns[static_cast<std::size_t>(c)]);
        // These sections are counted with their gap inside, the flexible widths without it; that
        // is why room takes off one more gap for each shared column.
        if (info.userResizingOnly) {
            fixed += horizontalHeader()->sectionSize(c);
        } else {
            flexible += info.width;
            shared.push_back(c);
        }
    }
    if (shared.empty() || flexible <= 0) return;
    const double room = width - fixed - (ledger::info(LedgerColumn::title).width + columnGap) -
                        static_cast<double>(shared.size()) * columnGap;
    // One scale for all of them; a column held at its minimum leaves the rest of the room to the others.
    const auto infoOf = [](int c) -> const LedgerColumnInfo& {
        return ledger::info(ledger::allColumns[static_cast<std::size_t>(c)]);
    };
    double scale = 1;
    std::vector<bool> atMinimum(shared.size(), false);
    // Holding a column at its minimum leaves less for the rest, so the scale is worked out again.
    // With a room of 216 for widths 130, 150, 110 and 64, the first scale 216/454 would put the
    // last at 30, so it is held at 44; then 172/390 gives 57, 66 and 48. Each round that goes on
    // holds at least one more column, so size + 1 rounds are enough.
    for (std::size_t round = 0; round <= shared.size(); ++round) {
        double scalable = 0, held = 0;
        for (std::size_t i = 0; i < shared.size(); ++i) {
            if (atMinimum[i]) held += infoOf(shared[i]).minimumWidth;
            else scalable += infoOf(shared[i]).width;
        }
        // The limit of 1 keeps columns from growing past their standard width and leaves spare
        // room to the title; the limit of 0 covers a room the held columns have already used up.
        scale = scalable > 0 ? std::clamp((room - held) / scalable, 0.0, 1.0) : 0.0;
        bool changed = false;
        for (std::size_t i = 0; i < shared.size(); ++i)
            if (!atMinimum[i] && infoOf(shared[i]).width * scale < infoOf(shared[i]).minimumWidth)
                atMinimum[i] = changed = true;
        if (!changed) break;
    }
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const auto& info = infoOf(shared[i]);
        const double shown = atMinimum[i] ? info.minimumWidth : std::max(info.minimumWidth, std::floor(info.width * scale));
        const int section = static_cast<int>(shown) + columnGap;
        if (horizontalHeader()->sectionSize(shared[i]) != section) horizontalHeader()->resizeSection(shared[i], section);
    }
}

// Height-only changes stop at the width check.
void BookTableView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    const int width = viewport()->width();
    if (width > 0 && width != fittedWidth_) {
        fittedWidth_ = width;
        shareWidthWithTitle(width);
        fitTitleColumn(40);
        exactFit_.start();
    }
}

// The keys are offered the event before the table, which sees only what they leave. The
// coordinator pointer turns null when its object is destroyed, hence the test on each call.
bool BookTableView::event(QEvent* event) {
    if (keys_.shortcutOverride(event, coordinator_ ? &coordinator_->list() : nullptr, hasFocus())) return true;
    return QTableView::event(event);
}

void BookTableView::keyPressEvent(QKeyEvent* event) {
    if (keys_.keyPress(*event, coordinator_ ? &coordinator_->list() : nullptr, hasFocus())) return;
    QTableView::keyPressEvent(event);
}

void BookTableView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    QuickLookPanel::shared().setSource(this);
}

void BookTableView::contextMenuEvent(QContextMenuEvent* event) {
    if (!coordinator_) return;
    const int row = rowAt(event->pos().y());
    std::unique_ptr<QMenu> menu;
    if (const auto group = coordinator_->model().groupAt(row)) {
        menu = coordinator_->list().groupMenu(*group);
    } else if (const auto book = coordinator_->model().bookIndex(row)) {
        menu = coordinator_->list().contextMenu(*book);
    }
    if (!menu) return;
    // popup returns while the menu is still open, so a menu still owned by the local pointer would
    // be destroyed at once; from here on closing it deletes it.
    auto* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->popup(event->globalPos());
    event->accept();
}

}  // namespace tomery::app
