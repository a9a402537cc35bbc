/*
 * Keeps the whole text apart from the shortened copy QLabel shows, and cuts it anew from the whole
 * at every new text or width, so widening brings characters back.
 */
#include "Tomery/Common/MiddleElidedLabel.hpp"

#include <algorithm>

namespace tomery::app {

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The shown text depends on the width given, so its own width must not drive the layout.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const { return {1, QLabel::minimumSizeHint().height()}; }

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(1, contentsRect().width())));
}

}  // namespace tomery::app
