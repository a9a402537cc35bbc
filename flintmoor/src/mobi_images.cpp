// Image helpers of the MOBI/KF8 writer: JFIF headers, re-encoding to fit a record, thumbnails.
#include "mobi.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace flintmoor::mobi {

// The static lambda runs on the first call only, and C++ makes concurrent first callers wait for
// it. Its answer is kept for the life of the process, so a failed start is not tried again.
bool image_library_ready() {
    static const bool ok = [] {
        if (VIPS_INIT("flintmoor") != 0) return false;
        // The wide block comes first because the next call lifts it again for one loader; in the
        // other order that loader would end up blocked too.
        vips_block_untrusted_set(TRUE);
        // SVG is drawn for covers only (render_svg_cover); decode() below keeps refusing it.
        vips_operation_block_set("VipsForeignLoadSvgBuffer", FALSE);
        // One libvips worker thread per pipeline, and no cache of finished operations, so results
        // of earlier images are not held in memory.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        return true;
    }();
    return ok;
}

namespace {

// The tests use greater-than, so 15000 x 10000, exactly 150 million pixels, is still accepted.
constexpr double kMaxPixels = 150e6;  // refuse decoding absurd images

// libvips opens the buffer lazily and does not copy it: `bytes` must outlive the returned image
// until its pixels have been computed. Damage in the pixel data may therefore surface only later,
// which is why the callers that use the pixels catch VError themselves.
std::optional<vips::VImage> decode(std::string_view bytes) {
    if (!image_library_ready() || bytes.empty() || sniff_image(bytes) == ImageKind::Svg) return std::nullopt;
    try {
        auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        // The size is known from the header, so this test comes before any pixel is decoded. The
        // product is taken in double because 100000 x 100000 would overflow an int.
        if (static_cast<double>(img.width()) * img.height() > kMaxPixels) return std::nullopt;
        return img;
    } catch (const vips::VError&) {
        // libvips appends messages to a global error buffer; without clearing, this failure's text
        // would turn up in a later one.
        vips_error_clear();
        return std::nullopt;
    }
}

// 8-bit sRGB without alpha (transparency flattened onto white).
vips::VImage to_plain_rgb(vips::VImage img) {
    // CMYK is converted before flattening, so that the three background values below are meant for
    // red, green and blue.
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) {
        img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    }
    // 8-bit grey keeps its single band, which JPEG can store; other colour spaces, 16-bit grey
    // among them, go to sRGB.
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB && img.interpretation() != VIPS_INTERPRETATION_B_W) {
        img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // A cast clips values and does not rescale them, so it must follow the colour conversion: a
    // 16-bit sample of 40000 cast directly would become 255.
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    if (img.bands() == 2) img = img.extract_band(0);
    return img;
}

