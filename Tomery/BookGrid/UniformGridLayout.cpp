/*
 * Computes the frames of books and group headers by arithmetic, without storing a frame per book.
 * prepare fixes the metrics and the top of each group for one width and count, and the other
 * queries read those results, so it must run first and again after invalidate. elements also
 * records the band it has handed out, which shouldInvalidate compares with new bounds to tell
 * whether scrolling has left it.
 */
#include "UniformGridLayout.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::app {

bool UniformGridLayout::settlesWidth = true;

// Example with covers 140 to 200 wide, captions on and width 1000: usable is 960, (960 + 20) / 160
// gives 6 columns, raw is 143.33 and itemWidth 138. The gap becomes 26.4, the row fills 960 again,
// the height is 207 + 42 = 249 and the inset is 20.
UniformGridLayout::Metrics UniformGridLayout::metrics(double width, CoverSize covers, bool captions) {
    Metrics m;
    const double usable = std::max(width - 2 * margin, 60.0);
    // n columns have only n - 1 gaps between them, so one margin is added to the usable width
    // before dividing. The next line keeps one column when even that does not fit.
    const auto n = static_cast<int>(std::trunc((usable + margin) / (covers.minimumWidth + margin)));
    m.columns = std::max(n, 1);
    const double raw = std::min((usable - (m.columns - 1) * margin) / m.columns, covers.maximumWidth);
    // Rounding down to a multiple of 6 makes 1.5 times the width a whole number.
    m.itemWidth = std::floor(raw / 6) * 6;
    // Spreads the width lost to rounding over the gaps, so the row still spans the same total. A
    // single column has no gap to widen, and the formula would divide by zero.
    m.gap = m.columns >= 2 ? (raw - m.itemWidth) * m.columns / (m.columns - 1) + margin : margin;
    m.rowWidth = m.itemWidth * m.columns + m.gap * (m.columns - 1);
    m.itemHeight = std::round(1.5 * m.itemWidth) + (captions ? captionHeight : 0);
    m.inset = std::max(usable - m.rowWidth, 0.0) / 2 + margin;
    return m;
}

UniformGridLayout::UniformGridLayout(CoverSize covers, bool captions) : covers_(covers), captions_(captions) {}

void UniformGridLayout::setGroups(const catalog::BookGroups& groups) {
    if (groups == groups_) return;
    groups_ = groups;
    // Flat copy of the collapsed states, so the geometry code can look one up by group index.
    collapsedFlags_.clear();
    for (std::size_t g = 0; g < groups_.groups.size(); ++g)
        collapsedFlags_.push_back(groups_.isCollapsed(static_cast<std::int64_t>(g)));
    invalidate();
}

bool UniformGridLayout::isCollapsed(std::size_t group) const {
    return group < collapsedFlags_.size() && collapsedFlags_[group];
}

std::int64_t UniformGridLayout::rowsOf(std::int64_t count) const {
    // Rounds up: 13 books in 6 columns take 18 / 6 = 3 rows, and no books take 0.
    return (count + metrics_.columns - 1) / metrics_.columns;
}

// setCovers and setCaptions only store their values; they reach the metrics here.
void UniformGridLayout::prepare(double width, std::int64_t count) {
    width_ = width;
    count_ = std::max<std::int64_t>(count, 0);
    metrics_ = metrics(width_, covers_, captions_);
    if (isGrouped()) {
        groupTops_.clear();
        // With a collapsed first group the tops are 20 and 20 + 34 + 14 = 68. An open group adds a
        // full step per row, including the gap under its last row.
        double y = margin;
        for (std::size_t g = 0; g < groups_.groups.size(); ++g) {
            groupTops_.push_back(y);
            y += headerHeight;
            if (!isCollapsed(g))
                y += (metrics_.itemHeight + rowGap) * static_cast<double>(rowsOf(groups_.groups[g].count));
            y += groupGap;
        }
        // Takes back the gap added after the last group and closes with the bottom margin.
        groupedHeight_ = y - groupGap + margin;
    } else {
        groupTops_.clear();
    }
    // An empty band makes shouldInvalidate report any visible content until elements has served
    // some.
    served_ = QRectF();
    valid_ = true;
}

QSizeF UniformGridLayout::contentSize() const {
    if (isGrouped()) return {width_, groupedHeight_};
    const auto rows = rowsOf(count_);
    // Three rows 249 high give 747 + 40 + 44 = 831. The clamp keeps an empty list at the two
    // margins.
    return {width_, static_cast<double>(rows) * metrics_.itemHeight + 2 * margin +
                        static_cast<double>(std::max<std::int64_t>(rows - 1, 0)) * rowGap};
}

QRectF UniformGridLayout::itemFrame(std::int64_t i) const {
    const auto& m = metrics_;
    // k counts from the start of the block, so each group begins in the first column. With 6
    // columns, k = 7 lands in the second column of the second row.
    const auto place = [&](std::int64_t k, double top) {
        return QRectF(m.inset + (m.gap + m.itemWidth) * static_cast<double>(k % m.columns),
                      top + (m.itemHeight + rowGap) * static_cast<double>(k / m.columns), m.itemWidth, m.itemHeight);
    };
    if (isGrouped()) {
        // The size check covers groups that were set but not yet prepared; such books fall through
        // to the ungrouped position.
        if (const auto g = groups_.groupIndex(i); g && static_cast<std::size_t>(*g) < groupTops_.size()) {
            const auto group = static_cast<std::size_t>(*g);
            const double top = groupTops_[group];
            // A book in a collapsed group gets an empty frame at its header's top, and book marks
            // it hidden.
            if (isCollapsed(group)) return {m.inset, top, 0, 0};
            return place(i - groups_.groups[group].start, top + headerHeight);
        }
    }
    return place(i, margin);
}

