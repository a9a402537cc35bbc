#include "LibraryFS/Covers/CoverDecoding.hpp"

#include "LibraryFS/Covers/JPEGCovers.hpp"
#include "LibraryFS/Covers/PNGCovers.hpp"

#include <vips/vips.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace tomery::libraryfs::cover {

namespace {

// Owns one libvips image reference.
class Image {
public:
    Image() = default;
    explicit Image(VipsImage* image) : image_(image) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    Image& operator=(Image&& other) noexcept {
        std::swap(image_, other.image_);
        return *this;
    }
    ~Image() {
        if (image_) g_object_unref(image_);
    }
    VipsImage* get() const { return image_; }
    VipsImage** out() {
        if (image_) g_object_unref(image_);
        image_ = nullptr;
        return &image_;
    }
    explicit operator bool() const { return image_ != nullptr; }

private:
    VipsImage* image_ = nullptr;
};

bool failed() {
    vips_error_clear();
    return false;
}

// Stops the writing of an image that outlasts maxDecodeTime: libvips gives up between two tiles.
class Deadline {
public:
    explicit Deadline(VipsImage* image)
        : image_(image), end_(std::chrono::steady_clock::now() + maxDecodeTime) {
        vips_image_set_progress(image_, TRUE);
        handler_ = g_signal_connect(image_, "eval", G_CALLBACK(&Deadline::eval), this);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { g_signal_handler_disconnect(image_, handler_); }

private:
    static void eval(VipsImage* image, VipsProgress*, void* self) {
        if (std::chrono::steady_clock::now() > static_cast<Deadline*>(self)->end_) vips_image_set_kill(image, TRUE);
    }

    VipsImage* image_;
    std::chrono::steady_clock::time_point end_;
    gulong handler_ = 0;
};

bool isSVG(VipsImage* header) {
    const char* loader = nullptr;
    return vips_image_get_string(header, VIPS_META_LOADER, &loader) == 0 && loader &&
           std::strncmp(loader, "svgload", 7) == 0;
}

// Scaled down to `maxSide` (never up), in 8-bit sRGB with three bands, transparency laid on white. Every step is
// lazy: the pixels are decoded when the caller writes the result out.
std::optional<Image> scaled(std::string_view encoded, int maxSide, bool upright) {
    if (!startVips() || encoded.empty() || encoded.size() > maxInputBytes) return std::nullopt;
    // The header decides before any pixel is decoded.
    Image header(vips_image_new_from_buffer(encoded.data(), encoded.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                            nullptr));
    if (!header) return failed(), std::nullopt;
    const std::uint64_t pixels = static_cast<std::uint64_t>(vips_image_get_width(header.get())) *
                                 static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    if (pixels == 0 || pixels > maxInputPixels) return std::nullopt;
    const bool profiled = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0;
    // A drawing has no pixels of its own: it is drawn at the size asked for, larger than its nominal size too.
    const VipsSize size = isSVG(header.get()) ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN;
    // libvips doesn't always report a PNG cut short (its missing rows come out grey): it must reach its end chunk.
    if (encoded.starts_with("\x89PNG\r\n\x1a\n") && encoded.rfind("IEND") == std::string_view::npos)
        return std::nullopt;

    // A truncated image is no image: its missing part would come out grey.
    constexpr const char* loaderOptions = "fail_on=truncated";
    Image image;
    const int status =
        profiled ? vips_thumbnail_buffer(const_cast<char*>(encoded.data()), encoded.size(), image.out(), maxSide,
                                         "height", maxSide, "size", size, "no_rotate", !upright,
                                         "option_string", loaderOptions, "export_profile", "srgb", nullptr)
                 : vips_thumbnail_buffer(const_cast<char*>(encoded.data()), encoded.size(), image.out(), maxSide,
                                         "height", maxSide, "size", size, "no_rotate", !upright,
                                         "option_string", loaderOptions, nullptr);
    if (status != 0) return failed(), std::nullopt;

    if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
        Image converted;
        if (vips_colourspace(image.get(), converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return failed(), std::nullopt;
        image = std::move(converted);
    }
    if (vips_image_hasalpha(image.get())) {
        double white[] = {255, 255, 255};
        VipsArrayDouble* background = vips_array_double_new(white, 3);
        Image flat;
        const int flattened = vips_flatten(image.get(), flat.out(), "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        if (flattened != 0) return failed(), std::nullopt;
        image = std::move(flat);
    }
    if (vips_image_get_bands(image.get()) > 3) {
        Image three;
        if (vips_extract_band(image.get(), three.out(), 0, "n", 3, nullptr) != 0) return failed(), std::nullopt;
        image = std::move(three);
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        Image bytes;
        if (vips_cast_uchar(image.get(), bytes.out(), nullptr) != 0) return failed(), std::nullopt;
        image = std::move(bytes);
    }
    if (vips_image_get_bands(image.get()) != 3) return std::nullopt;
    return image;
}

}  // namespace

std::optional<std::string> readImageFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size == 0 || size > maxInputBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return bytes;
}

bool startVips() {
    static const bool started = [] {
        if (VIPS_INIT("tomery") != 0) return false;
        vips_block_untrusted_set(TRUE);
        // SVG covers (as the converter draws them) from memory only, so they reach no file beside them.
        vips_operation_block_set("VipsForeignLoadSvgBuffer", FALSE);
        // Buffers are wrapped, not copied: a cached operation could answer for other bytes at the same address.
        vips_cache_set_max(0);
        // Callers decode many covers side by side, one per thread: more threads per image only wait on each other.
        vips_concurrency_set(1);
        return true;
    }();
    return started;
}

std::optional<std::string> jpegThumbnail(std::string_view encoded, int maxSide, int quality, bool upright) {
    // Plain JPEGs and PNGs are encoded row by row as they are decoded.
    if (jpeg::Encoder encoder(quality); jpeg::decodeScaled(encoded, maxSide, upright, encoder)) return encoder.finish();
    if (jpeg::Encoder encoder(quality); png::decodeScaled(encoded, maxSide, upright, encoder)) return encoder.finish();
    auto image = scaled(encoded, maxSide, upright);
    if (!image) return std::nullopt;
    void* buffer = nullptr;
    std::size_t length = 0;
    const Deadline deadline(image->get());
    if (vips_jpegsave_buffer(image->get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
        failed();
        return std::nullopt;
    }
    std::string jpeg(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return jpeg;
}

std::optional<CoverImage> screenImage(std::string_view encoded, int maxSide, const std::string& colorSpace) {
    if (colorSpace == "srgb")
        if (auto plain = jpeg::decodeScaled(encoded, maxSide, /*upright=*/false))
            return CoverImage::fromRGB(reinterpret_cast<const std::uint8_t*>(plain->rgb.data()), plain->width,
                                       plain->height);
    auto image = scaled(encoded, maxSide, /*upright=*/false);
    if (!image) return std::nullopt;
    if (colorSpace != "srgb") {
        Image drawn;
        if (vips_icc_transform(image->get(), drawn.out(), colorSpace.c_str(), "input_profile", "srgb", "embedded",
                               FALSE, "depth", 8, nullptr) != 0) {
            failed();
            return std::nullopt;
        }
        if (vips_image_get_bands(drawn.get()) != 3 || vips_image_get_format(drawn.get()) != VIPS_FORMAT_UCHAR)
            return std::nullopt;
        image = std::move(drawn);
    }
    std::size_t size = 0;
    const Deadline deadline(image->get());
    void* memory = vips_image_write_to_memory(image->get(), &size);
    if (!memory) {
        failed();
        return std::nullopt;
    }
    const int width = vips_image_get_width(image->get());
    const int height = vips_image_get_height(image->get());
    if (size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        g_free(memory);
        return std::nullopt;
    }
    auto cover = CoverImage::fromRGB(static_cast<const std::uint8_t*>(memory), width, height);
    g_free(memory);
    return cover;
}

}  // namespace tomery::libraryfs::cover
