/*
 * Turns picture files into rasters and rasters into JPEG or PNG bytes, with resizing in between. A
 * leading signature picks libjpeg or libpng; other formats, and JPEGs in colour spaces not read
 * here, go to libvips, and SVG goes to librsvg with libvips behind it. Both C libraries leave a
 * fatal error by a long jump, so the frames that call them hold plain data, and buffers and
 * messages live with their callers. A RowFeed lets writers encode pixels still being decoded:
 * begin, then rows_in as rows land, then end, while the writers wait on the row count.
 */
#include "image/image_codec.hpp"

#include "image/image_svg.hpp"
#include "image/image_vips.hpp"
#include "parallel.hpp"
#include "vector_loop.hpp"

#include <fmt/format.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace flintmoor::image {

namespace {

Raster flatten(const Raster& img);
std::size_t n_pixels(const Raster& img) { return static_cast<std::size_t>(img.width) * img.height; }

// Input shorter than the prefix compares unequal. Neither signature below holds a zero byte, so
// the literals become views whole.
bool starts_with(std::string_view b, std::string_view p) { return b.substr(0, p.size()) == p; }
bool is_jpeg(std::string_view b) { return starts_with(b, "\xFF\xD8\xFF"); }
bool is_png(std::string_view b) { return starts_with(b, "\x89PNG\r\n\x1A\n"); }

// The caller has checked that at + 1 lies inside the view. Without the casts a byte 0xFF would
// count as -1 where char is signed.
unsigned be16(std::string_view b, std::size_t at) {
    return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

std::string too_large(double w, double h) { return fmt::format("image too large ({}x{})", w, h); }

// libjpeg reports a fatal error by jumping back to the call that started the work.
struct JpegErrors {
    // Has to stay the first member: the callbacks get only c->err and cast that pointer back to
    // the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char* out = nullptr;  // the encoder's buffer
    unsigned long out_size = 0;
    // An encoder writing to the buffer through `dest` gives up once it holds more than `limit` bytes (when set).
    jpeg_destination_mgr dest{};
    std::size_t capacity = 0, limit = 0;
    // Tells a jump made for the limit from one made for an error, as both end write_jpeg with
    // false.
    bool over = false;
    // The first warning that the picture's data is cut short or corrupt; empty while there is none.
    char damage[JMSG_LENGTH_MAX] = {};
};

// Stands in for libjpeg's own error_exit, which would end the process. The text is formatted
// first, because the landing code destroys the codec object.
void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (a truncated file, say) leave what could be read, the rest grey; those that say the data is damaged
// are kept.
void jpeg_quiet(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION: {
            auto* e = reinterpret_cast<JpegErrors*>(c->err);
            if (e->damage[0] == '\0') (*c->err->format_message)(c, e->damage);
            break;
        }
        default: break;
    }
}

void jpeg_errors(JpegErrors& e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    e.mgr.emit_message = jpeg_quiet;
}

// Failed comes with a message that decode passes on without trying libvips. NotHere comes with
// none and sends decode on to libvips.
enum class JpegRead { Done, Failed, NotHere };

// No object with a destructor lives in this frame: a jump out of libjpeg skips nothing. With `canvas`, the pixels
// come out as canvas words (see decode_jpeg_canvas).
JpegRead read_jpeg(std::string_view bytes, const DecodeOptions& o, Raster& out, std::string& error, bool canvas = false) {
    // Cleared up front so that an earlier picture's text does not linger; filled only when the
    // read reaches its end.
    if (o.damage != nullptr) o.damage->clear();
    jpeg_decompress_struct cinfo;
    JpegErrors e;
    jpeg_errors(e);
    cinfo.err = &e.mgr;
    // Has to come before the first libjpeg call that can fail, as jpeg_fail jumps to what is
    // stored here. The jump may come from any call below, even midway through the rows, with `out`
    // partly filled.
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&cinfo);
        error = e.message;
        return JpegRead::Failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool plain = (cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1) ||
                       ((cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) && cinfo.num_components == 3);
    if (!plain) {  // CMYK and the like need a colour conversion
        jpeg_destroy_decompress(&cinfo);
        return JpegRead::NotHere;
    }
    // Doubles keep the product clear of integer overflow. The limit applies to the stored size,
    // before any scaling.
    const double w = cinfo.image_width, h = cinfo.image_height;
    if (w * h > o.max_pixels) {
        jpeg_destroy_decompress(&cinfo);
        error = too_large(w, h);
        return JpegRead::Failed;
    }
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Both orders read as the same 32-bit number: on a little-endian machine the bytes B, G, R, X
    // give 0xXXRRGGBB. Gray pictures are widened to this as well, so a canvas has four bands
    // whatever the file held.
    if (canvas) cinfo.out_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    if (o.fit_width > 0 && o.fit_height > 0) {
        const auto [tw, th] = fitted_size(static_cast<int>(w), static_cast<int>(h), o.fit_width, o.fit_height);
        // libjpeg can shrink by eighths while decoding. The loop takes the smallest numerator that
        // still covers the fitted size, so a later resize never has to enlarge. For 4000x3000 in a
        // 1000x1000 box the target is 1000x750: two eighths give just that, one eighth gives
        // 500x375, so num ends at 2.
        unsigned num = 8;
        while (num > 1 && std::ceil(w * (num - 1) / 8) >= tw && std::ceil(h * (num - 1) / 8) >= th) --num;
        cinfo.scale_num = num;
        cinfo.scale_denom = 8;
    }
    jpeg_start_decompress(&cinfo);
    // The output sizes are settled by jpeg_start_decompress and include the scaling, so they, not
    // w and h, size the buffer.
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.bands = cinfo.output_components;
    out.px = std::vector<std::uint8_t>(static_cast<std::size_t>(out.width) * out.height * out.bands);
    // Writers read through this pointer while rows are still being decoded, so out.px must not be
    // resized from here on. Ending the feed is left to the caller, after a failure too.
    if (o.feed) o.feed->begin(out.width, out.height, out.bands, out.px.data());
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.row(static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (o.feed) o.feed->rows_in(static_cast<int>(cinfo.output_scanline));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (o.damage != nullptr) *o.damage = e.damage;
    return JpegRead::Done;
}

struct PngInput {
    std::string_view bytes;
    std::size_t at = 0;
    std::string error;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // `at` never passes the size, so the subtraction cannot wrap. A short file leaves through
    // png_fail.
    if (in->bytes.size() - in->at < n) png_error(png, "file truncated");
    std::memcpy(out, in->bytes.data() + in->at, n);
    in->at += n;
}

void png_fail(png_structp png, png_const_charp message) {
    static_cast<PngInput*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Pixel values as stored (no gamma or colour handling): 16-bit samples are scaled to 8, palettes and low bit
// depths expanded, transparency kept as an alpha band (gray and alpha as two bands). As read_jpeg: nothing with
// a destructor in this frame.
JpegRead read_png_pixels(PngInput& in, const DecodeOptions& o, Raster& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_fail, png_quiet);
    if (!png) return JpegRead::Failed;
    png_infop info = png_create_info_struct(png);
    // Without an info struct setjmp never runs, and the png struct alone is released. Otherwise
    // errors from the calls below land here, with the text png_fail stored in `in`.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (in.error.empty()) in.error = "PNG error";
        return JpegRead::Failed;
    }
    png_set_read_fn(png, &in, png_read_bytes);
    png_read_info(png, info);
    const double w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (w * h > o.max_pixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        in.error = too_large(w, h);
        return JpegRead::Failed;
    }
    // These calls only register conversions. The channel count and row size describe the converted
    // pixels once png_read_update_info has run, so they are read after it.
    png_set_scale_16(png);
    png_set_packing(png);
    png_set_expand(png);  // palettes to RGB, low gray depths to 8 bits, tRNS to alpha
    // 1 for a plain file, 7 for an interlaced one. Each pass fills in more pixels of the same
    // rows, so the rows must keep their contents between passes.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.bands = png_get_channels(png, info);
    // libpng writes straight into out.px, so a row longer than width times bands would run over
    // the next one. The error lands in the handler above.
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(out.width) * out.bands) png_error(png, "unexpected row layout");
    out.px.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
    // One row pointer per row, in the pixels' own storage: nothing to free on a jump.
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < out.height; ++y) png_read_row(png, out.row(y), nullptr);
    // Reads on to the closing chunk, so a file cut off after its last pixel row still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return JpegRead::Done;
}

