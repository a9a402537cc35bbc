// Cover thumbnails in the "Covers" folder and the cover loader's cache. Fixtures are made here with libvips.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <zlib.h>

#include <cmath>
#include <thread>

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "LibraryFS/Covers/PNGCovers.hpp"
#include "LibraryFS/Covers/CoverLoader.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
using tomery::libraryfs::CoverImage;
using tomery::libraryfs::CoverLoader;
using tomery::libraryfs::CoverThumbnails;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Owned {
    VipsImage* image = nullptr;
    ~Owned() {
        if (image) g_object_unref(image);
    }
};

// A width × height image whose left half is red and right half blue, as RGB bytes.
VipsImage* halves(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            const bool left = x < width / 2;
            p[0] = left ? 230 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 230;
        }
    VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    image->Type = VIPS_INTERPRETATION_sRGB;
    return image;
}

std::string saved(VipsImage* image, const char* suffix, int orientation = 0) {
    if (orientation) vips_image_set_int(image, "orientation", orientation);
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0) << vips_error_buffer();
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

struct Decoded {
    int width = 0, height = 0, bands = 0;
    int orientation = 1;
    std::string interpretation;
    std::vector<unsigned char> rgb;
    // Red and blue of the pixel at (x, y).
    std::pair<int, int> redBlue(int x, int y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * bands;
        return {rgb[at], rgb[at + 2]};
    }
};

Decoded decode(const std::string& bytes) {
    Decoded d;
    Owned image{vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)};
    if (!image.image) return d;
    d.width = vips_image_get_width(image.image);
    d.height = vips_image_get_height(image.image);
    d.bands = vips_image_get_bands(image.image);
    if (vips_image_get_typeof(image.image, VIPS_META_ORIENTATION)) {
        vips_image_get_int(image.image, VIPS_META_ORIENTATION, &d.orientation);
    }
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(image.image, &size);
    d.rgb.assign(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
    g_free(memory);
    return d;
}

// A picture with detail in every row and column (a gradient under noise blurred by `blur`), as RGB bytes, so that
// PNG's row filters and the shrinking both have something to get wrong.
VipsImage* textured(int width, int height, int seed = 1, double blur = 1.5) {
    Owned raw, noise, x, y, sum, bytes;
    vips_gaussnoise(&raw.image, width, height, "sigma", 50.0, "mean", 0.0, "seed", seed, nullptr);
    vips_gaussblur(raw.image, &noise.image, blur, nullptr);
    vips_xyz(&x.image, width, height, nullptr);
    Owned across, down, ramp;
    vips_extract_band(x.image, &across.image, 0, nullptr);
    vips_extract_band(x.image, &down.image, 1, nullptr);
    Owned a, b;
    vips_linear1(across.image, &a.image, 200.0 / width, 20.0, nullptr);
    vips_linear1(down.image, &b.image, 200.0 / height, 20.0, nullptr);
    Owned red, green, blue, joined;
    vips_add(a.image, noise.image, &red.image, nullptr);
    vips_add(b.image, noise.image, &green.image, nullptr);
    vips_linear1(a.image, &blue.image, -1.0, 240.0, nullptr);
    VipsImage* bands[] = {red.image, green.image, blue.image};
    vips_bandjoin(bands, &joined.image, 3, nullptr);
    VipsImage* out = nullptr;
    vips_cast_uchar(joined.image, &out, nullptr);
    out->Type = VIPS_INTERPRETATION_sRGB;
    return out;
}

// The RGB pixels libvips decodes from encoded bytes, laid on white, in 8 bits.
std::vector<unsigned char> decodedByVips(const std::string& bytes, int& width, int& height) {
    Owned image{vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)};
    if (!image.image) return {};
    Owned srgb, flat;
    VipsImage* current = image.image;
    if (vips_image_get_interpretation(current) != VIPS_INTERPRETATION_sRGB) {
        vips_colourspace(current, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr);
        current = srgb.image;
    }
    if (vips_image_hasalpha(current)) {
        double white[] = {255, 255, 255};
        VipsArrayDouble* background = vips_array_double_new(white, 3);
        vips_flatten(current, &flat.image, "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        current = flat.image;
    }
    width = vips_image_get_width(current);
    height = vips_image_get_height(current);
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(current, &size);
    std::vector<unsigned char> rgb(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
    g_free(memory);
    return rgb;
}

// The largest difference of one level between two pictures of the same size; -1 when the sizes differ.
int largestDifference(const std::vector<unsigned char>& a, const std::string& b) {
    if (a.size() != b.size()) return -1;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(int{a[i]} - static_cast<unsigned char>(b[i])));
    return largest;
}

