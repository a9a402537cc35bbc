#pragma once
// One book's cover at any size with the proportions of a book (2:3, the largest such rectangle that fits): the cover
// image when the book has one and it has been loaded, otherwise a jacket in the book's palette colour with the title
// (at most four lines) and the author in upper case. A cached cover shows at once; another book or cover state drops
// a load under way, so a late image never lands on the wrong book. GUI thread only.
#include "CoverSource.hpp"

#include "Catalog/Records/CoverState.hpp"

#include <QWidget>

#include <optional>
#include <stop_token>

namespace tomery::app {

class CoverView : public QWidget {
    Q_OBJECT
public:
    explicit CoverView(QWidget* parent = nullptr);
    ~CoverView() override;

    // The engine's covers; none without an engine (the jacket always shows).
    void setCovers(std::optional<CoverSource> covers);
    void setBook(std::int64_t id, const QString& title, const QString& author, catalog::CoverState state);

    const CoverPointer& image() const { return image_; }
    bool isLoading() const { return loading_.has_value(); }
    // The 2:3 rectangle drawn in.
    QRectF coverRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reload();

    std::optional<CoverSource> covers_;
    std::int64_t id_ = 0;
    QString title_;
    QString author_;
    catalog::CoverState state_ = catalog::CoverState::pending;
    CoverPointer image_;
    QImage shown_;
    std::optional<std::stop_source> loading_;
};

}  // namespace tomery::app
