#include "LibraryFS/Covers/PNGCovers.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "Metadata/Inflate.hpp"

namespace tomery::libraryfs::cover::png {

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint16_t bigEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// What the chunks before the image data say, and the image data itself.
struct Parsed {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    std::string_view palette, transparency;
    std::string_view data;  // the zlib stream, from one IDAT chunk or several joined
    std::string joined;
};

constexpr std::uint64_t maxInflatedBytes = 64ull * 1024 * 1024;

int channelsOf(int colour) {
    switch (colour) {
    case 0: return 1;  // grey
    case 2: return 3;  // RGB
    case 3: return 1;  // palette
    case 4: return 2;  // grey and alpha
    case 6: return 4;  // RGBA
    default: return 0;
    }
}

bool validDepth(int colour, int depth) {
    switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Walks the chunks, each checked against its CRC, through the end chunk. False for a PNG this path leaves to
// libvips (see the header) and for anything cut short or damaged.
bool parse(std::string_view png, bool upright, Parsed& p) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    std::size_t at = 8;
    bool header = false, ended = false, inData = false, dataDone = false;
    std::vector<std::string_view> data;
    while (!ended) {
        if (png.size() - at < 12) return false;
        const std::uint32_t length = bigEndian32(bytes + at);
        if (length > png.size() - at - 12) return false;
        const std::string_view type = png.substr(at + 4, 4);
        const std::string_view body = png.substr(at + 8, length);
        const std::uint32_t stored = bigEndian32(bytes + at + 8 + length);
        if (metadata::crc32(png.substr(at + 4, length + 4)) != stored) return false;
        at += 12 + std::size_t{length};
        if (!header) {
            if (type != "IHDR" || length != 13) return false;
            const auto* h = reinterpret_cast<const unsigned char*>(body.data());
            p.width = bigEndian32(h);
            p.height = bigEndian32(h + 4);
            p.depth = h[8];
            p.colour = h[9];
            // Compression and filter method 0 only; interlaced images go to libvips.
            if (h[10] != 0 || h[11] != 0 || h[12] != 0) return false;
            header = true;
            continue;
        }
        if (inData && type != "IDAT") dataDone = true;
        if (type == "IDAT") {
            if (dataDone) return false;
            inData = true;
            data.push_back(body);
        } else if (type == "PLTE") {
            if (inData || length % 3 != 0 || length == 0 || length > 768) return false;
            p.palette = body;
        } else if (type == "tRNS") {
            if (inData) return false;
            p.transparency = body;
        } else if (type == "IEND") {
            ended = true;
        } else if (type == "iCCP") {
            return false;  // a colour profile: libvips converts it
        } else if (type == "eXIf") {
            if (upright) return false;  // an orientation: libvips applies it
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return false;  // a critical chunk no decoder here knows
        }
    }
    if (data.empty()) return false;
    if (data.size() == 1) {
        p.data = data.front();
    } else {
        for (const auto part : data) p.joined.append(part);
        p.data = p.joined;
    }
    return true;
}

std::uint8_t paeth(int left, int up, int corner) {
    const int guess = left + up - corner;
    const int toLeft = std::abs(guess - left), toUp = std::abs(guess - up), toCorner = std::abs(guess - corner);
    if (toLeft <= toUp && toLeft <= toCorner) return static_cast<std::uint8_t>(left);
    return static_cast<std::uint8_t>(toUp <= toCorner ? up : corner);
}

#if defined(__SSE2__)
// The left, average and Paeth filters undone a pixel of three or four bytes at a time, in 16-bit lanes: each pixel
// needs the one before it, but its bytes are independent of one another. The last pixel is left to the byte loop
// (a pixel of three is read and written four bytes at a time). Returns the bytes done.
std::uint32_t pixelBytes(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

__m128i widened(std::uint32_t v) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// Writes the pixel's `step` bytes; a fourth byte of a three-byte pixel keeps what it held.
void storePixel(unsigned char* p, __m128i levels, std::size_t step) {
    std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(levels, levels)));
    if (step == 3) v = (v & 0x00ffffffu) | (pixelBytes(p) & 0xff000000u);
    std::memcpy(p, &v, 4);
}

