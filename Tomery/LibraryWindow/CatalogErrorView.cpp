/*
 * Builds a column of icon, heading and selectable error text once, in the constructor; equal
 * stretches above and below keep it centred vertically.
 */
#include "CatalogErrorView.hpp"

#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tomery::app {

CatalogErrorView::CatalogErrorView(const QString& description, QWidget* parent) : QWidget(parent) {
    setMinimumSize(500, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(10);
    layout->addStretch(1);

    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);

    auto* heading = new QLabel(QString::fromUtf8(title), this);
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    auto font = heading->font();
    // Scales the inherited size, so a 10 point font gives a 14 point heading.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    heading->setFont(font);
    heading->setWordWrap(true);
    WalkTargets::label(heading, QString::fromUtf8(title));
    layout->addWidget(heading);

    auto* detail = new QLabel(description, this);
    detail->setObjectName("catalogErrorDescription");
    // Error text can hold angle brackets or ampersands; plain text keeps the label from reading
    // them as markup.
    detail->setTextFormat(Qt::PlainText);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A palette role rather than a fixed colour lets the text follow theme changes.
    detail->setForegroundRole(QPalette::PlaceholderText);
    detail->setAccessibleName(description);
    layout->addWidget(detail);
    layout->addStretch(1);
}

}  // namespace tomery::app