std::expected<Raster, std::string> read_png(std::string_view bytes, const DecodeOptions& o) {
    PngInput in{bytes, 0, {}};
    Raster r;
    if (read_png_pixels(in, o, r) != JpegRead::Done) return std::unexpected(in.error);
    if (r.width == 0 || r.height == 0) return std::unexpected(fmt::format("zero dimensions ({}x{})", r.width, r.height));
    if (r.bands == 2 && !o.keep_alpha) {  // gray and alpha, flattened: gray
        Raster gray{r.width, r.height, 1, std::vector<std::uint8_t>(n_pixels(r))};
        for (std::size_t i = 0; i < gray.px.size(); ++i) {
            const unsigned a = r.px[i * 2 + 1];
            // Laid over white and rounded down: gray 0 at alpha 128 gives 255 * 127 / 255 = 127,
            // and alpha 255 leaves the gray unchanged.
            gray.px[i] = static_cast<std::uint8_t>((r.px[i * 2] * a + 255 * (255 - a)) / 255);
        }
        return gray;
    }
    if (r.bands == 2) {  // gray and alpha kept: RGBA
        Raster rgba{r.width, r.height, 4, std::vector<std::uint8_t>(n_pixels(r) * 4)};
        for (std::size_t i = 0, n = n_pixels(r); i < n; ++i) {
            rgba.px[i * 4] = rgba.px[i * 4 + 1] = rgba.px[i * 4 + 2] = r.px[i * 2];
            rgba.px[i * 4 + 3] = r.px[i * 2 + 1];
        }
        return rgba;
    }
    if (r.bands == 4 && !o.keep_alpha) return flatten(r);
    return r;
}

// Lanczos-3 weights of each output position along one axis; edge pixels extend past the border.
struct Axis {
    std::vector<int> first;
    std::vector<float> weights;  // `taps` per output position
    std::vector<std::int16_t> fixed;  // the same in units of 1 / kFixedOne, each position's summing to kFixedOne
    int taps = 0;
};

// A weight of one is 4096, which fits an int16, and 4096 * 255 is about a million, far inside the
// int32 sums.
constexpr int kFixedBits = 12;
constexpr std::int32_t kFixedOne = 1 << kFixedBits;
// Put into the sums before the shift, it makes the result round to nearest: 100.5 is 411648, and
// (411648 + 2048) >> 12 = 101.
constexpr std::int32_t kFixedHalf = kFixedOne / 2;


// The inner loops of resampling.
FLINTMOOR_VECTOR_LOOP void accumulate_row(std::int32_t* acc, const std::uint8_t* row, std::int16_t w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(w) * row[i];
}

FLINTMOOR_VECTOR_LOOP void accumulate_rows(std::int32_t* acc, const std::uint8_t* a, std::int16_t wa, const std::uint8_t* b,
                                           std::int16_t wb, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(wa) * a[i] + static_cast<std::int32_t>(wb) * b[i];
}

