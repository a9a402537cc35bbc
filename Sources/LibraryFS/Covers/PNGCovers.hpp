#pragma once
// Plain PNG covers without libvips. A PNG cover is most often an 8-bit RGB, RGBA, grey or palette image without a
// colour profile; libpng decodes those row by row on the calling thread, each row laid on white when it has
// transparency and shrunk as it comes, so the full-size pixels are never held.
//
// Everything else answers nothing here and goes to libvips: other formats, interlaced PNGs, any ICC profile, EXIF
// data when the orientation is to be applied, and any PNG libpng warns about or can't read to its end (cut short,
// corrupt data), so that libvips' own rules decide whether it is an image at all.
#include <optional>
#include <string_view>

#include "LibraryFS/Covers/CoverScaling.hpp"

namespace tomery::libraryfs::cover::png {

// The PNG decoded, laid on white and scaled down (never up) to at most `maxSide` pixels on its longer side. Absent
// when the image is not one this path takes (see above).
std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright);

}  // namespace tomery::libraryfs::cover::png
