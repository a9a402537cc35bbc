#include "base64_support.hpp"
#include "image/image_codec.hpp"
#include "mobi/mobi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <random>

using namespace flintmoor;

namespace {

// A noisy image (hard to compress) in the given format.
std::string make_image(int width, int height, const char* suffix, int bands = 3) {
    std::mt19937 rng(3);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * bands);
    for (auto& p : pixels) p = static_cast<unsigned char>(rng());
    auto img = vips::VImage::new_from_memory(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(suffix, &buf, &len);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

unsigned units_of(const std::string& jpeg) { return static_cast<unsigned char>(jpeg[13]); }

// A JPEG (quality 95) of noise of `amplitude` over a smooth gradient: the larger or noisier, the more steps it
// takes to fit a record.
std::string make_textured_jpeg(int width, int height, int amplitude) {
    std::mt19937 rng(7);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int base = (x * 255 / width + y * 255 / height + c * 60) / 2;
                const int noise = amplitude ? static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude : 0;
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] = static_cast<unsigned char>(std::clamp(base + noise, 0, 255));
            }
    auto img = vips::VImage::new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(".jpg[Q=95]", &buf, &len);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

TEST(Images, JfifHeaderRules) {
    const std::string body("\xFF\xDB\x00\x04\x00\x00\xFF\xD9", 8);
    const std::string jfif_units1("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00", 18);
    const std::string jfif_units0("\xFF\xE0\x00\x10JFIF\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00", 18);
    const std::string exif("\xFF\xE1\x00\x08" "Exif\x00\x00", 10);
    const std::string soi("\xFF\xD8", 2);

    EXPECT_FALSE(mobi::add_jfif_header("GIF89a..."));
    EXPECT_FALSE(mobi::add_jfif_header(std::string("\xFF\xD8\xFF", 3)));
    EXPECT_FALSE(mobi::add_jfif_header(soi + jfif_units1 + body));  // already fine

    auto added = mobi::add_jfif_header(soi + body);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, soi + std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x01\x00\x01\x00\x00", 18) + body);

    auto units = mobi::add_jfif_header(soi + jfif_units0 + body);
    ASSERT_TRUE(units);
    std::string expected = jfif_units0;
    expected[11] = 1;
    EXPECT_EQ(*units, soi + expected + body);

    // EXIF is dropped, the JFIF segment kept (after it in the input, first in the output).
    auto dropped = mobi::add_jfif_header(soi + exif + jfif_units1 + body);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, soi + jfif_units1 + body);
}

TEST(Images, ConvertFitsTheRecordLimit) {
    EXPECT_FALSE(mobi::convert_image(std::string(1000, 'x'), 85));  // small: kept as is
    const auto png = make_image(700, 700, ".png", 4);
    ASSERT_GT(png.size(), mobi::kMaxImageRecord);
    auto converted = mobi::convert_image(png, 85);
    ASSERT_TRUE(converted);
    EXPECT_LE(converted->bytes.size(), mobi::kMaxImageRecord);
    EXPECT_EQ(mobi::sniff_image(converted->bytes), mobi::ImageKind::Jpeg);
    EXPECT_EQ(units_of(converted->bytes), 1u);
    EXPECT_EQ(converted->size_before, png.size());
    // Noise this large cannot fit without scaling down.
    ASSERT_TRUE(converted->scaled_to);
    EXPECT_EQ(mobi::reencode_note(*converted, 85),
              "over 128 KB, re-encoded at quality 40 instead of 85 and scaled down to " +
                  std::to_string(converted->scaled_to->first) + "x" + std::to_string(converted->scaled_to->second));
    mobi::ImageConversion plain;
    plain.quality = 85;
    EXPECT_EQ(mobi::reencode_note(plain, 85), "over 128 KB, re-encoded at quality 85");
    EXPECT_FALSE(mobi::convert_image(std::string(200000, 'x'), 85));  // undecodable
}

