#include "base64_support.hpp"
#include "image/image_codec.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>

using namespace flintmoor;

namespace {

// An image of `bands` bands whose pixel (x, y) band c is (x * 7 + y * 3 + c * 40) % 256, saved by libvips.
std::string save(int width, int height, int bands, const char* suffix, VipsInterpretation interpretation,
                 vips::VOption* options = nullptr, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    const int size = format == VIPS_FORMAT_USHORT ? 2 : 1;
    std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * bands * size);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < bands; ++c) {
                const unsigned v = (x * 7 + y * 3 + c * 40) % 256;
                const std::size_t at = ((static_cast<std::size_t>(y) * width + x) * bands + c) * size;
                if (size == 2) {
                    const auto wide = static_cast<unsigned short>(v * 257);
                    std::memcpy(&px[at], &wide, 2);
                } else {
                    px[at] = static_cast<unsigned char>(v);
                }
            }
    auto img = vips::VImage::new_from_memory(px.data(), px.size(), width, height, bands, format)
                   .copy(vips::VImage::option()->set("interpretation", interpretation));
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(suffix, &buf, &len, options);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

unsigned value(int x, int y, int c) { return (x * 7 + y * 3 + c * 40) % 256; }

}  // namespace

// Each format and layout comes out as the bands asked for, with the pixels it holds; transparency goes onto white
// unless it is kept.
TEST(ImageCodec, DecodesEachLayoutToPlainBands) {
    struct Case {
        const char* name;
        std::string bytes;
        bool keep_alpha;
        int bands;
        int tolerance;  // JPEG is lossy
    };
    const Case cases[] = {
        {"RGB PNG", save(40, 30, 3, ".png", VIPS_INTERPRETATION_sRGB), false, 3, 0},
        {"gray PNG", save(40, 30, 1, ".png", VIPS_INTERPRETATION_B_W), false, 1, 0},
        {"interlaced PNG", save(40, 30, 3, ".png", VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("interlace", true)),
         false, 3, 0},
        {"gray+alpha PNG flattened", save(40, 30, 2, ".png", VIPS_INTERPRETATION_B_W), false, 1, 1},
        {"RGBA PNG flattened", save(40, 30, 4, ".png", VIPS_INTERPRETATION_sRGB), false, 3, 2},
        {"RGBA PNG kept", save(40, 30, 4, ".png", VIPS_INTERPRETATION_sRGB), true, 4, 0},
        {"gray+alpha PNG kept", save(40, 30, 2, ".png", VIPS_INTERPRETATION_B_W), true, 4, 0},
        {"16-bit PNG", save(40, 30, 3, ".png", VIPS_INTERPRETATION_RGB16, nullptr, VIPS_FORMAT_USHORT), false, 3, 1},
        {"RGB JPEG", save(40, 30, 3, ".jpg", VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("Q", 100)), false, 3, 12},
        {"gray JPEG", save(40, 30, 1, ".jpg", VIPS_INTERPRETATION_B_W, vips::VImage::option()->set("Q", 100)), false, 1, 4},
        {"GIF", save(40, 30, 3, ".gif", VIPS_INTERPRETATION_sRGB), false, 3, 255},
        {"CMYK JPEG", save(40, 30, 4, ".jpg", VIPS_INTERPRETATION_CMYK), false, 3, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = image::decode(c.bytes, {.keep_alpha = c.keep_alpha});
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->width, 40);
        EXPECT_EQ(img->height, 30);
        ASSERT_EQ(img->bands, c.bands);
        EXPECT_EQ(img->px.size(), 40u * 30u * static_cast<unsigned>(c.bands));
        EXPECT_EQ(image::dimensions(c.bytes), std::pair(40, 30));
        if (c.tolerance == 255) continue;  // palette or colour conversion: the layout is what counts
        int worst = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const std::uint8_t* p = img->row(y) + x * c.bands;
                for (int b = 0; b < c.bands; ++b) {
                    unsigned want = value(x, y, b);
                    const std::string_view name = c.name;
                    if (name == "RGBA PNG flattened" || name == "gray+alpha PNG flattened") {
                        const unsigned a = value(x, y, name == "RGBA PNG flattened" ? 3 : 1);
                        want = (want * a + 255 * (255 - a) + 127) / 255;
                    }
                    if (name == "gray+alpha PNG kept") want = b == 3 ? value(x, y, 1) : value(x, y, 0);
                    worst = std::max(worst, std::abs(static_cast<int>(p[b]) - static_cast<int>(want)));
                }
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

// A JPEG decoded for a box comes out reduced, never below the size it takes in that box; headers behind other
// segments are found; an image over the pixel cap is refused before its pixels are read.
TEST(ImageCodec, ScaledDecodesHeadersAndCaps) {
    const std::string jpeg = save(1600, 2560, 3, ".jpg", VIPS_INTERPRETATION_sRGB);
    const auto fitted = image::fitted_size(1600, 2560, 330, 470);
    EXPECT_EQ(fitted, std::pair(294, 470));
    auto small = image::decode(jpeg, {.fit_width = 330, .fit_height = 470});
    ASSERT_TRUE(small) << small.error();
    EXPECT_LT(small->width, 1600);
    EXPECT_GE(small->width, fitted.first);
    EXPECT_GE(small->height, fitted.second);
    EXPECT_EQ(image::fitted_size(100, 120, 330, 470), std::pair(100, 120));  // never enlarged

    // An APP1 segment ahead of the frame header.
    std::string with_app = jpeg.substr(0, 2) + std::string("\xFF\xE1\x00\x06" "Exif", 8) + jpeg.substr(2);
    EXPECT_EQ(image::dimensions(with_app), std::pair(1600, 2560));
    EXPECT_EQ(image::dimensions(jpeg.substr(0, 20)), std::nullopt);

    auto refused = image::decode(jpeg, {.max_pixels = 1000});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "image too large (1600x2560)");
    EXPECT_FALSE(image::decode(std::string(300, 'x')));
    EXPECT_FALSE(image::decode(jpeg.substr(0, 200)));  // nothing past the headers
}

// Resizing gives exactly the size asked for, keeps flat areas flat and stays within the source's range.
TEST(ImageCodec, ResizeKeepsSizeAndTone) {
    for (const auto& [bands, w, h, tw, th] : {std::tuple{3, 1600, 2560, 294, 470}, std::tuple{1, 300, 200, 255, 170},
                                             std::tuple{4, 90, 60, 100, 70}, std::tuple{3, 7, 5, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << bands << " bands " << w << "x" << h << " to " << tw << "x" << th);
        image::Raster flat{w, h, bands, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * bands, 200)};
        auto out = image::resize(flat, tw, th);
        EXPECT_EQ(out.width, tw);
        EXPECT_EQ(out.height, th);
        EXPECT_EQ(out.bands, bands);
        ASSERT_EQ(out.px.size(), static_cast<std::size_t>(tw) * th * bands);
        EXPECT_TRUE(std::all_of(out.px.begin(), out.px.end(), [](std::uint8_t v) { return v == 200; }));
    }
    // A hard edge: left half black, right half white, rings clamped.
    image::Raster edge{64, 8, 1, std::vector<std::uint8_t>(64 * 8)};
    for (int y = 0; y < 8; ++y)
        for (int x = 32; x < 64; ++x) edge.row(y)[x] = 255;
    auto out = image::resize(edge, 27, 3);
    EXPECT_EQ(out.row(1)[0], 0);
    EXPECT_EQ(out.row(1)[26], 255);
    for (int x = 1; x < 27; ++x) EXPECT_GE(out.row(1)[x] + 8, out.row(1)[x - 1]) << x;  // rises, give or take ringing
}

// The pass across treats each row on its own and the pass down each column on its own, however many rows are
// made at a time: a row resized alone comes out as it does in the picture, a column too, and both passes together
// as the pass down followed by the pass across. Sizes under twice the picture's, so that no box shrink comes first.
TEST(ImageCodec, ResizeResamplesRowsAndColumnsOnTheirOwn) {
    std::mt19937 rng(11);
    auto slice = [](const image::Raster& img, int x0, int y0, int w, int h) {
        image::Raster out{w, h, img.bands, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * img.bands)};
        for (int y = 0; y < h; ++y)
            std::memcpy(out.row(y), img.row(y0 + y) + static_cast<std::size_t>(x0) * img.bands, static_cast<std::size_t>(w) * img.bands);
        return out;
    };
    for (int bands = 1; bands <= 4; ++bands)
        for (const auto& [w, h, tw, th] : {std::tuple{97, 83, 60, 71}, std::tuple{61, 40, 90, 75}, std::tuple{50, 130, 37, 129}}) {
            SCOPED_TRACE(testing::Message() << bands << " bands " << w << "x" << h << " to " << tw << "x" << th);
            image::Raster img{w, h, bands, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * bands)};
            for (auto& v : img.px) v = rng() % 3 ? static_cast<std::uint8_t>(rng()) : (rng() % 2 ? 255 : 0);
            const auto across = image::resize(img, tw, h);
            for (int y = 0; y < h; ++y) {
                const auto alone = image::resize(slice(img, 0, y, w, 1), tw, 1);
                ASSERT_EQ(0, std::memcmp(alone.px.data(), across.row(y), alone.px.size())) << "row " << y;
            }
            const auto down = image::resize(img, w, th);
            for (int x = 0; x < w; ++x) {
                const auto alone = image::resize(slice(img, x, 0, 1, h), 1, th);
                for (int y = 0; y < th; ++y)
                    ASSERT_EQ(0, std::memcmp(alone.row(y), down.row(y) + static_cast<std::size_t>(x) * bands, bands))
                        << "column " << x << " row " << y;
            }
            EXPECT_EQ(image::resize(img, tw, th).px, image::resize(down, tw, th).px);
        }
}

