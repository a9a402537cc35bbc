#pragma once
// What the inspectors share: plain-text labels, secondary and caption styles, button titles whose "&" is no
// mnemonic, a file's path in at most three lines, the scrolling column they are built in, the red error line, and
// leaving an editing form. GUI thread only.
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

#include "Tomery/Common/QtText.hpp"

#include <cstdint>
#include <string_view>

namespace tomery::app::inspector {

using app::qs;
// "&" doubled, so that a title from book data shows as typed.
QString buttonTitle(const QString& text);
// A label of plain text (never rich text) that wraps.
QLabel* plainLabel(const QString& text, QWidget* parent);
void setCaption(QWidget* widget, bool semibold = false);
// Caps a wrapping label at `lines` whole lines of its font (call after its font is set): a wrapped line is taller
// than the font's line spacing, so a cap from the spacing alone cuts the last line through.
void limitLines(QLabel* label, int lines);
void setSecondary(QWidget* widget);

// A file's path, selectable, broken after its slashes into at most `lines` lines of its width; a path that needs
// more loses folders from its middle to one "…/", and the file's name is always shown whole.
class PathLabel : public QLabel {
public:
    PathLabel(const QString& path, int lines, QWidget* parent);

    const QString& path() const { return path_; }
    // The text shown for `path` in `width` with these metrics, lines joined by line feeds.
    static QString shown(const QString& path, const QFontMetrics& metrics, int width, int lines);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    QString path_;
    int lines_;
};
// The locale's grouping of a count ("1,234").
QString count(std::int64_t value);

// Makes `area` a vertical scroller of one column padded by 18 points; answers the column's layout.
QVBoxLayout* scrollingColumn(QScrollArea* area, int spacing);
// A hidden line for an error's description, in red.
QLabel* errorLabel(QWidget* parent);
// Puts `made` in the place of `block` (the old one goes once its events are over) at `index` of the column.
void swapBlock(QWidget*& block, QWidget* made, QVBoxLayout* column, int index);
}  // namespace tomery::app::inspector
