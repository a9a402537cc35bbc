/*
 * Draws SVG to RGB pixels through librsvg and cairo, both reached through a table of pointers
 * filled when the library is first opened. Drawing::open() loads the library while it rewrites
 * embedded JPEG pictures, then parses the result and settles the drawing's size. Copies of a
 * Drawing share one parsed handle, released with the last of them. box_size() turns the natural
 * size into whole pixels within a box, and draw() renders at the size it is given. Drawing on a
 * shared handle goes one at a time behind a mutex, while each call has a surface of its own.
 */
#include "image_svg.hpp"
#include "dynamic_symbol.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <librsvg/rsvg.h>
#include <tbb/parallel_invoke.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

namespace flintmoor::image::rsvg {

using image::bind_symbol;

namespace {

// The calls used, looked up in the loaded library and the ones it brings (cairo, GObject).
struct Library {
    decltype(&::rsvg_handle_new_from_data) new_from_data = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) size_in_pixels = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_dimensions) intrinsic_dimensions = nullptr;
    decltype(&::rsvg_handle_render_document) render_document = nullptr;
    decltype(&::cairo_image_surface_create) surface_create = nullptr;
    decltype(&::cairo_surface_status) surface_status = nullptr;
    decltype(&::cairo_surface_flush) surface_flush = nullptr;
    decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
    decltype(&::cairo_image_surface_get_data) surface_data = nullptr;
    decltype(&::cairo_image_surface_get_stride) surface_stride = nullptr;
    decltype(&::cairo_create) create = nullptr;
    decltype(&::cairo_destroy) destroy = nullptr;
    decltype(&::cairo_set_source_rgb) set_source_rgb = nullptr;
    decltype(&::cairo_paint) paint = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};


// The cairo and GObject functions are found through the same handle, since dlsym also searches the
// libraries that a handle's library depends on.
const Library* load() {
    void* handle = dlopen("librsvg-2.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Library lib;
    const bool ok = bind_symbol(handle, lib.new_from_data, "rsvg_handle_new_from_data") &&
                    bind_symbol(handle, lib.size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels") &&
                    bind_symbol(handle, lib.intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions") &&
                    bind_symbol(handle, lib.render_document, "rsvg_handle_render_document") &&
                    bind_symbol(handle, lib.surface_create, "cairo_image_surface_create") &&
                    bind_symbol(handle, lib.surface_status, "cairo_surface_status") &&
                    bind_symbol(handle, lib.surface_flush, "cairo_surface_flush") &&
                    bind_symbol(handle, lib.surface_destroy, "cairo_surface_destroy") &&
                    bind_symbol(handle, lib.surface_data, "cairo_image_surface_get_data") &&
                    bind_symbol(handle, lib.surface_stride, "cairo_image_surface_get_stride") &&
                    bind_symbol(handle, lib.create, "cairo_create") &&
                    bind_symbol(handle, lib.destroy, "cairo_destroy") &&
                    bind_symbol(handle, lib.set_source_rgb, "cairo_set_source_rgb") &&
                    bind_symbol(handle, lib.paint, "cairo_paint") &&
                    bind_symbol(handle, lib.object_unref, "g_object_unref") &&
                    bind_symbol(handle, lib.error_free, "g_error_free");
    // A partly filled table is never handed out, so callers test only the table itself for null.
    return ok ? &lib : nullptr;
}

// Loaded once, with simultaneous first callers waiting; a failure is remembered and not tried
// again.
const Library* library() {
    static const Library* lib = load();
    return lib;
}

// Takes over the error and frees it, after copying its text. `otherwise` is used when there is no
// error or it has no text.
std::string message(const Library& v, GError* error, const char* otherwise) {
    std::string text = error && error->message ? error->message : otherwise;
    if (error) v.error_free(error);
    return text;
}

// A character's position here is its 6-bit value, which both directions below rely on.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding; white space skipped; nothing on any other character.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0, padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const auto at = kBase64.find(c);
        // Once a '=' was seen, only more of them or white space may follow.
        if (at == std::string_view::npos || padding) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        // Four characters carry 24 bits, or three bytes; the casts keep the low 8 bits of each
        // shift. "TWFu" gives "Man".
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A single character left over holds 6 bits, too few for a byte. Missing padding is accepted,
    // since the count alone tells how many bytes remain.
    if (count == 1 || padding > 2) return std::nullopt;
    // Two characters hold 12 bits, the last 4 unused: "TQ" is 19 and 16, so 19 * 64 + 16 = 1232,
    // and 1232 >> 4 = 77, which is "M".
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    // Three characters hold 18 bits: two bytes and 2 unused bits.
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

std::string to_base64(std::string_view bytes) {
    std::string out;
    // The exact length, each started group of three counting as four characters: 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Through unsigned char, because a plain char may be negative, and its sign bits would
        // then overwrite the bytes beside it.
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kBase64[(v >> shift) & 63]);
    }
    // One byte left gives two characters and two '=', two bytes give three and one, so the length
    // stays a multiple of four.
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
    }
    return out;
}

