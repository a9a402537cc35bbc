#pragma once
// A list row of two lines: the display text, elided on one line, and under it a caption (`captionRole`) in the
// colour of `colourRole` (the secondary colour when it has none). GUI thread only.
#include <QStyledItemDelegate>

namespace tomery::app {

class TwoLineRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int captionRole = Qt::UserRole + 20;
    static constexpr int colourRole = Qt::UserRole + 21;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace tomery::app
