/*
 * Draws one cover, or a jacket made from title and author, inside a 2:3 rectangle. setCovers() and
 * setBook() store their values and call reload() when the image may differ; it takes a cached
 * image or starts a load. paintEvent() chooses between cover and jacket by shown_ alone, so shown_
 * must be rebuilt whenever image_ changes. Stopping the old load through loading_ and comparing
 * ids keeps a late answer from showing.
 */
#include "CoverView.hpp"

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

namespace tomery::app {

using catalog::CoverState;

CoverView::CoverView(QWidget* parent) : QWidget(parent) {}

CoverView::~CoverView() {
    if (loading_) loading_->request_stop();
}

void CoverView::setCovers(std::optional<CoverSource> covers) {
    covers_ = std::move(covers);
    reload();
}

void CoverView::setBook(std::int64_t id, const QString& title, const QString& author, CoverState state) {
    const bool changed = id != id_ || state != state_;
    id_ = id;
    if (title != title_ || author != author_) {
        title_ = title;
        author_ = author;
        if (WalkTargets::isActive()) WalkTargets::label(this, QStringLiteral("Cover of ") + title);
        update();
    }
    state_ = state;
    // reload() reads id_ and state_, so it comes after both are set. A new title or author alone
    // needs just the repaint above.
    if (changed) reload();
}

void CoverView::reload() {
    if (loading_) loading_->request_stop();
    loading_.reset();
    const bool hasLoader = covers_ && covers_->loader;
    image_ = hasLoader ? covers_->cachedImage(id_) : nullptr;
    if (state_ == CoverState::ready) {
        if (!hasLoader) image_.reset();
        if (hasLoader && !image_) {
            QPointer<CoverView> self(this);
            const auto id = id_;
            loading_ = covers_->load(id, [self, id](CoverPointer image) {
                if (!self || self->id_ != id) return;
                self->loading_.reset();
                self->image_ = std::move(image);
                self->shown_ = coverQImage(self->image_);
                self->update();
            });
        }
    } else {
        image_.reset();
    }
    // While a load runs image_ is still null, so this clears the previous picture and the jacket
    // shows until the answer comes; a null answer leaves the jacket in place.
    shown_ = coverQImage(image_);
    update();
}

QRectF CoverView::coverRect() const {
    // A widget of 200 by 240 gives 160 by 240, centred with 20 left free on either side.
    QSizeF size = QSizeF(2, 3).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    QRectF rect(QPointF(), size);
    rect.moveCenter(QRectF(this->rect()).center());
    return rect;
}

void CoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF base = coverRect().adjusted(0, 0, 0, -4);  // room for the shadow below
    if (base.isEmpty()) return;

    // Radii 3 on the spine side (left), 5 on the right.
    QPainterPath shape;
    const double l = 3, r = 5;
    shape.moveTo(base.left() + l, base.top());
    shape.lineTo(base.right() - r, base.top());
    shape.quadTo(base.right(), base.top(), base.right(), base.top() + r);
    shape.lineTo(base.right(), base.bottom() - r);
    shape.quadTo(base.right(), base.bottom(), base.right() - r, base.bottom());
    shape.lineTo(base.left() + l, base.bottom());
    shape.quadTo(base.left(), base.bottom(), base.left(), base.bottom() - l);
    shape.lineTo(base.left(), base.top() + l);
    shape.quadTo(base.left(), base.top(), base.left() + l, base.top());

    // Five fills at the same offset, with alpha 10, 12, 14, 16 and 18, add up to one darker
    // shadow; the cover painted next leaves 3 pixels of it showing below.
    for (int i = 5; i >= 1; --i) p.fillPath(shape.translated(0, 3), QColor(0, 0, 0, 10 + 2 * (5 - i)));

    p.save();
    p.setClipPath(shape);
    if (!shown_.isNull()) {
        const QRectF target = coverTarget(QSizeF(shown_.size()), base);
        // A cover drawn whole can leave part of base free; a filling one reaches past it and the
        // clip cuts the excess.
        if (!target.contains(base)) p.fillRect(base, coverBackdrop);
        p.drawImage(target, shown_);
    } else {
        p.fillRect(base, coverPaletteColor(id_));
        const QRectF inner = base.adjusted(10, 10, -10, -10);
        const QFont authorFont = fonts::system(8);
        const QFont titleFont = fonts::serif(13, QFont::Bold);
        const QFontMetricsF authorMetrics(authorFont);
        const double authorHeight = authorMetrics.height();

        // The title: at most four lines, laid out as plain text.
        QTextLayout layout(title_, titleFont);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        double height = 0;
        for (int i = 0; i < 4; ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The width has to be set before the line's height is read, since it decides where the
            // text breaks.
            line.setLineWidth(inner.width());
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        // The title sits just above the author, so its top depends on its height: with the bottom
        // at 290, an author line of 12 and two title lines of 20, it starts at 290 - 12 - 4 - 40 =
        // 234.
        const double top = inner.bottom() - authorHeight - 4 - height;
        p.setPen(Qt::white);
        layout.draw(&p, QPointF(inner.left(), top));

        QColor faded(Qt::white);
        faded.setAlphaF(0.85f);
        p.setPen(faded);
        p.setFont(authorFont);
        p.drawText(QRectF(inner.left(), inner.bottom() - authorHeight, inner.width(), authorHeight),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   authorMetrics.elidedText(author_.toUpper(), Qt::ElideRight, inner.width()));
    }
    p.restore();
}

}  // namespace tomery::app
