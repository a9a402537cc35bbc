/*
 * Wraps items into rows through one static pass, arrange(), that both measures and places.
 * heightForWidth() and setGeometry() feed it the same item sizes and a width less the margins, so
 * the height promised to the parent matches the rows laid out.
 */
#include "Flow.hpp"

#include <QWidget>

#include <algorithm>

namespace tomery::app {

// Widths 40, 50 and 30, each 10 high, with maximum 100 and spacing 6: the first two sit at x 0 and
// 46 and end at 96. The third would end at 132, so it goes to (0, 16), and the size is 96 by 26.
Flow::Arrangement Flow::arrange(const std::vector<QSize>& sizes, int maximumWidth, int spacing) {
    Arrangement result;
    int x = 0, y = 0, rowHeight = 0, usedWidth = 0;
    for (const auto& size : sizes) {
        // The x > 0 test keeps a too wide item from leaving an empty row above it.
        if (x > 0 && x + size.width() > maximumWidth) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        result.offsets.emplace_back(x, y);
        x += size.width() + spacing;
        // x already includes the gap after the item, which is taken off again here.
        usedWidth = std::max(usedWidth, x - spacing);
        rowHeight = std::max(rowHeight, size.height());
    }
    if (!sizes.empty()) result.size = QSize(usedWidth, y + rowHeight);
    else result.size = QSize(0, 0);
    return result;
}

Flow::Flow(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) { setContentsMargins(0, 0, 0, 0); }

// Deletes the layout items, which the layout owns; their widgets belong to the parent widget.
Flow::~Flow() {
    while (auto* item = takeAt(0)) delete item;
}

void Flow::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* Flow::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_.at(index) : nullptr; }

// Null past the end is what stops the loops that call takeAt(0) until nothing is left.
QLayoutItem* Flow::takeAt(int index) { return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr; }

std::vector<QSize> Flow::itemSizes() const {
    std::vector<QSize> sizes;
    // An empty item, such as a hidden widget, still gets an entry, because setGeometry() matches
    // sizes, offsets and items by index.
    for (auto* item : items_) sizes.push_back(item->isEmpty() ? QSize(0, 0) : item->sizeHint());
    return sizes;
}

QSize Flow::withMargins(QSize size) const {
    const auto m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int Flow::heightForWidth(int width) const {
    const auto m = contentsMargins();
    return withMargins(arrange(itemSizes(), width - m.left() - m.right(), spacing_).size).height();
}

QSize Flow::sizeHint() const {
    // With the largest int as width no row breaks, which gives the one-row size.
    return withMargins(arrange(itemSizes(), std::numeric_limits<int>::max(), spacing_).size);
}

QSize Flow::minimumSize() const {
    // Items wider than the width stick out rather than widen the parent.
    return withMargins(QSize(0, 0));
}

void Flow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto area = rect.marginsRemoved(contentsMargins());
    const auto sizes = itemSizes();
    const auto arrangement = arrange(sizes, area.width(), spacing_);
    for (int i = 0; i < items_.size(); ++i)
        items_[i]->setGeometry(QRect(area.topLeft() + arrangement.offsets[static_cast<std::size_t>(i)], sizes[static_cast<std::size_t>(i)]));
}

}  // namespace tomery::app
