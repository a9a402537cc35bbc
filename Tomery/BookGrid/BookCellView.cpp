/*
 * Draws one book cell in two stages. The setters and configure store what to show and mark the
 * cell's picture stale. The next paintEvent copies a shared background into that picture, lets
 * drawContent add the cover or jacket texts, the pill and the captions, then puts it on screen
 * with the selection ring over it. Background pieces, shaped lines and fonts sit in process-wide
 * caches that hand out references, good just until a later call refills or empties the cache. A
 * cover that was not cached arrives through a callback, which first checks that the cell still
 * shows that book.
 */
#include "BookCellView.hpp"

#include "GridAccessibility.hpp"

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/PaintInBands.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tomery::app {

using catalog::CoverState;
using catalog::ReadState;

namespace {

// The size is in logical units and the image in device pixels: 148 x 258 at ratio 1.5 gives 222 x
// 387. Setting the ratio lets painters go on using logical coordinates, and the fill is needed
// because a new QImage holds undefined pixels.
QImage blankPicture(QSize size, qreal ratio) {
    QImage image((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// What every cell of a cover size draws alike, drawn once: the shadow (with the jacket's rounded fill in a palette
// colour, or alone under a cover), the reading pills and the selection ring. GUI thread only.
class CellPieces {
public:
    struct Piece {
        // Held in device pixels and tagged with the ratio it was drawn for.
        QImage image;
        // In the image's pixels: the largest rectangle around the middle of one opaque colour, empty without one.
        QRect solid;
    };

    // A cell's starting picture: the cover's shadow, with the jacket's rounded fill in a palette colour or alone
    // under a cover, the cover's top-left at `cover`.
    const Piece& base(QSize cell, QRect cover, std::optional<QColor> jacket, qreal ratio) {
        // The key leaves out `cover`, so callers must derive it from the cell size alone, as
        // paintEvent does; two covers in cells of one size would otherwise share a picture. Colour
        // 0 stands for the piece without a jacket.
        const Key key{0, cell.width(), cell.height(), jacket ? jacket->rgba() : 0u, ratio};
        return piece(key, cell, ratio, [&](QPainter& p) {
            p.translate(cover.topLeft());
            const QRectF rect(QPointF(0, 0), QSizeF(cover.size()));
            // Black at 20 %, about 5 wide, 3 down.
            for (int i = 5; i >= 1; --i) {
                // Five nested rounded rectangles at alpha 10 of 255 pile up: under the innermost
                // one they reach about 18 % black, while the outermost rim gets a single layer of
                // about 4 %, which makes the soft edge.
                QPainterPath shadow;
                shadow.addRoundedRect(rect.translated(0, 3).adjusted(-i, -i, i, i), 4 + i, 4 + i);
                p.fillPath(shadow, QColor(0, 0, 0, 10));
            }
            // Under a cover the piece ends with the shadow, so its middle is translucent and
            // `solid` comes out empty.
            if (!jacket) return;
            QPainterPath path;
            path.addRoundedRect(rect, 4, 4);
            p.setClipPath(path);
            p.fillRect(rect, *jacket);
        });
    }

    const QImage& pill(ReadState state, const QColor& fill, qreal ratio) {
        const int width = state == ReadState::reading ? BookCellView::readingBadgeWidth : BookCellView::readBadgeWidth;
        // The pill's height is fixed at 16, so the key's height slot carries the state instead.
        const Key key{1, width, static_cast<int>(state), fill.rgba(), ratio};
        return piece(key, QSize(width, 16), ratio, [&](QPainter& p) {
            QPainterPath pill;
            pill.addRoundedRect(QRectF(0, 0, width, 16), 8, 8);
            p.fillPath(pill, fill);
            p.setPen(Qt::white);
            p.setFont(fonts::system(10, QFont::DemiBold));
            p.drawText(QRect(0, 0, width, 16), Qt::AlignCenter,
                       state == ReadState::reading ? QStringLiteral("Reading") : QStringLiteral("Read"));
        }).image;
    }

    const QImage& ring(QSize cover, const QColor& color, qreal ratio) {
        const Key key{2, cover.width(), cover.height(), color.rgba(), ratio};
        // The ring image is the cover plus 4 on every side, the same width as the cell, so it can
        // be drawn at the widget's origin.
        const QSize size = cover + QSize(2 * BookCellView::ringMargin, 2 * BookCellView::ringMargin);
        return piece(key, size, ratio, [&](QPainter& p) {
            p.setPen(QPen(color, 3));
            p.setBrush(Qt::NoBrush);
            // Half the pen's width is taken off each side so that the stroke stays inside the
            // image: it covers 0 to 3 from the edge, and with the cover starting at 4 a gap of 1
            // remains.
            p.drawRoundedRect(QRectF(QPointF(), QSizeF(size)).adjusted(1.5, 1.5, -1.5, -1.5), 7, 7);
        }).image;
    }

private:
    // Orders the map by every field. `kind` keeps a shadow, a pill and a ring apart even when
    // their numbers agree.
    struct Key {
        int kind;
        int width;
        int height;
        QRgb color;
        qreal ratio;
        auto operator<=>(const Key&) const = default;
    };

    // Finds the piece or draws and keeps it. The reference stays good while other pieces are
    // added, since map nodes do not move, but a call that finds 64 pieces empties the map first.
    // Finish with one piece before asking for another.
    template <class Draw>
    const Piece& piece(const Key& key, QSize size, qreal ratio, Draw&& draw) {
        if (const auto found = pieces_.find(key); found != pieces_.end()) return found->second;
        if (pieces_.size() >= 64) pieces_.clear();  // cover sizes and colours come and go
        QImage image = blankPicture(size, ratio);
        // Antialiased fills in bands this low stay on the GUI thread.
        paintInBands(image, 12, [&](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            draw(p);
        });
        // Measured before the image is moved into the map, since the moved-from image has no
        // pixels left to read.
        const QRect solid = solidMiddle(image);
        return pieces_.emplace(key, Piece{std::move(image), solid}).first->second;
    }

    // Grows a run left and right from the middle pixel along its row, then adds rows above and
    // below while the whole run keeps that colour. The width is fixed by the middle row, so on a
    // jacket the growth stops where the rounded corners begin to bite into the run.
    static QRect solidMiddle(const QImage& image) {
        if (image.isNull()) return {};
        const QPoint middle = image.rect().center();
        const QRgb colour = image.pixel(middle);
        // The caller replaces this area by a plain fill, which matches the picture just for an
        // opaque colour.
        if (qAlpha(colour) != 255) return {};
        const auto same = [&](int x, int y) { return image.pixel(x, y) == colour; };
        int left = middle.x(), right = middle.x();
        while (left > 0 && same(left - 1, middle.y())) --left;
        while (right + 1 < image.width() && same(right + 1, middle.y())) ++right;
        const auto rowSame = [&](int y) {
            for (int x = left; x <= right; ++x)
                if (!same(x, y)) return false;
            return true;
        };
        int top = middle.y(), bottom = middle.y();
        while (top > 0 && rowSame(top - 1)) --top;
        while (bottom + 1 < image.height() && rowSame(bottom + 1)) ++bottom;
        // Both corners are inclusive, so a single matching pixel gives a 1 x 1 rectangle, not an
        // empty one.
        return QRect(QPoint(left, top), QPoint(right, bottom));
    }

    std::map<Key, Piece> pieces_;
};

// How a line of text is drawn in a font at a width: shaped once when it fits, or its elided form when it does not.
struct ShapedLine {
    // Held by pointer because a QTextLayout cannot be copied, while the entries around it have to
    // move as their vector grows.
    std::shared_ptr<QTextLayout> layout;  // none: draw `elided`
    QString elided;
};

// The lines drawn lately, so that a text shown again (an author's name on each of their books, a cell scrolled back
// into view) is not shaped again. GUI thread only.
class ShapedLines {
public:
    // `font` is the painter's, `metrics` the font the caller gave it, which measures the elision.
    const ShapedLine& line(const QString& text, const QFont& font, const QFont& metrics, int width,
                           Qt::LayoutDirection direction) {
        // Creates an empty list for a text not seen before. The reference returned by this method
        // may dangle after the next call, which can grow the vector, rehash the table or clear it,
        // so draw the line before asking for another.
        auto& entries = lines_[text];
        // One text can have several entries, for instance as a jacket author and as a caption,
        // because the fonts, the width and the direction all affect the result.
        for (const auto& entry : entries)
            if (entry.width == width && entry.direction == direction && entry.font == font &&
                entry.metrics == metrics)
                return entry.line;
        // The count is of entries, not of texts. Clearing also destroys the list `entries` refers
        // to, which is why the text is looked up again below.
        if (count_ >= 1024) clear();  // texts come and go as the view scrolls
        ++count_;
        auto& kept = lines_[text];
        kept.push_back({font, metrics, width, direction, shape(text, font, metrics, width, direction)});
        return kept.back().line;
    }

    void clear() {
        lines_.clear();
        count_ = 0;
    }

private:
    struct Entry {
        QFont font;
        QFont metrics;
        int width;
        Qt::LayoutDirection direction;
        ShapedLine line;
    };

    static ShapedLine shape(const QString& text, const QFont& font, const QFont& metrics, int width,
                            Qt::LayoutDirection direction) {
        const auto special = [](QChar c) {
            return c == u'\r' || c == u'\n' || c == u'\t' || c == QChar(0x9c) || c == QChar::LineSeparator ||
                   c == QChar::ParagraphSeparator;
        };
        // An empty text, one ending in white space or one holding a break or tab character is not
        // laid out here; it takes the elided path at the end, to be drawn by QPainter::drawText.
        if (!text.isEmpty() && !text.back().isSpace() && std::ranges::none_of(text, special)) {
            auto layout = std::make_shared<QTextLayout>(text, font);
            QTextOption option(Qt::AlignLeft);
            option.setTextDirection(direction);
            layout->setTextOption(option);
            layout->beginLayout();
            QTextLine line = layout->createLine();
            // Wide enough that the text is not wrapped, so the natural width measured below is
            // that of the whole text and can be compared with the room there is.
            line.setLineWidth(0x01000000);
            line.setPosition(QPointF(0, 0));
            layout->endLayout();
            if (layout->lineCount() == 1 && line.naturalTextWidth() <= width) return {std::move(layout), {}};
        }
        // Reached for a text that is too wide as well as for those kept out of the layout above;
        // elidedText returns a text that fits as it is.
        return {nullptr, QFontMetrics(metrics).elidedText(text, Qt::ElideRight, width)};
    }

    QHash<QString, std::vector<Entry>> lines_;
    int count_ = 0;
};

ShapedLines& shapedLines() {
    static ShapedLines lines;
    static const bool cleared = [] {
        // A function-local static outlives the application object, so the entries are dropped
        // while that object is being destroyed. Initialising `cleared` registers the routine once,
        // however often the function is called.
        qAddPostRoutine([] { shapedLines().clear(); });  // the fonts go with the application
        return true;
    }();
    (void)cleared;
    return lines;
}

// One line of plain text at the left of the rectangle, centred vertically and clipped to it, elided at the right
// when it is wider: what QPainter::drawText draws for QFontMetrics::elidedText, shaped once when the text fits.
void drawElidedLine(QPainter& p, const QRectF& rect, const QString& text, const QFont& font) {
    // The painter resolves the font against its device, so p.font() can differ from `font`. The
    // resolved one shapes the text and the caller's one measures the elision, and the cache
    // compares both.
    p.setFont(font);
    const int width = static_cast<int>(rect.width());
    const ShapedLine& shaped = shapedLines().line(text, p.font(), font, width, p.layoutDirection());
    if (shaped.layout) {
        const QTextLine line = shaped.layout->lineAt(0);
        // Centres ascent plus descent in the rectangle: 8 + 2 in a height of 11 starts 0.5 below
        // the top, while 10 + 3 starts 1 above it and needs the clip.
        const qreal height = line.ascent() + std::max(line.descent(), 0.0);
        const qreal top = rect.top() + (rect.height() - height) / 2;
        // The width was checked when the line was shaped, so mostly the height decides. Saving and
        // clipping the painter is skipped for a line that fits.
        const bool clip = !rect.contains(QRectF(rect.left(), top, line.naturalTextWidth(), height));
        if (clip) {
            p.save();
            p.setClipRect(rect, Qt::IntersectClip);
        }
        line.draw(&p, QPointF(rect.left(), top));
        if (clip) p.restore();
        return;
    }
    // Without Qt::TextDontClip drawText clips to the rectangle itself, so this path needs no clip
    // of its own.
    p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, shaped.elided);
}

// The fonts a cell draws its texts in, made again when the application's font changes. GUI thread only.
struct CellFonts {
    // Kept to notice a change: cellFonts compares it with the current application font on every
    // call.
    QFont application;
    QFont jacketTitle;
    // Measured once with the font, so that drawing a jacket title needs no font metrics.
    int jacketLineSpacing;
    QFont jacketAuthor;
    QFont captionTitle;
    QFont captionAuthor;
};

const CellFonts& cellFonts() {
    static std::optional<CellFonts> made;
    static const bool cleared = [] {
        // Resetting the optional drops the fonts while the application object is being destroyed,
        // ahead of the static's own end.
        qAddPostRoutine([] { made.reset(); });  // the fonts go with the application
        return true;
    }();
    (void)cleared;
    // The fonts are remade in place, so a reference from an earlier call then shows the new ones.
    // The test for an empty optional has to come first, as the comparison reads through it.
    if (const QFont application = QGuiApplication::font(); !made || !(made->application == application)) {
        const QFont title = fonts::serif(13, QFont::Bold);
        made = CellFonts{application, title, QFontMetrics(title).lineSpacing(), fonts::system(8),
                         fonts::system(11, QFont::DemiBold), fonts::system(10)};
    }
    return *made;
}

// Holds images and no fonts or layouts, so unlike the two caches above it needs no clearing when
// the application ends.
CellPieces& cellPieces() {
    static CellPieces pieces;
    return pieces;
}

}  // namespace

BookCellView::BookCellView(QWidget* parent) : QWidget(parent) {
    installGridAccessibility();
    // The picture is transparent around the cover and captions, so Qt has to paint what lies
    // behind the widget first.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Keyboard focus belongs to the scroll area, which handles the arrow keys for the whole grid.
    setFocusPolicy(Qt::NoFocus);
}

// Asks a load under way to stop. Its callback holds a QPointer, so one that still arrives finds no
// cell and returns.
BookCellView::~BookCellView() { prepareForReuse(); }

// A frame at 10, 20 of 140 x 250 becomes a widget at 6, 16 of 148 x 258, which puts the cover's
// corner at 4, 4 in the widget. The geometry methods below leave that offset out.
void BookCellView::setItemFrame(const QRect& frame) {
    setGeometry(frame.adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin));
}

// Taken from the widget's width, so it is right just after setItemFrame; a widget narrower than
// the two margins gives 0.
int BookCellView::coverWidth() const { return std::max(width() - 2 * ringMargin, 0); }

// Covers are two wide to three high, rounded to whole units: a width of 140 gives 210, and 141
// gives 212.
int BookCellView::coverHeight() const { return static_cast<int>(std::round(1.5 * coverWidth())); }

// Places the pill 6 from the right and bottom edges of the cover. On a cover of 140 x 210 the
// Reading pill starts at 78, 188.
std::optional<QRect> BookCellView::badgeRect() const {
    if (badgeState_ == ReadState::unread) return std::nullopt;
    const int b = badgeState_ == ReadState::reading ? readingBadgeWidth : readBadgeWidth;
    return QRect(coverWidth() - b - 6, coverHeight() - 22, b, 16);
}

// The ring is painted over the picture and is no part of it, so a repaint is enough and the
// picture stays valid.
void BookCellView::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void BookCellView::setCaptions(bool on) {
    if (on == showsCaption_) return;
    showsCaption_ = on;
    redraw();
}

void BookCellView::setBadge(ReadState state) {
    if (state == badgeState_) return;
    badgeState_ = state;
    redraw();
}

// Draws nothing itself. Qt merges pending updates, so the several calls configure can make cost
// one new picture.
void BookCellView::redraw() {
    pictureStale_ = true;
    update();
}

void BookCellView::changeEvent(QEvent* event) {
    // The picture has palette colours drawn into it, for the Reading pill and the captions, so a
    // repaint alone would keep the old ones.
    if (event->type() == QEvent::PaletteChange) redraw();
    QWidget::changeEvent(event);
}

// Forgetting `shown_` does two things: a late callback no longer matches, and the next configure
// goes through the cover choice even for the same book. The old picture stays until that configure
// replaces it.
void BookCellView::prepareForReuse() {
    if (loading_) loading_->request_stop();
    loading_.reset();
    shown_.reset();
}

// The null image is what tells paintEvent and drawContent to draw a jacket, so it has to be
// cleared along with the cover.
void BookCellView::showJacket(std::int64_t bookID, const QString& title, const QString& author) {
    shownImage_.reset();
    shownQImage_ = QImage();
    jacketColor_ = coverPaletteColor(bookID);
    jacketTitle_ = title;
    jacketAuthor_ = author.toUpper();
    redraw();
}

void BookCellView::showCover(CoverPointer image) {
    shownImage_ = std::move(image);
    shownQImage_ = coverQImage(shownImage_);
    redraw();
}

// Runs for new cells and again for cells already showing a book. Badge, texts and label are
// compared one by one, and the cover is chosen anew just when the book or its cover state differs
// from the last time.
void BookCellView::configure(const catalog::BookRow& row, const CoverSource* covers, bool badges) {
    setBadge(badges ? row.readState : ReadState::unread);
    const QString title = QString::fromStdString(row.title);
    const QString author = QString::fromStdString(row.author);
    if (title != title_) {
        title_ = title;
        redraw();
    }
    if (author != author_) {
        author_ = author;
        redraw();
    }
    // Built from the row's state rather than from the badge, so the label names the state even
    // when badges are turned off.
    QString label = title + QStringLiteral(", ") + author;
    if (row.readState == ReadState::reading) label += QStringLiteral(", Reading");
    if (row.readState == ReadState::read) label += QStringLiteral(", Read");
    // Setting the name notifies assistive tools, so an unchanged one is left alone.
    if (accessibleName() != label) setAccessibleName(label);

    // The cover state is part of the key so that a book whose cover becomes ready passes this test
    // and swaps its jacket for the cover.
    const std::pair key{row.id, row.coverState};
    if (shown_ == key) return;
    shown_ = key;
    if (loading_) loading_->request_stop();
    loading_.reset();

    if (row.coverState == CoverState::ready && covers && covers->loader) {
        // A cached cover goes up in this same call, so no jacket flashes by while scrolling back.
        if (auto cached = covers->cachedImage(row.id)) {
            showCover(std::move(cached));
            return;
        }
        showJacket(row.id, title, author);
        // The cell can be destroyed before the load ends, so the callback holds a guarded pointer
        // and takes the book's id by value.
        QPointer<BookCellView> self(this);
        const auto id = row.id;
        loading_ = covers->load(id, [self, id](CoverPointer image) {
            if (!self) return;
            // Once the cell has moved on from book A to B, `loading_` belongs to B's load and must
            // survive A's callback. A null image for the right book ends the loading and leaves
            // the jacket standing.
            if (self->shown_ && self->shown_->first == id) self->loading_.reset();
            if (!image || !self->shown_ || self->shown_->first != id) return;
            self->showCover(std::move(image));
        });
        return;
    }
    showJacket(row.id, title, author);
}

void BookCellView::paintEvent(QPaintEvent*) {
    if (size().isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    // A change of pixel ratio counts as a resize too, as when the window moves to another screen.
    // The null picture of a new cell differs from every size that is not empty.
    const bool resized = picture_.deviceIndependentSize().toSize() != size() || picture_.devicePixelRatio() != ratio;
    if (pictureStale_ || resized) {
        // Start from the shadow (and jacket) every cell of the size shares: a copy, not a blend.
        const QRect cover(ringMargin, ringMargin, coverWidth(), coverHeight());
        // This reference must be used up before drawContent runs, because fetching a pill there
        // can empty the cache it points into.
        const auto& base = cellPieces().base(
            size(), cover, shownQImage_.isNull() ? std::optional<QColor>(jacketColor_) : std::nullopt, ratio);
        // The jacket above its texts stays the base's one colour: filled when painted, neither copied nor blended.
        plain_ = QRect();
        // The solid rectangle is in image pixels and serves below as widget coordinates too, which
        // agrees just at ratio 1.
        if (shownQImage_.isNull() && ratio == 1.0 && !base.solid.isEmpty()) {
            plain_ = base.solid;
            // Stops one row above the title so that no text falls in the unwritten area. For a
            // cover 210 high the last row is 4 + 210 - 94 - 1 = 119, and the title box starts at
            // 120.
            plain_.setBottom(std::min(base.solid.bottom(), ringMargin + coverHeight() - jacketTextsHeight - 1));
            if (plain_.isEmpty()) plain_ = QRect();
            else plainColor_ = base.image.pixel(plain_.topLeft());
        }
        // Taking the size and format of the base gives both images the same row length and byte
        // count, which the raw copies below rely on.
        if (resized) picture_ = QImage(base.image.size(), base.image.format());
        picture_.setDevicePixelRatio(ratio);
        if (plain_.isEmpty()) {
            std::memcpy(picture_.bits(), base.image.constBits(), static_cast<std::size_t>(base.image.sizeInBytes()));
        } else {
            // Copies the base around `plain_`, at 4 bytes a pixel. With a width of 148 and plain
            // columns 4 to 143, a row is 592 bytes: the first 16 and those from 576 on are copied.
            // The pixels between keep whatever they held, so they must not be drawn.
            const auto line = static_cast<std::size_t>(base.image.bytesPerLine());
            const auto before = static_cast<std::size_t>(plain_.left()) * 4;
            const auto from = static_cast<std::size_t>(plain_.right() + 1) * 4;
            uchar* to = picture_.bits();
            const uchar* start = base.image.constBits();
            std::memcpy(to, start, line * static_cast<std::size_t>(plain_.top()));
            for (int y = plain_.top(); y <= plain_.bottom(); ++y) {
                const std::size_t row = line * static_cast<std::size_t>(y);
                std::memcpy(to + row, start + row, before);
                std::memcpy(to + row + from, start + row + from, line - from);
            }
            const std::size_t rest = line * static_cast<std::size_t>(plain_.bottom() + 1);
            std::memcpy(to + rest, start + rest, static_cast<std::size_t>(base.image.sizeInBytes()) - rest);
        }
        QPainter p(&picture_);
        // A painter on an image does not take over the widget's direction, and drawElidedLine
        // reads it from the painter.
        p.setLayoutDirection(layoutDirection());
        drawContent(p);
        pictureStale_ = false;
    }
    // An unscaled picture without smooth transforms: a plain blit.
    QPainter p(this);
    if (plain_.isEmpty()) {
        p.drawImage(QPoint(0, 0), picture_);
    } else {
        // A band of rows at a time: a taller fill would be handed to Qt's painting threads and waited for.
        constexpr int band = 32;
        const QColor colour = QColor::fromRgba(plainColor_);
        // Plain rows 8 to 119 are filled in bands of 32, 32, 32 and 16; the minimum cuts the last
        // one at the rectangle's end.
        for (int top = plain_.top(); top <= plain_.bottom(); top += band)
            p.fillRect(QRect(plain_.left(), top, plain_.width(), std::min(band, plain_.bottom() + 1 - top)), colour);
        const QRect whole = picture_.rect();
        // The four strips around the plain rectangle: above, left, right and below. Together with
        // the fill they cover the widget once, without touching the unwritten pixels.
        for (const QRect& part : {QRect(0, 0, whole.width(), plain_.top()),
                                  QRect(0, plain_.top(), plain_.left(), plain_.height()),
                                  QRect(plain_.right() + 1, plain_.top(), whole.width() - plain_.right() - 1,
                                        plain_.height()),
                                  QRect(0, plain_.bottom() + 1, whole.width(), whole.height() - plain_.bottom() - 1)})
            if (!part.isEmpty()) p.drawImage(part.topLeft(), picture_, part);
    }
    if (selected_)
        p.drawImage(QPoint(0, 0),
                    cellPieces().ring(QSize(coverWidth(), coverHeight()), palette().color(QPalette::Highlight), ratio));
}

// Works on top of the copied base and in the item's coordinates, hence the translation by the ring
// margin. The pill comes after the cover or jacket texts so that it lies over them.
void BookCellView::drawContent(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(ringMargin, ringMargin);
    const QRectF cover = jacketRect();
    const QSize size(coverWidth(), coverHeight());
    const double w = size.width();
    const double h = size.height();
    const qreal ratio = p.device()->devicePixelRatioF();

    if (!shownQImage_.isNull()) {
        // Fill the cover, keeping the image's proportions; a cover far from the jacket's shape is shown whole.
        QPainterPath jacket;
        jacket.addRoundedRect(cover, 4, 4);
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setClipPath(jacket);
        const QRectF target = coverTarget(QSizeF(shownQImage_.size()), cover);
        // An image that does not reach all edges would leave the bare shadow showing beside it, so
        // the backdrop goes in first.
        if (!target.contains(cover)) p.fillPath(jacket, coverBackdrop);
        p.drawImage(target, shownQImage_);
        p.restore();
    } else {
        // The jacket's colour is in the starting picture; the texts sit well inside its rounded corners.
        p.setPen(Qt::white);
        const CellFonts& faces = cellFonts();
        p.setFont(faces.jacketTitle);
        const int lines = 4;
        const int lineHeight = faces.jacketLineSpacing;
        // For a cover 210 high the title takes 116 to 188 and the author 191 to 202, leaving 8
        // below.
        const QRectF titleBox(10, h - jacketTextsHeight, w - 20, 72);
        // Cuts the box to whole lines: a spacing of 17 gives 4 x 17 = 68, so no sliver of a fifth
        // line shows, while a spacing of 19 is held to 72.
        const QRectF titleClip(titleBox.left(), titleBox.top(), titleBox.width(), std::min(72, lines * lineHeight));
        p.save();
        p.setClipRect(titleClip, Qt::IntersectClip);
        p.drawText(titleClip, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, jacketTitle_);
        p.restore();
        QColor faded(Qt::white);
        faded.setAlphaF(0.85f);
        p.setPen(faded);
        drawElidedLine(p, QRectF(10, h - 8 - 11, w - 20, 11), jacketAuthor_, faces.jacketAuthor);
    }

    if (const auto badge = badgeRect()) {
        QColor fill = palette().color(QPalette::Highlight);
        // The Read pill has a fixed dark grey; Reading follows the palette's highlight colour.
        if (badgeState_ == ReadState::read) fill = QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.85f);
        p.drawImage(badge->topLeft(), cellPieces().pill(badgeState_, fill, ratio));
    }

    if (showsCaption_) {
        // drawElidedLine uses the painter's current pen, so each caption's colour is set just
        // before it; the jacket texts may have left a white one.
        p.setPen(palette().color(QPalette::WindowText));
        const CellFonts& faces = cellFonts();
        drawElidedLine(p, titleRect(), title_, faces.captionTitle);
        p.setPen(palette().color(QPalette::PlaceholderText));
        drawElidedLine(p, authorRect(), author_, faces.captionAuthor);
    }
}

}  // namespace tomery::app
