// SVG drawings through librsvg and cairo, loaded (dlopen) on the first call: a fraction of what libvips costs to
// load, and one drawing of the whole picture instead of one per strip.
#pragma once

#include "image/image_codec.hpp"

#include <memory>

namespace flintmoor::image::rsvg {

// Whether the libraries could be loaded; when not, drawings go through libvips.
bool available();

// A drawing read once (its pictures decoded on the first draw) and drawn at any size, onto white: 3-band RGB.
// Draws are one at a time.
class Drawing {
public:
    static std::expected<Drawing, std::string> open(std::string_view svg);
    // Its own size: width and height when absolute, else its view box.
    std::pair<double, double> size() const;
    // With `canvas`, the canvas raster as drawn (see Raster::canvas).
    std::expected<Raster, std::string> draw(int width, int height, double max_pixels, bool canvas = false) const;

    struct Impl;

private:
    std::expected<Raster, std::string> draw_here(int width, int height, bool canvas) const;

    std::shared_ptr<Impl> impl_;
};

// The drawing's embedded (data: URL) pictures that don't decode whole, each named by its place and type, e.g.
// "picture 1 (image/jpeg, 300 bytes) cannot be decoded: <reason>": the library leaves such a picture out without
// a word; a JPEG whose data is cut short or corrupt is drawn as far as it reads, the rest grey, and named as
// "picture 1 (image/jpeg, 300 bytes) is damaged and decodes only in part: <libjpeg's warning>".
std::vector<std::string> unreadable_pictures(std::string_view svg);

// The size `width` x `height` takes fitted to the box, enlarged when smaller.
std::pair<int, int> box_size(double width, double height, int max_width, int max_height);

}  // namespace flintmoor::image::rsvg
