// The image formats read through libvips, which is loaded (dlopen) on the first call: most books hold only JPEG
// and PNG, and the library with its dependencies costs a program start several times over.
#pragma once

#include "image/image_codec.hpp"

namespace flintmoor::image::vips {

std::expected<Raster, std::string> decode(std::string_view bytes, const DecodeOptions& options);
std::optional<std::pair<int, int>> dimensions(std::string_view bytes);
std::expected<Raster, std::string> render_svg(std::string_view svg, int max_width, int max_height, double max_pixels);

}  // namespace flintmoor::image::vips
