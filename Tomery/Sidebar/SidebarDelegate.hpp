#pragma once
// Draws the sidebar's rows: section headers in small semibold secondary text; places with their symbol, the title
// on one line, and at the right the count (caption font, secondary) or, on the Following row, the badge of new
// finds (semibold caption, white on an accent capsule, 6 points either side). Texts are drawn as plain text.
#include <QStyledItemDelegate>

namespace tomery::app {

class SidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace tomery::app