// A writer given a size stops as soon as its output passes it, and says so; at or under it, it writes the same
// bytes as without one. Sizes around the buffer's growth steps (64 KiB, doubling) are the edges.
TEST(ImageCodec, WritersGiveUpOnlyPastTheSizeGiven) {
    std::mt19937 rng(3);
    for (const auto& [w, h] : {std::pair{700, 500}, std::pair{90, 60}}) {
        image::Raster img{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
        for (auto& v : img.px) v = static_cast<std::uint8_t>(rng());
        const auto whole = image::to_jpeg(img, {.quality = 90});
        ASSERT_TRUE(whole);
        const std::size_t n = whole->size();
        SCOPED_TRACE(n);
        for (const std::size_t limit : {n - 1, n / 2, std::size_t{1}, n, n + 1, std::size_t{65536}, std::size_t{131072}}) {
            SCOPED_TRACE(limit);
            bool over = false;
            const auto limited = image::to_jpeg(img, {.quality = 90, .give_up_over = limit, .over = &over});
            EXPECT_EQ(over, n > limit);
            if (n > limit) {
                EXPECT_FALSE(limited);
            } else {
                ASSERT_TRUE(limited);
                EXPECT_EQ(*limited, *whole);
            }
        }
    }
}

// A size found from a picture's halves is never more than the whole picture's JPEG takes: smooth, noisy, gray,
// canvas words, heights around the halving's block rows, qualities from low to high, with and without optimised
// tables; a picture too small to halve gives none.
TEST(ImageCodec, HalvesGiveASizeTheWholeJpegReaches) {
    std::mt19937 rng(9);
    struct Case {
        int width, height, bands;
        int noise;  // grain over a gradient
        bool canvas = false;
    };
    for (const auto& c : {Case{640, 480, 3, 0}, Case{640, 480, 3, 40}, Case{333, 257, 3, 200}, Case{500, 64, 1, 30},
                          Case{800, 33, 3, 10}, Case{300, 1000, 4, 60, true}, Case{1024, 96, 1, 255}}) {
        image::Raster img{c.width, c.height, c.bands, std::vector<std::uint8_t>(static_cast<std::size_t>(c.width) * c.height * c.bands)};
        img.canvas = c.canvas;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * c.bands; ++x)
                img.row(y)[x] = static_cast<std::uint8_t>(std::clamp<int>((x + 2 * y) % 256 + (c.noise ? static_cast<int>(rng() % (c.noise + 1)) - c.noise / 2 : 0), 0, 255));
        for (const int quality : {45, 85, 100})
            for (const bool optimize : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bands << " noise " << c.noise << " q" << quality << " optimize " << optimize);
                const image::JpegOptions options{.quality = quality, .optimize_coding = optimize};
                const auto whole = image::to_jpeg(img, options);
                ASSERT_TRUE(whole);
                const auto at_least = image::jpeg_size_at_least(img, options);
                ASSERT_TRUE(at_least);
                EXPECT_LE(*at_least, whole->size());
                if (whole->size() > 16384) EXPECT_GT(*at_least, whole->size() * 9 / 10);  // close enough to decide by
            }
    }
    image::Raster small{200, 20, 3, std::vector<std::uint8_t>(200 * 20 * 3, 128)};
    EXPECT_FALSE(image::jpeg_size_at_least(small, {}));
}

