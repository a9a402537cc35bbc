#pragma once
// Plain PNG covers without libvips. A PNG cover is most often an RGB, RGBA, grey or palette image without a colour
// profile; those are decoded here on the calling thread: the chunks checked against their CRCs through the end
// chunk, the image data inflated at once (libdeflate), then row by row unfiltered, laid on white where it has
// transparency and shrunk.
//
// Everything else answers nothing here and goes to libvips: other formats, interlaced PNGs, any ICC profile, EXIF
// data when the orientation is to be applied, image data of more than 64 MB, and any PNG that is cut short or
// damaged in any way (a bad CRC, chunk or stream, a colour the palette lacks), so that libvips' own rules decide
// whether it is an image at all.
#include <optional>
#include <string_view>

#include "LibraryFS/Covers/CoverScaling.hpp"

namespace tomery::libraryfs::cover::png {

// The PNG decoded, laid on white and scaled down (never up) to at most `maxSide` pixels on its longer side, its rows
// handed to `sink` as they are made. False when the image is not one this path takes (see above); the sink may have
// been begun and given rows by then, and what it holds is to be dropped.
bool decodeScaled(std::string_view encoded, int maxSide, bool upright, RowSink& sink);
// The same as one picture; absent when the image is not one this path takes.
std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright);

}  // namespace tomery::libraryfs::cover::png
