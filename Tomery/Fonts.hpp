#pragma once
// The fonts of the browsing views, sized in pixels (the layouts' points, one pixel each).
#include <QFont>
#include <QFontDatabase>

namespace tomery::app::fonts {

inline QFont system(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The serif design, for titles on drawn jackets.
inline QFont serif(int pixels, QFont::Weight weight) {
    QFont font = system(pixels, weight);
    font.setStyleHint(QFont::Serif);
    font.setFamilies({QStringLiteral("serif")});
    return font;
}

// Digits of one width (a fixed-pitch font), for sizes, dates, counts and progress.
inline QFont digits(int pixels) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace tomery::app::fonts
