/*
 * Shows the books as a scrolling grid, keeping widgets just for what the layout reports as
 * visible. Scrolling, resizing and reloading all lead to layoutNow, which brings the layout up to
 * date and calls placeElements to match widgets with elements, taking spare ones from two pools.
 * The coordinator supplies the item count and fills the widgets. Mouse and keyboard work out a new
 * selection and pass it through userSelected, which updates the cells and then tells the
 * coordinator. Layout and selection use content coordinates, widgets use viewport ones, and the
 * scroll bar's value is the difference between them.
 */
#include "BookCollectionView.hpp"

#include "BookGridCoordinator.hpp"

#include "Tomery/Common/KeyPress.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/Common/ScrollBarPicture.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace tomery::app {

BookCollectionView::BookCollectionView(CoverSize covers, bool captions, QWidget* parent)
    : QAbstractScrollArea(parent), layout_(covers, captions) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(40);
    keepScrollBarPicture(*verticalScrollBar());
    // One interval of 50 ms per check: settleStep starts the timer again for as long as the width
    // keeps changing.
    settleTimer_.setSingleShot(true);
    settleTimer_.setInterval(50);
    connect(&settleTimer_, &QTimer::timeout, this, &BookCollectionView::settleStep);
    glide_.setDuration(200);
    glide_.setEasingCurve(QEasingCurve::OutQuad);
    glide_.setStartValue(0.0);
    glide_.setEndValue(1.0);
    // Moves each gliding widget along the straight line between its two frames. From x 100 to 300
    // at an eased value of 0.25 it stands at 150; width and height are mixed in the same way.
    connect(&glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        for (const auto& [widget, frames] : glideFrames_) {
            const auto& [from, to] = frames;
            const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
            widget->setGeometry(mix(from.x(), to.x()), mix(from.y(), to.y()), mix(from.width(), to.width()),
                                mix(from.height(), to.height()));
        }
    });
    // Qt emits this when the glide runs to its end and not when it is stopped midway, so the
    // places that call stop() clear the frames themselves.
    connect(&glide_, &QVariantAnimation::finished, this, [this] { glideFrames_.clear(); });
}

double BookCollectionView::visibleTop() const { return verticalScrollBar()->value(); }

QRectF BookCollectionView::visibleRect() const {
    return QRectF(0, visibleTop(), viewport()->width(), viewport()->height());
}

QPoint BookCollectionView::toContent(const QPoint& p) const { return p + QPoint(0, verticalScrollBar()->value()); }

void BookCollectionView::applyColorSpace() {
    // Qt shows no screen colour profile: covers are drawn in sRGB on every screen.
    if (!window() || !window()->windowHandle() || !coordinator_) return;
    if (const auto* covers = coordinator_->covers(); covers && covers->loader) covers->loader->useColorSpace("srgb");
}

void BookCollectionView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // The view can be shown many times, and the unique connection keeps the slot from being
    // connected once more each time.
    if (auto* handle = window()->windowHandle())
        connect(handle, &QWindow::screenChanged, this, &BookCollectionView::applyColorSpace, Qt::UniqueConnection);
    applyColorSpace();
    layoutNow();
}

// Puts every widget back and hides it at once, unlike placeElements, which hides just what finds
// no new use.
void BookCollectionView::recycleAll() {
    for (auto& [index, cell] : cells_) {
        cell->prepareForReuse();
        cell->hide();
        cellPool_.push_back(cell);
    }
    cells_.clear();
    for (auto& [index, header] : headers_) {
        header->hide();
        headerPool_.push_back(header);
    }
    headers_.clear();
}

// The cell may still be visible and show its former book at its old place, so the caller has to
// configure it and give it a frame. A new cell is owned by the viewport through Qt's parent link.
BookCellView* BookCollectionView::dequeueCell() {
    if (!cellPool_.empty()) {
        auto* cell = cellPool_.back();
        cellPool_.pop_back();
        return cell;
    }
    return new BookCellView(viewport());
}

GridGroupHeader* BookCollectionView::dequeueHeader() {
    if (!headerPool_.empty()) {
        auto* header = headerPool_.back();
        headerPool_.pop_back();
        return header;
    }
    return new GridGroupHeader(viewport());
}

