#pragma once
// Draws into an image a band of rows at a time, each band on a strip of its own that is then copied in: Qt hands a
// fill taller than about 96 spans (rows, or a few spans a row when antialiased) to its painting threads and waits
// for them, which costs far more than the fill. `draw` paints in the image's own coordinates, once per band.
#include <QImage>
#include <QPainter>

#include <cstring>

namespace tomery::app {

template <class Draw>
void paintInBands(QImage& image, int band, Draw&& draw) {
    const qreal ratio = image.devicePixelRatio();
    QImage strip(image.width(), band, image.format());
    strip.setDevicePixelRatio(ratio);
    const auto line = static_cast<std::size_t>(image.bytesPerLine());
    for (int top = 0; top < image.height(); top += band) {
        strip.fill(Qt::transparent);
        {
            QPainter p(&strip);
            p.translate(0, -top / ratio);
            draw(p);
        }
        for (int row = 0; row < band && top + row < image.height(); ++row)
            std::memcpy(image.scanLine(top + row), strip.constScanLine(row), line);
    }
}

}  // namespace tomery::app
