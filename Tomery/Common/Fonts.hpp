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

// For sizes, dates, counts and progress: the system's own font, whose digits are of one width in the desktop's
// sans-serif fonts; a fixed-pitch font would set the words beside them apart.
inline QFont digits(int pixels) { return system(pixels); }

}  // namespace tomery::app::fonts
