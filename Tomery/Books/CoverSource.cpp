/*
 * Loads covers on a worker, hands them to the main executor and works out how they are coloured,
 * wrapped and placed. load() returns its stop source at once, and the token is checked before the
 * read and again before done. Without a loader or either executor, done is not called.
 */
#include "CoverSource.hpp"

#include <array>

namespace tomery::app {

std::stop_source CoverSource::load(std::int64_t bookID, std::function<void(CoverPointer)> done) const {
    std::stop_source stop;
    if (!loader || !workers || !main) return stop;
    workers->post([loader = loader, main = main, bookID, token = stop.get_token(), done = std::move(done)]() mutable {
        if (token.stop_requested()) return;
        auto image = loader->image(bookID, token);
        main->post([token, image = std::move(image), done = std::move(done)] {
            if (!token.stop_requested()) done(image);
        });
    });
    return stop;
}

QColor coverPaletteColor(std::int64_t bookID) {
    static const std::array<QColor, 6> palette = {
        QColor::fromRgbF(0.12f, 0.23f, 0.37f), QColor::fromRgbF(0.48f, 0.18f, 0.12f),
        QColor::fromRgbF(0.05f, 0.37f, 0.35f), QColor::fromRgbF(0.54f, 0.35f, 0.07f),
        QColor::fromRgbF(0.24f, 0.16f, 0.36f), QColor::fromRgbF(0.18f, 0.35f, 0.24f)};
    // % keeps the sign of the id, so 6 is added: -1 gives 5.
    const auto index = ((bookID % 6) + 6) % 6;
    return palette[static_cast<std::size_t>(index)];
}

QImage coverQImage(const CoverPointer& cover) {
    if (!cover || cover->width <= 0 || cover->height <= 0) return {};
    // This heap copy of the shared pointer holds the pixels; the image's cleanup function deletes
    // it with the last QImage copy.
    auto* keep = new CoverPointer(cover);
    return QImage(
        cover->pixels.data(), cover->width, cover->height, static_cast<qsizetype>(cover->bytesPerRow),
        QImage::Format_RGB32, [](void* held) { delete static_cast<CoverPointer*>(held); }, keep);
}

QRectF coverTarget(const QSizeF& image, const QRectF& box) {
    if (image.isEmpty() || box.isEmpty()) return box;
    const QSizeF filled = image.scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    // In a 200 by 300 box, a 600 by 1000 image scales to 200 by 333 and keeps 0.9, so it is
    // cropped; a square one keeps 0.67 and is drawn whole at 200 by 200.
    const double kept = (box.width() * box.height()) / (filled.width() * filled.height());
    QRectF target(QPointF(), kept >= 0.8 ? filled : image.scaled(box.size(), Qt::KeepAspectRatio));
    target.moveCenter(box.center());
    return target;
}

}  // namespace tomery::app