std::size_t unfilterPixels(int filter, unsigned char* __restrict row, const unsigned char* __restrict previous,
                           std::size_t length, std::size_t step) {
    if ((step != 3 && step != 4) || length < 2 * step) return 0;
    const std::size_t end = length - step;  // the last pixel goes to the byte loop
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xff);
    __m128i left = zero, corner = zero;
    std::size_t i = 0;
    switch (filter) {
    case 1:
        for (; i < end; i += step) {
            left = _mm_and_si128(_mm_add_epi16(widened(pixelBytes(row + i)), left), low);
            storePixel(row + i, left, step);
        }
        return i;
    case 3:
        for (; i < end; i += step) {
            const __m128i up = widened(pixelBytes(previous + i));
            left = _mm_and_si128(
                _mm_add_epi16(widened(pixelBytes(row + i)), _mm_srli_epi16(_mm_add_epi16(left, up), 1)), low);
            storePixel(row + i, left, step);
        }
        return i;
    case 4:
        for (; i < end; i += step) {
            const __m128i up = widened(pixelBytes(previous + i));
            // |p − a| = |b − c|, |p − b| = |a − c|, |p − c| = |a + b − 2c| for the guess p = a + b − c.
            const __m128i fromUp = _mm_sub_epi16(up, corner), fromLeft = _mm_sub_epi16(left, corner);
            const __m128i sum = _mm_add_epi16(fromUp, fromLeft);
            const __m128i toLeft = _mm_max_epi16(fromUp, _mm_sub_epi16(zero, fromUp));
            const __m128i toUp = _mm_max_epi16(fromLeft, _mm_sub_epi16(zero, fromLeft));
            const __m128i toCorner = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
            // The left one when it is nearest (ties included), else the upper one when nearer than the corner.
            const __m128i takeLeft =
                _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(toLeft, toUp), _mm_cmpgt_epi16(toLeft, toCorner)),
                                 _mm_set1_epi16(-1));
            const __m128i takeUp = _mm_andnot_si128(takeLeft, _mm_andnot_si128(_mm_cmpgt_epi16(toUp, toCorner),
                                                                                _mm_set1_epi16(-1)));
            const __m128i takeCorner = _mm_andnot_si128(_mm_or_si128(takeLeft, takeUp), _mm_set1_epi16(-1));
            const __m128i guess =
                _mm_or_si128(_mm_or_si128(_mm_and_si128(takeLeft, left), _mm_and_si128(takeUp, up)),
                             _mm_and_si128(takeCorner, corner));
            left = _mm_and_si128(_mm_add_epi16(widened(pixelBytes(row + i)), guess), low);
            corner = up;
            storePixel(row + i, left, step);
        }
        return i;
    default: return 0;
    }
}
#endif

// Undoes a row's filter in place; `previous` is the row above, unfiltered (zeros for the first).
bool unfilter(int filter, unsigned char* __restrict row, const unsigned char* __restrict previous, std::size_t length,
              std::size_t step) {
#if defined(__SSE2__)
    const std::size_t done = unfilterPixels(filter, row, previous, length, step);
#else
    const std::size_t done = 0;
#endif
    switch (filter) {
    case 0: return true;
    case 1:
        for (std::size_t i = std::max(step, done); i < length; ++i)
            row[i] = static_cast<unsigned char>(row[i] + row[i - step]);
        return true;
    case 2: {
        std::size_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= length; i += 16) {
            const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
            auto* at = reinterpret_cast<__m128i*>(row + i);
            _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), up));
        }
#endif
        for (; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        return true;
    }
    case 3:
        for (std::size_t i = done; i < step && i < length; ++i)
            row[i] = static_cast<unsigned char>(row[i] + (previous[i] >> 1));
        for (std::size_t i = std::max(step, done); i < length; ++i)
            row[i] = static_cast<unsigned char>(row[i] + ((row[i - step] + previous[i]) >> 1));
        return true;
    case 4:
        for (std::size_t i = done; i < step && i < length; ++i)
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        for (std::size_t i = std::max(step, done); i < length; ++i)
            row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - step], previous[i], previous[i - step]));
        return true;
    default: return false;
    }
}

