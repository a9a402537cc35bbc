#pragma once
// The cover grid's view: a scroll area that shows only the books and group headers near its visible area, as
// widgets taken from pools of recycled cells ("book") and headers ("gridGroupHeader"), so the widgets alive depend
// on the viewport, never on the number of books. It keeps the selection as book indexes (click, Ctrl-click,
// Shift-click, rubber band, arrows), opens books on Return, Space and double-click, shows the book commands menu on
// a right-click, offers the book commands' key equivalents while it has the focus, and settles width changes that
// don't come from a held mouse button: it keeps the old layout until the width has stopped changing for 0.05 s,
// then glides the items to their places in 0.2 s. Every book-level decision goes to the list driver through the
// coordinator. GUI thread only.
#include "BookCellView.hpp"
#include "GridGroupHeader.hpp"
#include "UniformGridLayout.hpp"

#include "Tomery/BookList/ListKeys.hpp"

#include <QAbstractScrollArea>
#include <QPointer>
#include <QRubberBand>
#include <QTimer>
#include <QVariantAnimation>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tomery::app {

class BookGridCoordinator;

class BookCollectionView : public QAbstractScrollArea {
    Q_OBJECT
public:
    BookCollectionView(CoverSize covers, bool captions, QWidget* parent = nullptr);

    void setCoordinator(BookGridCoordinator* coordinator) { coordinator_ = coordinator; }
    BookGridCoordinator* coordinator() const { return coordinator_; }
    UniformGridLayout& gridLayout() { return layout_; }

    // Drops every shown cell and header and asks the coordinator again.
    void reloadData();
    // Lays out now: prepares an invalidated layout and places the widgets of the visible elements.
    void layoutNow();
    // Sets the selected book indexes without telling the coordinator.
    void setSelectionIndexes(const std::vector<std::int64_t>& indexes);
    const std::set<std::int64_t>& selectionIndexes() const { return selection_; }

    // The book index under a point of the viewport, if any.
    std::optional<std::int64_t> itemAt(const QPoint& viewportPoint) const;
    void scrollToTop();
    void scrollItemToCentre(std::int64_t index);
    // Scrolls so that the content height y is at the top.
    void scrollToY(double y);
    double visibleTop() const;
    QRectF visibleRect() const;

    // The shown widgets, by book or group index.
    const std::map<std::int64_t, BookCellView*>& visibleCells() const { return cells_; }
    const std::map<std::int64_t, GridGroupHeader*>& visibleHeaders() const { return headers_; }
    // Every cell widget made, shown or in the pool.
    std::size_t cellWidgetCount() const { return cells_.size() + cellPool_.size(); }
    bool isSettling() const { return settling_; }
    bool isGliding() const { return glide_.state() == QAbstractAnimation::Running; }

    // Hands the screen's colour space to the coordinator's cover loader.
    void applyColorSpace();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void updateScrollRange();
    void placeElements();
    void recycleAll();
    BookCellView* dequeueCell();
    GridGroupHeader* dequeueHeader();
    void startSettling();
    void settleStep();
    void userSelected(std::set<std::int64_t> selection);
    void moveCurrent(int key, bool extend);
    QPoint toContent(const QPoint& viewportPoint) const;

    UniformGridLayout layout_;
    QPointer<BookGridCoordinator> coordinator_;
    std::map<std::int64_t, BookCellView*> cells_;
    std::map<std::int64_t, GridGroupHeader*> headers_;
    std::vector<BookCellView*> cellPool_;
    std::vector<GridGroupHeader*> headerPool_;
    std::set<std::int64_t> selection_;
    std::optional<std::int64_t> anchor_;
    std::optional<std::int64_t> current_;
    bool inLayout_ = false;
    bool reconfigure_ = false;  // after a reload: configure the kept widgets again
    ListKeys keys_;

    // Settling and gliding.
    bool settling_ = false;
    double lastSeenWidth_ = 0;
    QTimer settleTimer_;
    QVariantAnimation glide_;
    std::map<QWidget*, std::pair<QRect, QRect>> glideFrames_;

    // Rubber band.
    QRubberBand* band_ = nullptr;
    std::optional<QPoint> bandOrigin_;  // content coordinates
    std::set<std::int64_t> bandBase_;

    // A plain press on a book of a larger selection: the book it selects alone on release, unless the press
    // moved as a drag would; and the selection such a release replaced, for a double click that follows on it.
    struct Narrowing {
        std::int64_t book;
        QPoint origin;
    };
    std::optional<Narrowing> narrowing_;
    std::optional<std::pair<std::int64_t, std::set<std::int64_t>>> narrowed_;
};

}  // namespace tomery::app