// The clamp is needed because some Lanczos weights are negative, so beside a sharp edge a sum can
// fall outside 0 to 255.
FLINTMOOR_VECTOR_LOOP void store_row(std::uint8_t* dst, const std::int32_t* acc, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(std::clamp(acc[i] >> kFixedBits, 0, 255));
}

FLINTMOOR_VECTOR_LOOP void fill_row(std::int32_t* acc, std::int32_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = value;
}

FLINTMOOR_VECTOR_LOOP void add_row(std::uint32_t* sums, const std::uint8_t* row, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sums[i] += row[i];
}

// A row of `n` pixels of `B` bands set down a column (pixel i at column + i * stride), or back.
template <int B>
void row_to_column(std::uint8_t* __restrict column, std::size_t stride, const std::uint8_t* __restrict row, int n) {
    for (int i = 0; i < n; ++i, column += stride, row += B) std::memcpy(column, row, B);
}

template <int B>
void column_to_row(std::uint8_t* __restrict row, const std::uint8_t* __restrict column, std::size_t stride, int n) {
    for (int i = 0; i < n; ++i, column += stride, row += B) std::memcpy(row, column, B);
}

// Picks a copy whose band count is known at compile time, so each memcpy has a constant size and
// can become a plain move. The default stands for 4, as resize lets only 1 to 4 bands through.
void row_to_column(std::uint8_t* column, std::size_t stride, const std::uint8_t* row, int n, int b) {
    switch (b) {
        case 1: return row_to_column<1>(column, stride, row, n);
        case 2: return row_to_column<2>(column, stride, row, n);
        case 3: return row_to_column<3>(column, stride, row, n);
        default: return row_to_column<4>(column, stride, row, n);
    }
}

void column_to_row(std::uint8_t* row, const std::uint8_t* column, std::size_t stride, int n, int b) {
    switch (b) {
        case 1: return column_to_row<1>(row, column, stride, n);
        case 2: return column_to_row<2>(row, column, stride, n);
        case 3: return column_to_row<3>(row, column, stride, n);
        default: return column_to_row<4>(row, column, stride, n);
    }
}

#undef FLINTMOOR_VECTOR_LOOP

// 1 at the centre, negative between 1 and 2, and 0 from 3 outward. The test near zero avoids
// dividing 0 by 0.
double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// When shrinking, the kernel is stretched by the ratio so that input pixels between the output
// positions still count; when enlarging, it keeps its reach of 3 to each side. Going from 300 to
// 200 stretches it by 1.5 and gives ceil(4.5) * 2 + 1 = 11 taps; enlarging gives 7.
Axis axis(int in, int out) {
    Axis a;
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    a.taps = static_cast<int>(std::ceil(3.0 * stretch)) * 2 + 1;
    a.first.resize(out);
    a.weights.assign(static_cast<std::size_t>(out) * a.taps, 0.0f);
    for (int o = 0; o < out; ++o) {
        // Measured between pixel centres, hence the two halves. From 300 to 200, output 0 sits at
        // 0.5 * 1.5 - 0.5 = 0.25, and its 11 taps run from -5 to 5.
        const double centre = (o + 0.5) * scale - 0.5;
        const int first = static_cast<int>(std::floor(centre)) - a.taps / 2;
        a.first[o] = first;
        double sum = 0;
        float* w = &a.weights[static_cast<std::size_t>(o) * a.taps];
        for (int t = 0; t < a.taps; ++t) {
            const double v = lanczos3((first + t - centre) / stretch);
            w[t] = static_cast<float>(v);
            sum += v;
        }
        if (sum != 0)
            for (int t = 0; t < a.taps; ++t) w[t] = static_cast<float>(w[t] / sum);
    }
    // Rounded so that each position's weights still sum to one: the largest takes the difference.
    a.fixed.resize(a.weights.size());
    // A flat area has to stay flat: with weights summing to 4096, a value of 200 gives (200 * 4096
    // + 2048) >> 12 = 200. Three weights of a third would round to 1365 each and sum to 4095, so
    // the first of them becomes 1366.
    for (int o = 0; o < out; ++o) {
        std::int16_t* f = &a.fixed[static_cast<std::size_t>(o) * a.taps];
        const float* w = &a.weights[static_cast<std::size_t>(o) * a.taps];
        std::int32_t total = 0;
        int largest = 0;
        for (int t = 0; t < a.taps; ++t) {
            f[t] = static_cast<std::int16_t>(std::lround(w[t] * kFixedOne));
            total += f[t];
            if (f[t] > f[largest]) largest = t;
        }
        f[largest] = static_cast<std::int16_t>(f[largest] + (kFixedOne - total));
    }
    return a;
}

// Each output pixel the rounded mean of its fx x fy block; rows of blocks side by side.
Raster box_shrink(const Raster& img, int fx, int fy) {
    // Columns and rows that do not fill a block are dropped: 4001 wide at fx = 4 gives 1000,
    // without the last input column.
    Raster out{img.width / fx, img.height / fy, img.bands, {}};
    out.px.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
    const int b = img.bands;
    const unsigned area = static_cast<unsigned>(fx * fy);
    const std::size_t used = static_cast<std::size_t>(out.width) * fx * b;  // of each input row
    constexpr int kBand = 8;
    // Each band has its own column sums and writes its own output rows, so the bands may run in
    // any order. The count rounds up: 20 rows make 3 bands, the last of 4 rows.
    parallel::for_each(0, (out.height + kBand - 1) / kBand, [&](int band) {
        std::vector<std::uint32_t> columns(used);
        for (int y = band * kBand, end = std::min(out.height, y + kBand); y != end; ++y) {
            std::fill(columns.begin(), columns.end(), 0u);
            for (int dy = 0; dy < fy; ++dy) add_row(columns.data(), img.row(y * fy + dy), used);
            std::uint8_t* dst = out.row(y);
            for (int x = 0; x < out.width; ++x)
                for (int c = 0; c < b; ++c) {
                    unsigned sum = 0;
                    const std::uint32_t* col = columns.data() + static_cast<std::size_t>(x) * fx * b + c;
                    for (int dx = 0; dx < fx; ++dx) sum += col[dx * b];
                    // Half the area is added to round to nearest: 10, 11, 11 and 11 sum to 43, and
                    // (43 + 2) / 4 = 11.
                    dst[x * b + c] = static_cast<std::uint8_t>((sum + area / 2) / area);
                }
        }
    });
    return out;
}