// Writers on a feed start before the decoder and write what the decoded pixels give; when the pixels do not come
// through it (a PNG) or stop (a cut JPEG), they give up once the feed ends instead of waiting for ever.
TEST(ImageCodec, WritersOnAFeedWriteTheDecodedPixels) {
    const auto jpeg = save(333, 517, 3, ".jpg[Q=90]", VIPS_INTERPRETATION_sRGB);
    const image::JpegOptions optimised{.quality = 85}, quick{.quality = 45, .optimize_coding = false};
    image::RowFeed feed;
    std::expected<std::string, std::string> first = std::unexpected(std::string()), second = first;
    std::thread a([&] { first = image::to_jpeg(feed, optimised); });
    std::thread b([&] { second = image::to_jpeg(feed, quick); });
    auto pixels = image::decode(jpeg, {.feed = &feed});
    feed.end(pixels.has_value());
    a.join();
    b.join();
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(feed.wait_end());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, image::to_jpeg(*pixels, optimised).value());
    EXPECT_EQ(*second, image::to_jpeg(*pixels, quick).value());

    // A cut JPEG is read as far as it goes, the rest filled in, and written as it is read.
    const auto cut = jpeg.substr(0, jpeg.size() / 3);
    image::RowFeed cut_feed;
    std::thread cut_writer([&] { first = image::to_jpeg(cut_feed, optimised); });
    pixels = image::decode(cut, {.feed = &cut_feed});
    cut_feed.end(pixels.has_value());
    cut_writer.join();
    ASSERT_TRUE(pixels && first);
    EXPECT_EQ(*first, image::to_jpeg(*pixels, optimised).value());

    // A PNG's pixels do not come through the feed.
    image::RowFeed png_feed;
    std::thread png_writer([&] { first = image::to_jpeg(png_feed, optimised); });
    EXPECT_TRUE(image::decode(save(40, 30, 3, ".png", VIPS_INTERPRETATION_sRGB), {.feed = &png_feed}));
    png_feed.end(true);
    png_writer.join();
    EXPECT_FALSE(png_feed.wait_end());
    EXPECT_FALSE(first);

    // A decoder that stops part way.
    image::Raster half{20, 40, 3, std::vector<std::uint8_t>(20 * 40 * 3, 90)};
    image::RowFeed stopped;
    std::thread stopped_writer([&] { first = image::to_jpeg(stopped, optimised); });
    stopped.begin(half.width, half.height, half.bands, half.px.data());
    stopped.rows_in(10);
    stopped.end(false);
    stopped_writer.join();
    EXPECT_FALSE(stopped.wait_end());
    EXPECT_FALSE(first);
}