void BookCollectionView::reloadData() {
    glide_.stop();
    glideFrames_.clear();
    // The shown widgets stay where they are and are configured again for whatever their index now holds.
    reconfigure_ = true;
    const auto count = coordinator_ ? coordinator_->numberOfItems() : 0;
    // Indexes past the new end are dropped, and without a coordinator that means all of them. The
    // coordinator is not told, since this is no choice of the user.
    std::erase_if(selection_, [count](std::int64_t i) { return i >= count; });
    layout_.invalidate();
    layoutNow();
}

void BookCollectionView::updateScrollRange() {
    // Rounded up so that the last fraction of a row can be reached: content 2400.5 high in a
    // viewport of 600 gives a range up to 1801.
    const int height = static_cast<int>(std::ceil(layout_.contentSize().height()));
    auto* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // A shorter range can change the scroll bar's value, which calls layoutNow again through
    // scrollContentsBy; inside a layout the guard there ends that call.
    bar->setRange(0, std::max(height - viewport()->height(), 0));
}

// Brings the layout up to date and then the widgets. The order matters: first decide whether a new
// width is to settle, then invalidate, then prepare, and place the elements last, when the frames
// and the scroll range are final.
void BookCollectionView::layoutNow() {
    if (inLayout_) return;
    inLayout_ = true;
    // A glide belongs to the layout it was made for: whatever lays out again puts every widget at its frame.
    if (!glideFrames_.empty() || isGliding()) {
        glide_.stop();
        glideFrames_.clear();
    }
    // Viewport widths are whole numbers, so comparing these doubles exactly is sound.
    const double current = viewport()->width();
    const bool heldButton = QGuiApplication::mouseButtons() != Qt::NoButton;
    // A width change with no mouse button held keeps the old columns until the width comes to
    // rest. While a button is down, or on the first layout, the new width is used at once.
    if (!settling_ && layout_.isValid() && current != layout_.width() && layout_.width() > 0 &&
        UniformGridLayout::settlesWidth && !heldButton)
        startSettling();
    if (!settling_ && current != layout_.width()) layout_.invalidate();
    if (layout_.isValid() && layout_.shouldInvalidate(QRectF(0, visibleTop(), layout_.width(), viewport()->height())))
        layout_.invalidate();
    if (!layout_.isValid()) {
        const auto count = coordinator_ ? coordinator_->numberOfItems() : 0;
        // While settling, a layout made invalid for another reason is prepared again at its old
        // width, so the columns do not jump before settleStep decides.
        layout_.prepare(settling_ ? layout_.width() : current, count);
        updateScrollRange();
    }
    placeElements();
    inLayout_ = false;
}