// acc += the rows `row(t)` weighed by w[t], the taps of weight 0 left out; two rows at a time.
template <typename Row>
void add_taps(std::int32_t* acc, const std::int16_t* w, int taps, std::size_t n, const Row& row) {
    // The tap waiting for a partner, or -1 for none. An odd one left over is added alone after the
    // loop.
    int pending = -1;
    for (int t = 0; t < taps; ++t) {
        if (w[t] == 0) continue;
        if (pending < 0) {
            pending = t;
            continue;
        }
        accumulate_rows(acc, row(pending), w[pending], row(t), w[t], n);
        pending = -1;
    }
    if (pending >= 0) accumulate_row(acc, row(pending), w[pending], n);
}

// Resampled to `width` x `height`: down the columns, rounding to bytes, then across the rows, rounding again.
// Both passes add up whole rows, a strip of output rows at a time: the strip after the pass down is kept on its
// side (a row per column, its pixels the strip's rows), so that the pass across adds up rows of it too. Strips are
// independent: the result is the same at any thread count.
Raster resample(const Raster& img, int width, int height) {
    const int b = img.bands, iw = img.width, ih = img.height;
    // An unchanged axis is passed over. resized calls this only when at least one of them changes.
    const bool down = ih != height, across = iw != width;
    const Axis ay = down ? axis(ih, height) : Axis{};
    const Axis ax = across ? axis(iw, width) : Axis{};
    const std::size_t in_stride = static_cast<std::size_t>(iw) * b;
    Raster out{width, height, b, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * b)};
    constexpr int kStrip = 32;
    const int strips = (height + kStrip - 1) / kStrip;
    parallel::for_each(0, strips, [&](int s) {
        // Each written before it is read.
        const auto acc = std::make_unique_for_overwrite<std::int32_t[]>(std::max(in_stride, static_cast<std::size_t>(kStrip) * b));
        const auto row = std::make_unique_for_overwrite<std::uint8_t[]>(in_stride);
        // The strip on its side before the pass across, and after it.
        const auto side = std::make_unique_for_overwrite<std::uint8_t[]>(across ? in_stride * kStrip : 0);
        const auto side_out = std::make_unique_for_overwrite<std::uint8_t[]>(across ? static_cast<std::size_t>(width) * kStrip * b : 0);
        const int y0 = s * kStrip, n = std::min(kStrip, height - y0);
        // On its side, the strip has one row per picture column, with pixel (x, r) at x *
        // side_stride + r * b. For 32 rows of 3 bands, x = 5 and r = 2 lie at 5 * 96 + 6 = 486.
        const std::size_t side_stride = static_cast<std::size_t>(n) * b;  // one column of the strip
        for (int r = 0; r < n; ++r) {
            const int y = y0 + r;
            if (!down) {
                row_to_column(side.get() + static_cast<std::size_t>(r) * b, side_stride, img.row(y), iw, b);
                continue;
            }
            const std::int16_t* w = &ay.fixed[static_cast<std::size_t>(y) * ay.taps];
            fill_row(acc.get(), kFixedHalf, in_stride);
            // Taps outside the picture repeat its first or last row. The rows come from the whole
            // input, not just this strip's part, so no seam shows between strips.
            add_taps(acc.get(), w, ay.taps, in_stride, [&](int t) { return img.row(std::clamp(ay.first[y] + t, 0, ih - 1)); });
            if (!across) {
                store_row(out.row(y), acc.get(), in_stride);
                continue;
            }
            store_row(row.get(), acc.get(), in_stride);
            row_to_column(side.get() + static_cast<std::size_t>(r) * b, side_stride, row.get(), iw, b);
        }
        if (!across) return;
        for (int x = 0; x < width; ++x) {
            const std::int16_t* w = &ax.fixed[static_cast<std::size_t>(x) * ax.taps];
            // The sums buffer of the pass down is used again, which is why it is sized for the
            // longer of the two kinds of row.
            fill_row(acc.get(), kFixedHalf, side_stride);
            add_taps(acc.get(), w, ax.taps, side_stride, [&](int t) {
                return side.get() + static_cast<std::size_t>(std::clamp(ax.first[x] + t, 0, iw - 1)) * side_stride;
            });
            store_row(side_out.get() + static_cast<std::size_t>(x) * side_stride, acc.get(), side_stride);
        }
        for (int r = 0; r < n; ++r)
            column_to_row(out.row(y0 + r), side_out.get() + static_cast<std::size_t>(r) * b, side_stride, width, b);
    });
    return out;
}