// Writing is what runs the lazy pipeline, so a failure here may come from decoding or scaling as
// well as from the encoder.
std::optional<std::string> encode_jpeg(const vips::VImage& img, int quality) {
    try {
        void* buf = nullptr;
        std::size_t len = 0;
        img.write_to_buffer(".jpg", &buf, &len,
                            vips::VImage::option()
                                ->set("Q", quality)
                                ->set("strip", true)
                                ->set("interlace", false)
                                ->set("optimize_coding", true)
                                ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
        // The buffer belongs to the caller and comes from GLib's allocator, hence the copy and
        // then g_free, not free or delete.
        std::string out(static_cast<const char*>(buf), len);
        g_free(buf);
        // No result means either that nothing had to change or that the segments could not be
        // read; the encoder's own bytes stand in both cases.
        if (auto fixed = add_jfif_header(out)) out = std::move(*fixed);
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// Sets the JFIF density of an encoded JPEG to 1 x 1 (units 1).
void set_unit_density(std::string& jpeg) {
    // The fixed offsets hold only when the JFIF segment directly follows the two-byte start
    // marker: name at 6, units at 13, densities in 14-15 and 16-17, high byte first. Other input
    // is left as it is.
    if (jpeg.size() > 20 && static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0 &&
        jpeg.compare(6, 5, std::string("JFIF\0", 5)) == 0) {
        jpeg[13] = 1;
        jpeg[14] = 0;
        jpeg[15] = 1;
        jpeg[16] = 0;
        jpeg[17] = 1;
    }
}

// Quality steps first, then scaling steps, until the JPEG fits a record.
std::optional<ImageConversion> fit_jpeg(vips::VImage img, std::size_t size_before, int quality, bool format_changed) {
    try {
        // Drawn (or decoded) once into memory: each try below would otherwise run the whole pipeline again, an
        // SVG's rendering included.
        img = to_plain_rgb(img).copy_memory();
        const int width = img.width(), height = img.height();
        ImageConversion result;
        result.size_before = size_before;
        result.format_changed = format_changed;
        // The floor is 40, or the asked quality when that is lower. Asked for 85, the loop tries
        // 85, 75, 65, 55 and 45, since 35 is below the floor; asked for 30, it tries 30 once.
        for (int q = quality; q >= std::min(quality, 40); q -= 10) {
            auto bytes = encode_jpeg(img, q);
            if (!bytes) return std::nullopt;
            if (bytes->size() <= kMaxImageRecord) {
                result.bytes = std::move(*bytes);
                result.size_after = result.bytes.size();
                result.quality = q;
                return result;
            }
            if (q - 10 < std::min(quality, 40)) break;
        }
        const int q = std::min(quality, 40);
        // Each try scales the full-size image, not the previous result, so resampling losses do
        // not add up. The factors run 0.85, 0.7225, 0.614 and so on; after 40 steps, at about
        // 0.0015 of each side, the function gives up.
        double scale = 0.85;
        for (int step = 0; step < 40; ++step, scale *= 0.85) {
            auto small = img.resize(scale);
            auto bytes = encode_jpeg(small, q);
            if (!bytes) return std::nullopt;
            if (bytes->size() <= kMaxImageRecord) {
                result.bytes = std::move(*bytes);
                result.size_after = result.bytes.size();
                result.quality = q;
                // Rounding can give a tiny image its old size back (1 x 0.85 rounds to 1); then no
                // scaling is reported.
                if (small.width() != width || small.height() != height)
                    result.scaled_to = std::make_pair(small.width(), small.height());
                return result;
            }
        }
        return std::nullopt;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace

// substr clamps to the length, so short or empty input simply fails the comparisons. The
// signatures at the very start are tested before the looser search for "<svg" within the first 512
// bytes.
ImageKind sniff_image(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("\xFF\xD8\xFF")) return ImageKind::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return ImageKind::Png;
    if (starts("GIF87a") || starts("GIF89a")) return ImageKind::Gif;
    if (starts("BM")) return ImageKind::Bmp;
    const auto head = b.substr(0, 512);
    if (head.find("<svg") != std::string_view::npos) return ImageKind::Svg;
    return ImageKind::Other;
}

const char* image_mime(ImageKind kind) {
    switch (kind) {
        case ImageKind::Jpeg: return "image/jpeg";
        case ImageKind::Png: return "image/png";
        case ImageKind::Gif: return "image/gif";
        case ImageKind::Bmp: return "image/bmp";
        case ImageKind::Svg: return "image/svg+xml";
        default: return "application/octet-stream";
    }
}

// Walks the APP0 and APP1 segments at the front, then writes the file anew with a single JFIF APP0
// in their place. No result means not a JPEG, malformed, or already in the wanted form, so callers
// keep their own bytes then.
std::optional<std::string> add_jfif_header(std::string_view bytes) {
    if (bytes.size() <= 3 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8)
        return std::nullopt;
    std::size_t p = 2;
    std::optional<std::size_t> jfif;  // start of the first JFIF APP0 segment
    bool app1 = false;
    while (true) {
        if (p + 4 > bytes.size() || static_cast<unsigned char>(bytes[p]) != 0xFF) return std::nullopt;  // malformed
        const auto marker = static_cast<unsigned char>(bytes[p + 1]);
        if (marker != 0xE0 && marker != 0xE1) break;
        // The length is big-endian and counts its own two bytes but not the marker: 00 10 is 16,
        // and the next segment starts 18 bytes on.
        const std::size_t len = (static_cast<unsigned char>(bytes[p + 2]) << 8) | static_cast<unsigned char>(bytes[p + 3]);
        if (len < 2 || p + 2 + len > bytes.size()) return std::nullopt;
        if (marker == 0xE1) app1 = true;
        // 16 is the length of a JFIF segment without a thumbnail, so the units byte at offset 11
        // is sure to exist.
        if (marker == 0xE0 && !jfif && len >= 16 && bytes.substr(p + 4, 5) == std::string_view("JFIF\0", 5)) jfif = p;
        p += 2 + len;
    }
    // Units 1 means dots per inch. Such a header with no APP1 among the leading segments needs no
    // rewriting.
    if (jfif && !app1 && bytes[*jfif + 11] == 1) return std::nullopt;
    std::string out = "\xFF\xD8";
    if (jfif) {
        const std::size_t len = (static_cast<unsigned char>(bytes[*jfif + 2]) << 8) | static_cast<unsigned char>(bytes[*jfif + 3]);
        std::string seg(bytes.substr(*jfif, 2 + len));
        // Only the unit changes; the densities and a possible thumbnail are carried over.
        seg[11] = 1;
        out += seg;
    } else {
        // The length 18 is passed because the literal holds zero bytes, at which a plain C string
        // would end.
        out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x01\x00\x01\x00\x00", 18);
    }
    out += bytes.substr(p);
    return out;
}

// No result has two meanings: the image already fits a record, or it could not be decoded or made
// to fit.
std::optional<ImageConversion> convert_image(std::string_view bytes, int quality) {
    if (bytes.size() <= kMaxImageRecord) return std::nullopt;
    auto img = decode(bytes);
    if (!img) return std::nullopt;
    return fit_jpeg(*img, bytes.size(), quality, sniff_image(bytes) != ImageKind::Jpeg);
}

// Unlike convert_image, this has no size test, so images that already fit are re-encoded too.
std::optional<ImageConversion> convert_to_jpeg(std::string_view bytes, int quality) {
    auto img = decode(bytes);
    if (!img) return std::nullopt;
    return fit_jpeg(*img, bytes.size(), quality, sniff_image(bytes) != ImageKind::Jpeg);
}

std::optional<ImageConversion> render_svg_cover(std::string_view svg, int quality) {
    if (!image_library_ready() || svg.empty()) return std::nullopt;
    try {
        // Drawn straight at the size that fits the cover box, whatever size the drawing declares.
        VipsBlob* blob = vips_blob_copy(svg.data(), svg.size());
        std::optional<vips::VImage> img;
        try {
            // The aspect ratio is kept within the box, and VIPS_SIZE_BOTH also enlarges a drawing
            // that declares a small size.
            img = vips::VImage::thumbnail_buffer(blob, kCoverMaxWidth,
                                                 vips::VImage::option()->set("height", kCoverMaxHeight)->set("size", VIPS_SIZE_BOTH));
        } catch (...) {
            // The reference is dropped on this path and on the normal one, once each; the rethrow
            // leaves VError to the outer handler.
            vips_area_unref(VIPS_AREA(blob));
            throw;
        }
        vips_area_unref(VIPS_AREA(blob));
        if (static_cast<double>(img->width()) * img->height() > kMaxPixels) return std::nullopt;
        return fit_jpeg(*img, svg.size(), quality, true);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// Asked for 85 but fitted at 40 after scaling, the note ends "at quality 40 instead of 85 and
// scaled down to 850x1275".
std::string reencode_note(const ImageConversion& c, int quality_asked) {
    std::string note = fmt::format("over {} KB, re-encoded at quality {}", kMaxImageRecord / 1024, c.quality);
    if (c.quality != quality_asked) note += fmt::format(" instead of {}", quality_asked);
    if (c.scaled_to) note += fmt::format(" and scaled down to {}x{}", c.scaled_to->first, c.scaled_to->second);
    return note;
}

std::optional<std::string> make_thumbnail(std::string_view bytes) {
    auto img = decode(bytes);
    if (!img) return std::nullopt;
    try {
        vips::VImage plain = to_plain_rgb(*img);
        // The tighter side decides, and 1.0 prevents enlarging: 1000x1600 gives min(1, 0.33,
        // 0.29375), so about 294x470.
        const double scale = std::min({1.0, 330.0 / plain.width(), 470.0 / plain.height()});
        if (scale < 1.0) {
            plain = plain.resize(scale);
            // Rounding may leave one pixel over.
            if (plain.width() > 330 || plain.height() > 470)
                plain = plain.crop(0, 0, std::min(plain.width(), 330), std::min(plain.height(), 470));
        }
        auto out = encode_jpeg(plain, 80);
        if (!out) return std::nullopt;
        set_unit_density(*out);
        if (out->size() > kMaxImageRecord) {
            auto fitted = convert_image(*out, 80);
            if (!fitted) return std::nullopt;
            return fitted->bytes;
        }
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// Goes through decode(), so SVG and images over the pixel limit have no size here.
std::optional<std::pair<int, int>> image_size(std::string_view bytes) {
    auto img = decode(bytes);
    if (!img) return std::nullopt;
    return std::make_pair(img->width(), img->height());
}

}  // namespace flintmoor::mobi