// The drawing with its embedded progressive JPEG pictures made sequential: the library's decoder decodes a
// progressive one again for every scan, which costs more than the rest of a cover's drawing. The pixels are the
// same.
std::string with_sequential_pictures(std::string_view svg, double max_pixels) {
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    std::string out;
    // Everything before `done` has been dealt with in `out`. Text that stays as it was is copied
    // only with the next replaced picture, or at the end.
    std::size_t done = 0;
    for (std::size_t at = svg.find(kPrefix); at != std::string_view::npos; at = svg.find(kPrefix, at)) {
        const std::size_t start = at + kPrefix.size();
        const std::size_t end = svg.find_first_of("\"'<>", start);
        if (end == std::string_view::npos) break;
        // Moved on before the tests below, so a picture that is left alone is passed over and the
        // search always advances.
        at = end;
        const auto jpeg = from_base64(svg.substr(start, end - start));
        // Text that doesn't decode, or a JPEG that sequential_jpeg() gives nothing for, stays in
        // the drawing unchanged.
        if (!jpeg) continue;
        const auto sequential = image::sequential_jpeg(*jpeg, max_pixels);
        if (!sequential) continue;
        out.append(svg.substr(done, start - done));
        out += to_base64(*sequential);
        done = end;
    }
    // `done` is past zero after any replacement, so zero means that none was made.
    if (done == 0) return std::string(svg);
    out.append(svg.substr(done));
    return out;
}

}  // namespace

// Asking this loads the library if nothing has yet.
bool available() { return library() != nullptr; }

// Owns the handle. The mutex also keeps the struct from being copied, so the handle is released
// exactly once.
struct Drawing::Impl {
    const Library& v;
    RsvgHandle* handle;
    double width = 0, height = 0;
    std::mutex drawing;
    ~Impl() { v.object_unref(handle); }
};

std::expected<Drawing, std::string> Drawing::open(std::string_view svg) {
    // The library loads while the pictures are made ready.
    const Library* v = nullptr;
    std::string prepared;
    // Returns when both are finished, so `v` and `prepared` can be read below without a lock.
    tbb::parallel_invoke([&] { v = library(); }, [&] { prepared = with_sequential_pictures(svg, 150e6); });
    if (!v) return std::unexpected(std::string("SVG library failed to start"));
    if (svg.empty()) return std::unexpected(std::string("empty file"));
    GError* error = nullptr;
    RsvgHandle* handle = v->new_from_data(reinterpret_cast<const guint8*>(prepared.data()), prepared.size(), &error);
    if (!handle) return std::unexpected(message(*v, error, "not an SVG drawing"));
    Drawing d;
    // From here the handle belongs to `d`, and the early returns below release it with it.
    d.impl_ = std::make_shared<Impl>(*v, handle);
    double width = 0, height = 0;
    // False when the width and height can't be turned into pixels, as with percentages. The
    // viewBox then gives the size: "0 0 600 800" makes it 600 by 800.
    if (!v->size_in_pixels(handle, &width, &height)) {
        gboolean has_width = FALSE, has_height = FALSE, has_box = FALSE;
        RsvgLength w{}, h{};
        RsvgRectangle box{};
        v->intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_box, &box);
        if (!has_box) return std::unexpected(std::string("the drawing has no size"));
        width = box.width;
        height = box.height;
    }
    // Written as !(x > 0) so that NaN is refused too. box_size() divides by these numbers.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
        return std::unexpected(std::string("the drawing has no size"));
    d.impl_->width = width;
    d.impl_->height = height;
    return d;
}

std::pair<double, double> Drawing::size() const { return {impl_->width, impl_->height}; }

// The smaller of the two ratios makes both sides fit: 600x800 in 300x300 has ratios 0.5 and 0.375,
// and gives 225x300. The clamp keeps a very thin drawing at least one pixel wide or high, and
// needs both maxima to be at least 1.
std::pair<int, int> box_size(double width, double height, int max_width, int max_height) {
    const double scale = std::min(max_width / width, max_height / height);
    return {std::clamp(static_cast<int>(std::lround(width * scale)), 1, max_width),
            std::clamp(static_cast<int>(std::lround(height * scale)), 1, max_height)};
}

std::expected<Raster, std::string> Drawing::draw(int w, int h, double max_pixels) const {
    const Library& v = impl_->v;
    if (w < 1 || h < 1 || static_cast<double>(w) * h > max_pixels)
        return std::unexpected(fmt::format("image too large ({}x{})", w, h));
    cairo_surface_t* surface = v.surface_create(CAIRO_FORMAT_RGB24, w, h);
    // Releases the surface on every way out. That holds for a failed one as well: cairo returns an
    // error surface, never null.
    struct Destroy {
        const Library& v;
        cairo_surface_t* s;
        ~Destroy() { v.surface_destroy(s); }
    } destroy{v, surface};
    if (v.surface_status(surface) != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("out of memory"));
    {
        // Held only while the shared handle draws; the surface is this call's own, so turning it
        // into bytes needs no lock.
        std::lock_guard lock(impl_->drawing);
        cairo_t* cr = v.create(surface);
        // White first, because the surface keeps no alpha: parts the drawing leaves transparent
        // show this colour.
        v.set_source_rgb(cr, 1, 1, 1);
        v.paint(cr);
        const RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
        GError* error = nullptr;
        const bool drawn = v.render_document(impl_->handle, cr, &viewport, &error);
        // Before the test, so that a failed drawing releases the context too.
        v.destroy(cr);
        if (!drawn) return std::unexpected(message(v, error, "the drawing failed"));
    }
    // Cairo requires this before the surface's memory is read directly.
    v.surface_flush(surface);

    // Native-endian 0xXXRRGGBB words to RGB bytes.
    Raster out{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    const unsigned char* data = v.surface_data(surface);
    const int stride = v.surface_stride(surface);
    for (int y = 0; y < h; ++y) {
        // Rows are found by cairo's stride, which is in bytes and may be more than w * 4.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        std::uint8_t* o = out.row(y);
        for (int x = 0; x < w; ++x) {
            // The top byte is unused: 0x00112233 gives the bytes 0x11, 0x22, 0x33.
            const std::uint32_t p = row[x];
            o[x * 3] = static_cast<std::uint8_t>(p >> 16);
            o[x * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
            o[x * 3 + 2] = static_cast<std::uint8_t>(p);
        }
    }
    return out;
}

}  // namespace flintmoor::image::rsvg
