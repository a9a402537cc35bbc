#pragma once
// Where the views get book covers: the engine's cover loader, read and decoded on the workers, answered on the GUI
// thread. Also the cover palette of drawn jackets (a book keeps the colour at its id modulo 6 everywhere) and the
// wrapping of a decoded cover as a QImage that shares its pixels.
#include "LibraryFS/Covers/CoverImage.hpp"
#include "LibraryFS/Covers/CoverLoader.hpp"

#include "Catalog/Threads/Executor.hpp"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace tomery::app {

using CoverPointer = std::shared_ptr<const libraryfs::CoverImage>;

struct CoverSource {
    std::shared_ptr<libraryfs::CoverLoader> loader;
    std::shared_ptr<catalog::Executor> workers;
    std::shared_ptr<catalog::Executor> main;

    CoverPointer cachedImage(std::int64_t bookID) const { return loader ? loader->cachedImage(bookID) : nullptr; }
    // Loads the cover on the workers; `done` runs on the main executor unless the load was stopped by then.
    // A load stopped before it starts reads no file.
    std::stop_source load(std::int64_t bookID, std::function<void(CoverPointer)> done) const;
};

// The jacket colour of a book.
QColor coverPaletteColor(std::int64_t bookID);
// The cover as an image that shares (and keeps alive) the decoded pixels; a null image for none.
QImage coverQImage(const CoverPointer& cover);

// Where a cover of `image`'s size is drawn in `box`: filling it, the excess cut off, when its shape is close to the
// box's (at most a fifth cut off); otherwise whole inside it and centred, so that a landscape cover keeps its title.
QRectF coverTarget(const QSizeF& image, const QRectF& box);
// What shows around a cover drawn whole.
inline const QColor coverBackdrop{0x2b, 0x2b, 0x2b};

}  // namespace tomery::app