// Lays RGBA over white, rounding down: 100 at alpha 128 gives (12800 + 32385) / 255 = 177. The
// fourth byte is taken as alpha, so canvas words must not come here; to_jpeg keeps them out.
Raster flatten(const Raster& img) {
    if (img.bands != 4) return img;
    Raster out{img.width, img.height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height * 3)};
    for (std::size_t i = 0, n = static_cast<std::size_t>(img.width) * img.height; i < n; ++i) {
        const unsigned a = img.px[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            out.px[i * 3 + c] = static_cast<std::uint8_t>((img.px[i * 4 + c] * a + 255 * (255 - a)) / 255);
    }
    return out;
}

}  // namespace

// Keeps the proportions and never enlarges. 3000x2000 in a 1072x1448 box scales by 1072 / 3000 to
// 1072x715. The clamp keeps a very thin picture at least 1 pixel thick: 5000x2 in 500x500 gives
// 500x1. The box sides have to be at least 1.
std::pair<int, int> fitted_size(int img_width, int img_height, int box_width, int box_height) {
    const double scale = std::min({1.0, static_cast<double>(box_width) / img_width, static_cast<double>(box_height) / img_height});
    if (scale >= 1.0) return {img_width, img_height};
    return {std::clamp(static_cast<int>(std::lround(img_width * scale)), 1, box_width),
            std::clamp(static_cast<int>(std::lround(img_height * scale)), 1, box_height)};
}

std::expected<Raster, std::string> decode(std::string_view bytes, const DecodeOptions& options) {
    if (bytes.empty()) return std::unexpected(std::string("empty file"));
    if (is_jpeg(bytes)) {
        Raster r;
        std::string error;
        switch (read_jpeg(bytes, options, r, error)) {
            case JpegRead::Done:
                if (r.width == 0 || r.height == 0) return std::unexpected(fmt::format("zero dimensions ({}x{})", r.width, r.height));
                return r;
            case JpegRead::Failed: return std::unexpected(error);
            case JpegRead::NotHere: break;
        }
    } else if (is_png(bytes)) {
        // What libpng reports is final, with no second try through libvips. The fit size and the
        // feed are not used for a PNG.
        return read_png(bytes, options);
    }
    return vips::decode(bytes, options);
}

// Asks for no fit, so the picture comes at full size. A failure and a colour space meant for
// libvips both give nothing, and the message is dropped, so the caller needs another way to
// decode.
std::optional<Raster> decode_jpeg_canvas(std::string_view bytes, double max_pixels) {
    if (!is_jpeg(bytes)) return std::nullopt;
    Raster r;
    std::string error;
    if (read_jpeg(bytes, {.max_pixels = max_pixels}, r, error, true) != JpegRead::Done || r.width == 0 || r.height == 0 ||
        r.bands != 4)
        return std::nullopt;
    r.canvas = true;
    return r;
}

std::optional<std::pair<int, int>> dimensions(std::string_view b) {
    if (is_png(b)) {
        // The signature takes 8 bytes, the chunk length 4 and its type 4, which puts the width at
        // 16 and the height at 20; 24 bytes are enough for both.
        if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
        auto u32 = [&](std::size_t at) { return static_cast<int>((be16(b, at) << 16) | be16(b, at + 2)); };
        const int w = u32(16), h = u32(20);
        // A stored value of 2^31 or more turns negative in the cast and is refused here along with
        // zero.
        if (w <= 0 || h <= 0) return std::nullopt;
        return std::pair{w, h};
    }
    if (is_jpeg(b)) {
        // Walks the segments from just after the start marker. Each turn moves p forward or
        // returns, so the loop ends on any input.
        std::size_t p = 2;
        while (p + 4 <= b.size()) {
            if (static_cast<unsigned char>(b[p]) != 0xFF) return std::nullopt;
            const auto m = static_cast<unsigned char>(b[p + 1]);
            if (m == 0xFF) {  // fill byte
                ++p;
                continue;
            }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                p += 2;
                continue;
            }
            if (m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame header before the data
            const std::size_t len = be16(b, p + 2);
            if (len < 2) return std::nullopt;
            // C0 to CF are frame headers except C4, C8 and CC. Marker, length and a precision byte
            // take 5 bytes, so the height is at p + 5 and the width at p + 7.
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
                if (p + 9 > b.size()) return std::nullopt;
                const int h = static_cast<int>(be16(b, p + 5)), w = static_cast<int>(be16(b, p + 7));
                if (w <= 0 || h <= 0) return std::nullopt;
                return std::pair{w, h};
            }
            p += 2 + len;
        }
        return std::nullopt;
    }
    return vips::dimensions(b);
}

namespace {

// Whole-number block means come first, then Lanczos for what is left, a ratio under 2, which keeps
// the kernel short. 3999 to 1000 takes blocks of 3, giving 1333, and resample goes from 1333 to
// 1000.
Raster resized(const Raster& src, int width, int height) {
    const Raster* img = &src;
    Raster shrunk;
    const int fx = std::max(1, src.width / width), fy = std::max(1, src.height / height);
    if (fx > 1 || fy > 1) {
        shrunk = box_shrink(src, fx, fy);
        img = &shrunk;
    }
    if (img->width == width && img->height == height) return *img;
    return resample(*img, width, height);
}

}  // namespace

// Sizes below 1 are raised to 1, so resized never divides by zero. A raster with other than 1 to 4
// bands comes back unscaled.
Raster resize(const Raster& src, int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    if ((src.width == width && src.height == height) || src.bands < 1 || src.bands > 4) return src;
    Raster out = resized(src, width, height);
    // The rasters built on the way do not carry the flag. Bands are scaled separately, so the byte
    // order still holds.
    out.canvas = src.canvas;
    return out;
}

namespace {

// Pixels to write: a raster's, or a feed's as its rows come in.
struct Rows {
    int width = 0, height = 0, bands = 0;
    const std::uint8_t* px = nullptr;
    const RowFeed* feed = nullptr;
    bool canvas = false;  // canvas words, as Raster::canvas

