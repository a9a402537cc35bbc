#include "Tomery/Common/InspectorWidgets.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>

#include <QLocale>
#include <QStringList>

namespace tomery::app::inspector {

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
    font.setPointSizeF(font.pointSizeF() * 0.85);
    if (semibold) font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

void limitLines(QLabel* label, int lines) {
    QLabel probe;
    probe.setFont(label->font());
    probe.setTextFormat(Qt::PlainText);
    probe.setWordWrap(true);
    probe.setText(QStringList(std::max(lines, 1), QStringLiteral("Xg")).join('\n'));
    const auto margins = label->contentsMargins();
    label->setMaximumHeight(probe.heightForWidth(10'000) + margins.top() + margins.bottom());
}

namespace {

// The pieces a path may break after: each folder with its slash, then the file's name.
QStringList pathPieces(const QString& path) {
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype at = path.indexOf(u'/'); at >= 0; at = path.indexOf(u'/', start)) {
        pieces << path.mid(start, at + 1 - start);
        start = at + 1;
    }
    if (start < path.size()) pieces << path.mid(start);
    return pieces;
}

// The pieces laid into lines of `width`, a piece wider than a line broken where it must.
QStringList wrapped(const QStringList& pieces, const QFontMetrics& metrics, int width) {
    QStringList lines;
    QString line;
    for (const QString& piece : pieces) {
        // A piece too wide for any line of its own starts where the line is.
        if (!line.isEmpty() && metrics.horizontalAdvance(line + piece) > width &&
            metrics.horizontalAdvance(piece) <= width) {
            lines << line;
            line.clear();
        }
        line += piece;
        while (line.size() > 1 && metrics.horizontalAdvance(line) > width) {
            qsizetype fits = 1;
            while (fits < line.size() && metrics.horizontalAdvance(line.left(fits + 1)) <= width) ++fits;
            // After a space when one fits, else wherever the line is full.
            if (const auto space = line.left(fits).lastIndexOf(u' '); space > 0) fits = space + 1;
            lines << line.left(fits);
            line = line.mid(fits);
        }
    }
    if (!line.isEmpty()) lines << line;
    return lines;
}

}  // namespace

PathLabel::PathLabel(const QString& path, int lines, QWidget* parent)
    : QLabel(parent), path_(path), lines_(std::max(lines, 1)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setToolTip(path);
    setText(path);
}

QString PathLabel::shown(const QString& path, const QFontMetrics& metrics, int width, int lines) {
    const auto pieces = pathPieces(path);
    auto laid = wrapped(pieces, metrics, width);
    if (laid.size() <= lines || pieces.size() < 2) return laid.join(u'\n');
    // Folders go from the middle, the first ones kept a little longer than the last.
    const QStringList folders = pieces.mid(0, pieces.size() - 1);
    const QString& name = pieces.back();
    const auto count = folders.size();
    for (qsizetype kept = count - 1; kept >= 0; --kept) {
        const auto front = (kept + 1) / 2, back = kept / 2;
        QStringList candidate = folders.mid(0, front);
        candidate << QStringLiteral("\u2026/");
        candidate << folders.mid(count - back, back);
        candidate << name;
        laid = wrapped(candidate, metrics, width);
        if (laid.size() <= lines || kept == 0) return laid.join(u'\n');
    }
    return laid.join(u'\n');
}

QSize PathLabel::sizeHint() const {
    // Any width will do: the path is laid into the one it gets; the height is that of the lines shown.
    const auto margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026/")) + margins.left() + margins.right(),
            QLabel::sizeHint().height()};
}

void PathLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    layOut();
}

void PathLabel::layOut() {
    const auto text = shown(path_, fontMetrics(), std::max(contentsRect().width(), 1), lines_);
    if (text == QLabel::text()) return;
    setText(text);
    updateGeometry();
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
    column->insertWidget(index, block);
    block->show();
}

}  // namespace tomery::app::inspector