// An SVG read once is drawn at each size asked for, the same picture every time: its own shape fitted to the box
// (enlarged when smaller), transparent parts on white, a second draw at a smaller size as sharp as the first.
TEST(ImageCodec, SvgDrawingsAtEverySize) {
    auto pixel = [](const image::Raster& r, int x, int y) {
        const std::uint8_t* p = r.row(y) + static_cast<std::size_t>(x) * r.bands;
        return std::tuple{int(p[0]), int(p[1]), int(p[2])};
    };
    const std::tuple red{255, 0, 0}, white{255, 255, 255};
    // Red on the left half, nothing on the right; sized by width and height, or by its view box alone.
    for (const std::string size : {std::string(R"(width="200" height="100")"), std::string(R"(viewBox="0 0 200 100")")}) {
        SCOPED_TRACE(size);
        const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" )" + size +
                                R"(><rect x="0" y="0" width="100" height="100" fill="#f00"/></svg>)";
        auto drawing = image::SvgDrawing::open(svg);
        ASSERT_TRUE(drawing) << drawing.error();
        auto fitted = drawing->draw_fitted(1600, 2560, 150e6);
        ASSERT_TRUE(fitted) << fitted.error();
        EXPECT_EQ(std::pair(fitted->width, fitted->height), std::pair(1600, 800));
        EXPECT_EQ(fitted->bands, 3);
        EXPECT_EQ(pixel(*fitted, 10, 400), red);
        EXPECT_EQ(pixel(*fitted, 1590, 400), white);
        for (const auto& [w, h] : {std::pair{400, 200}, std::pair{1360, 680}, std::pair{33, 16}}) {
            auto smaller = drawing->draw(w, h, 150e6);
            ASSERT_TRUE(smaller) << smaller.error();
            EXPECT_EQ(std::pair(smaller->width, smaller->height), std::pair(w, h));
            EXPECT_EQ(pixel(*smaller, 1, h / 2), red);
            EXPECT_EQ(pixel(*smaller, w - 2, h / 2), white);
            // Drawn, not resampled: the edge stays within a pixel of the middle.
            EXPECT_EQ(pixel(*smaller, w / 2 - 2, h / 2), red);
            EXPECT_EQ(pixel(*smaller, w / 2 + 1, h / 2), white);
        }
        auto once = image::render_svg(svg, 1600, 2560, 150e6);
        ASSERT_TRUE(once);
        EXPECT_EQ(once->px, fitted->px);
        EXPECT_FALSE(drawing->draw(4000, 4000, 1e6));  // over the pixel cap
    }
    EXPECT_FALSE(image::render_svg("<svg", 1600, 2560, 150e6));
    EXPECT_FALSE(image::render_svg("", 1600, 2560, 150e6));
}

