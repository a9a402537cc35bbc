#pragma once
// One line of plain text, cut at the tail with an ellipsis when it doesn't fit; never read as rich text.
#include <QLabel>
#include <QPainter>

namespace tomery::app {

class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    ElidedLabel(const QString& text, QWidget* parent) : ElidedLabel(parent) { setText(text); }

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const auto shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
        painter.drawText(contentsRect(), Qt::AlignVCenter | (horizontal ? horizontal : Qt::AlignLeft) | Qt::TextSingleLine,
                         shown);
    }
};

}  // namespace tomery::app