// The step a fitted JPEG comes out at is the first of the walk (quality 85, 75, ... 40, then scaled by 0.85 at
// a time at 40) that fits a record: it fits, and the step before it does not.
TEST(Images, FittingTakesTheFirstStepThatFits) {
    struct Case {
        const char* name;
        int width, height, amplitude;
        bool scaled;  // the case the picture is made for
    };
    for (const auto& c : {Case{"fits at 85", 700, 700, 6, false}, Case{"a lower quality", 600, 600, 40, false},
                          Case{"scaled a little", 900, 1100, 60, true}, Case{"scaled a lot", 1400, 1800, 90, true}}) {
        SCOPED_TRACE(c.name);
        const auto jpeg = make_textured_jpeg(c.width, c.height, c.amplitude);
        ASSERT_GT(jpeg.size(), mobi::kMaxImageRecord);
        const auto fitted = mobi::convert_image(jpeg, 85);
        ASSERT_TRUE(fitted);
        EXPECT_LE(fitted->bytes.size(), mobi::kMaxImageRecord);
        EXPECT_EQ(fitted->scaled_to.has_value(), c.scaled);
        const auto pixels = image::decode(jpeg);
        ASSERT_TRUE(pixels);
        auto bytes_at = [&](int quality, int width, int height) {
            const auto step = width == pixels->width ? *pixels : image::resize(*pixels, width, height);
            return image::to_jpeg(step, {.quality = quality}).value().size();
        };
        if (!fitted->scaled_to) {
            EXPECT_EQ((85 - fitted->quality) % 10, 0);
            if (fitted->quality < 85) EXPECT_GT(bytes_at(fitted->quality + 10, c.width, c.height), mobi::kMaxImageRecord);
            continue;
        }
        EXPECT_EQ(fitted->quality, 40);
        const auto [w, h] = *fitted->scaled_to;
        const int step = static_cast<int>(std::lround(std::log(static_cast<double>(w) / c.width) / std::log(0.85)));
        ASSERT_GE(step, 1);
        EXPECT_EQ(w, static_cast<int>(std::lround(c.width * std::pow(0.85, step))));
        EXPECT_EQ(h, static_cast<int>(std::lround(c.height * std::pow(0.85, step))));
        const double before = std::pow(0.85, step - 1);
        EXPECT_GT(bytes_at(40, static_cast<int>(std::lround(c.width * before)), static_cast<int>(std::lround(c.height * before))),
                  mobi::kMaxImageRecord);
    }
}

TEST(Images, ThumbnailFitsTheTile) {
    for (auto [w, h] : {std::pair{1600, 2560}, std::pair{2000, 500}, std::pair{100, 120}}) {
        const auto src = make_image(w, h, ".jpg");
        auto thumb = mobi::make_thumbnail(src);
        ASSERT_TRUE(thumb);
        auto size = mobi::image_size(*thumb);
        ASSERT_TRUE(size);
        EXPECT_LE(size->first, 330);
        EXPECT_LE(size->second, 470);
        if (w <= 330 && h <= 470) EXPECT_EQ(*size, std::make_pair(w, h));
        else EXPECT_TRUE(size->first == 330 || size->second == 470);
        EXPECT_LE(thumb->size(), mobi::kMaxImageRecord);
        EXPECT_EQ(thumb->substr(6, 5), std::string("JFIF\0", 5));
        EXPECT_EQ(thumb->substr(13, 5), std::string("\x01\x00\x01\x00\x01", 5));
    }
    EXPECT_FALSE(mobi::make_thumbnail("not an image"));
}

namespace {

// What walking a drawing's steps in order gives (quality 85, 75, ... 45 at the full size, then drawn 0.85 smaller
// at a time at 40): the first that fits a record, with its size when scaled and its quality.
struct Walked {
    std::string bytes;
    std::optional<std::pair<int, int>> size;
    int quality = 40;
};

std::optional<Walked> walk_steps(const std::string& svg) {
    auto drawing = image::SvgDrawing::open(svg);
    if (!drawing) return std::nullopt;
    const auto full = drawing->draw_fitted(mobi::kCoverMaxWidth, mobi::kCoverMaxHeight, 150e6);
    if (!full) return std::nullopt;
    auto encoded = [](const image::Raster& img, int quality) {
        auto bytes = image::to_jpeg(img, {.quality = quality}).value();
        return mobi::add_jfif_header(bytes).value_or(bytes);
    };
    for (int q = 85; q >= 45; q -= 10)
        if (auto bytes = encoded(*full, q); bytes.size() <= mobi::kMaxImageRecord) return Walked{bytes, std::nullopt, q};
    for (int step = 1; step <= 40; ++step) {
        const double scale = std::pow(0.85, step);
        const int w = static_cast<int>(std::lround(full->width * scale)), h = static_cast<int>(std::lround(full->height * scale));
        auto smaller = drawing->draw(w, h, 150e6);
        if (!smaller) return std::nullopt;
        if (auto bytes = encoded(*smaller, 40); bytes.size() <= mobi::kMaxImageRecord) return Walked{bytes, std::pair{w, h}, 40};
    }
    return std::nullopt;
}

}  // namespace

