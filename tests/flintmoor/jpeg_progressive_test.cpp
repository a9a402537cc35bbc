/*
 * Compares the project's progressive JPEG decoder with libjpeg, pixel word by pixel word.
 * Synthetic pictures are encoded in memory by libjpeg with chosen options or a chosen scan script,
 * then both decoders read the same bytes. The tests cover streams that must be taken, streams that
 * must be declined with an empty result, and randomly damaged ones, where declining and equal
 * pixels both pass. Errors in libjpeg come back by longjmp, so each helper sets its jump point
 * before it creates the codec object.
 */
#include "image_codec.hpp"
#include "jpeg_progressive.hpp"

#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace image = flintmoor::image;

namespace {

// The manager must stay the first member: libjpeg holds only a pointer to it, and fail casts that
// pointer back to the whole struct to reach the jump buffer.
struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// An error_exit handler must not return to libjpeg, and the default one ends the process. Jumping
// back to the helper's setjmp lets it clean up and report a failure instead.
void fail(j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); }
// Damaged data makes libjpeg issue warnings while it goes on decoding; without this they would
// fill the test output.
void quiet(j_common_ptr, int) {}

// A picture with smooth shading, texture, hard edges and grain, as a photograph or painting has.
std::vector<std::uint8_t> picture(int w, int h, int bands, unsigned seed) {
    // A fixed seed keeps the picture the same from run to run, so a reported pixel can be found
    // again.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * bands);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b) {
                // The phase depends on the band, so the colour channels differ and chroma is not
                // flat. Before the grain the value lies between 38 and 218.
                double v = 128 + 90 * std::sin(x * (0.013 + 0.004 * b) + y * 0.007) * std::cos(y * 0.011 - b);
                if ((x / 97 + y / 61) % 5 == b) v = 250;  // hard-edged patches
                if (x > w / 2 && y > h / 2 && ((x ^ y) & 8)) v = 10;  // a fine checker
                v += grain(rng);
                // Grain can leave the byte range, as 250 + 12 = 262 or 10 - 12 = -2 do, so the
                // value is clamped before the cast.
                px[(static_cast<std::size_t>(y) * w + x) * bands + b] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return px;
}

// The defaults give the ordinary progressive file without subsampling, so a test names only what
// it changes. A script that is not empty replaces the usual progression.
struct Encoding {
    int quality = 75;
    bool progressive = true;
    bool subsampled = false;  // 4:2:0
    bool rgb = false;         // stored as RGB (an Adobe marker), not YCbCr
    int restart_rows = 0;
    std::vector<jpeg_scan_info> script = {};  // none: the usual progression
};

std::string encode(const std::vector<std::uint8_t>& px, int w, int h, int bands, const Encoding& e) {
    jpeg_compress_struct c;
    Errors err;
    // The error manager must be in place before jpeg_create_compress, which can already report
    // errors through it.
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = fail;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&c);
    // Given a null buffer, libjpeg allocates and grows one itself. The caller owns it, and
    // destroying the compressor does not free it, so both ways out call free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = bands;
    c.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They also overwrite
    // quality, colour space and sampling, so those come after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, e.quality, TRUE);
    if (e.rgb) jpeg_set_colorspace(&c, JCS_RGB);
    // For YCbCr the defaults halve the chroma in both directions. Setting all factors to 1 keeps
    // it full size, and a luma factor of 2 brings 4:2:0 back on request.
    if (bands == 3 && !e.rgb)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = (i == 0 && e.subsampled) ? 2 : 1;
    c.restart_in_rows = e.restart_rows;
    if (e.progressive) jpeg_simple_progression(&c);
    // This must follow jpeg_simple_progression, which sets the same two fields. The script is only
    // pointed at, so it has to live until compression ends.
    if (!e.script.empty()) {
        c.scan_info = e.script.data();
        c.num_scans = static_cast<int>(e.script.size());
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + static_cast<std::size_t>(c.next_scanline) * w * bands);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing writes out the remaining data and sets the final pointer and size, so the bytes
    // can be copied only after it.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