// RGBA pixels laid on white, in place: each colour (c × a + 255 × (255 − a)) / 255, rounded. The fourth byte is
// left to chance where a pixel isn't opaque.
void layOnWhite(unsigned char* rgba, std::size_t width) {
    std::size_t x = 0;
#if defined(__SSE2__)
    // Four pixels at a time in 16 bits; v / 255 = (v + 1 + v / 256) / 256 for every v up to 255 × 255 + 127.
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255), half = _mm_set1_epi16(127),
                  one = _mm_set1_epi16(1), opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const auto blend = [&](__m128i pixels) {
        const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, _MM_SHUFFLE(3, 3, 3, 3)),
                                                  _MM_SHUFFLE(3, 3, 3, 3));
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(pixels, alpha),
                                  _mm_add_epi16(_mm_mullo_epi16(full, _mm_sub_epi16(full, alpha)), half));
        v = _mm_add_epi16(v, _mm_add_epi16(one, _mm_srli_epi16(v, 8)));
        return _mm_srli_epi16(v, 8);
    };
    for (; x + 4 <= width; x += 4) {
        auto* at = reinterpret_cast<__m128i*>(rgba + 4 * x);
        const __m128i pixels = _mm_loadu_si128(at);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(pixels, opaque), opaque)) == 0xffff) continue;
        const __m128i low = blend(_mm_unpacklo_epi8(pixels, zero)), high = blend(_mm_unpackhi_epi8(pixels, zero));
        _mm_storeu_si128(at, _mm_packus_epi16(low, high));
    }
#endif
    for (; x < width; ++x) {
        unsigned char* o = rgba + 4 * x;
        const unsigned alpha = o[3];
        if (alpha == 255) continue;
        const unsigned white = 255u * (255u - alpha) + 127u;
        for (int c = 0; c < 3; ++c) o[c] = static_cast<unsigned char>((o[c] * alpha + white) / 255u);
    }
}

// Turns unfiltered rows (other than plain 8-bit RGB) into 8-bit RGBX laid on white.
class Converter {
public:
    Converter(const Parsed& p) : p_(p), channels_(channelsOf(p.colour)) {
        if (p.colour == 3) {
            const std::size_t entries = p.palette.size() / 3;
            for (std::size_t i = 0; i < entries; ++i) {
                unsigned char* entry = palette_ + 4 * i;
                std::memcpy(entry, p.palette.data() + 3 * i, 3);
                entry[3] = i < p.transparency.size() ? static_cast<unsigned char>(p.transparency[i]) : 255;
            }
            paletteSize_ = static_cast<int>(entries);
        } else if (p.colour == 0 && p.transparency.size() == 2) {
            key_[0] = bigEndian16(reinterpret_cast<const unsigned char*>(p.transparency.data()));
            keyed_ = true;
        } else if (p.colour == 2 && p.transparency.size() == 6) {
            for (int c = 0; c < 3; ++c)
                key_[c] = bigEndian16(reinterpret_cast<const unsigned char*>(p.transparency.data()) + 2 * c);
            keyed_ = true;
        }
        rgbx_.resize(static_cast<std::size_t>(p.width) * 4);
    }