// A PNG put together chunk by chunk, for the kinds libvips doesn't write: palettes, keyed transparency, image data
// in several chunks. `rows` are the raw rows, each led by its filter byte.
std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    const auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    put32(static_cast<std::uint32_t>(crc));
    return out;
}

std::string handMadePNG(int width, int height, int depth, int colour, const std::string& rows,
                        const std::vector<std::pair<std::string, std::string>>& before = {}, int dataChunks = 1) {
    std::string header;
    for (int v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift & 0xff));
    header += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0};
    std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header);
    for (const auto& [type, data] : before) png += chunk(type, data);
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string compressed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 9);
    compressed.resize(size);
    const std::size_t part = compressed.size() / dataChunks + 1;
    for (std::size_t at = 0; at < compressed.size(); at += part) png += chunk("IDAT", compressed.substr(at, part));
    return png + chunk("IEND", "");
}

class Covers : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tomery::libraryfs::cover::startVips()); }
    TempDir dir;
    CoverThumbnails thumbnails{dir / "Covers"};
};

}  // namespace

TEST_F(Covers, LargePNGBecomesA640PixelJPEG) {
    Owned source{halves(2000, 3000)};
    ASSERT_EQ(thumbnails.write(saved(source.image, ".png"), 42), true);
    const std::string jpeg = readFile(dir / "Covers" / "42.jpg");
    ASSERT_TRUE(jpeg.starts_with("\xFF\xD8"));
    const Decoded d = decode(jpeg);
    EXPECT_EQ(d.height, 640);
    EXPECT_NEAR(d.width, 427, 1);
    EXPECT_EQ(d.bands, 3);
    EXPECT_GT(d.redBlue(10, 320).first, 180);
    EXPECT_GT(d.redBlue(d.width - 10, 320).second, 180);
}

// JPEGs of every common kind: the plain ones are decoded without libvips, the rest by it; all give the same result.
TEST_F(Covers, JPEGsOfEveryKindBecomeThumbnailsOfTheRightSizeAndColours) {
    Owned big{halves(2000, 3000)}, wide{halves(1600, 1000)}, small{halves(100, 150)}, odd{halves(1283, 641)};
    Owned grey, cmyk;
    ASSERT_EQ(vips_colourspace(wide.image, &grey.image, VIPS_INTERPRETATION_B_W, nullptr), 0);
    ASSERT_EQ(vips_colourspace(wide.image, &cmyk.image, VIPS_INTERPRETATION_CMYK, nullptr), 0);
    auto jpeg = [](VipsImage* image, bool progressive = false) {
        return saved(image, progressive ? ".jpg[Q=92,interlace=true]" : ".jpg[Q=92]");
    };
    struct Case {
        const char* what;
        std::string bytes;
        int width, height;
        enum { halves, grey, sizeOnly } colours;
    };
    const Case cases[] = {
        {"baseline, a third of its size", jpeg(big.image), 427, 640, Case::halves},
        {"progressive, landscape", jpeg(wide.image, true), 640, 400, Case::halves},
        {"a size no DCT scale gives", jpeg(odd.image), 640, 320, Case::halves},
        {"small, kept as it is", jpeg(small.image), 100, 150, Case::halves},
        {"grey", jpeg(grey.image), 640, 400, Case::grey},
        {"CMYK (libvips converts its colours)", jpeg(cmyk.image), 640, 400, Case::sizeOnly},
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        ++id;
        ASSERT_EQ(thumbnails.write(c.bytes, id), true) << c.what;
        const Decoded d = decode(readFile(thumbnails.fileFor(id)));
        EXPECT_NEAR(d.width, c.width, 1) << c.what;
        EXPECT_NEAR(d.height, c.height, 1) << c.what;
        EXPECT_EQ(std::max(d.width, d.height), std::max(c.width, c.height)) << c.what;
        ASSERT_EQ(d.bands, 3) << c.what;
        const auto left = d.redBlue(4, d.height / 2), right = d.redBlue(d.width - 5, d.height / 2);
        if (c.colours == Case::halves) {
            EXPECT_GT(left.first, 180) << c.what;
            EXPECT_LT(left.second, 80) << c.what;
            EXPECT_GT(right.second, 180) << c.what;
            EXPECT_LT(right.first, 80) << c.what;
        } else if (c.colours == Case::grey) {
            EXPECT_NEAR(left.first, left.second, 4) << c.what;
        }

        // The screen's image of the same bytes: xRGB, blue in the first byte.
        const auto screen = tomery::libraryfs::cover::screenImage(c.bytes, 640, "srgb");
        ASSERT_TRUE(screen) << c.what;
        EXPECT_EQ(screen->width, d.width) << c.what;
        EXPECT_EQ(screen->height, d.height) << c.what;
        const std::uint8_t* pixel = screen->pixels.data() + (screen->height / 2) * screen->bytesPerRow + 4 * 4;
        if (c.colours == Case::halves) {
            EXPECT_GT(pixel[2], 180) << c.what;
            EXPECT_LT(pixel[0], 80) << c.what;
        }
    }

    // Cut short, a JPEG is no image (its missing rows would come out grey), whichever decoder sees it first.
    const std::string whole = jpeg(big.image);
    EXPECT_EQ(thumbnails.write(whole.substr(0, whole.size() / 2), 200), false);
    EXPECT_FALSE(tomery::libraryfs::cover::screenImage(whole.substr(0, whole.size() / 2), 640, "srgb"));
    EXPECT_EQ(thumbnails.write(whole.substr(0, 600), 201), false);
}

