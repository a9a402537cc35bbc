/*
 * Draws each row in two passes: the style paints the item with its text removed, which gives the
 * selection and other item states, and then the title and caption are drawn over it. sizeHint and
 * paint share captionFont, the 2 pixel gap and the 5 pixel margins, so a change to one of these in
 * either method must be made in both or the caption is cut off.
 */
#include "Tomery/Common/TwoLineRowDelegate.hpp"

#include <QApplication>
#include <QPainter>

namespace tomery::app {

namespace {

QFont captionFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

}  // namespace

QSize TwoLineRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics title(option.font);
    const QFontMetrics caption(captionFont(option.font));
    // The 10 is the 5 pixel margin above and below that paint takes off. With a title 16 high and
    // a caption 14 high, the row is 16 + 2 + 14 + 10 = 42.
    return {200, title.height() + 2 + caption.height() + 10};
}

void TwoLineRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Cleared after initStyleOption, which fills in the text; otherwise the style would draw the
    // title a second time.
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QRect area = option.rect.adjusted(8, 5, -8, -5);
    const QFontMetrics titleMetrics(option.font);
    // The view uses the same painter for other rows, so the font and pen are put back at the end.
    painter->save();
    painter->setFont(option.font);
    const QVariant ownColour = index.data(Qt::ForegroundRole);
    // Selection beats the item's own colour, so the text stays readable on the highlight; the
    // caption below follows the same order.
    painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                    : ownColour.isValid() ? ownColour.value<QColor>()
                                          : option.palette.color(QPalette::Text));
    painter->drawText(QRect(area.left(), area.top(), area.width(), titleMetrics.height()), Qt::AlignLeft,
                      titleMetrics.elidedText(index.data().toString(), Qt::ElideRight, area.width()));
    const QFont caption = captionFont(option.font);
    const QFontMetrics captionMetrics(caption);
    painter->setFont(caption);
    const QVariant colour = index.data(colourRole);
    painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                    : colour.isValid() ? colour.value<QColor>()
                                       : option.palette.color(QPalette::PlaceholderText));
    painter->drawText(QRect(area.left(), area.top() + titleMetrics.height() + 2, area.width(), captionMetrics.height()),
                      Qt::AlignLeft,
                      captionMetrics.elidedText(index.data(captionRole).toString(), Qt::ElideRight, area.width()));
    painter->restore();
}

}  // namespace tomery::app
