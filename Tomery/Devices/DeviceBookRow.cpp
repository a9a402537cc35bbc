/*
 * Builds one row for one book from a single record: names on the left, reading progress and
 * library status in a fixed column on the right. Static helpers turn the record's fields into
 * text, and the constructor calls them once, so later changes to the record or the clock don't
 * reach the row. Helpers and constructor share one limit for a finished book, which keeps bar and
 * text in step.
 */
#include "DeviceBookRow.hpp"

#include "Tomery/Common/ElidedLabel.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Metadata/RelativeDates.hpp"
#include "Metadata/WallClock.hpp"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace tomery::app {

namespace {

// The lowest fraction shown as finished. Rounding would reach 100 from about here on, so the
// percentage stops at 99: 0.994 gives "99%", 0.995 gives "Done".
constexpr double doneFrom = 0.995;

}  // namespace

QString DeviceBookRow::percentText(double fraction) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(icu::Locale(), status));
    // In the default rounding mode nearbyint also takes halves to the even neighbour, so 0.125
    // gives 12 with or without ICU.
    if (U_FAILURE(status) || !format) return QString::number(std::nearbyint(fraction * 100)) + "%";
    format->setMaximumFractionDigits(0);
    format->setRoundingMode(icu::NumberFormat::kRoundHalfEven);
    icu::UnicodeString text;
    format->format(fraction, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return qs(utf8);
}

QString DeviceBookRow::progressText(const std::optional<double>& fraction) {
    // The negated comparison makes NaN count as not opened, like 0 and negative values. A tiny
    // fraction such as 0.004 passes and reads "0%".
    if (!fraction || !(*fraction > 0)) return "Not opened";
    if (*fraction >= doneFrom) return "Done";
    return percentText(*fraction);
}

QString DeviceBookRow::subtitle(const catalog::DeviceBook& book) {
    if (!book.author.empty()) return qs(book.author);
    if (book.fromStore) return "Bought in the device\u2019s store";
    return " ";
}

QString DeviceBookRow::statusText(const catalog::DeviceBook& book, double now) {
    // This test comes first, so a file without a library book shows no read date even if it has
    // one.
    if (!book.bookID) return "Not in Tomery";
    if (!book.lastReadAt) return {};
    return "Read " + qs(metadata::text::shortRelativeDate(*book.lastReadAt, now));
}

DeviceBookRow::DeviceBookRow(const catalog::DeviceBook& book, std::function<double()> now, QWidget* parent)
    : QWidget(parent), book_(book) {
    const double at = now ? now() : metadata::secondsNow();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);

    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    title_ = new ElidedLabel(qs(book.title), this);
    names->addWidget(title_);
    subtitle_ = new ElidedLabel(subtitle(book), this);
    {
        // A temporary label lends its font and palette to the eliding one. It is a child of this
        // row, so without the delete it would stay there as a stray widget.
        auto* look = secondaryLabel({}, this, true);
        subtitle_->setFont(look->font());
        subtitle_->setPalette(look->palette());
        delete look;
    }
    names->addWidget(subtitle_);
    row->addLayout(names, 1);

    auto* column = new QWidget(this);
    column->setFixedWidth(120);
    auto* right = new QVBoxLayout(column);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(2);
    auto* progressLine = new QHBoxLayout();
    progressLine->setSpacing(6);
    progressLine->addStretch(1);
    const auto text = progressText(book.fraction);
    // Must match the limits in progressText, or a bar could stand beside "Done" or "Not opened".
    const bool partly = book.fraction && *book.fraction > 0 && *book.fraction < doneFrom;
    if (partly) {
        bar_ = new QProgressBar(column);
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(std::lround(*book.fraction * 1000)));
        bar_->setTextVisible(false);
        bar_->setFixedWidth(60);
        bar_->setMaximumHeight(8);
        progressLine->addWidget(bar_, 0, Qt::AlignVCenter);
        progress_ = plainLabel(text, column);
        auto digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        digits.setPointSizeF(progress_->font().pointSizeF() * 0.85);
        progress_->setFont(digits);
    } else if (text == "Done") {
        progress_ = plainLabel(text, column);
        auto caption = progress_->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        progress_->setFont(caption);
    } else {
        progress_ = secondaryLabel(text, column, true);
    }
    progressLine->addWidget(progress_);
    right->addLayout(progressLine);
    status_ = secondaryLabel(statusText(book, at), column, true);
    auto smaller = status_->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
    status_->setFont(smaller);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addWidget(status_);
    row->addWidget(column);
}

}  // namespace tomery::app