// PNG covers of every kind: those decoded here give libvips' own pixels (laid on white) to within rounding; the
// rest (interlaced) are left to libvips and come out the same size.
TEST_F(Covers, PNGsOfEveryKindDecodeToTheSamePixelsAsLibvips) {
    Owned picture{textured(300, 200)}, alpha, grey, greyAlpha, wide;
    Owned ramp, ramped;
    ASSERT_EQ(vips_xyz(&ramp.image, 300, 200, nullptr), 0);
    Owned rampBand;
    ASSERT_EQ(vips_extract_band(ramp.image, &rampBand.image, 0, nullptr), 0);
    ASSERT_EQ(vips_cast_uchar(rampBand.image, &ramped.image, nullptr), 0);  // alpha from 0 to 255 and over again
    ASSERT_EQ(vips_bandjoin2(picture.image, ramped.image, &alpha.image, nullptr), 0);
    ASSERT_EQ(vips_colourspace(picture.image, &grey.image, VIPS_INTERPRETATION_B_W, nullptr), 0);
    ASSERT_EQ(vips_bandjoin2(grey.image, ramped.image, &greyAlpha.image, nullptr), 0);
    ASSERT_EQ(vips_colourspace(picture.image, &wide.image, VIPS_INTERPRETATION_RGB16, nullptr), 0);
    auto png = [](VipsImage* image, VipsForeignPngFilter filter, bool interlaced = false) {
        return saved(image, (".png[filter=" + std::to_string(static_cast<int>(filter)) +
                             (interlaced ? ",interlace=true]" : "]")).c_str());
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool decodedHere;
    };
    const Case cases[] = {
        {"RGB, no filter", png(picture.image, VIPS_FOREIGN_PNG_FILTER_NONE), true},
        {"RGB, filtered by the left neighbour", png(picture.image, VIPS_FOREIGN_PNG_FILTER_SUB), true},
        {"RGB, filtered by the row above", png(picture.image, VIPS_FOREIGN_PNG_FILTER_UP), true},
        {"RGB, filtered by the average", png(picture.image, VIPS_FOREIGN_PNG_FILTER_AVG), true},
        {"RGB, filtered by Paeth's predictor", png(picture.image, VIPS_FOREIGN_PNG_FILTER_PAETH), true},
        {"RGB, every filter", png(picture.image, VIPS_FOREIGN_PNG_FILTER_ALL), true},
        {"RGBA", png(alpha.image, VIPS_FOREIGN_PNG_FILTER_ALL), true},
        {"grey", png(grey.image, VIPS_FOREIGN_PNG_FILTER_ALL), true},
        {"grey with alpha", png(greyAlpha.image, VIPS_FOREIGN_PNG_FILTER_ALL), true},
        {"16 bits a sample", png(wide.image, VIPS_FOREIGN_PNG_FILTER_ALL), true},
        {"interlaced (left to libvips)", png(picture.image, VIPS_FOREIGN_PNG_FILTER_ALL, true), false},
    };
    std::int64_t id = 300;
    for (const auto& c : cases) {
        int width = 0, height = 0;
        const auto expected = decodedByVips(c.bytes, width, height);
        ASSERT_EQ(width, 300) << c.what;
        const auto mine = tomery::libraryfs::cover::png::decodeScaled(c.bytes, 640, true);
        EXPECT_EQ(mine.has_value(), c.decodedHere) << c.what;
        if (mine) {
            EXPECT_EQ(mine->width, 300) << c.what;
            EXPECT_EQ(mine->height, 200) << c.what;
            EXPECT_LE(largestDifference(expected, mine->rgb), 1) << c.what;
            EXPECT_GE(largestDifference(expected, mine->rgb), 0) << c.what;
        }
        ASSERT_EQ(thumbnails.write(c.bytes, ++id), true) << c.what;
        const Decoded d = decode(readFile(thumbnails.fileFor(id)));
        EXPECT_EQ(d.width, 300) << c.what;
        EXPECT_EQ(d.height, 200) << c.what;
    }
}

