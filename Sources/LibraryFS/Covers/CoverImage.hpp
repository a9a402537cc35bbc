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

    // The image of `width` × `height` packed 8-bit RGB pixels.
    static CoverImage fromRGB(const std::uint8_t* rgb, int width, int height) {
        CoverImage cover;
        cover.width = width;
        cover.height = height;
        cover.bytesPerRow = static_cast<std::size_t>(width) * 4;
        cover.pixels.resize(cover.bytesPerRow * static_cast<std::size_t>(height));
        std::uint8_t* out = cover.pixels.data();
        for (std::size_t i = 0, n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height); i < n; ++i) {
            out[4 * i + 0] = rgb[3 * i + 2];
            out[4 * i + 1] = rgb[3 * i + 1];
            out[4 * i + 2] = rgb[3 * i + 0];
            out[4 * i + 3] = 0xFF;
        }
        return cover;
    }
};

}  // namespace tomery::libraryfs