std::optional<UniformGridLayout::Element> UniformGridLayout::book(std::int64_t index) const {
    if (index < 0 || index >= count_) return std::nullopt;
    Element e{Element::Kind::book, index, itemFrame(index), false};
    if (isGrouped())
        if (const auto g = groups_.groupIndex(index); g && isCollapsed(static_cast<std::size_t>(*g))) e.hidden = true;
    return e;
}

std::optional<UniformGridLayout::Element> UniformGridLayout::header(std::int64_t group) const {
    if (group < 0 || group >= static_cast<std::int64_t>(groupTops_.size())) return std::nullopt;
    return Element{Element::Kind::groupHeader, group,
                   QRectF(margin, groupTops_[static_cast<std::size_t>(group)], std::max(width_ - 2 * margin, 0.0),
                          headerHeight),
                   false};
}

std::int64_t UniformGridLayout::groupAt(double y) const {
    if (groupTops_.size() < 2) return 0;
    // Finds the first top strictly below y; the group before it contains y. With tops 20 and 68, y
    // = 50 gives group 0 and y = 68 gives group 1.
    const auto after = std::upper_bound(groupTops_.begin(), groupTops_.end(), y);
    if (after == groupTops_.begin()) return 0;
    return static_cast<std::int64_t>(after - groupTops_.begin()) - 1;
}

std::int64_t UniformGridLayout::itemAt(double y) const {
    const double step = metrics_.itemHeight + rowGap;
    if (isGrouped() && !groupTops_.empty()) {
        const auto g = static_cast<std::size_t>(groupAt(y));
        const auto& group = groups_.groups[g];
        // A height inside the header gives a negative offset, which the clamp turns into the first
        // row.
        const auto row = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc((y - groupTops_[g] - headerHeight) / step)));
        return std::min(group.start + row * metrics_.columns, group.start + group.count - 1);
    }
    // Answers the first book of the row. Past the last row the index reaches beyond the count, and
    // book returns nullopt for it.
    return static_cast<std::int64_t>(std::trunc(std::max(y - margin, 0.0) / step)) * metrics_.columns;
}

std::vector<UniformGridLayout::Element> UniformGridLayout::elements(const QRectF& rect, const std::optional<QRectF>& visible) {
    std::vector<Element> found;
    const double h = metrics_.itemHeight;
    if (count_ <= 0 || h <= 0) return found;
    const QRectF v = visible ? visible->adjusted(0, -servedMargin, 0, servedMargin) : rect;
    const QRectF r = rect & v;
    // A union, so successive requests widen the band until the next prepare.
    served_ = served_ | r;
    return elementsWithin(r);
}

std::vector<UniformGridLayout::Element> UniformGridLayout::elementsWithin(const QRectF& r) const {
    std::vector<Element> found;
    const double h = metrics_.itemHeight;
    if (count_ <= 0 || h <= 0 || r.isEmpty()) return found;
    const double step = h + rowGap;
    const auto columns = static_cast<std::int64_t>(metrics_.columns);
    // Dereferences book unchecked, so each index must lie below count_: the count given to prepare
    // has to cover all grouped books.
    const auto addBooks = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i <= to; ++i) found.push_back(*book(i));
    };
    if (isGrouped()) {
        if (groupTops_.empty()) return found;
        // Starts at the group holding the top edge and stops at the first header below the bottom
        // edge, so groups outside the rectangle cost nothing.
        for (auto g = static_cast<std::size_t>(groupAt(r.top())); g < groupTops_.size(); ++g) {
            const double top = groupTops_[g];
            if (r.bottom() < top) break;
            if (auto e = header(static_cast<std::int64_t>(g)); e && e->frame.intersects(r)) found.push_back(*e);
            if (isCollapsed(g)) continue;
            const auto& group = groups_.groups[g];
            const double itemTop = top + headerHeight;
            const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc((r.top() - itemTop) / step)));
            // An empty group has no rows, so last is -1 and no books are added.
            const auto last = std::min(rowsOf(group.count) - 1,
                                       static_cast<std::int64_t>(std::trunc((r.bottom() - itemTop) / step)));
            if (last >= first)
                addBooks(group.start + first * columns,
                         std::min(group.start + (last + 1) * columns - 1, group.start + group.count - 1));
        }
        return found;
    }
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc((r.top() - margin) / step)));
    const auto last = std::max(first, static_cast<std::int64_t>(std::trunc((r.bottom() - margin) / step)));
    // The last row may be partly filled, hence the cap at the final book.
    addBooks(first * columns, std::min((last + 1) * columns - 1, count_ - 1));
    return found;
}

bool UniformGridLayout::shouldInvalidate(const QRectF& bounds) const {
    if (bounds.width() != width_) return true;
    // Limits the bounds to the content, so overscrolling past either end asks for nothing. With 0
    // to 1200 served and bounds 800 high, a top of 400 needs nothing new, while 401 does if the
    // content goes on.
    const double top = std::max(bounds.top(), 0.0);
    const double bottom = std::min(contentSize().height(), bounds.bottom());
    if (top >= bottom) return false;
    return served_.isNull() || top < served_.top() || bottom > served_.bottom();
}

}  // namespace tomery::app