// The kinds of PNG libvips doesn't write, made chunk by chunk: palettes of few bits with transparent entries, grey
// of one bit, RGB with one transparent colour, image data over several chunks.
TEST_F(Covers, PalettesKeyedTransparencyAndSplitImageDataDecodeToTheirColours) {
    // Four palette entries two bits each: red, half-transparent blue, fully transparent, green; rows cycle them.
    std::string rows;
    for (int y = 0; y < 4; ++y) {
        rows.push_back(0);
        rows.push_back(static_cast<char>(0b00011011));  // entries 0, 1, 2, 3
    }
    const std::string palette = handMadePNG(4, 4, 2, 3, rows,
                                            {{"PLTE", std::string("\xff\0\0\0\0\xff\x10\x20\x30\0\xff\0", 12)},
                                             {"tRNS", std::string("\xff\x80\0", 3)}});
    // Grey, one bit: black and white pixels alternating.
    std::string bits;
    for (int y = 0; y < 2; ++y) bits += std::string("\0\x55", 2);
    const std::string oneBit = handMadePNG(8, 2, 1, 0, bits);
    // RGB with the colour (10, 20, 30) transparent, image data in three chunks.
    std::string rgb;
    for (int y = 0; y < 3; ++y) rgb += std::string("\0\x0a\x14\x1e\xc8\x64\x32", 7);
    const std::string keyed =
        handMadePNG(2, 3, 8, 2, rgb, {{"tRNS", std::string("\0\x0a\0\x14\0\x1e", 6)}}, 3);

    struct Case {
        const char* what;
        std::string bytes;
        int width, height;
        std::vector<unsigned char> firstRow;
    };
    const Case cases[] = {
        {"palette of two bits", palette, 4, 4, {255, 0, 0, 127, 127, 255, 255, 255, 255, 0, 255, 0}},
        {"grey of one bit", oneBit, 8, 2, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255,
                                           0, 0, 0, 255, 255, 255}},
        {"RGB with a transparent colour, split image data", keyed, 2, 3, {255, 255, 255, 200, 100, 50}},
    };
    for (const auto& c : cases) {
        const auto mine = tomery::libraryfs::cover::png::decodeScaled(c.bytes, 640, true);
        ASSERT_TRUE(mine) << c.what;
        ASSERT_EQ(mine->width, c.width) << c.what;
        ASSERT_EQ(mine->height, c.height) << c.what;
        const std::vector<unsigned char> first(mine->rgb.begin(), mine->rgb.begin() + 3 * c.width);
        EXPECT_EQ(first, c.firstRow) << c.what;
        int width = 0, height = 0;
        EXPECT_LE(largestDifference(decodedByVips(c.bytes, width, height), mine->rgb), 1) << c.what;
    }

    // A palette index past the palette's end, a damaged chunk and a missing end are not decoded here.
    std::string beyond;
    for (int y = 0; y < 4; ++y) beyond += std::string("\0\xff", 2);  // index 3 of a palette of two
    const std::string shortPalette =
        handMadePNG(4, 4, 2, 3, beyond, {{"PLTE", std::string("\xff\0\0\0\0\xff", 6)}});
    std::string damaged = keyed;
    damaged[damaged.size() - 20] ^= 0x01;  // inside the last image data chunk: its CRC no longer matches
    const std::string unended = keyed.substr(0, keyed.size() - 12);
    const std::string* broken[] = {&shortPalette, &damaged, &unended};
    for (const auto* bytes : broken)
        EXPECT_FALSE(tomery::libraryfs::cover::png::decodeScaled(*bytes, 640, true));
}

