#pragma once
// Plain JPEG covers without libvips. Most covers are baseline or progressive JPEGs in YCbCr, RGB or grey, with no
// colour profile but sRGB's and no rotation; libjpeg decodes those straight to the size wanted (its DCT scaling)
// and encodes the thumbnail on the calling thread. libvips hands every image to its own worker threads, which for
// the small covers of an import costs far more than the pixels and lets many importing threads wait on one another.
//
// Everything else answers nothing here and goes to libvips: other formats, CMYK, any other ICC profile, an
// orientation to apply, and any JPEG libjpeg warns about (cut short, corrupt data), so that libvips' own rules
// decide whether it is an image at all.
#include <optional>
#include <string>
#include <string_view>

#include "LibraryFS/Covers/CoverScaling.hpp"

namespace tomery::libraryfs::cover::jpeg {


// The JPEG decoded and scaled down (never up) to at most `maxSide` pixels on its longer side. Absent when the
// image is not one this path takes (see above). `upright`: an orientation other than the normal one is left to
// libvips; otherwise the orientation is ignored, as libvips' own decoding without rotation does.
std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright);

// The pixels as a baseline JPEG of the given quality (1–100), with no metadata.
std::optional<std::string> encode(const RGBImage& image, int quality);

}  // namespace tomery::libraryfs::cover::jpeg
