#pragma once
// What the inspectors share: plain-text labels, secondary and caption styles, button titles whose "&" is no
// mnemonic, the scrolling column they are built in, the red error line, and leaving an editing form. GUI thread only.
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

#include <cstdint>
#include <string_view>

namespace tomery::app::inspector {

QString qs(std::string_view text);
// "&" doubled, so that a title from book data shows as typed.
QString buttonTitle(const QString& text);
// A label of plain text (never rich text) that wraps.
QLabel* plainLabel(const QString& text, QWidget* parent);
void setCaption(QWidget* widget, bool semibold = false);
// Caps a wrapping label at `lines` whole lines of its font (call after its font is set): a wrapped line is taller
// than the font's line spacing, so a cap from the spacing alone cuts the last line through.
void limitLines(QLabel* label, int lines);
void setSecondary(QWidget* widget);
// The locale's grouping of a count ("1,234").
QString count(std::int64_t value);

// Makes `area` a vertical scroller of one column padded by 18 points; answers the column's layout.
QVBoxLayout* scrollingColumn(QScrollArea* area, int spacing);
// A hidden line for an error's description, in red.
QLabel* errorLabel(QWidget* parent);
// Puts `made` in the place of `block` (the old one goes once its events are over) at `index` of the column.
void swapBlock(QWidget*& block, QWidget* made, QVBoxLayout* column, int index);
// Takes the keyboard focus off the fields under `content`, and on the next turn hands it to the window's book list.
void leaveForm(QWidget* content);

}  // namespace tomery::app::inspector