// Matches widgets to the visible elements in passes: keep those whose index is still visible,
// return the rest to the pools, fill the new indexes from the pools, hide what is left over, and
// last set the frames.
void BookCollectionView::placeElements() {
    const QRectF visible = visibleRect();
    const auto elements = layout_.elements(visible, visible);
    const int dy = verticalScrollBar()->value();
    std::map<std::int64_t, BookCellView*> cells;
    std::map<std::int64_t, GridGroupHeader*> headers;
    // The pointers lead into `elements`, which must stay unchanged until this method ends.
    std::vector<std::pair<std::int64_t, const UniformGridLayout::Element*>> newBooks, newHeaders;
    for (const auto& e : elements) {
        if (e.hidden) continue;
        if (e.kind == UniformGridLayout::Element::Kind::book) {
            if (auto found = cells_.find(e.index); found != cells_.end()) {
                cells.emplace(e.index, found->second);
                // A cell that stays visible is filled again just after reloadData; plain scrolling
                // leaves it alone.
                if (reconfigure_ && coordinator_) coordinator_->configureItem(found->second, e.index);
                found->second->setSelected(selection_.contains(e.index));
                // Taking out what is kept means that `cells_` ends up holding exactly the cells
                // that scrolled away.
                cells_.erase(found);
            } else {
                newBooks.emplace_back(e.index, &e);
            }
        } else {
            if (auto found = headers_.find(e.index); found != headers_.end()) {
                headers.emplace(e.index, found->second);
                if (reconfigure_ && coordinator_) coordinator_->configureHeader(found->second, e.index);
                headers_.erase(found);
            } else {
                newHeaders.emplace_back(e.index, &e);
            }
        }
    }
    // What scrolled away goes back to the pools first; it is hidden only when nothing takes it in this pass, so a
    // scroll moves widgets instead of hiding and showing them.
    for (auto& [index, cell] : cells_) {
        // Stops the load for the book that left, before the cell is handed to another one.
        cell->prepareForReuse();
        cellPool_.push_back(cell);
    }
    cells_.clear();
    for (auto& [index, header] : headers_) headerPool_.push_back(header);
    headers_.clear();
    for (const auto& [index, e] : newBooks) {
        // Runs after the pools were filled, so a cell that left at one edge can serve a book
        // coming in at the other.
        auto* cell = dequeueCell();
        cells.emplace(index, cell);
        if (coordinator_) coordinator_->configureItem(cell, index);
        cell->setSelected(selection_.contains(index));
    }
    for (const auto& [index, e] : newHeaders) {
        auto* header = dequeueHeader();
        headers.emplace(index, header);
        if (coordinator_) coordinator_->configureHeader(header, index);
    }
    // What is still in a pool now has no element in this pass, and would otherwise stay on screen
    // at its old place.
    for (auto* cell : cellPool_)
        if (cell->isVisible()) cell->hide();
    for (auto* header : headerPool_)
        if (header->isVisible()) header->hide();
    cells_ = std::move(cells);
    headers_ = std::move(headers);
    // Cleared once all kept widgets have been filled again, so that one reload leads to one such
    // pass.
    reconfigure_ = false;
    for (const auto& e : elements) {
        if (e.hidden) continue;
        // Moves the frame from content to viewport coordinates and widens it to whole pixels, so
        // no fraction of an element is cut off.
        const QRect frame = e.frame.translated(0, -dy).toAlignedRect();
        QWidget* widget = nullptr;
        if (e.kind == UniformGridLayout::Element::Kind::book) {
            // Every element that is not hidden got a widget in the passes above, so at() finds
            // one.
            auto* cell = cells_.at(e.index);
            if (!glideFrames_.contains(cell)) cell->setItemFrame(frame);
            widget = cell;
        } else {
            auto* header = headers_.at(e.index);
            if (!glideFrames_.contains(header)) header->setGeometry(frame);
            widget = header;
        }
        // Shown after the frame is set, so the widget does not appear first at the place it last
        // had.
        if (!widget->isVisible()) widget->show();
    }
}

// Updates the view without telling the coordinator, which userSelected does. An empty selection
// also drops the anchor, so the next Shift click selects a single book instead of a range from a
// forgotten one.
void BookCollectionView::setSelectionIndexes(const std::vector<std::int64_t>& indexes) {
    selection_ = std::set<std::int64_t>(indexes.begin(), indexes.end());
    for (auto& [index, cell] : cells_) cell->setSelected(selection_.contains(index));
    if (selection_.empty()) anchor_.reset();
}

// Asks the layout for what touches a 1 x 1 square at the point, then tests the point itself. Gaps,
// headers and hidden books give no index.
std::optional<std::int64_t> BookCollectionView::itemAt(const QPoint& viewportPoint) const {
    const QPointF point = toContent(viewportPoint);
    for (const auto& e : layout_.elementsWithin(QRectF(point, QSizeF(1, 1))))
        if (e.kind == UniformGridLayout::Element::Kind::book && !e.hidden && e.frame.contains(point)) return e.index;
    return std::nullopt;
}

void BookCollectionView::scrollToY(double y) {
    // Negative targets become 0 here; the scroll bar limits the other end to its own range.
    verticalScrollBar()->setValue(static_cast<int>(std::lround(std::max(y, 0.0))));
}

void BookCollectionView::scrollToTop() { verticalScrollBar()->setValue(0); }

