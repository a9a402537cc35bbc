// Pixels in, pixels out: JPEG and PNG are read and written directly (libjpeg, libpng); SVG drawings through
// librsvg, other formats through libvips, each loaded the first time such an image turns up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::image {

// 8-bit pixels, rows top to bottom: 1 band (gray), 3 (RGB) or 4 (RGBA, or with `canvas` a drawing's canvas words).
struct Raster {
    int width = 0;
    int height = 0;
    int bands = 1;
    std::vector<std::uint8_t> px;
    // 4 bands as a drawing's canvas holds them: each pixel a native-endian 0xXXRRGGBB word, the fourth byte unused.
    // Resized and written as JPEG as the RGB it holds.
    bool canvas = false;

    std::uint8_t* row(int y) { return px.data() + static_cast<std::size_t>(y) * width * bands; }
    const std::uint8_t* row(int y) const { return px.data() + static_cast<std::size_t>(y) * width * bands; }
};

// The rows of a picture as a decoder makes them, for writers that start on them before it ends: the decoder
// names its pixels once it knows the size, then counts rows in; a writer waits for each row it reads.
class RowFeed {
public:
    // The decoder's side. `px` stays where it is until the feed ends.
    void begin(int width, int height, int bands, const std::uint8_t* px);
    void rows_in(int rows);
    // Every row is in (`whole`), or the decoder stopped: writers waiting give up.
    void end(bool whole);

    // The writers' side: waits for the size; false when the decoder stopped before.
    bool wait_begun(int& width, int& height, int& bands, const std::uint8_t*& px) const;
    // Waits until `rows` rows are in; false when the decoder stopped before.
    bool wait_rows(int rows) const;
    // Waits for the decoder to end: whether every row came in.
    bool wait_end() const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::atomic<int> rows_ = 0;
    int told_ = 0;  // the decoder's: rows when the writers were last woken
    bool begun_ = false, ended_ = false, whole_ = false;
    int width_ = 0, height_ = 0, bands_ = 0;
    const std::uint8_t* px_ = nullptr;
};

struct DecodeOptions {
    bool keep_alpha = false;  // else transparency is flattened onto white and gray or RGB comes out
    double max_pixels = 150e6;  // larger images are refused before their pixels are read
    // When set, a JPEG may be decoded at a reduced scale (DCT scaling) that still covers the size the image
    // takes when fitted into this box.
    int fit_width = 0;
    int fit_height = 0;
    // When set, a JPEG read here (not one left to libvips) reports its rows as they are decoded; the caller ends it.
    RowFeed* feed = nullptr;
    // When set, a JPEG read here whose data libjpeg finds cut short or corrupt (what it could read comes out, the
    // rest grey) gets libjpeg's warning here; else it is emptied.
    std::string* damage = nullptr;
};

// Decodes a raster image (SVG is refused: see render_svg). The error names the reason.
std::expected<Raster, std::string> decode(std::string_view bytes, const DecodeOptions& options = {});

// A gray, YCbCr or RGB JPEG's pixels as a drawing's canvas holds them (a canvas raster, the unused byte 0xFF).
// Nothing for any other picture.
std::optional<Raster> decode_jpeg_canvas(std::string_view bytes, double max_pixels);

// Width and height from the image's header.
std::optional<std::pair<int, int>> dimensions(std::string_view bytes);

// Resampled to exactly `width` x `height`: a box shrink by a whole factor, then a Lanczos-3 kernel for the rest.
Raster resize(const Raster& img, int width, int height);

// The size `img_width` x `img_height` takes scaled (never enlarged) to fit `box_width` x `box_height`.
std::pair<int, int> fitted_size(int img_width, int img_height, int box_width, int box_height);

struct JpegOptions {
    int quality = 85;
    bool optimize_coding = true;
    bool subsample_chroma = true;  // 4:2:0
    // When set, writing stops as soon as the output passes this many bytes: an error, with `over` set.
    std::size_t give_up_over = 0;
    bool* over = nullptr;
};

// Baseline JPEG with a JFIF header and no other metadata; an RGBA raster is flattened onto white first.
std::expected<std::string, std::string> to_jpeg(const Raster& img, const JpegOptions& options);
std::expected<std::string, std::string> to_png(const Raster& img);
// A size the JPEG to_jpeg writes of `img` is sure to reach, found in about half the time: the picture's two halves
// written side by side, each with its own tables, less a margin. Nothing for a picture too small to halve.
std::optional<std::size_t> jpeg_size_at_least(const Raster& img, const JpegOptions& options);
// The same from the rows of a feed, each written once it is in; an error when the decoder stops first.
std::expected<std::string, std::string> to_jpeg(const RowFeed& feed, const JpegOptions& options);

// A JPEG of gray or three-component pixels, read here as any reader shows it: no APP1 segment (orientation, say).
bool plain_jpeg(std::string_view jpeg);

// The same picture as a progressive JPEG, coefficient for coefficient, in one sequential scan (which a decoder
// that shows every scan of a progressive one decodes once); nothing when it is not progressive, carries an APP1
// segment (orientation, say), is not gray or YCbCr, or cannot be read.
std::optional<std::string> sequential_jpeg(std::string_view jpeg, double max_pixels);

// An SVG drawn to fit `max_width` x `max_height`, whatever size it declares; flattened onto white.
std::expected<Raster, std::string> render_svg(std::string_view svg, int max_width, int max_height, double max_pixels);

// An SVG read once and drawn at as many sizes as needed, each as render_svg draws it; its pictures are decoded
// once, on the first draw. Draws are one at a time.
class SvgDrawing {
public:
    static std::expected<SvgDrawing, std::string> open(std::string_view svg);
    // Drawn to fit the box, enlarged when smaller. With `canvas`, the pixels may come as a canvas raster.
    std::expected<Raster, std::string> draw_fitted(int max_width, int max_height, double max_pixels, bool canvas = false) const;
    // The size draw_fitted gives, when known before drawing.
    std::optional<std::pair<int, int>> fitted_size(int max_width, int max_height) const;
    // Drawn at `width` x `height`, which keep the drawing's shape (a size fitted from draw_fitted's).
    std::expected<Raster, std::string> draw(int width, int height, double max_pixels, bool canvas = false) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

}  // namespace flintmoor::image
