/*
 * Lays out a symbol, a title and a description in a column, with equal stretches above and below
 * to keep it in the middle, and refills the labels when the content changes.
 */
#include "EmptyStateView.hpp"

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tomery::app {

EmptyStateView::EmptyStateView(QWidget* parent) : QWidget(parent) {
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(this);
    // Titles can carry text the user typed, such as a search; plain text keeps any markup in it
    // from being rendered.
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(fonts::system(20, QFont::DemiBold));
    title_->setWordWrap(true);
    description_ = new QLabel(this);
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(symbol_, 0, Qt::AlignHCenter);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addStretch(1);
    layout->setSpacing(8);
    layout->setContentsMargins(40, 0, 40, 0);
    // Clicks and scrolling pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EmptyStateView::setContent(const Content& content) {
    if (content == content_) return;
    content_ = content;
    const QIcon icon = content.symbol.isEmpty() ? QIcon() : symbolIcon(content.symbol.toStdString());
    symbol_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(48, 48));
    // A hidden label takes no room in the layout, so content without a symbol leaves no gap.
    symbol_->setVisible(!icon.isNull());
    title_->setText(content.title);
    description_->setText(content.description);
    setAccessibleName(content.title);
}

}  // namespace tomery::app
