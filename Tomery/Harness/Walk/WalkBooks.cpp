/*
 * Turns a book's title into a point to click. The title becomes a position in the list driver's
 * rows; bookPoint then tries the cover grid and falls back on the ledger table, where displayRow
 * maps the position through the groups. Both ways scroll, pause, check that their widgets still
 * exist, and only then map a viewport point to the window. emptyPoint needs the grid and gives
 * none without it.
 */
#include "WalkBooks.hpp"

#include "WalkSearch.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookList/BookListDriver.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include "Catalog/Queries/BookGroups.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <QScrollBar>

namespace tomery::app::walk {

std::optional<std::int64_t> positionOf(const std::vector<catalog::BookRow>& rows, const QString& title) {
    const QString wanted = title.normalized(QString::NormalizationForm_C);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (QString::fromStdString(rows[i].title).normalized(QString::NormalizationForm_C) == wanted)
            return static_cast<std::int64_t>(i);
    return std::nullopt;
}

std::optional<std::int64_t> displayRow(const catalog::BookGroups& groups, std::int64_t position) {
    if (!groups.isGrouped()) return position;
    return groups.rowOfBook(position);
}

Task<std::optional<QPointF>> bookPoint(QString title, QPointer<QWidget> window) {
    if (!window) co_return std::nullopt;
    auto* driver = listDriver(window);
    if (!driver) co_return std::nullopt;
    const auto position = positionOf(driver->state.rows, title);
    if (!position) co_return std::nullopt;
    const std::int64_t n = *position;

    // The cover grid: the item's frame as it is now, then the scroll that centres it.
    if (QPointer<BookCollectionView> grid = collectionView(contentView(window))) {
        auto& layout = grid->gridLayout();
        // Item frames are only read from a valid layout, so a stale one is redone first. The bound
        // on n covers a grid whose layout holds fewer items than the driver has rows; the empty
        // frame then leads on to the ledger.
        if (!layout.isValid()) grid->layoutNow();
        const QRectF frame = layout.isValid() && n < layout.count() ? layout.itemFrame(n) : QRectF();
        if (!frame.isEmpty()) {
            grid->scrollItemToCentre(n);
            co_await Sleep{scrollPause};
            if (!grid || !window) co_return std::nullopt;
            // The frame is in content coordinates, so the scroll position after the pause is taken
            // off: a centre at y 2300 with the visible top at 2000 lies at 300 in the viewport.
            const QPointF inViewport = frame.center() - QPointF(0, grid->visibleTop());
            co_return grid->viewport()->mapTo(window->window(), inViewport);
        }
    }

    // The ledger: the book's display row.
    QPointer<BookTableView> table = tableView(contentView(window));
    if (!table || !table->model()) co_return std::nullopt;
    // The table's own groups are preferred, so that the row fits what the table shows.
    const auto& groups = table->coordinator() ? table->coordinator()->list().state.groups : driver->state.groups;
    const auto row = displayRow(groups, n);
    if (!row || *row >= table->model()->rowCount()) co_return std::nullopt;
    const int r = static_cast<int>(*row);
    table->scrollTo(table->model()->index(r, 0), QAbstractItemView::EnsureVisible);
    co_await Sleep{scrollPause};
    if (!table || !window) co_return std::nullopt;
    // Minus the scroll value is the row's left edge: scrolled by 30, the point lies at x = 50.
    const QPointF inViewport(-table->horizontalScrollBar()->value() + ledgerInset,
                             table->rowViewportPosition(r) + table->QTableView::rowHeight(r) / 2.0);
    co_return table->viewport()->mapTo(window->window(), inViewport);
}

std::optional<QPointF> emptyPoint(QWidget* window) {
    if (!window) return std::nullopt;
    auto* grid = collectionView(contentView(window));
    if (!grid) return std::nullopt;
    const QSize size = grid->viewport()->size();
    const QPointF inViewport(size.width() - emptyInset, size.height() - emptyInset);
    return grid->viewport()->mapTo(window->window(), inViewport);
}

}  // namespace tomery::app::walk