void BookCollectionView::scrollItemToCentre(std::int64_t index) {
    const QRectF frame = layout_.itemFrame(index);
    // A frame centred at 1000 in a viewport 600 high scrolls to 700. Near the ends the limits win
    // and the item sits off centre.
    scrollToY(frame.center().y() - viewport()->height() / 2.0);
}

void BookCollectionView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone leaves the layout valid, and layoutNow then does not touch the
    // range, so it is updated here.
    if (layout_.isValid()) updateScrollRange();
    layoutNow();
}

// The viewport's pixels are not shifted; the widgets are given new frames for the new scroll
// value.
void BookCollectionView::scrollContentsBy(int, int) { layoutNow(); }

void BookCollectionView::startSettling() {
    settling_ = true;
    lastSeenWidth_ = viewport()->width();
    settleTimer_.start();
}

// Waits until the width has stayed the same for a whole interval, then lays out at the new one. If
// the number of columns changes while scrolled down, the view jumps so that the book at the top
// stays near it; otherwise the widgets glide to their new frames.
void BookCollectionView::settleStep() {
    const double current = viewport()->width();
    if (current != lastSeenWidth_) {
        lastSeenWidth_ = current;
        settleTimer_.start();
        return;
    }
    // Must come before layoutNow, which keeps the old width for as long as this is set.
    settling_ = false;
    const double anchorY = visibleTop();
    // The columns and the topmost item describe the old layout and have to be read before it is
    // invalidated.
    const int columns = layout_.current().columns;
    const auto anchor = layout_.itemAt(anchorY);
    const auto next = UniformGridLayout::metrics(current, layout_.covers(), layout_.captions());
    if (anchorY > 0 && next.columns != columns) {
        layout_.invalidate();
        layoutNow();
        // Leaves 20 above the anchored item, so that it does not stick to the upper edge.
        scrollToY(layout_.itemFrame(anchor).top() - 20);
        return;
    }
    // The old frames are noted by widget before the new layout moves everything. A widget missing
    // here was not on screen before, so it appears at its final place without a glide.
    std::map<QWidget*, QRect> before;
    for (auto& [index, cell] : cells_) before.emplace(cell, cell->geometry());
    for (auto& [index, header] : headers_) before.emplace(header, header->geometry());
    layout_.invalidate();
    layoutNow();
    glideFrames_.clear();
    const auto glide = [&](QWidget* widget) {
        if (auto found = before.find(widget); found != before.end() && found->second != widget->geometry()) {
            // The widget already stands at its new frame; both ends are recorded and it is put
            // back, so the animation starts from where it was seen.
            glideFrames_.emplace(widget, std::pair{found->second, widget->geometry()});
            widget->setGeometry(found->second);
        }
    };
    for (auto& [index, cell] : cells_) glide(cell);
    for (auto& [index, header] : headers_) glide(header);
    if (!glideFrames_.empty()) glide_.start();
}

// The way in for each selection made by mouse or keyboard. An equal selection returns early, so
// the coordinator hears of real changes, and it hears of them after the cells have been updated.
void BookCollectionView::userSelected(std::set<std::int64_t> selection) {
    if (selection == selection_) return;
    setSelectionIndexes({selection.begin(), selection.end()});
    if (coordinator_) coordinator_->didChangeSelection(selection_);
}

bool BookCollectionView::event(QEvent* event) {
    // Qt sends a shortcut override ahead of the key press itself; accepting it makes the key
    // arrive here instead of setting off a shortcut.
    if (keys_.shortcutOverride(event, coordinator_ ? &coordinator_->list() : nullptr, hasFocus())) return true;
    return QAbstractScrollArea::event(event);
}

