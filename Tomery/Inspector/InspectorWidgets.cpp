/*
 * Builds and restyles the widgets that inspector panels are assembled from, and covers two moments
 * that depend on the event loop: replacing a block in a column and moving focus off a form. The
 * helpers keep no state between calls. The style helpers start from the widget's present font or
 * palette, so calls on one widget build on each other.
 */
#include "InspectorWidgets.hpp"

#include "EditingHeader.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>

#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace tomery::app::inspector {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString buttonTitle(const QString& text) {
    QString title = text;
    title.replace("&", "&&");
    return title;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void setCaption(QWidget* widget, bool semibold) {
    auto font = widget->font();
    // Scales the current size, so a second call shrinks the text again: 20 points become 17, then
    // 14.45.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    if (semibold) font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

void limitLines(QLabel* label, int lines) {
    QLabel probe;
    probe.setFont(label->font());
    probe.setTextFormat(Qt::PlainText);
    probe.setWordWrap(true);
    // Three lines give "Xg" three times, measured so wide that only the line breaks wrap; zero or
    // fewer lines count as one.
    probe.setText(QStringList(std::max(lines, 1), QStringLiteral("Xg")).join('\n'));
    const auto margins = label->contentsMargins();
    label->setMaximumHeight(probe.heightForWidth(10'000) + margins.top() + margins.bottom());
}

void setSecondary(QWidget* widget) {
    auto palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    palette.setColor(QPalette::Text, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

QString count(std::int64_t value) { return qs(metadata::text::countText(value)); }

QVBoxLayout* scrollingColumn(QScrollArea* area, int spacing) {
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    // The column sits on a stretch rather than being aligned to the top: an aligned layout is never given more
    // than its size hint, which squeezes wrapped text that needs more height at the column's width.
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(18, 18, 18, 18);
    outer->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    outer->addLayout(column);
    outer->addStretch(1);
    area->setWidget(content);
    return column;
}

QLabel* errorLabel(QWidget* parent) {
    auto* label = plainLabel({}, parent);
    label->setObjectName("inspectorError");
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(Qt::red));
    label->setPalette(palette);
    label->hide();
    return label;
}

void swapBlock(QWidget*& block, QWidget* made, QVBoxLayout* column, int index) {
    if (block) {
        block->hide();
        block->deleteLater();
    }
    block = made;
    if (!block) return;
    // The old block holds its layout slot until it is deleted, so inserting at the same index puts
    // the new one ahead of it, and the index still holds afterwards.
    column->insertWidget(index, block);
    block->show();
}

void leaveForm(QWidget* content) {
    auto* window = content->window();
    if (auto* focused = window->focusWidget(); focused && content->isAncestorOf(focused)) focused->clearFocus();
    // Captures the window and not `content`, since the form may be gone by the next turn.
    QTimer::singleShot(0, window, [window = QPointer<QWidget>(window)] {
        if (window) focusBookList(window);
    });
}

}  // namespace tomery::app::inspector