// An SVG cover comes out as walking its drawing's steps in order would give (quality 85, 75, ... 45 at full size,
// then drawn 0.85 smaller at a time at 40): the first that fits, whatever sizes were drawn and encoded early.
TEST(Images, SvgCoverTakesTheFirstStepOfItsDrawingThatFits) {
    using flintmoor_test::base64;
    struct Case {
        const char* name;
        int width, height, amplitude;
        bool scaled;
        bool padded = false;  // a long comment: a file large enough to be taken as seldom fitting
    };
    for (const auto& c : {Case{"fits at a quality", 400, 600, 8, false}, Case{"one step", 900, 1350, 20, true},
                          Case{"past the steps drawn early", 900, 1350, 30, true}, Case{"many steps", 1000, 1500, 90, true},
                          Case{"a large file that fits at the first quality", 400, 600, 2, false, true},
                          Case{"a large file that fits at a lower quality", 400, 600, 8, false, true},
                          Case{"a large file that fits at the lowest quality", 400, 600, 12, false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string svg =
            fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 {0} {1}">)"
                        R"(<image width="{0}" height="{1}" xlink:href="data:image/jpeg;base64,{2}"/>)"
                        R"(<path d="M10,10 L200,10 L100,150 Z" fill="#fff" fill-opacity=".7"/>{3}</svg>)",
                        c.width, c.height, base64(make_textured_jpeg(c.width, c.height, c.amplitude)),
                        c.padded ? "<!--" + std::string(300000, 'x') + "-->" : "");
        const auto fitted = mobi::render_svg_cover(svg, 85, true);
        ASSERT_TRUE(fitted);
        EXPECT_LE(fitted->bytes.size(), mobi::kMaxImageRecord);
        EXPECT_TRUE(fitted->thumbnail);
        EXPECT_EQ(fitted->scaled_to.has_value(), c.scaled);

        const auto expected = walk_steps(svg);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(fitted->bytes == expected->bytes);
        EXPECT_EQ(fitted->scaled_to, expected->size);
        if (c.scaled) EXPECT_GT(svg.size(), 2 * mobi::kMaxImageRecord);  // large enough for its first steps to go early
    }
}

// An SVG illustration too large for a record is drawn only at a few sizes around the one a record holds, yet comes
// out as walking its drawing's steps in order would give, as a cover does.
TEST(Images, SvgIllustrationTakesTheFirstStepThatFitsAsACoverDoes) {
    using flintmoor_test::base64;
    const auto padding = "<!--" + std::string(300000, 'x') + "-->";  // a file taken as seldom fitting
    auto over_picture = [&](int width, int height, int amplitude, bool padded) {
        return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 {0} {1}">)"
                           R"(<image width="{0}" height="{1}" xlink:href="data:image/jpeg;base64,{2}"/>)"
                           R"(<path d="M10,10 L200,10 L100,150 Z" fill="#fff" fill-opacity=".7"/>{3}</svg>)",
                           width, height, base64(make_textured_jpeg(width, height, amplitude)), padded ? padding : "");
    };
    // Line work only: many small dark strokes, as a traced engraving is drawn.
    auto strokes = [](int count) {
        std::mt19937 rng(11);
        std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 700 1000">)";
        for (int i = 0; i < count; ++i) {
            const int x = static_cast<int>(rng() % 700), y = static_cast<int>(rng() % 1000);
            svg += fmt::format(R"(<path d="M{},{} l{},{} l{},{} z" fill="#{:06x}"/>)", x, y, static_cast<int>(rng() % 30) - 15,
                               static_cast<int>(rng() % 30) - 15, static_cast<int>(rng() % 30) - 15,
                               static_cast<int>(rng() % 30) - 15, rng() % 0x404040);
        }
        return svg + "</svg>";
    };
    struct Case {
        const char* name;
        std::string svg;
        bool scaled;
    };
    const std::vector<Case> cases = {
        {"many steps", over_picture(1000, 1500, 90, true), true},
        {"one step", over_picture(900, 1350, 20, true), true},
        {"line work", strokes(9000), true},
        {"fits at the full size at the first quality", over_picture(400, 600, 2, true), false},
        {"fits at the full size at the lowest quality", over_picture(400, 600, 12, true), false},
        {"a file that may fit at the full size", over_picture(900, 1350, 20, false), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fitted = mobi::render_svg_illustration(c.svg, 85);
        ASSERT_TRUE(fitted);
        EXPECT_LE(fitted->bytes.size(), mobi::kMaxImageRecord);
        EXPECT_EQ(fitted->scaled_to.has_value(), c.scaled);

        const auto expected = walk_steps(c.svg);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(fitted->bytes == expected->bytes);
        EXPECT_EQ(fitted->scaled_to, expected->size);
        EXPECT_EQ(fitted->quality, expected->quality);
    }
}
