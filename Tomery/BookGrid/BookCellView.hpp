#pragma once
// One book of the cover grid: its cover, or a jacket in the book's palette colour with the title and author, a
// shadow, a selection ring, an optional Reading / Read pill and optional captions under the cover. The grid reuses
// cells as it scrolls; configuring a cell for a book shows a cached cover at once, otherwise the jacket and then the
// cover once it is loaded, and never a cover that arrives for a book the cell no longer shows. Texts are drawn as
// plain text. The widget reaches 4 beyond the item frame on every side, room for the ring. A cell draws what it shows
// once into a picture and repaints from it (the ring on top) until that changes. GUI thread only.
#include "Tomery/Books/CoverSource.hpp"

#include "Catalog/Records/BookRow.hpp"

#include <QWidget>

#include <optional>
#include <stop_token>
#include <utility>

namespace tomery::app {

class BookCellView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* reuseKey = "book";
    static constexpr int ringMargin = 4;
    static constexpr int readingBadgeWidth = 56;
    static constexpr int readBadgeWidth = 38;
    // The bottom of the jacket that holds its title, author and pill.
    static constexpr int jacketTextsHeight = 22 + 72;

    explicit BookCellView(QWidget* parent = nullptr);
    ~BookCellView() override;

    // Places the cell for an item frame of the layout.
    void setItemFrame(const QRect& frame);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setCaptions(bool on);
    bool showsCaption() const { return showsCaption_; }
    // Shows the book; `covers` is none without an engine.
    void configure(const catalog::BookRow& row, const CoverSource* covers, bool badges);
    // Before the cell shows another book: drops the load under way.
    void prepareForReuse();
    void setBadge(catalog::ReadState state);
    void showJacket(std::int64_t bookID, const QString& title, const QString& author);

    // The cover drawn, none while the jacket shows.
    const CoverPointer& shownImage() const { return shownImage_; }
    const std::optional<std::pair<std::int64_t, catalog::CoverState>>& shown() const { return shown_; }
    bool isLoading() const { return loading_.has_value(); }
    catalog::ReadState badgeState() const { return badgeState_; }
    QColor jacketColor() const { return jacketColor_; }
    QString title() const { return title_; }
    QString author() const { return author_; }

    // Geometry in the item's coordinates (the cover's top-left is 0, 0).
    int coverWidth() const;
    int coverHeight() const;
    QRect jacketRect() const { return {0, 0, coverWidth(), coverHeight()}; }
    QRect ringRect() const { return jacketRect().adjusted(-4, -4, 4, 4); }
    QRect titleRect() const { return {0, coverHeight() + 8, coverWidth(), 15}; }
    QRect authorRect() const { return {0, coverHeight() + 24, coverWidth(), 14}; }
    std::optional<QRect> badgeRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showCover(CoverPointer image);
    // Draws the picture again at the next paint.
    void redraw();
    void drawContent(QPainter& p) const;

    bool selected_ = false;
    bool showsCaption_ = true;
    QString title_;
    QString author_;
    QString jacketTitle_;
    QString jacketAuthor_;
    QColor jacketColor_;
    catalog::ReadState badgeState_ = catalog::ReadState::unread;
    CoverPointer shownImage_;
    QImage shownQImage_;
    QImage picture_;  // everything but the selection ring, as last drawn
    bool pictureStale_ = true;
    // Where the picture is left unwritten and the jacket's colour is filled instead; empty for none.
    QRect plain_;
    QRgb plainColor_ = 0;
    std::optional<std::pair<std::int64_t, catalog::CoverState>> shown_;
    std::optional<std::stop_source> loading_;
};

}  // namespace tomery::app
