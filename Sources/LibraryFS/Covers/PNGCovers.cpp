#include "LibraryFS/Covers/PNGCovers.hpp"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "LibraryFS/Covers/CoverDecoding.hpp"

namespace tomery::libraryfs::cover::png {

namespace {

struct Reading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string_view data;
    std::size_t at = 0;
    bool warned = false;
    std::vector<unsigned char> row, flat;
    std::optional<RowShrinker> shrinker;
    ~Reading() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// libpng's errors must not return: they jump back to the reading's setjmp. Nothing is printed.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp png, png_const_charp) { static_cast<Reading*>(png_get_error_ptr(png))->warned = true; }

void readBytes(png_structp png, png_bytep out, std::size_t length) {
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    if (length > reading->data.size() - reading->at) png_error(png, "cut short");
    std::memcpy(out, reading->data.data() + reading->at, length);
    reading->at += length;
}

// Reads the whole PNG through its end chunk, shrinking its rows as they come. Holds no object with a destructor of
// its own: libpng's errors jump out of it.
bool readScaled(Reading& r, int maxSide, bool upright) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r, readBytes);
    png_read_info(r.png, r.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (r.warned || pixels == 0 || pixels > maxInputPixels || interlace != PNG_INTERLACE_NONE) return false;
    if (png_get_valid(r.png, r.info, PNG_INFO_iCCP)) return false;
    if (upright && png_get_valid(r.png, r.info, PNG_INFO_eXIf)) return false;

    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    if (depth == 16) png_set_scale_16(r.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r.png);
    png_read_update_info(r.png, r.info);
    const int channels = png_get_channels(r.png, r.info);
    if (png_get_bit_depth(r.png, r.info) != 8 || (channels != 3 && channels != 4)) return false;

    const int w = static_cast<int>(width), h = static_cast<int>(height);
    r.shrinker.emplace(Size{w, h}, fittedSize(w, h, maxSide));
    r.row.resize(png_get_rowbytes(r.png, r.info));
    if (channels == 4) r.flat.resize(static_cast<std::size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        png_read_row(r.png, r.row.data(), nullptr);
        if (channels == 3) {
            r.shrinker->add(r.row.data());
            continue;
        }
        // Transparency laid on white.
        const unsigned char* in = r.row.data();
        unsigned char* out = r.flat.data();
        for (int x = 0; x < w; ++x, in += 4, out += 3) {
            const unsigned alpha = in[3], white = 255u * (255u - alpha) + 127u;
            out[0] = static_cast<unsigned char>((in[0] * alpha + white) / 255u);
            out[1] = static_cast<unsigned char>((in[1] * alpha + white) / 255u);
            out[2] = static_cast<unsigned char>((in[2] * alpha + white) / 255u);
        }
        r.shrinker->add(r.flat.data());
    }
    png_read_end(r.png, nullptr);
    return !r.warned && r.shrinker->complete();
}

}  // namespace

std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright) {
    if (encoded.size() < 8 || encoded.size() > maxInputBytes || maxSide < 1 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(encoded.data()), 0, 8) != 0)
        return std::nullopt;
    Reading reading;
    reading.data = encoded;
    reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, onError, onWarning);
    if (!reading.png) return std::nullopt;
    reading.info = png_create_info_struct(reading.png);
    if (!reading.info || !readScaled(reading, maxSide, upright)) return std::nullopt;
    return reading.shrinker->take();
}

}  // namespace tomery::libraryfs::cover::png