    // The row in RGBX, laid on white; null when it names a colour the palette doesn't have.
    const unsigned char* convert(const unsigned char* row) {
        const std::size_t width = p_.width;
        unsigned char* out = rgbx_.data();
        if (p_.colour == 6 && p_.depth == 8) {
            std::memcpy(out, row, width * 4);
        } else if (p_.colour == 3) {
            for (std::size_t x = 0; x < width; ++x) {
                const int index = sample(row, x);
                if (index >= paletteSize_) return nullptr;
                std::memcpy(out + 4 * x, palette_ + 4 * index, 4);
            }
        } else {
            const int levels = (1 << p_.depth) - 1;
            const bool grey = p_.colour == 0 || p_.colour == 4;
            for (std::size_t x = 0; x < width; ++x) {
                unsigned char* o = out + 4 * x;
                int values[4] = {0, 0, 0, levels};
                for (int c = 0; c < channels_; ++c) values[c] = sample(row, x * channels_ + c);
                if (grey) {
                    values[3] = p_.colour == 4 ? values[1] : levels;
                    values[1] = values[2] = values[0];
                }
                if (keyed_ && values[0] == key_[0] && (grey || (values[1] == key_[1] && values[2] == key_[2])))
                    values[3] = 0;
                for (int c = 0; c < 4; ++c)
                    o[c] = static_cast<unsigned char>(p_.depth == 16 ? values[c] >> 8 : values[c] * 255 / levels);
            }
        }
        layOnWhite(out, width);
        return out;
    }

private:
    // The `i`th sample of the row at the image's depth.
    int sample(const unsigned char* row, std::size_t i) const {
        switch (p_.depth) {
        case 16: return bigEndian16(row + 2 * i);
        case 8: return row[i];
        default: {
            const std::size_t bit = i * static_cast<std::size_t>(p_.depth);
            const int shift = 8 - p_.depth - static_cast<int>(bit % 8);
            return (row[bit / 8] >> shift) & ((1 << p_.depth) - 1);
        }
        }
    }

    const Parsed& p_;
    int channels_;
    unsigned char palette_[256 * 4] = {};
    int paletteSize_ = 0;
    int key_[3] = {-1, -1, -1};
    bool keyed_ = false;
    std::vector<unsigned char> rgbx_;
};

}  // namespace

bool decodeScaled(std::string_view encoded, int maxSide, bool upright, RowSink& sink) {
    static constexpr std::string_view signature{"\x89PNG\r\n\x1a\n", 8};
    if (encoded.size() < 8 || encoded.size() > maxInputBytes || maxSide < 1 || !encoded.starts_with(signature))
        return false;
    Parsed p;
    if (!parse(encoded, upright, p) || !validDepth(p.colour, p.depth) || (p.colour == 3 && p.palette.empty()))
        return false;
    const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
    if (pixels == 0 || pixels > maxInputPixels) return false;
    const int channels = channelsOf(p.colour);
    const std::uint64_t rowBytes = (std::uint64_t{p.width} * channels * p.depth + 7) / 8;
    const std::uint64_t inflated = (rowBytes + 1) * p.height;
    if (inflated > maxInflatedBytes) return false;  // libvips reads it in strips

    std::string rows;
    // Every byte is written by the inflation: no need to clear them first.
    const auto length = static_cast<std::size_t>(inflated);
    rows.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
    if (!metadata::inflateZlib(p.data, rows.data(), rows.size())) return false;

    const auto width = static_cast<int>(p.width), height = static_cast<int>(p.height);
    const Size target = fittedSize(width, height, maxSide);
    if (!sink.begin(target)) return false;
    RowShrinker shrinker(Size{width, height}, target, sink);
    Converter converter(p);
    // 8-bit RGB rows with no transparent colour are taken as they are.
    const bool plainRGB = p.colour == 2 && p.depth == 8 && p.transparency.size() != 6;
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(channels * p.depth / 8));
    const std::vector<unsigned char> zeros(rowBytes, 0);
    const unsigned char* previous = zeros.data();
    for (std::uint32_t y = 0; y < p.height; ++y) {
        auto* line = reinterpret_cast<unsigned char*>(rows.data()) + y * (rowBytes + 1);
        if (!unfilter(line[0], line + 1, previous, rowBytes, step)) return false;
        if (plainRGB) {
            shrinker.add(line + 1);
        } else {
            const unsigned char* rgbx = converter.convert(line + 1);
            if (!rgbx) return false;
            shrinker.addRGBX(rgbx);
        }
        previous = line + 1;
    }
    return shrinker.complete();
}

std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright) {
    ImageRows rows;
    if (!decodeScaled(encoded, maxSide, upright, rows)) return std::nullopt;
    return rows.take();
}

}  // namespace tomery::libraryfs::cover::png
