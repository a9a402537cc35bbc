#include "mobi.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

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