// Shrunk here, a cover looks as libvips' own thumbnail of it does (its detail at the scale of a photograph's).
TEST_F(Covers, ThumbnailsShrunkHereMatchLibvipsThumbnails) {
    Owned big{textured(1500, 2250, 7, 6.0)};
    for (const char* suffix : {".png", ".jpg[Q=95]"}) {
        const std::string bytes = saved(big.image, suffix);
        ASSERT_EQ(thumbnails.write(bytes, 1), true) << suffix;
        const Decoded mine = decode(readFile(thumbnails.fileFor(1)));
        Owned reference;
        ASSERT_EQ(vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &reference.image, 640,
                                        "height", 640, nullptr), 0);
        ASSERT_EQ(mine.width, vips_image_get_width(reference.image)) << suffix;
        ASSERT_EQ(mine.height, vips_image_get_height(reference.image)) << suffix;
        std::size_t size = 0;
        void* memory = vips_image_write_to_memory(reference.image, &size);
        ASSERT_EQ(size, mine.rgb.size());
        double total = 0;
        for (std::size_t i = 0; i < size; ++i) total += std::abs(static_cast<unsigned char*>(memory)[i] - int{mine.rgb[i]});
        g_free(memory);
        EXPECT_LT(total / static_cast<double>(size), 2.0) << suffix;
    }
}

TEST_F(Covers, ExifOrientationIsApplied) {
    // Stored landscape with red on the left; orientation 6 shows it turned a quarter clockwise: red on top.
    Owned source{halves(1200, 800)};
    ASSERT_EQ(thumbnails.write(saved(source.image, ".jpg", 6), 7), true);
    const Decoded d = decode(readFile(thumbnails.fileFor(7)));
    EXPECT_EQ(d.height, 640);
    EXPECT_NEAR(d.width, 427, 1);
    EXPECT_EQ(d.orientation, 1);  // no tag that would turn it again
    const auto top = d.redBlue(d.width / 2, 20), bottom = d.redBlue(d.width / 2, d.height - 20);
    EXPECT_GT(top.first, 180);
    EXPECT_LT(top.second, 80);
    EXPECT_GT(bottom.second, 180);
    EXPECT_LT(bottom.first, 80);
}

TEST_F(Covers, SmallCoversAreNotEnlargedAndTransparencyLiesOnWhite) {
    Owned rgb{halves(100, 150)};
    Owned alpha;
    ASSERT_EQ(vips_bandjoin_const1(rgb.image, &alpha.image, 0, nullptr), 0);  // fully transparent
    ASSERT_EQ(thumbnails.write(saved(alpha.image, ".png"), 3), true);
    const Decoded d = decode(readFile(thumbnails.fileFor(3)));
    EXPECT_EQ(d.width, 100);
    EXPECT_EQ(d.height, 150);
    EXPECT_EQ(d.bands, 3);
    EXPECT_GT(d.rgb[0], 240);
    EXPECT_GT(d.rgb[1], 240);
}

