/*
 * Draws a group's header and turns mouse presses into calls of a closure. configure stores the
 * texts and chevron that paintEvent later reads, and swaps in the closure that press and
 * mousePressEvent run. A right-click takes a separate path: it asks menuProvider for a menu and
 * keeps the result in the widget.
 */
#include "GridGroupHeader.hpp"

#include "GridAccessibility.hpp"

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include "Metadata/TextTools.hpp"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace tomery::app {

namespace {

constexpr int chevronSize = 12;
constexpr int spacing = 6;

}  // namespace

GridGroupHeader::GridGroupHeader(QWidget* parent) : QWidget(parent) {
    installGridAccessibility();
    // Clicking a header leaves keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

void GridGroupHeader::press() {
    const auto toggle = onToggle_;  // toggling may configure this header again
    toggle();
}

QString GridGroupHeader::countText(std::int64_t count) {
    if (count == 1) return QStringLiteral("1 book");
    return QString::fromStdString(metadata::text::countText(count)) + QStringLiteral(" books");
}

void GridGroupHeader::configure(const QString& title, std::int64_t count, bool collapsed, std::function<void()> onToggle) {
    const QString countLabel = countText(count);
    const QString symbol = collapsed ? QStringLiteral("chevron.right") : QStringLiteral("chevron.down");
    // Only a visible change schedules a repaint. The closure below is replaced on each call,
    // because std::function values cannot be compared.
    if (title != name_ || countLabel != count_ || symbol != chevron_) {
        name_ = title;
        count_ = countLabel;
        chevron_ = symbol;
        update();
    }
    // An empty closure becomes a no-op, so the press handlers can call onToggle_ without testing
    // it.
    onToggle_ = onToggle ? std::move(onToggle) : [] {};
    setAccessibleName(title + QStringLiteral(", ") + countLabel + QStringLiteral(", ") +
                      (collapsed ? QStringLiteral("collapsed") : QStringLiteral("expanded")));
}

void GridGroupHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont nameFont = fonts::system(15, QFont::Bold);
    const QFont countFont = fonts::system(12);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics countMetrics(countFont);
    const int centre = height() / 2 - 2;

    const QIcon icon = symbolIcon(chevron_.toStdString());
    icon.paint(&p, QRect(0, centre - chevronSize / 2, chevronSize, chevronSize));

    // The name gives way first: the count keeps its width.
    const int countWidth = countMetrics.horizontalAdvance(count_);
    const int nameLeft = chevronSize + spacing;
    // At width 300 with a count 60 wide, the name gets 300 - 18 - 6 - 60 = 216. The clamp keeps a
    // narrow header from asking for a negative width.
    const int nameRoom = std::max(width() - nameLeft - spacing - countWidth, 0);
    const QString name = nameMetrics.elidedText(name_, Qt::ElideRight, nameRoom);
    const int nameWidth = nameMetrics.horizontalAdvance(name);
    // Centres the name's ascent and descent around centre. The count is drawn on this same
    // baseline, so the two font sizes line up.
    const int baseline = centre + (nameMetrics.ascent() - nameMetrics.descent()) / 2;
    p.setFont(nameFont);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QPoint(nameLeft, baseline), name);
    p.setFont(countFont);
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(QPoint(nameLeft + nameWidth + spacing, baseline), count_);

    // The half pixel puts the one-pixel pen on the last pixel row; on a whole coordinate
    // antialiasing would smear it over two.
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
}

void GridGroupHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const auto toggle = onToggle_;  // toggling may configure this header again
    toggle();
    event->accept();
}

void GridGroupHeader::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void GridGroupHeader::contextMenuEvent(QContextMenuEvent* event) {
    // popup returns at once, so the menu must outlive this handler. The member owns it, and
    // assigning the next one destroys the last.
    menu_ = menuProvider ? menuProvider() : nullptr;
    if (!menu_) return;
    menu_->popup(event->globalPos());
    event->accept();
}

}  // namespace tomery::app
