/*
 * Wraps a symbol's icon in an engine that recolours it at each request. Both paint and pixmap go
 * through scaledPixmap, which renders the shape and then tints it with the palette colour read at
 * that moment, so a palette change needs no new icon.
 */
#include "PaletteSymbol.hpp"

#include "SymbolIcon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPaintDevice>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace tomery::app {

namespace {

// Draws the icon's shape in the palette's button text colour.
class PaletteIconEngine final : public QIconEngine {
public:
    PaletteIconEngine(QIcon icon, const QWidget* colours) : icon_(std::move(icon)), colours_(colours) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // Normal even for a disabled icon: the disabled look comes from the palette's colour group
        // below, not from a greyed shape.
        QPixmap shape = icon_.pixmap(size, scale, QIcon::Normal, state);
        if (shape.isNull() || !colours_) return shape;
        const auto group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        QPainter tint(&shape);
        // SourceIn keeps the shape's alpha and replaces its colour, so soft edges stay soft.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The size is in device pixels: at ratio 2 the rectangle is twice the pixmap in the
        // painter's units, and the excess is clipped.
        tint.fillRect(QRect(QPoint(), shape.size()), colours_->palette().color(group, QPalette::ButtonText));
        return shape;
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon_.availableSizes(mode, state);
    }
    QIconEngine* clone() const override { return new PaletteIconEngine(icon_, colours_); }

private:
    QIcon icon_;
    // Becomes null when the widget is destroyed, since an icon may outlive it; the shape is then
    // drawn untinted.
    QPointer<const QWidget> colours_;
};

}  // namespace

QIcon paletteSymbol(std::string_view symbol, const QWidget* colours) {
    QIcon icon = symbolIcon(symbol);
    if (icon.isNull()) return icon;
    return QIcon(new PaletteIconEngine(std::move(icon), colours));
}

}  // namespace tomery::app
