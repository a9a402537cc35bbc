#include "BookCellView.hpp"

#include "Tomery/Fonts.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>

namespace tomery::app {

using catalog::CoverState;
using catalog::ReadState;

BookCellView::BookCellView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setFocusPolicy(Qt::NoFocus);
}

BookCellView::~BookCellView() { prepareForReuse(); }

void BookCellView::setItemFrame(const QRect& frame) {
    setGeometry(frame.adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin));
}

int BookCellView::coverWidth() const { return std::max(width() - 2 * ringMargin, 0); }

int BookCellView::coverHeight() const { return static_cast<int>(std::round(1.5 * coverWidth())); }

std::optional<QRect> BookCellView::badgeRect() const {
    if (badgeState_ == ReadState::unread) return std::nullopt;
    const int b = badgeState_ == ReadState::reading ? readingBadgeWidth : readBadgeWidth;
    return QRect(coverWidth() - b - 6, coverHeight() - 22, b, 16);
}

void BookCellView::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void BookCellView::setCaptions(bool on) {
    if (on == showsCaption_) return;
    showsCaption_ = on;
    update();
}

void BookCellView::setBadge(ReadState state) {
    if (state == badgeState_) return;
    badgeState_ = state;
    update();
}

void BookCellView::prepareForReuse() {
    if (loading_) loading_->request_stop();
    loading_.reset();
    shown_.reset();
}

void BookCellView::showJacket(std::int64_t bookID, const QString& title, const QString& author) {
    shownImage_.reset();
    shownQImage_ = QImage();
    jacketColor_ = coverPaletteColor(bookID);
    jacketTitle_ = title;
    jacketAuthor_ = author.toUpper();
    update();
}

void BookCellView::showCover(CoverPointer image) {
    shownImage_ = std::move(image);
    shownQImage_ = coverQImage(shownImage_);
    update();
}

void BookCellView::configure(const catalog::BookRow& row, const CoverSource* covers, bool badges) {
    setBadge(badges ? row.readState : ReadState::unread);
    const QString title = QString::fromStdString(row.title);
    const QString author = QString::fromStdString(row.author);
    if (title != title_) {
        title_ = title;
        update();
    }
    if (author != author_) {
        author_ = author;
        update();
    }
    QString label = title + QStringLiteral(", ") + author;
    if (row.readState == ReadState::reading) label += QStringLiteral(", Reading");
    if (row.readState == ReadState::read) label += QStringLiteral(", Read");
    if (accessibleName() != label) setAccessibleName(label);

    const std::pair key{row.id, row.coverState};
    if (shown_ == key) return;
    shown_ = key;
    if (loading_) loading_->request_stop();
    loading_.reset();

    if (row.coverState == CoverState::ready && covers && covers->loader) {
        if (auto cached = covers->cachedImage(row.id)) {
            showCover(std::move(cached));
            return;
        }
        showJacket(row.id, title, author);
        QPointer<BookCellView> self(this);
        const auto id = row.id;
        loading_ = covers->load(id, [self, id](CoverPointer image) {
            if (!self) return;
            if (self->shown_ && self->shown_->first == id) self->loading_.reset();
            if (!image || !self->shown_ || self->shown_->first != id) return;
            self->showCover(std::move(image));
        });
        return;
    }
    showJacket(row.id, title, author);
}

void BookCellView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(ringMargin, ringMargin);
    const QRectF cover = jacketRect();
    const double w = cover.width();
    const double h = cover.height();

    // Shadow: black at 20 %, about 5 wide, 3 down.
    for (int i = 5; i >= 1; --i) {
        QPainterPath shadow;
        shadow.addRoundedRect(cover.translated(0, 3).adjusted(-i, -i, i, i), 4 + i, 4 + i);
        p.fillPath(shadow, QColor(0, 0, 0, 10));
    }

    QPainterPath jacket;
    jacket.addRoundedRect(cover, 4, 4);
    p.save();
    p.setClipPath(jacket);
    if (!shownQImage_.isNull()) {
        // Fill the cover, keeping the image's proportions; the excess is cut off.
        const QSizeF size = QSizeF(shownQImage_.size()).scaled(cover.size(), Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF(), size);
        target.moveCenter(cover.center());
        p.drawImage(target, shownQImage_);
    } else {
        p.fillRect(cover, jacketColor_);
        p.setPen(Qt::white);
        const QFont titleFont = fonts::serif(13, QFont::Bold);
        p.setFont(titleFont);
        const int lines = 4;
        const int lineHeight = QFontMetrics(titleFont).lineSpacing();
        const QRectF titleBox(10, h - 22 - 72, w - 20, 72);
        const QRectF titleClip(titleBox.left(), titleBox.top(), titleBox.width(), std::min(72, lines * lineHeight));
        p.save();
        p.setClipRect(titleClip, Qt::IntersectClip);
        p.drawText(titleClip, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, jacketTitle_);
        p.restore();
        const QFont authorFont = fonts::system(8);
        p.setFont(authorFont);
        QColor faded(Qt::white);
        faded.setAlphaF(0.85f);
        p.setPen(faded);
        const QRectF authorBox(10, h - 8 - 11, w - 20, 11);
        p.drawText(authorBox, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(authorFont).elidedText(jacketAuthor_, Qt::ElideRight, static_cast<int>(authorBox.width())));
    }
    p.restore();

    if (const auto badge = badgeRect()) {
        QPainterPath pill;
        pill.addRoundedRect(QRectF(*badge), 8, 8);
        QColor fill = palette().color(QPalette::Highlight);
        if (badgeState_ == ReadState::read) fill = QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.85f);
        p.fillPath(pill, fill);
        p.setPen(Qt::white);
        p.setFont(fonts::system(10, QFont::DemiBold));
        p.drawText(*badge, Qt::AlignCenter, badgeState_ == ReadState::reading ? QStringLiteral("Reading") : QStringLiteral("Read"));
    }

    if (selected_) {
        QPen ring(palette().color(QPalette::Highlight), 3);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(ringRect()).adjusted(1.5, 1.5, -1.5, -1.5), 7, 7);
    }

    if (showsCaption_) {
        const QFont titleFont = fonts::system(11, QFont::DemiBold);
        p.setFont(titleFont);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(titleRect(), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(titleFont).elidedText(title_, Qt::ElideRight, titleRect().width()));
        const QFont authorFont = fonts::system(10);
        p.setFont(authorFont);
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(authorRect(), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(authorFont).elidedText(author_, Qt::ElideRight, authorRect().width()));
    }
}

}  // namespace tomery::app
