/*
 * Two editors over a binding, each with a local value that wins over the bound one while it is
 * set: typed_ for the text field, dragged_ for the slider. User changes are written through at
 * once; losing focus or releasing the slider clears the local value, and refresh then reads the
 * binding again.
 */
#include "Tomery/Common/SettingControls.hpp"

#include <QMouseEvent>
#include <QPointF>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

namespace tomery::app {

SettingTextField::SettingTextField(const QString& title, Binding<std::string> text, QWidget* parent)
    : QLineEdit(parent), text_(std::move(text)) {
    setAccessibleName(title);
    setPlaceholderText(title);
    // textEdited comes from user edits but not from setText, so refresh never writes back.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& typed) {
        typed_ = typed;
        text_.set(typed.toStdString());
    });
    refresh();
}

void SettingTextField::refresh() {
    const auto shown = typed_ ? *typed_ : QString::fromStdString(text_.get());
    if (shown != text()) {
        // setText moves the cursor to the end, so it is put back, limited to the new length: 8
        // becomes 5 in a text of five characters.
        const int cursor = cursorPosition();
        setText(shown);
        setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
    }
}

void SettingTextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    typed_.reset();
    refresh();
}

SettingSlider::SettingSlider(Binding<double> value, double low, double high, double step, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), value_(std::move(value)), low_(low), high_(high), step_(step) {
    // The slider counts whole steps from low_: 0.5 to 2.0 by 0.25 gives 0 to 6.
    setRange(0, position(high_));
    setSingleStep(1);
    setPageStep(1);
    setTickPosition(QSlider::NoTicks);
    setProperty("walkRange", QPointF(low_, high_));
    connect(this, &QSlider::valueChanged, this, [this](int at) {
        const double value = valueAt(at);
        // Set before the write, so a refresh during it still shows the dragged value.
        if (isSliderDown()) dragged_ = value;
        value_.set(value);
        setProperty("walkValue", shownValue());
    });
    connect(this, &QSlider::sliderReleased, this, [this] {
        dragged_.reset();
        refresh();
    });
    refresh();
}

void SettingSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect knob = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const QPoint at = event->position().toPoint();
        if (!knob.contains(at)) {
            const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            const int span = groove.width() - knob.width();
            // Half the knob's width is taken off so that its centre lands under the pointer.
            setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), at.x() - groove.x() - knob.width() / 2,
                                                     span, option.upsideDown));
        }
    }
    QSlider::mousePressEvent(event);
}

int SettingSlider::position(double value) const {
    const double clamped = std::clamp(value, low_, high_);
    // Rounded because division can fall just short: 0.3 / 0.1 is slightly under 3 and would
    // truncate to 2.
    return static_cast<int>(std::lround((clamped - low_) / step_));
}

// The last step can overshoot: from 0 to 1 by 0.6, position 2 is 1.2 and is capped at 1.
double SettingSlider::valueAt(int at) const { return std::min(high_, low_ + at * step_); }

double SettingSlider::shownValue() const { return dragged_ ? *dragged_ : value_.get(); }

void SettingSlider::refresh() {
    setProperty("walkValue", shownValue());
    // Without the blocker, showing a bound 0.33 on a 0.25 step would write 0.25 back.
    const QSignalBlocker quiet(this);
    setValue(position(shownValue()));
}

}  // namespace tomery::app