// libjpeg's own decode to the canvas's words (BGRX where the machine is little-endian); nothing when it gives up.
std::optional<std::vector<std::uint32_t>> libjpeg_words(const std::string& bytes) {
    jpeg_decompress_struct c;
    Errors err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = fail;
    err.mgr.emit_message = quiet;
    std::vector<std::uint32_t> words;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return std::nullopt;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    // Reading the header sets a default output space, so the choice is made after it. Either byte
    // order gives the same word value, with blue in the lowest byte.
    c.out_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_start_decompress(&c);
    // The output size is known once jpeg_start_decompress has run, so the words are allocated here
    // and not earlier.
    words.resize(static_cast<std::size_t>(c.output_width) * c.output_height);
    while (c.output_scanline < c.output_height) {
        auto* row = reinterpret_cast<JSAMPROW>(words.data() + static_cast<std::size_t>(c.output_scanline) * c.output_width);
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return words;
}

// Taken: the same words as libjpeg's. Gives whether it was taken.
bool taken_as_libjpeg_decodes(const std::string& jpeg) {
    const auto ours = image::decode_progressive_words(jpeg, 150e6);
    if (!ours) return false;
    const auto theirs = libjpeg_words(jpeg);
    EXPECT_TRUE(theirs) << "decoded what libjpeg refuses";
    if (!theirs) return true;
    EXPECT_EQ(theirs->size(), static_cast<std::size_t>(ours->width) * ours->height);
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < theirs->size(); ++i)
        if (ours->px[i] != (*theirs)[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at pixel " << first;
    return true;
}

// Ss to Se is the band of coefficients. Ah and Al are the low bits left out before and after this
// scan: 0, 2 is a first pass lacking two bits, and 2, 1 then adds one of them.
jpeg_scan_info scan(std::initializer_list<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = static_cast<int>(comps.size());
    int i = 0;
    for (int c : comps) s.component_index[i++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

}  // namespace

TEST(JpegProgressive, ScansSideBySideGiveLibjpegsPixels) {
    // A progression with more steps than the usual one: DC coded in three bit steps, AC bands split unevenly and
    // refined down two bits, interleaved with the other components' scans.
    const std::vector<jpeg_scan_info> deep = {
        scan({0, 1, 2}, 0, 0, 0, 2), scan({0}, 1, 2, 0, 2), scan({1}, 1, 63, 0, 1), scan({0}, 3, 20, 0, 2),
        scan({2}, 1, 9, 0, 0),       scan({0}, 21, 63, 0, 2), scan({0, 1, 2}, 0, 0, 2, 1), scan({2}, 10, 63, 0, 0),
        scan({0}, 1, 63, 2, 1),      scan({1}, 1, 63, 1, 0), scan({0, 1, 2}, 0, 0, 1, 0), scan({0}, 1, 63, 1, 0)};
    // One DC refinement and three AC refinements, taking the whole band from three missing bits
    // down to none, with the DC step in between.
    const std::vector<jpeg_scan_info> gray_deep = {scan({0}, 0, 0, 0, 1), scan({0}, 1, 63, 0, 3), scan({0}, 0, 0, 1, 0),
                                                   scan({0}, 1, 63, 3, 2), scan({0}, 1, 63, 2, 1), scan({0}, 1, 63, 1, 0)};
    struct Case {
        const char* name;
        int w, h, bands;
        Encoding e;
    };
    const Case cases[] = {
        {"usual progression, sizes not a multiple of 8", 1001, 733, 3, {}},
        {"gray", 1023, 517, 1, {.quality = 90}},
        {"deep progression", 640, 480, 3, {.quality = 95, .script = deep}},
        {"gray, deep progression", 700, 420, 1, {.quality = 60, .script = gray_deep}},
        {"quality 100: the largest coefficients", 800, 600, 3, {.quality = 100}},
        {"quality 5", 800, 600, 3, {.quality = 5}},
        {"one block row high", 4000, 70, 3, {}},
        {"one block column wide", 7, 40000, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = encode(picture(c.w, c.h, c.bands, 7), c.w, c.h, c.bands, c.e);
        // The encoder helper returns an empty string on a libjpeg error, which would otherwise
        // look like a fault of the decoder.
        ASSERT_FALSE(jpeg.empty());
        EXPECT_TRUE(image::progressive_gray_or_ycc(jpeg));
        EXPECT_TRUE(taken_as_libjpeg_decodes(jpeg));
    }
}

TEST(JpegProgressive, WhatItDoesNotTakeIsLeftToLibjpeg) {
    const int w = 720, h = 560;
    const auto rgb = picture(w, h, 3, 3);
    const std::string usual = encode(rgb, w, h, 3, {});
    // The unchanged file must be taken, so a refusal below comes from the one thing each case
    // alters.
    ASSERT_TRUE(image::decode_progressive_words(usual, 150e6));
    // The usual progression less its last scan: libjpeg smooths blocks whose bits are not all coded.
    std::vector<jpeg_scan_info> incomplete = {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 2), scan({2}, 1, 63, 0, 1),
                                              scan({1}, 1, 63, 0, 1), scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1),
                                              scan({0, 1, 2}, 0, 0, 1, 0), scan({2}, 1, 63, 1, 0), scan({1}, 1, 63, 1, 0)};
    struct Case {
        const char* name;
        std::string jpeg;
    };
    // Three quarters of the bytes end the file somewhere in the scan data. The case without an end
    // marker drops just the last two bytes.
    const std::string cut = usual.substr(0, usual.size() * 3 / 4);
    const Case cases[] = {
        {"4:2:0", encode(rgb, w, h, 3, {.subsampled = true})},
        {"baseline", encode(rgb, w, h, 3, {.progressive = false})},
        {"restart markers", encode(rgb, w, h, 3, {.restart_rows = 1})},
        {"incomplete progression", encode(rgb, w, h, 3, {.script = incomplete})},
        {"cut short", cut},
        {"no end marker", usual.substr(0, usual.size() - 2)},
        {"small", encode(picture(300, 200, 3, 1), 300, 200, 3, {})},
        {"not a JPEG", "\x89PNG\r\n\x1A\n" + usual},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An encoding that failed would also be empty and refused, and its case would pass without
        // testing anything.
        ASSERT_TRUE(!c.jpeg.empty() || std::string_view(c.name) == "empty");
        EXPECT_FALSE(image::decode_progressive_words(c.jpeg, 150e6));
    }
    // The picture has 720 * 560 = 403,200 pixels, far over a cap of 1000.
    EXPECT_FALSE(image::decode_progressive_words(usual, 1000));  // over the pixel cap
    // Stored as RGB: libjpeg does not read it as YCbCr, so it is not offered.
    EXPECT_FALSE(image::progressive_gray_or_ycc(encode(rgb, w, h, 3, {.rgb = true})));
    EXPECT_FALSE(image::progressive_gray_or_ycc(encode(rgb, w, h, 3, {.progressive = false})));
}

TEST(JpegProgressive, DamagedDataIsRefusedOrDecodedAsLibjpegDecodesIt) {
    const int w = 640, h = 480;
    const std::string usual = encode(picture(w, h, 3, 11), w, h, 3, {.quality = 85});
    std::mt19937 rng(5);
    // Positions from 700 on leave the start of the file alone, and the upper bound spares the two
    // bytes of the end marker.
    std::uniform_int_distribution<std::size_t> at(700, usual.size() - 3);
    std::uniform_int_distribution<int> byte(0, 255);
    // Damage is caught (a code a table lacks, bits past the data, a broken marker), or goes unseen by both
    // decoders alike: whatever is decoded here is what libjpeg decodes, and it ends.
    for (int round = 0; round < 60; ++round) {
        std::string damaged = usual;
        // One to four bytes are overwritten, by the round number. A drawn value may equal the old
        // one, so a round can leave the file intact.
        for (int i = 0; i < 1 + round % 4; ++i) damaged[at(rng)] = static_cast<char>(byte(rng));
        SCOPED_TRACE(round);
        // The result is ignored on purpose, since refusal is a valid answer; the comparison inside
        // still fails the test when pixels differ.
        taken_as_libjpeg_decodes(damaged);
    }
}
