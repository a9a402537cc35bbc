/*
 * Paints and sizes the sidebar's rows from what the model answers for its roles, keeping no state
 * between calls. Painting works from both edges inwards: the symbol fixes where the title starts,
 * the badge or count fixes where it must end, and the title comes last in whatever width remains.
 */
#include "SidebarDelegate.hpp"

#include "SidebarModel.hpp"

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace tomery::app {

namespace {

using Kind = SidebarRow::Kind;

Kind kindOf(const QModelIndex& index) { return static_cast<Kind>(index.data(SidebarModel::kindRole).toInt()); }

}  // namespace

// Headers take 26 pixels and all other rows, buttons included, take 28. The width never drops
// below 160, even while the option's rect is still empty.
QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int height = kindOf(index) == Kind::section ? 26 : 28;
    return {std::max(option.rect.width(), 160), height};
}

void SidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Kind kind = kindOf(index);
    // Has to stay ahead of save(), because this way out has no matching restore().
    if (kind == Kind::button) return;  // the row's button draws itself
    painter->save();
    // Insets the contents only; the selection fill below takes the whole option.rect.
    const QRect r = option.rect.adjusted(6, 0, -8, 0);
    const QPalette& palette = option.palette;
    if (kind == Kind::section) {
        painter->setFont(fonts::system(11, QFont::DemiBold));
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->drawText(r.adjusted(0, 6, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        painter->restore();
        return;
    }
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) painter->fillRect(option.rect, palette.color(QPalette::Highlight));
    const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? text : palette.color(QPalette::PlaceholderText);

    int x = r.left();
    const QIcon icon = symbolIcon(index.data(SidebarModel::symbolRole).toString().toStdString());
    if (!icon.isNull()) icon.paint(painter, QRect(x, r.center().y() - 8, 16, 16));
    // Moves on even when no icon was painted, so titles line up with and without a symbol.
    x += 16 + 8;

    int right = r.right();
    const QVariant count = index.data(SidebarModel::countRole);
    const QVariant badge = index.data(SidebarModel::badgeRole);
    // A badge takes precedence: a row that had both would show no count.
    if (badge.isValid()) {
        const QFont font = fonts::system(11, QFont::DemiBold);
        const QFontMetrics metrics(font);
        const QString label = badge.toString();
        const int width = metrics.horizontalAdvance(label) + 12;
        // QRect::right() is the last pixel inside, hence the + 1: with right at 200 and a width of
        // 50 the capsule covers 151 to 200, and the title's limit becomes 145.
        const QRect capsule(right - width + 1, r.center().y() - 9, width, 18);
        QPainterPath path;
        path.addRoundedRect(capsule, 9, 9);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(path, palette.color(QPalette::Highlight));
        painter->setFont(font);
        painter->setPen(Qt::white);
        painter->drawText(capsule, Qt::AlignCenter, label);
        right = capsule.left() - 6;
    } else if (count.isValid()) {
        const QFont font = fonts::system(11);
        const QString label = count.toString();
        const int width = QFontMetrics(font).horizontalAdvance(label);
        painter->setFont(font);
        painter->setPen(secondary);
        painter->drawText(QRect(right - width + 1, r.top(), width, r.height()), Qt::AlignRight | Qt::AlignVCenter, label);
        right -= width + 6;
    }
    const QFont font = fonts::system(13);
    painter->setFont(font);
    painter->setPen(text);
    // In a narrow view right can fall left of x, so the width is clamped to 0.
    const QString title = QFontMetrics(font).elidedText(index.data().toString(), Qt::ElideRight, std::max(right - x, 0));
    painter->drawText(QRect(x, r.top(), std::max(right - x, 0), r.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
    painter->restore();
}

}  // namespace tomery::app
