/*
 * Draws one scroll bar from a stored image and renders that image anew only when something visible
 * has changed. keepScrollBarPicture puts a proxy style on the bar; on each paint that style builds
 * a Look from the option, compares it with the Look of the stored image, and on a difference has
 * the base style paint a new image. Image and Look are replaced together, so the one describes the
 * other.
 */
#include "ScrollBarPicture.hpp"

#include "PaintInBands.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <algorithm>
#include <array>
#include <optional>

namespace tomery::app {

namespace {

// The application's style for one scroll bar, its picture kept by everything that decides how it looks.
class ScrollBarPictureStyle final : public QProxyStyle {
public:
    explicit ScrollBarPictureStyle(QStyle* base) : QProxyStyle(base) {}

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        // These cases go straight to the base style with the caller's own option; bar is null when
        // the option is not a slider option, so this test must precede its use.
        if (control != CC_ScrollBar || !bar || bar->rect.isEmpty() || !painter->device() ||
            baseStyle()->styleHint(SH_ScrollBar_Transient, option, widget)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // Moved to the origin because the image starts at 0,0; it also keeps the bar's place in
        // its widget out of the Look.
        QStyleOptionSlider placed(*bar);
        placed.rect.moveTopLeft(QPoint(0, 0));
        const qreal ratio = painter->device()->devicePixelRatio();
        const Look look = lookOf(placed, ratio, widget);
        if (!kept_ || !(*kept_ == look)) {
            // Sized in device pixels: a 12 by 300 bar at ratio 1.5 gives an 18 by 450 image, while
            // the style goes on drawing in logical units.
            QImage image((QSizeF(placed.rect.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            // A new QImage holds undefined pixels, so any the style leaves unpainted must be
            // cleared first.
            image.fill(Qt::transparent);
            // The qualified call is needed: the virtual one would come back here before kept_ is
            // set and recurse.
            paintInBands(image, band, [&](QPainter& p) { QProxyStyle::drawComplexControl(control, &placed, &p, widget); });
            picture_ = std::move(image);
            kept_ = look;
        }
        // A band of rows at a time: under a clip of more than one rectangle (the scroll bar painted with the list it
        // scrolls) a taller blend is handed to Qt's painting threads and waited for.
        const int rows = picture_.height();
        for (int top = 0; top < rows; top += band) {
            const QRect source(0, top, picture_.width(), std::min(band, rows - top));
            // top counts device rows but the painter works in logical units: at ratio 2 the second
            // band lands 32 units down.
            const QPointF at = QPointF(bar->rect.topLeft()) + QPointF(0, top / ratio);
            painter->drawImage(QRectF(at, QSizeF(source.size()) / ratio), picture_, source);
        }
    }

private:
    // What the picture shows: the option but for the value, which counts only through where the parts fall.
    struct Look {
        QSize size;
        qreal ratio;
        int state;
        Qt::LayoutDirection direction;
        qint64 palette;
        int subControls;
        int activeSubControls;
        Qt::Orientation orientation;
        bool upsideDown;
        // The value itself is not compared, so arriving at or leaving an end is recorded here and
        // repaints even if no part moves.
        bool atMinimum;
        bool atMaximum;
        // Whole-pixel rectangles, so a value change too small to shift one leaves the Look equal.
        std::array<QRect, 6> parts;
        bool operator==(const Look&) const = default;
    };

    Look lookOf(const QStyleOptionSlider& option, qreal ratio, const QWidget* widget) const {
        // Filled by position: the order must follow the members of Look.
        Look look{option.rect.size(),
                  ratio,
                  static_cast<int>(option.state),
                  option.direction,
                  option.palette.cacheKey(),
                  static_cast<int>(option.subControls),
                  static_cast<int>(option.activeSubControls),
                  option.orientation,
                  option.upsideDown,
                  option.sliderValue <= option.minimum,
                  option.sliderValue >= option.maximum,
                  {}};
        constexpr std::array parts{SC_ScrollBarGroove, SC_ScrollBarSlider, SC_ScrollBarAddPage,
                                   SC_ScrollBarSubPage, SC_ScrollBarAddLine, SC_ScrollBarSubLine};
        for (std::size_t i = 0; i < parts.size(); ++i)
            look.parts[i] = subControlRect(CC_ScrollBar, &option, parts[i], widget);
        return look;
    }

    static constexpr int band = 64;

    mutable QImage picture_;
    mutable std::optional<Look> kept_;
};

}  // namespace

void keepScrollBarPicture(QScrollBar& bar) {
    const QString name = QApplication::style()->name();
    if (name.compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) return;
    // A separate instance, because QProxyStyle takes ownership of its base and the application's
    // style must not be handed over.
    QStyle* base = QStyleFactory::create(name);
    if (!base) return;
    auto* style = new ScrollBarPictureStyle(base);
    // QWidget::setStyle takes no ownership; as the bar's child the style is deleted with it.
    style->setParent(&bar);
    bar.setStyle(style);
}

}  // namespace tomery::app
