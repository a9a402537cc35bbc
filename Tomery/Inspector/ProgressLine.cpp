/*
 * Lays out one progress line from values fixed at construction: the name and percentage share a
 * row, the bar sits under them, and the optional text comes last. The same fraction goes through
 * two conversions, one for the text and one for the bar, and they differ on purpose outside 0 to
 * 1.
 */
#include "ProgressLine.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"


#include <unicode/measunit.h>
#include <unicode/numberformatter.h>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tomery::app {

QString ProgressLine::percentText(double fraction) {
    // NaN and infinity read as zero percent, as they do in barValue().
    if (!std::isfinite(fraction)) fraction = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The percent unit only adds the sign and does not scale, hence the multiplication: 0.42 is
    // formatted as 42.
    const auto formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .unit(icu::MeasureUnit::getPercent())
                               .precision(icu::number::Precision::integer())
                               .formatDouble(fraction * 100, status)
                               .toString(status);
    if (U_FAILURE(status)) return QString::number(std::lround(fraction * 100)) + "%";
    std::string text;
    formatted.toUTF8String(text);
    return QString::fromStdString(text);
}

int ProgressLine::barValue(double fraction) {
    if (!std::isfinite(fraction)) return 0;
    // Thousandths let the bar move in steps finer than a percent: 0.425 gives 425, while 1.3 gives
    // 1000 and -0.1 gives 0.
    return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000));
}

ProgressLine::ProgressLine(const QString& who, const std::optional<QString>& when, double fraction, QWidget* parent)
    : QWidget(parent) {
    setObjectName("progressLine");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* row = new QHBoxLayout;
    who_ = new QLabel(who, this);
    who_->setTextFormat(Qt::PlainText);
    inspector::setCaption(who_);
    row->addWidget(who_, 1);
    percent_ = new QLabel(percentText(fraction), this);
    percent_->setTextFormat(Qt::PlainText);
    auto digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Read after setCaption() has shrunk the name, so both labels match in size.
    digits.setPointSizeF(who_->font().pointSizeF());
    percent_->setFont(digits);
    inspector::setSecondary(percent_);
    row->addWidget(percent_);
    column->addLayout(row);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setValue(barValue(fraction));
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(6);
    column->addWidget(bar_);
    if (when) {
        when_ = new QLabel(*when, this);
        when_->setTextFormat(Qt::PlainText);
        when_->setWordWrap(true);
        inspector::setCaption(when_);
        auto font = when_->font();
        // On top of the caption's 0.85 this leaves about 0.77 of the normal size. A font sized in
        // pixels reports -1 points and is left as it is.
        if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.9);
        when_->setFont(font);
        inspector::setSecondary(when_);
        column->addWidget(when_);
    }
}

}  // namespace tomery::app