// A progressive JPEG becomes one sequential scan of the same coefficients, so it decodes to the same pixels; one
// already sequential, or one carrying an APP1 segment (where orientation lives), is left alone. An SVG picture
// embedded as a progressive JPEG draws the same as its sequential copy embedded instead.
TEST(ImageCodec, ProgressiveJpegsBecomeSequential) {
    const auto progressive = save(120, 90, 3, ".jpg", VIPS_INTERPRETATION_sRGB,
                                  vips::VImage::option()->set("interlace", true)->set("strip", true));
    const auto sequential = image::sequential_jpeg(progressive, 150e6);
    ASSERT_TRUE(sequential);
    EXPECT_NE(progressive.find("\xFF\xC2"), std::string::npos);
    EXPECT_EQ(sequential->find("\xFF\xC2"), std::string::npos);
    EXPECT_NE(sequential->find("\xFF\xC0"), std::string::npos);
    auto before = image::decode(progressive);
    auto after = image::decode(*sequential);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->px, after->px);

    EXPECT_FALSE(image::sequential_jpeg(*sequential, 150e6));
    const std::string exif = std::string("\xFF\xE1\x00\x08" "Exif\x00\x00", 10);
    EXPECT_FALSE(image::sequential_jpeg(progressive.substr(0, 2) + exif + progressive.substr(2), 150e6));
    EXPECT_FALSE(image::sequential_jpeg(progressive, 1000));  // over the pixel cap
    EXPECT_FALSE(image::sequential_jpeg("\xFF\xD8\xFF not a picture", 150e6));

    auto embedded = [](const std::string& jpeg) {
        const std::string b64 = flintmoor_test::base64(jpeg, 57);  // white space inside the data is allowed
        return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="120" height="90">)"
               R"(<image width="120" height="90" xlink:href="data:image/jpeg;base64,)" + b64 + R"("/></svg>)";
    };
    auto drawn = [](const std::string& svg) {
        auto drawing = image::SvgDrawing::open(svg);
        EXPECT_TRUE(drawing);
        auto px = drawing->draw(240, 180, 150e6);
        EXPECT_TRUE(px);
        return px ? px->px : std::vector<std::uint8_t>{};
    };
    const auto from_progressive = drawn(embedded(progressive));
    ASSERT_FALSE(from_progressive.empty());
    EXPECT_EQ(from_progressive, drawn(embedded(*sequential)));
    // Not all white: the picture was drawn.
    EXPECT_TRUE(std::any_of(from_progressive.begin(), from_progressive.end(), [](std::uint8_t v) { return v < 200; }));
}