TEST_F(Covers, WhatGivesNoImageWritesNothing) {
    Owned source{halves(64, 64)};
    const std::string png = saved(source.image, ".png");
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "not an image at all"},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"PPM (an untrusted loader)", "P6\n2 2\n255\n" + std::string(12, '\x7f')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thumbnails.write(c.bytes, 1), false) << c.what;
        EXPECT_FALSE(fs::exists(dir / "Covers")) << c.what;
    }
}

TEST_F(Covers, SVGDrawingsAreDrawnAtTheThumbnailSizeWithinThePixelLimitAndFromTheirOwnBytesOnly) {
    // Red above, blue below, at a nominal 50 × 80: drawn sharp at 640 high, not scaled up from 80.
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="50" height="80">)"
                            R"(<rect width="50" height="40" fill="#e61414"/><rect y="40" width="50" height="40" )"
                            R"(fill="#1414e6"/></svg>)";
    ASSERT_EQ(thumbnails.write(svg, 1), true);
    const Decoded d = decode(readFile(thumbnails.fileFor(1)));
    EXPECT_EQ(d.height, 640);
    EXPECT_EQ(d.width, 400);
    EXPECT_GT(d.redBlue(200, 100).first, 180);
    EXPECT_GT(d.redBlue(200, 540).second, 180);
    EXPECT_LT(d.redBlue(200, 540).first, 80);

    // Too many pixels at its nominal size: refused before anything is drawn.
    const std::string huge = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000">)"
                             R"(<rect width="20000" height="20000" fill="red"/></svg>)";
    EXPECT_EQ(thumbnails.write(huge, 2), false);
    EXPECT_FALSE(fs::exists(thumbnails.fileFor(2)));

    // A picture it names by file is not read: the drawing comes out white where the picture would be.
    Owned red{halves(40, 40)};
    writeFile(dir / "picture.png", saved(red.image, ".png"));
    const std::string linked = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                               R"(width="40" height="40"><rect width="40" height="40" fill="white"/><image width="40" )"
                               R"(height="40" xlink:href="file://)" + (dir / "picture.png").string() + R"("/></svg>)";
    ASSERT_EQ(thumbnails.write(linked, 3), true);
    const Decoded white = decode(readFile(thumbnails.fileFor(3)));
    ASSERT_GT(white.width, 10);
    EXPECT_GT(white.redBlue(5, white.height / 2).second, 240) << "white, not the red half of the picture";
}

TEST_F(Covers, ImagesAboveThePixelLimitAreRefused) {
    Owned black;
    ASSERT_EQ(vips_black(&black.image, 10'001, 10'000, "bands", 1, nullptr), 0);
    const std::string huge = saved(black.image, ".jpg");
    EXPECT_EQ(thumbnails.write(huge, 5), false);
    EXPECT_FALSE(fs::exists(thumbnails.fileFor(5)));
}

TEST_F(Covers, ANewThumbnailReplacesTheOldAndLeavesNoTemporaryFile) {
    Owned wide{halves(800, 400)}, tall{halves(400, 800)};
    ASSERT_EQ(thumbnails.write(saved(wide.image, ".jpg"), 9), true);
    ASSERT_EQ(thumbnails.write(saved(tall.image, ".jpg"), 9), true);
    EXPECT_EQ(decode(readFile(thumbnails.fileFor(9))).height, 640);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "Covers")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"9.jpg"});

    // A folder that can't be made is an error, not a false.
    writeFile(dir / "blocked", "a file where the folder should be");
    CoverThumbnails blocked(dir / "blocked" / "Covers");
    auto result = blocked.write(saved(wide.image, ".jpg"), 1);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
}

