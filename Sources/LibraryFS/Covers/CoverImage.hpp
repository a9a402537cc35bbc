#pragma once
// A decoded cover ready for the screen: 32-bit pixels, little-endian xRGB (bytes blue, green, red, unused), the
// layout of QImage::Format_RGB32.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tomery::libraryfs {

struct CoverImage {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;  // bytesPerRow × height

    // What the image costs in a cache.
    std::size_t cost() const { return bytesPerRow * static_cast<std::size_t>(height); }
};

}  // namespace tomery::libraryfs