    const std::uint8_t* row(int y) const { return px + static_cast<std::size_t>(y) * width * bands; }
};

// The encoder's output into JpegErrors::out, growing as it comes; past the limit, it gives up.
void dest_init(j_compress_ptr c) {
    auto& e = *static_cast<JpegErrors*>(c->client_data);
    // The block never holds more than one byte over the limit, as that byte settles the matter.
    // With a limit of 100000 it starts at 65536 and grows once, to 100001.
    e.capacity = e.limit ? std::min<std::size_t>(64u << 10, e.limit + 1) : 64u << 10;
    e.out = static_cast<unsigned char*>(std::malloc(e.capacity));
    if (!e.out) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    e.dest.next_output_byte = e.out;
    e.dest.free_in_buffer = e.capacity;
}

// libjpeg calls this when the block is full, so the whole capacity counts as written. TRUE tells
// the encoder to carry on.
boolean dest_full(j_compress_ptr c) {
    auto& e = *static_cast<JpegErrors*>(c->client_data);
    const std::size_t written = e.capacity;
    if (e.limit && written > e.limit) {
        e.over = true;
        std::longjmp(e.jump, 1);
    }
    // Doubling, but not past the first byte over the limit.
    std::size_t grown = written * 2;
    if (e.limit && written <= e.limit) grown = std::min(grown, e.limit + 1);
    auto* bigger = static_cast<unsigned char*>(std::realloc(e.out, grown));
    // After a failed realloc e.out still points at the old block, which write_rows frees.
    if (!bigger) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    e.out = bigger;
    e.capacity = grown;
    e.dest.next_output_byte = e.out + written;
    e.dest.free_in_buffer = grown - written;
    return TRUE;
}

void dest_term(j_compress_ptr c) {
    auto& e = *static_cast<JpegErrors*>(c->client_data);
    e.out_size = static_cast<unsigned long>(e.capacity - e.dest.free_in_buffer);
}

// As read_jpeg: nothing with a destructor in this frame.
bool write_jpeg(const Rows& img, const JpegOptions& o, JpegErrors& e) {
    jpeg_compress_struct cinfo;
    jpeg_errors(e);
    cinfo.err = &e.mgr;
    // Both a libjpeg error, with its message, and the limit, with `over` set, land here. The block
    // in e.out is kept, since e belongs to the caller, which frees it.
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.client_data = &e;
    e.limit = o.give_up_over;
    e.dest.init_destination = dest_init;
    e.dest.empty_output_buffer = dest_full;
    e.dest.term_destination = dest_term;
    cinfo.dest = &e.dest;
    cinfo.image_width = static_cast<JDIMENSION>(img.width);
    cinfo.image_height = static_cast<JDIMENSION>(img.height);
    cinfo.input_components = img.bands;
    cinfo.in_color_space = img.bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    if (img.canvas) cinfo.in_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    // Works from in_color_space, so that is set before it. Quality, coding and sampling come
    // after, or the defaults would replace them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(o.quality, 1, 100), TRUE);
    cinfo.optimize_coding = o.optimize_coding ? TRUE : FALSE;
    // By default luma is sampled 2x2 against 1x1 for chroma, which halves the chroma both ways.
    // Luma at 1x1 keeps all three at full size.
    if (img.bands != 1 && !o.subsample_chroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        // Row y may be read once y + 1 rows are in. False means that the feed ended short; no
        // message is set, so write_rows supplies one.
        if (img.feed && !img.feed->wait_rows(y + 1)) {
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        JSAMPROW row = const_cast<std::uint8_t*>(img.row(y));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

std::expected<std::string, std::string> write_rows(const Rows& rows, const JpegOptions& options) {
    JpegErrors e;
    const bool ok = write_jpeg(rows, options, e);
    std::string out;
    if (ok) out.assign(reinterpret_cast<const char*>(e.out), e.out_size);
    // Done on each outcome; free accepts the null left by an encoder that failed before its block
    // was made.
    std::free(e.out);
    if (e.over) {
        if (options.over) *options.over = true;
        return std::unexpected(fmt::format("over {} bytes", options.give_up_over));
    }
    if (!ok) return std::unexpected(std::string(e.message[0] ? e.message : "the pixels stopped coming"));
    return out;
}

// As read_jpeg: nothing with a destructor in this frame. The coefficients go across untouched.
bool copy_sequential(std::string_view bytes, double max_pixels, JpegErrors& e) {
    jpeg_decompress_struct src;
    jpeg_compress_struct dst;
    jpeg_errors(e);
    src.err = &e.mgr;
    dst.err = &e.mgr;
    // Without volatile, a local changed after setjmp has no dependable value after the jump, and a
    // `dst` that was never created must not be destroyed.
    volatile bool dst_made = false;  // read after a jump
    if (setjmp(e.jump)) {
        if (dst_made) jpeg_destroy_compress(&dst);
        jpeg_destroy_decompress(&src);
        return false;
    }
    jpeg_create_decompress(&src);
    jpeg_mem_src(&src, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&src, TRUE);
    const bool plain = (src.jpeg_color_space == JCS_GRAYSCALE && src.num_components == 1) ||
                       (src.jpeg_color_space == JCS_YCbCr && src.num_components == 3);
    if (!plain || !jpeg_has_multiple_scans(&src) ||
        static_cast<double>(src.image_width) * src.image_height > max_pixels) {
        jpeg_destroy_decompress(&src);
        return false;
    }
    // The arrays belong to `src`, so `dst` has to be finished before `src` is released.
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    jpeg_create_compress(&dst);
    dst_made = true;
    jpeg_mem_dest(&dst, &e.out, &e.out_size);
    jpeg_copy_critical_parameters(&src, &dst);  // the standard tables: a copy only to be decoded again
    jpeg_write_coefficients(&dst, coefficients);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    return true;
}

}  // namespace

std::expected<std::string, std::string> to_jpeg(const Raster& img, const JpegOptions& options) {
    if (img.width <= 0 || img.height <= 0) return std::unexpected(std::string("empty image"));
    if (img.bands == 4 && !img.canvas) return to_jpeg(flatten(img), options);
    if (img.bands != 1 && img.bands != 3 && !img.canvas)
        return std::unexpected(fmt::format("cannot write {} bands as JPEG", img.bands));
    return write_rows({img.width, img.height, img.bands, img.px.data(), nullptr, img.canvas}, options);
}

namespace {

// The bytes of a JPEG before its entropy-coded data (through the first scan's header); 0 when there is no scan.
std::size_t header_size(std::string_view jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const std::size_t length = be16(jpeg, at + 2);
        if (static_cast<unsigned char>(jpeg[at + 1]) == 0xDA) return at + 2 + length;
        at += 2 + length;
    }
    return 0;
}

}  // namespace

std::optional<std::size_t> jpeg_size_at_least(const Raster& img, const JpegOptions& options) {
    if (img.bands == 4 && !img.canvas) return std::nullopt;
    if (img.bands != 1 && img.bands != 3 && !img.canvas) return std::nullopt;
    // Halves at a whole number of block rows of every component: each block is the block of the whole picture.
    const int rows = img.bands != 1 && options.subsample_chroma ? 16 : 8;
    // Rounds the middle down to a block edge: height 1000 with 16-row blocks gives 500 / 16 * 16 =
    // 496 rows above and 504 below.
    const int top = img.height / 2 / rows * rows;
    if (top < rows || img.height - top < rows) return std::nullopt;
    const std::size_t stride = static_cast<std::size_t>(img.width) * img.bands;
    JpegOptions half = options;
    // The limit is meant for the whole picture, so a half must neither give up on it nor set the
    // caller's flag.
    half.give_up_over = 0;
    half.over = nullptr;
    std::expected<std::string, std::string> upper = std::unexpected(std::string()), lower = upper;
    {
        // `lower` belongs to the jthread and `upper` to this thread. The jthread joins at the end
        // of the block, so both are complete before they are looked at.
        std::jthread beside = parallel::beside([&] { lower = write_rows({img.width, img.height - top, img.bands, img.px.data() + top * stride, nullptr, img.canvas}, half); });
        upper = write_rows({img.width, top, img.bands, img.px.data(), nullptr, img.canvas}, half);
    }
    if (!upper || !lower) return std::nullopt;
    const std::size_t upper_head = header_size(*upper), lower_head = header_size(*lower);
    if (!upper_head || !lower_head || upper->size() < upper_head + 2 || lower->size() < lower_head + 2) return std::nullopt;
    // Each half's coded data with tables made for it alone is no longer than with the whole picture's tables; the
    // first block of the lower half codes its DC from zero, and bytes stuffed after 0xFF and padding differ a little.
    const std::size_t coded = (upper->size() - upper_head - 2) + (lower->size() - lower_head - 2);
    const std::size_t slack = coded / 100 + 256;
    // With 108796 coded bytes the slack is 1087 + 256 = 1343, and headers of 600 bytes give 600 +
    // 2 + 107453 = 108055. Where the slack is the larger, the header and end marker alone count.
    return std::min(upper_head, lower_head) + 2 + (coded > slack ? coded - slack : 0);
}

std::expected<std::string, std::string> to_jpeg(const RowFeed& feed, const JpegOptions& options) {
    Rows rows;
    rows.feed = &feed;
    if (!feed.wait_begun(rows.width, rows.height, rows.bands, rows.px)) return std::unexpected(std::string("no pixels"));
    if (rows.width <= 0 || rows.height <= 0) return std::unexpected(std::string("empty image"));
    // Pixels from a feed are neither flattened nor marked as canvas words, so four bands are
    // refused.
    if (rows.bands != 1 && rows.bands != 3) return std::unexpected(fmt::format("cannot write {} bands as JPEG", rows.bands));
    return write_rows(rows, options);
}

// The fields are set under the lock, so a writer let through by wait_begun reads them complete.
// The feed keeps just the pointer: the pixels have to outlive the writers' use of them.
void RowFeed::begin(int width, int height, int bands, const std::uint8_t* px) {
    {
        std::lock_guard lock(m_);
        width_ = width;
        height_ = height;
        bands_ = bands;
        px_ = px;
        begun_ = true;
    }
    cv_.notify_all();
}

void RowFeed::rows_in(int rows) {
    // Pairs with the acquiring loads in wait_rows: a writer that sees the new count also sees the
    // pixels stored before it.
    rows_.store(rows, std::memory_order_release);
    // The writers take the rows a band at a time: they are woken a band at a time too.
    constexpr int kBand = 16;
    // told_ and height_ are read without the lock, which relies on begin and rows_in being called
    // by one decoding thread. Row 15 wakes nobody and row 16 does; the last row does so whatever
    // the remainder.
    if (rows - told_ < kBand && rows < height_) return;
    told_ = rows;
    // Taken and let go so that a writer about to sleep on the old count is asleep before the wake-up.
    { std::lock_guard lock(m_); }
    cv_.notify_all();
}

void RowFeed::end(bool whole) {
    {
        std::lock_guard lock(m_);
        ended_ = true;
        // The caller's word is not enough: a feed that never began or is short of rows does not
        // count as whole.
        whole_ = whole && begun_ && rows_.load(std::memory_order_relaxed) >= height_;
    }
    cv_.notify_all();
}

bool RowFeed::wait_begun(int& width, int& height, int& bands, const std::uint8_t*& px) const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return begun_ || ended_; });
    // A feed that began and has since ended still gives out its pixels.
    if (!begun_) return false;
    width = width_;
    height = height_;
    bands = bands_;
    px = px_;
    return true;
}