void BookCollectionView::keyPressEvent(QKeyEvent* event) {
    if (keys_.keyPress(*event, coordinator_ ? &coordinator_->list() : nullptr, hasFocus())) return;
    const int key = event->key();
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    const auto modifiers = event->modifiers() & keys::counted;
    // Arrows alone or with Shift move through the books; other combinations are left to the scroll
    // area.
    if (arrow && (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier)) {
        moveCurrent(key, modifiers == Qt::ShiftModifier);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

// Finds the book to go to, selects it or extends the range to it, and scrolls just far enough to
// show it. When there is none in that direction, `to` stays at the starting book.
void BookCollectionView::moveCurrent(int key, bool extend) {
    const auto count = coordinator_ ? coordinator_->numberOfItems() : 0;
    if (count == 0) return;
    // Starts from the last book clicked or moved to, else from the highest selected index, else
    // from -1, which leads to the first book.
    std::int64_t from = current_.value_or(selection_.empty() ? -1 : *selection_.rbegin());
    std::int64_t to = from;
    const auto visibleBook = [&](std::int64_t i) {
        const auto e = layout_.book(i);
        return e && !e->hidden;
    };
    if (from < 0) {
        to = 0;
    } else if (key == Qt::Key_Left || key == Qt::Key_Right) {
        const std::int64_t step = key == Qt::Key_Left ? -1 : 1;
        // Steps over hidden books, so one press reaches the next one shown; at either end nothing
        // is found.
        for (auto i = from + step; i >= 0 && i < count; i += step)
            if (visibleBook(i)) {
                to = i;
                break;
            }
    } else {
        // The shown book nearest in x in the first row above or below that has one.
        const QRectF frame = layout_.itemFrame(from);
        // Probes at half the distance between rows. If item and gap make 260, the lines lie 130,
        // 260 and so on from the centre, and the second falls on the centre of an adjacent row.
        // Rows with headers or hidden books alone yield nothing, and the scan goes on past them.
        const double step = (layout_.current().itemHeight + UniformGridLayout::rowGap) / 2;
        const double direction = key == Qt::Key_Up ? -1 : 1;
        for (double y = frame.center().y() + direction * step; y >= 0 && y <= layout_.contentSize().height();
             y += direction * step) {
            std::optional<std::int64_t> nearest;
            double distance = 0;
            for (const auto& e : layout_.elementsWithin(QRectF(0, y, layout_.width(), 1))) {
                if (e.kind != UniformGridLayout::Element::Kind::book || e.hidden || e.index == from) continue;
                // The layout may report elements beside the thin strip, so the line itself is
                // checked against the frame.
                if (y < e.frame.top() || y > e.frame.bottom()) continue;
                const double d = std::abs(e.frame.center().x() - frame.center().x());
                // With equal distances the first one reported wins.
                if (!nearest || d < distance) {
                    nearest = e.index;
                    distance = d;
                }
            }
            if (nearest) {
                to = *nearest;
                break;
            }
        }
    }
    // The start itself can be hidden, or the first book when nothing was current; then the
    // selection stays as it is.
    if (!visibleBook(to)) return;
    current_ = to;
    // The range replaces the selection and the anchor stays put: with the anchor at 3, moving to 6
    // selects 3 to 6, and moving back to 5 drops 6 again. Hidden books in between are left out.
    if (extend && anchor_) {
        std::set<std::int64_t> range;
        for (auto i = std::min(*anchor_, to); i <= std::max(*anchor_, to); ++i)
            if (visibleBook(i)) range.insert(i);
        userSelected(std::move(range));
    } else {
        anchor_ = to;
        userSelected({to});
    }
    const QRectF frame = layout_.itemFrame(to);
    // A book already wholly in view causes no scrolling; otherwise the nearer edge is brought in
    // with the layout's margin beside it.
    if (frame.top() < visibleTop()) scrollToY(frame.top() - UniformGridLayout::margin);
    else if (frame.bottom() > visibleTop() + viewport()->height())
        scrollToY(frame.bottom() + UniformGridLayout::margin - viewport()->height());
}

void BookCollectionView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    QuickLookPanel::shared().setSource(this);
}

void BookCollectionView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // What an earlier click left behind must not reach a new press. The second press of a double
    // click comes as a double click event and so keeps `narrowed_`.
    narrowing_.reset();
    narrowed_.reset();
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const auto hit = itemAt(event->position().toPoint());
    const auto modifiers = event->modifiers() & keys::counted;
    if (hit) {
        current_ = *hit;
        if (modifiers & Qt::ControlModifier) {
            auto selection = selection_;
            // Ctrl toggles: erase returns 0 for a book that was not selected, which is then added.
            // If the last one is removed, the empty selection drops the anchor set here as well.
            if (!selection.erase(*hit)) selection.insert(*hit);
            anchor_ = *hit;
            userSelected(std::move(selection));
        } else if ((modifiers & Qt::ShiftModifier) && anchor_) {
            std::set<std::int64_t> range;
            for (auto i = std::min(*anchor_, *hit); i <= std::max(*anchor_, *hit); ++i) {
                const auto e = layout_.book(i);
                if (e && !e->hidden) range.insert(i);
            }
            userSelected(std::move(range));
        } else {
            anchor_ = *hit;
            // Pressing one of several selected books changes nothing yet, since a drag may follow
            // that is to carry them all. The release narrows the selection if no drag began.
            if (!selection_.contains(*hit)) userSelected({*hit});
            else if (selection_.size() > 1) narrowing_ = Narrowing{*hit, event->position().toPoint()};
        }
        return;
    }
    // A press between books starts a rubber band; without Ctrl or Shift it clears the selection first.
    bandOrigin_ = toContent(event->position().toPoint());
    // The books the band adds to. With nothing held it is empty, so the next line clears the
    // selection, and it stays fixed until the band ends.
    bandBase_ = (modifiers & (Qt::ControlModifier | Qt::ShiftModifier)) ? selection_ : std::set<std::int64_t>{};
    userSelected(bandBase_);
}