TEST_F(Covers, LoaderDecodesCachesAndForgets) {
    CoverLoader loader(thumbnails);
    EXPECT_EQ(loader.image(1), nullptr);
    EXPECT_EQ(loader.count(), 0u);

    Owned source{halves(1000, 1500)};
    ASSERT_EQ(thumbnails.write(saved(source.image, ".png"), 1), true);
    EXPECT_EQ(loader.cachedImage(1), nullptr);
    const auto first = loader.image(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->height, 640);
    EXPECT_EQ(first->bytesPerRow, static_cast<std::size_t>(first->width) * 4);
    EXPECT_EQ(first->pixels.size(), first->cost());
    // Pixels are blue, green, red, unused: the left half is red.
    const std::uint8_t* left = &first->pixels[static_cast<std::size_t>(320) * first->bytesPerRow + 40];
    EXPECT_GT(left[2], 180);
    EXPECT_LT(left[0], 80);
    EXPECT_EQ(loader.cachedImage(1), first);
    EXPECT_EQ(loader.image(1), first);
    EXPECT_EQ(loader.totalCost(), first->cost());

    // A new cover is seen only once the book is forgotten.
    Owned wide{halves(1500, 1000)};
    ASSERT_EQ(thumbnails.write(saved(wide.image, ".png"), 1), true);
    EXPECT_EQ(loader.image(1), first);
    loader.forget(1);
    EXPECT_EQ(loader.cachedImage(1), nullptr);
    const auto second = loader.image(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->width, 640);

    // A stopped caller gets nothing for an uncached cover, and nothing is cached.
    ASSERT_EQ(thumbnails.write(saved(wide.image, ".png"), 2), true);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(loader.image(2, stop.get_token()), nullptr);
    EXPECT_EQ(loader.cachedImage(2), nullptr);
    EXPECT_EQ(loader.image(1, stop.get_token()), second);  // cached ones still come
}

TEST_F(Covers, ColourSpaceChangesEmptyTheCache) {
    Owned source{halves(300, 300)};
    ASSERT_EQ(thumbnails.write(saved(source.image, ".png"), 1), true);
    CoverLoader loader(thumbnails);
    const auto srgb = loader.image(1);
    ASSERT_NE(srgb, nullptr);
    loader.useColorSpace("srgb");
    EXPECT_EQ(loader.cachedImage(1), srgb);
    loader.useColorSpace("p3");
    EXPECT_EQ(loader.cachedImage(1), nullptr);
    EXPECT_EQ(loader.totalCost(), 0u);
    const auto p3 = loader.image(1);
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(p3->width, srgb->width);
    EXPECT_NE(p3->pixels, srgb->pixels);  // the same red is less saturated in the wider space
    // A colour space that can't be used gives nothing rather than wrong colours.
    loader.useColorSpace((dir / "missing.icc").string());
    EXPECT_EQ(loader.image(1), nullptr);
}

TEST_F(Covers, CacheDropsTheLeastRecentlyUsedAboveItsCost) {
    Owned source{halves(640, 640)};
    const std::string png = saved(source.image, ".png");
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(thumbnails.write(png, id), true);
    const std::size_t one = 640u * 4 * 640;
    CoverLoader loader(thumbnails, 2 * one);
    ASSERT_NE(loader.image(1), nullptr);
    ASSERT_NE(loader.image(2), nullptr);
    ASSERT_NE(loader.cachedImage(1), nullptr);  // 1 is now the most recent
    ASSERT_NE(loader.image(3), nullptr);
    EXPECT_NE(loader.cachedImage(1), nullptr);
    EXPECT_EQ(loader.cachedImage(2), nullptr);
    EXPECT_NE(loader.cachedImage(3), nullptr);
    EXPECT_EQ(loader.totalCost(), 2 * one);

    // An image larger than the whole limit is answered but not kept.
    CoverLoader tiny(thumbnails, one - 1);
    EXPECT_NE(tiny.image(1), nullptr);
    EXPECT_EQ(tiny.count(), 0u);
}

TEST_F(Covers, LoaderIsSafeFromManyThreads) {
    Owned source{halves(200, 300)};
    const std::string png = saved(source.image, ".png");
    for (int id = 1; id <= 8; ++id) ASSERT_EQ(thumbnails.write(png, id), true);
    const std::size_t one = 200u * 4 * 300;
    CoverLoader loader(thumbnails, 3 * one);
    std::atomic<int> missing = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 40; ++round) {
                    const int id = 1 + (round * 7 + t) % 8;
                    if (!loader.image(id)) ++missing;
                    if (round % 5 == 0) loader.forget(id);
                    if (round % 13 == 0) loader.useColorSpace(round % 2 ? "srgb" : "p3");
                }
            });
    }
    EXPECT_EQ(missing.load(), 0);
    EXPECT_LE(loader.totalCost(), 3 * one);
}