bool RowFeed::wait_rows(int rows) const {
    if (rows_.load(std::memory_order_acquire) >= rows) return true;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ended_ || rows_.load(std::memory_order_acquire) >= rows; });
    // Asked again because an ended feed may still hold all the rows wanted.
    return rows_.load(std::memory_order_acquire) >= rows;
}

bool RowFeed::wait_end() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ended_; });
    return whole_;
}

// True when a frame header of one or three components comes before any APP1 segment, scan or end
// marker. Whether the file has several scans is left to copy_sequential.
bool plain_jpeg(std::string_view jpeg) {
    if (!is_jpeg(jpeg)) return false;
    for (std::size_t p = 2; p + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[p]) == 0xFF;) {
        const auto marker = static_cast<unsigned char>(jpeg[p + 1]);
        if (marker == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        if (marker == 0xE1 || marker == 0xDA || marker == 0xD9) return false;  // orientation and the like; no frame
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (p + 10 > jpeg.size()) return false;
            const auto components = static_cast<unsigned char>(jpeg[p + 9]);
            return components == 1 || components == 3;
        }
        // Even a length of 0 moves on by 2, so the walk ends.
        p += 2 + be16(jpeg, p + 2);
    }
    return false;
}

// Nothing is also the answer for a file that already has a single scan, so it does not mean that
// the JPEG is broken.
std::optional<std::string> sequential_jpeg(std::string_view jpeg, double max_pixels) {
    // Orientation and the like live in APP1 segments: such a picture is left as it is.
    if (!plain_jpeg(jpeg)) return std::nullopt;
    JpegErrors e;
    const bool ok = copy_sequential(jpeg, max_pixels, e);
    std::optional<std::string> out;
    if (ok) out.emplace(reinterpret_cast<const char*>(e.out), e.out_size);
    std::free(e.out);
    return out;
}

