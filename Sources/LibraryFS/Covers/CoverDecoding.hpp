#pragma once
// libvips for covers: started once with untrusted loaders blocked (SVG drawings from memory excepted); decoding
// refuses images with too many pixels or that take too long.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LibraryFS/Covers/CoverImage.hpp"

namespace tomery::libraryfs::cover {

// Largest input image decoded, in pixels (width × height).
inline constexpr std::uint64_t maxInputPixels = 100'000'000;
// Largest encoded image read, in bytes.
inline constexpr std::uint64_t maxInputBytes = 64ull * 1024 * 1024;
// Longest a cover is decoded and drawn (an SVG drawing or a huge image) before it counts as no image.
inline constexpr std::chrono::milliseconds maxDecodeTime{5000};

// The bytes of an image file of at most maxInputBytes; absent when it is empty, larger or can't be read.
std::optional<std::string> readImageFile(const std::filesystem::path& path);

// Starts libvips once per process; false when it can't start.
bool startVips();

// A JPEG of the image scaled down to at most `maxSide` pixels on its longer side, its orientation applied when
// `upright`, in sRGB, at the given quality. Absent when the bytes give no image.
std::optional<std::string> jpegThumbnail(std::string_view encoded, int maxSide, int quality, bool upright = true);

// The image scaled down to at most `maxSide` pixels, drawn in the colour space (a libvips profile name such as
// "srgb" or an ICC profile file). Absent when the bytes give no image or the colour space can't be used.
std::optional<CoverImage> screenImage(std::string_view encoded, int maxSide, const std::string& colorSpace);

}  // namespace tomery::libraryfs::cover