// A drawing whose first painted element is an embedded picture has that picture drawn from pixels decoded once,
// the rest by the library on top: the pixels are the library's own, whatever the picture's place, format,
// transparency and shape. Drawings where anything could change how the picture is painted (style rules, transforms, groups, a
// reference to it, something under it) are drawn by the library whole, the same as it draws them.
TEST(ImageCodec, BackdropPicturesDrawAsTheLibraryDrawsThem) {
    using flintmoor_test::base64;
    const std::string jpeg = "data:image/jpeg;base64," +
                             base64(save(120, 80, 3, ".jpg", VIPS_INTERPRETATION_sRGB,
                                         vips::VImage::option()->set("interlace", true)->set("strip", true)));
    const std::string png = "data:image/png;base64," + base64(save(60, 40, 4, ".png", VIPS_INTERPRETATION_sRGB));
    const std::string root = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )";
    const std::string text = R"(<style>path{fill:#fff}.box{fill:#000;fill-opacity:.5}</style>)";
    const std::string over = R"(<rect class="box" x="10" y="50" width="100" height="20"/><path d="M20,10 L60,10 L40,40 Z"/>)";
    struct Case {
        const char* name;
        std::string svg;
    };
    const Case cases[] = {
        {"the whole view box", root + R"(viewBox="0 0 120 80"><title>t</title>)" + text + R"(<image width="120" height="80" xlink:href=")" + jpeg + R"("/>)" + over + "</svg>"},
        {"a box of another shape, view box off the origin", root + R"(viewBox="-10 -5 140 100"><image x="5" y="0" width="100" height="90" href=")" + jpeg + R"("/>)" + over + "</svg>"},
        {"stretched", root + R"(viewBox="0 0 120 80"><image y="20" width="120" height="40" preserveAspectRatio="none" xlink:href=")" + jpeg + R"("></image>)" + over + "</svg>"},
        {"sized root", root + R"(width="240" height="160" viewBox="0 0 120 80"><image width="120" height="80" xlink:href=")" + jpeg + R"("/>)" + over + "</svg>"},
        {"transparent PNG", root + R"(viewBox="0 0 120 80"><image x="10" y="10" width="60" height="40" xlink:href=")" + png + R"("/>)" + over + "</svg>"},
        {"a rule for images", root + R"(viewBox="0 0 120 80"><style>image{opacity:.4}</style><image width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a rule for its class", root + R"(viewBox="0 0 120 80"><style>.pic{opacity:.4}</style><image class="pic" width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a rule for the root", root + R"(id="r" viewBox="0 0 120 80"><style>#r{opacity:.4}</style><image width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a rule in a second piece of the sheet", root + R"(viewBox="0 0 120 80"><style>path{fill:#fff}<![CDATA[image{opacity:.4}]]></style><image width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a rule with a pseudo-class", root + R"(viewBox="0 0 120 80"><style>:first-child{opacity:.4}</style><image width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a style on the root", root + R"(viewBox="0 0 120 80" style="opacity:.4"><image width="120" height="80" xlink:href=")" + jpeg + R"("/></svg>)"},
        {"a transform", root + R"~(viewBox="0 0 120 80"><image transform="rotate(10)" width="120" height="80" xlink:href=")~" + jpeg + R"("/></svg>)"},
        {"in a group", root + R"(viewBox="0 0 120 80"><g opacity=".4"><image width="120" height="80" xlink:href=")" + jpeg + R"("/></g></svg>)"},
        {"something under it", root + R"(viewBox="0 0 120 80"><rect width="120" height="80" fill="#00f"/><image x="30" width="60" height="40" xlink:href=")" + png + R"("/></svg>)"},
        {"used again", root + R"(viewBox="0 0 120 80"><image id="p" width="60" height="40" xlink:href=")" + jpeg + R"("/><use xlink:href="#p" x="60" y="40"/></svg>)"},
        {"sliced", root + R"(viewBox="0 0 120 80"><image width="60" height="80" preserveAspectRatio="xMidYMid slice" xlink:href=")" + jpeg + R"("/></svg>)"},
    };
    // The same drawing with an empty group first: the library draws it all.
    auto whole = [](std::string svg) { return svg.insert(svg.find('>') + 1, "<g/>"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto drawing = image::SvgDrawing::open(c.svg);
        auto reference = image::SvgDrawing::open(whole(c.svg));
        ASSERT_TRUE(drawing && reference);
        for (const auto& [w, h] : {std::pair{240, 160}, std::pair{120, 80}, std::pair{97, 65}}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            auto got = drawing->draw(w, h, 150e6);
            auto want = reference->draw(w, h, 150e6);
            ASSERT_TRUE(got && want);
            // The same pixels, but for a rare step of rounding where the library composes its own transforms.
            ASSERT_EQ(got->px.size(), want->px.size());
            int largest = 0;
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got->px.size(); ++i)
                if (const int d = std::abs(int(got->px[i]) - int(want->px[i]))) largest = std::max(largest, d), ++differing;
            EXPECT_LE(largest, 1);
            EXPECT_LE(differing, got->px.size() / 1000);
            // The picture is there: a good share of the pixels is neither white nor drawn over.
            const auto coloured = std::count_if(got->px.begin(), got->px.end(), [](std::uint8_t v) { return v > 20 && v < 235; });
            EXPECT_GT(coloured, static_cast<long>(got->px.size() / 10));
        }
    }
}

// A canvas raster (a drawing's words, as decoded straight from a JPEG or drawn) is the RGB it holds: decoded,
// drawn, resized and written as JPEG, it gives the same bytes as the RGB raster of the same pixels.
TEST(ImageCodec, CanvasRastersAreTheRgbTheyHold) {
    auto rgb_of = [](const image::Raster& canvas) {
        image::Raster rgb{canvas.width, canvas.height, 3, std::vector<std::uint8_t>(canvas.px.size() / 4 * 3)};
        for (std::size_t i = 0; i < canvas.px.size() / 4; ++i) {
            std::uint32_t word;
            std::memcpy(&word, &canvas.px[i * 4], 4);
            rgb.px[i * 3] = static_cast<std::uint8_t>(word >> 16);
            rgb.px[i * 3 + 1] = static_cast<std::uint8_t>(word >> 8);
            rgb.px[i * 3 + 2] = static_cast<std::uint8_t>(word);
        }
        return rgb;
    };
    struct Case {
        const char* name;
        std::string jpeg;
    };
    const Case cases[] = {
        {"YCbCr", save(203, 131, 3, ".jpg", VIPS_INTERPRETATION_sRGB)},
        {"progressive", save(120, 90, 3, ".jpg", VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("interlace", true))},
        {"gray", save(75, 40, 1, ".jpg", VIPS_INTERPRETATION_B_W)},
        {"large", save(1203, 1517, 3, ".jpg", VIPS_INTERPRETATION_sRGB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto canvas = image::decode_jpeg_canvas(c.jpeg, 150e6);
        auto plain = image::decode(c.jpeg);
        ASSERT_TRUE(canvas && plain);
        ASSERT_TRUE(canvas->canvas);
        ASSERT_EQ(canvas->bands, 4);
        image::Raster rgb = rgb_of(*canvas);
        if (plain->bands == 1) {
            for (std::size_t i = 0; i < plain->px.size(); ++i) ASSERT_EQ(rgb.px[i * 3 + 1], plain->px[i]) << i;
        } else {
            EXPECT_EQ(rgb.px, plain->px);
        }
        for (const int quality : {85, 40}) {
            auto from_canvas = image::to_jpeg(*canvas, {.quality = quality});
            auto from_rgb = image::to_jpeg(rgb, {.quality = quality});
            ASSERT_TRUE(from_canvas && from_rgb);
            EXPECT_EQ(*from_canvas, *from_rgb);
        }
        const int w = canvas->width * 2 / 3, h = canvas->height / 3;
        const image::Raster smaller = image::resize(*canvas, w, h);
        EXPECT_TRUE(smaller.canvas);
        EXPECT_EQ(rgb_of(smaller).px, image::resize(rgb, w, h).px);
    }
    EXPECT_FALSE(image::decode_jpeg_canvas(save(40, 30, 3, ".png", VIPS_INTERPRETATION_sRGB), 150e6));
    EXPECT_FALSE(image::decode_jpeg_canvas(save(40, 30, 4, ".jpg", VIPS_INTERPRETATION_CMYK), 150e6));
    EXPECT_FALSE(image::decode_jpeg_canvas(cases[0].jpeg, 1000));  // over the pixel cap

    // A drawing drawn as its canvas holds the pixels of its RGB drawing.
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 203 131">)"
                            R"(<image width="203" height="131" xlink:href="data:image/jpeg;base64,)" +
                            flintmoor_test::base64(cases[0].jpeg) + R"("/><circle cx="50" cy="50" r="30" fill="#f00"/></svg>)";
    auto drawing = image::SvgDrawing::open(svg);
    ASSERT_TRUE(drawing);
    for (const auto& [w, h] : {std::pair{406, 262}, std::pair{150, 97}}) {
        auto drawn = drawing->draw(w, h, 150e6);
        auto as_canvas = drawing->draw(w, h, 150e6, true);
        ASSERT_TRUE(drawn && as_canvas);
        EXPECT_FALSE(drawn->canvas);
        ASSERT_TRUE(as_canvas->canvas);
        EXPECT_EQ(rgb_of(*as_canvas).px, drawn->px);
    }
}