std::expected<std::string, std::string> to_png(const Raster& img) {
    // This libpng interface reports errors by returning false with a text in png.message, so no
    // jump has to be caught here.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(img.width);
    png.height = static_cast<png_uint_32>(img.height);
    switch (img.bands) {
        case 1: png.format = PNG_FORMAT_GRAY; break;
        case 3: png.format = PNG_FORMAT_RGB; break;
        case 4: png.format = PNG_FORMAT_RGBA; break;
        default: return std::unexpected(fmt::format("cannot write {} bands as PNG", img.bands));
    }
    png_alloc_size_t size = 0;
    // Given no memory, this call just measures the output; the next one writes it. The row stride
    // of 0 means rows lying end to end.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, img.px.data(), 0, nullptr))
        return std::unexpected(std::string(png.message));
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.px.data(), 0, nullptr))
        return std::unexpected(std::string(png.message));
    out.resize(size);
    return out;
}

// librsvg on its own when it loads; else libvips, which draws through it too.
struct SvgDrawing::Impl {
    std::optional<rsvg::Drawing> drawing;
    std::string svg;  // without the drawing
};

// Returns no error of its own. When librsvg does not take the drawing, the text is copied, since
// the caller's view may not last, and libvips gets it at each draw.
std::expected<SvgDrawing, std::string> SvgDrawing::open(std::string_view svg) {
    auto impl = std::make_shared<Impl>();
    if (auto drawing = rsvg::Drawing::open(svg)) impl->drawing = std::move(*drawing);
    else impl->svg = std::string(svg);
    SvgDrawing d;
    d.impl_ = std::move(impl);
    return d;
}

std::optional<std::pair<int, int>> SvgDrawing::fitted_size(int max_width, int max_height) const {
    if (!impl_->drawing) return std::nullopt;
    const auto [w, h] = impl_->drawing->size();
    return rsvg::box_size(w, h, max_width, max_height);
}

std::expected<Raster, std::string> SvgDrawing::draw_fitted(int max_width, int max_height, double max_pixels, bool canvas) const {
    const auto size = fitted_size(max_width, max_height);
    // No size means that there is no librsvg drawing, so libvips does both the fitting and the
    // drawing, without the canvas request.
    if (!size) return vips::render_svg(impl_->svg, max_width, max_height, max_pixels);
    return impl_->drawing->draw(size->first, size->second, max_pixels, canvas);
}

std::expected<Raster, std::string> SvgDrawing::draw(int width, int height, double max_pixels, bool canvas) const {
    if (impl_->drawing) return impl_->drawing->draw(width, height, max_pixels, canvas);
    auto drawn = vips::render_svg(impl_->svg, width, height, max_pixels);
    // The size that libvips draws at may differ from the one asked for, so the result is brought
    // to exactly width x height.
    if (drawn && (drawn->width != width || drawn->height != height)) *drawn = resize(*drawn, width, height);
    return drawn;
}

// Opens the drawing for a single use; to draw it at several sizes, keeping an SvgDrawing avoids
// opening it each time.
std::expected<Raster, std::string> render_svg(std::string_view svg, int max_width, int max_height, double max_pixels) {
    auto drawing = SvgDrawing::open(svg);
    if (!drawing) return std::unexpected(drawing.error());
    return drawing->draw_fitted(max_width, max_height, max_pixels);
}

}  // namespace flintmoor::image