void BookCollectionView::mouseMoveEvent(QMouseEvent* event) {
    if (narrowing_ && (event->position().toPoint() - narrowing_->origin).manhattanLength() >=
                          QApplication::startDragDistance())
        narrowing_.reset();  // a drag keeps the whole selection
    if (!bandOrigin_) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    // Both corners are in content coordinates, so the band's start stays with the books if the
    // view scrolls during the drag.
    const QPoint here = toContent(event->position().toPoint());
    const QRect band = QRect(*bandOrigin_, here).normalized();
    if (!band_) band_ = new QRubberBand(QRubberBand::Rectangle, viewport());
    band_->setGeometry(band.translated(0, -verticalScrollBar()->value()));
    band_->show();
    // Starts from the base on every move and not from the current selection, so a book the band
    // has left again is deselected.
    auto selection = bandBase_;
    for (const auto& e : layout_.elementsWithin(QRectF(band)))
        if (e.kind == UniformGridLayout::Element::Kind::book && !e.hidden && e.frame.intersects(QRectF(band)))
            selection.insert(e.index);
    userSelected(std::move(selection));
}

// Ends whatever the press began. A pending narrowing that outlived the moves was a plain click and
// leaves just that book selected.
void BookCollectionView::mouseReleaseEvent(QMouseEvent* event) {
    if (narrowing_ && event->button() == Qt::LeftButton) {
        const auto book = narrowing_->book;
        narrowing_.reset();
        if (selection_.contains(book) && selection_.size() > 1) {
            // Takes a copy of the selection before the next line replaces it, so that a double
            // click can bring it back.
            narrowed_.emplace(book, selection_);
            userSelected({book});
        }
    }
    bandOrigin_.reset();
    if (band_) band_->hide();
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void BookCollectionView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !coordinator_) return;
    const auto hit = itemAt(event->position().toPoint());
    if (!hit) return;
    // The first click of a double click on a selected book narrowed the selection: it opens the whole of it.
    if (narrowed_ && narrowed_->first == *hit) userSelected(narrowed_->second);
    narrowed_.reset();
    auto& list = coordinator_->list();
    const auto targets = list.state.openTargets(*hit);
    list.open(targets, (event->modifiers() & Qt::AltModifier) ? BookOpener::Kind::newWindow : BookOpener::Kind::quick);
}

void BookCollectionView::contextMenuEvent(QContextMenuEvent* event) {
    if (!coordinator_) return;
    const auto hit = itemAt(event->pos());  // viewport coordinates
    if (!hit) return;
    auto menu = coordinator_->list().contextMenu(*hit);
    if (!menu) return;
    // popup returns at once while the menu stays open, so the unique pointer gives it up and the
    // menu deletes itself on closing.
    auto* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->popup(event->globalPos());
    event->accept();
}

}  // namespace tomery::app
