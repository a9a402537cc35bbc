#pragma once
// What the book table's cells show: the text of every cell, each column's font, the width the Added column needs for
// a date style, and the stripe colour of odd rows. Texts are set as plain text by the table.
#include "LedgerColumns.hpp"

#include "Catalog/Observation/LedgerExtras.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Settings/SeriesStyle.hpp"

#include <QColor>
#include <QFont>

#include <optional>
#include <string>

namespace tomery::app::ledger {

// The text of a row column; empty for the three extra columns. A relative date is described against `now`.
std::string text(const catalog::BookRow& row, LedgerColumn column, catalog::SeriesStyle seriesStyle,
                 LedgerDateStyle dateStyle, double now);
std::string text(const catalog::BookRow& row, LedgerColumn column, catalog::SeriesStyle seriesStyle,
                 LedgerDateStyle dateStyle);
// The text of an extra column; empty without extras and for every row column.
std::string extraText(const std::optional<catalog::LedgerExtras>& extras, LedgerColumn column);
// A byte count as a file size in decimal units ("25 KB", "1.6 MB").
std::string fileSizeText(std::int64_t bytes);
QFont font(LedgerColumn column);
// The width the Added column needs in the font for the style's widest sample.
double dateWidth(const QFont& font, LedgerDateStyle style);
QColor stripeColor();

}  // namespace tomery::app::ledger
