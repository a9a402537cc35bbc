/*
 * Turns a book's values into the strings of its cells and supplies the fonts, date width and
 * stripe colour that go with them. Cell texts come from two sources: text reads the book row,
 * extraText the separately supplied extras, and each returns an empty string for the other's
 * columns. Dates are handed to the ledger's date formatting, sizes are formatted here in the
 * default locale.
 */
#include "LedgerCells.hpp"

#include "Metadata/WallClock.hpp"
#include "Tomery/Common/Fonts.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLocale>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace tomery::app::ledger {

std::string text(const catalog::BookRow& row, LedgerColumn column, catalog::SeriesStyle seriesStyle,
                 LedgerDateStyle dateStyle, double now) {
    switch (column) {
        case LedgerColumn::title: return row.title;
        case LedgerColumn::author: return row.author;
        case LedgerColumn::series:
            if (!row.seriesName) return "\u2014";
            return catalog::label(seriesStyle, *row.seriesName, row.seriesIndex);
        case LedgerColumn::tags: return row.tagsText;
        case LedgerColumn::size: return fileSizeText(row.fileSize);
        case LedgerColumn::added: return formatDate(dateStyle, row.addedAt, now);
        case LedgerColumn::state:
            if (row.readState == catalog::ReadState::reading) return "Reading";
            if (row.readState == catalog::ReadState::read) return "Read";
            return {};
        case LedgerColumn::owners:
        case LedgerColumn::device:
        case LedgerColumn::progress: return {};
    }
    return {};
}

// Reads the clock on each call; a caller that wants many cells described against one moment passes
// its own now to the other overload.
std::string text(const catalog::BookRow& row, LedgerColumn column, catalog::SeriesStyle seriesStyle,
                 LedgerDateStyle dateStyle) {
    const double now = metadata::secondsNow();
    return text(row, column, seriesStyle, dateStyle, now);
}

std::string extraText(const std::optional<catalog::LedgerExtras>& extras, LedgerColumn column) {
    if (!extras) return {};
    switch (column) {
        // Extras that are present but name no owner say so, while missing extras leave the cell
        // blank.
        case LedgerColumn::owners: return extras->owners.empty() ? "Nobody yet" : extras->owners;
        case LedgerColumn::device: return extras->devices;
        case LedgerColumn::progress: return extras->progress;
        default: return {};
    }
}

std::string fileSizeText(std::int64_t bytes) {
    // Decimal units, as a file manager counts file sizes.
    if (bytes == 0) return "Zero KB";
    if (std::llabs(bytes) < 1000) return std::to_string(bytes) + (std::llabs(bytes) == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 5> units = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Each pass moves up one unit, stopping at PB: 1,640,000 bytes is 1640 KB, then 1.64 MB, shown
    // as "1.6 MB". For megabytes the threshold is where one decimal would round to 1000.0, so
    // 999,960,000 bytes reads "1 GB".
    while (std::abs(value) >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Whole kilobytes, megabytes to one decimal, larger sizes to two; no trailing zeros.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const double scale = std::pow(10.0, decimals);
    value = std::round(value * scale) / scale;
    const QLocale locale;
    QString number = locale.toString(value, 'f', decimals);
    // Only a number with decimals may lose zeros, or 100 KB would become 1 KB. "2.50" ends as
    // "2.5"; "3.00" loses both zeros and then the locale's decimal point.
    if (decimals > 0) {
        while (number.endsWith(QLatin1Char('0'))) number.chop(1);
        if (number.endsWith(locale.decimalPoint())) number.chop(locale.decimalPoint().size());
    }
    return number.toStdString() + " " + units[unit];
}

QFont font(LedgerColumn column) {
    if (column == LedgerColumn::size || column == LedgerColumn::added || column == LedgerColumn::progress) {
        return fonts::digits(12);
    }
    return fonts::system(13);
}

// Measures in the font given, which must be the one the cells are drawn with. A widest sample of
// 71.3 gives 79.3 with the allowance of 8, rounded up to 80; the column gap is not included.
double dateWidth(const QFont& font, LedgerDateStyle style) {
    std::vector<QString> samples;
    switch (style) {
        case LedgerDateStyle::medium: samples = {QString::fromStdString(mediumSample())}; break;
        case LedgerDateStyle::numeric: samples = {QStringLiteral("2026-11-12")}; break;
        case LedgerDateStyle::relative: samples = {QStringLiteral("11 months ago"), QStringLiteral("last month")}; break;
    }
    const QFontMetricsF metrics(font);
    double widest = 0;
    for (const auto& sample : samples) widest = std::max(widest, metrics.horizontalAdvance(sample));
    return std::ceil(widest + 8);
}

// The first call fixes the colour for the rest of the run, so the application's palette must be in
// place by then.
QColor stripeColor() {
    static const QColor colour = QApplication::palette().color(QPalette::AlternateBase);
    return colour;
}

}  // namespace tomery::app::ledger
