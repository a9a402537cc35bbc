/*
 * Turns image bytes into 8-bit Raster pixels through libvips, which is opened at run time and
 * reached through one table of function pointers. The public calls get that table from library(),
 * which loads it once, and report an error or nothing when that failed. decode() and dimensions()
 * then bring in the library's modules; render_svg() does without them. An open image sits in an
 * Image holder that owns one reference, passes through plain_pixels() for colour, depth, alpha and
 * band count, and is copied out by to_raster(). The library's error text is shared state, so a
 * failure has to read or clear it.
 */
#include "image/image_vips.hpp"
#include "dynamic_symbol.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <dlfcn.h>
#include <gmodule.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace flintmoor::image::vips {

using image::bind_symbol;

namespace {

// The calls used, looked up in the loaded library.
struct Library {
    decltype(&::vips_init) init = nullptr;
    decltype(&::vips_block_untrusted_set) block_untrusted_set = nullptr;
    decltype(&::vips_operation_block_set) operation_block_set = nullptr;
    decltype(&::vips_concurrency_set) concurrency_set = nullptr;
    decltype(&::vips_cache_set_max) cache_set_max = nullptr;
    decltype(&::vips_error_buffer) error_buffer = nullptr;
    decltype(&::vips_error_clear) error_clear = nullptr;
    decltype(&::vips_image_new_from_buffer) new_from_buffer = nullptr;
    decltype(&::vips_thumbnail_buffer) thumbnail_buffer = nullptr;
    decltype(&::vips_image_get_width) width = nullptr;
    decltype(&::vips_image_get_height) height = nullptr;
    decltype(&::vips_image_get_bands) bands = nullptr;
    decltype(&::vips_image_get_format) format = nullptr;
    decltype(&::vips_image_get_interpretation) interpretation = nullptr;
    decltype(&::vips_image_hasalpha) hasalpha = nullptr;
    decltype(&::vips_colourspace) colourspace = nullptr;
    decltype(&::vips_cast) cast = nullptr;
    decltype(&::vips_flatten) flatten = nullptr;
    decltype(&::vips_extract_band) extract_band = nullptr;
    decltype(&::vips_bandjoin2) bandjoin2 = nullptr;
    decltype(&::vips_array_double_newv) array_double_newv = nullptr;
    decltype(&::vips_area_unref) area_unref = nullptr;
    decltype(&::vips_image_write_to_memory) write_to_memory = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_free) free = nullptr;
    decltype(&::vips_version) version = nullptr;
    decltype(&::g_module_open) module_open = nullptr;
};


// Runs once, through library(). The handle stays open because the pointers in the table are used
// for the rest of the process.
const Library* load() {
    void* handle = dlopen("libvips.so.42", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Library lib;
    const bool ok = bind_symbol(handle, lib.init, "vips_init") &&
                    bind_symbol(handle, lib.block_untrusted_set, "vips_block_untrusted_set") &&
                    bind_symbol(handle, lib.operation_block_set, "vips_operation_block_set") &&
                    bind_symbol(handle, lib.concurrency_set, "vips_concurrency_set") &&
                    bind_symbol(handle, lib.cache_set_max, "vips_cache_set_max") &&
                    bind_symbol(handle, lib.error_buffer, "vips_error_buffer") &&
                    bind_symbol(handle, lib.error_clear, "vips_error_clear") &&
                    bind_symbol(handle, lib.new_from_buffer, "vips_image_new_from_buffer") &&
                    bind_symbol(handle, lib.thumbnail_buffer, "vips_thumbnail_buffer") &&
                    bind_symbol(handle, lib.width, "vips_image_get_width") &&
                    bind_symbol(handle, lib.height, "vips_image_get_height") &&
                    bind_symbol(handle, lib.bands, "vips_image_get_bands") &&
                    bind_symbol(handle, lib.format, "vips_image_get_format") &&
                    bind_symbol(handle, lib.interpretation, "vips_image_get_interpretation") &&
                    bind_symbol(handle, lib.hasalpha, "vips_image_hasalpha") &&
                    bind_symbol(handle, lib.colourspace, "vips_colourspace") &&
                    bind_symbol(handle, lib.cast, "vips_cast") && bind_symbol(handle, lib.flatten, "vips_flatten") &&
                    bind_symbol(handle, lib.extract_band, "vips_extract_band") &&
                    bind_symbol(handle, lib.bandjoin2, "vips_bandjoin2") &&
                    bind_symbol(handle, lib.array_double_newv, "vips_array_double_newv") &&
                    bind_symbol(handle, lib.area_unref, "vips_area_unref") &&
                    bind_symbol(handle, lib.write_to_memory, "vips_image_write_to_memory") &&
                    bind_symbol(handle, lib.object_unref, "g_object_unref") &&
                    bind_symbol(handle, lib.free, "g_free") &&
                    bind_symbol(handle, lib.version, "vips_version") &&
                    bind_symbol(handle, lib.module_open, "g_module_open");
    // One absent symbol refuses the whole library, so code holding a Library never has to test a
    // single pointer for null.
    if (!ok) return nullptr;
    // The library's own modules (other formats, each with its own libraries to load) cost as much again as the
    // library: they are loaded when a format other than SVG is read (load_modules), not at the start. Without a
    // home of its own the library looks for them under VIPSHOME, which it sets itself otherwise.
    if (!std::getenv("VIPSHOME")) ::setenv("VIPSHOME", "/nonexistent", 0);
    if (lib.init("flintmoor") != 0) return nullptr;
    // The general block comes before the exception below it: in the other order this call would
    // block that loader again.
    lib.block_untrusted_set(TRUE);
    // SVG is drawn through render_svg only; decode() refuses it before it gets here.
    lib.operation_block_set("VipsForeignLoadSvgBuffer", FALSE);
    // One worker thread for each pipeline, and no finished operations kept for reuse by later
    // calls.
    lib.concurrency_set(1);
    lib.cache_set_max(0);
    return &lib;
}

// The static makes simultaneous first callers wait for one load. A null result is kept as well, so
// a failed load is not tried again.
const Library* library() {
    static const Library* lib = load();
    return lib;
}

// Loads the library's modules from the folder beside it, once; untrusted loaders among them stay blocked.
void load_modules(const Library& v) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The address of a function already bound tells which file the library came from; the
        // modules folder is looked for beside that file. When the path can't be found the modules
        // are skipped for good, since call_once counts a plain return as done.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(v.init), &info) == 0 || !info.dli_fname) return;
        const auto folder = std::filesystem::path(info.dli_fname).parent_path() /
                            fmt::format("vips-modules-{}.{}", v.version(0), v.version(1));
        // With an error code, a folder that doesn't exist gives an empty loop instead of an
        // exception, and the built-in loaders still work.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".so") v.module_open(entry.path().c_str(), G_MODULE_BIND_LAZY);
        v.block_untrusted_set(TRUE);
    });
}

std::string no_library() { return "image library failed to start"; }

// Takes the library's pending error text and empties it. The copy has to come before error_clear,
// which wipes the buffer that the pointer refers to. Trailing line ends and spaces go, so "bad
// header\n" becomes "bad header"; an empty text becomes a general message.
std::string failure(const Library& v) {
    std::string msg = v.error_buffer();
    v.error_clear();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg.empty() ? "image error" : msg;
}

// One image reference; each step replaces it.
class Image {
public:
    // The table is held by reference and must outlive the image; the one from library() lasts
    // until the process ends.
    explicit Image(const Library& v) : v_(v) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { reset(); }
    // A place for a library call to write a new image into. The old reference is dropped first, so
    // the pointer must not be asked for while the current image is still needed as input.
    VipsImage** out() {
        reset();
        return &img_;
    }
    // Borrowed: the reference stays with this object, and the pointer is good only until the next
    // reset(), out() or successful step().
    VipsImage* get() const { return img_; }
    void reset() {
        if (img_) v_.object_unref(img_);
        img_ = nullptr;
    }
    // Runs one operation on the image, keeping its result; false when it failed.
    template <typename Op>
    bool step(Op op) {
        VipsImage* next = nullptr;
        // On failure the current image stays in place, still owned here.
        if (op(img_, &next) != 0) return false;
        // Dropping the input is possible because a libvips result holds its own references to the
        // images it is computed from.
        reset();
        img_ = next;
        return true;
    }

private:
    const Library& v_;
    VipsImage* img_ = nullptr;
};

// Expects 8-bit samples, as plain_pixels() leaves them: the bytes are copied as they are, and
// width * height * bands must equal their number. Gray with alpha comes out as four bands, so a
// Raster made here never has two.
std::expected<Raster, std::string> to_raster(const Library& v, Image& img) {
    std::size_t len = 0;
    // libvips works lazily: the steps so far only built a pipeline, and the pixels are decoded and
    // converted in this call. Damage in the picture data can therefore show up here, long after
    // the open succeeded.
    void* mem = v.write_to_memory(img.get(), &len);
    if (!mem) return std::unexpected(failure(v));
    Raster r;
    r.width = v.width(img.get());
    r.height = v.height(img.get());
    r.bands = v.bands(img.get());
    r.px.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + len);
    v.free(mem);
    if (r.bands == 2) {  // gray + alpha to RGBA
        Raster rgba{r.width, r.height, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(r.width) * r.height * 4)};
        for (std::size_t i = 0, n = static_cast<std::size_t>(r.width) * r.height; i < n; ++i) {
            // The gray value is repeated for red, green and blue: the pair (100, 255) becomes
            // (100, 100, 100, 255).
            rgba.px[i * 4] = rgba.px[i * 4 + 1] = rgba.px[i * 4 + 2] = r.px[i * 2];
            rgba.px[i * 4 + 3] = r.px[i * 2 + 1];
        }
        r = std::move(rgba);
    }
    return r;
}

// Blends the image with white by its alpha and drops the alpha band. The null ends the variable
// argument list of option names and values.
bool flatten_onto_white(const Library& v, Image& img) {
    VipsArrayDouble* white = v.array_double_newv(3, 255.0, 255.0, 255.0);
    const bool ok = img.step([&](VipsImage* in, VipsImage** out) { return v.flatten(in, out, "background", white, nullptr); });
    // Released whether the step worked or not; this is the reference made above.
    v.area_unref(VIPS_AREA(white));
    return ok;
}

// 8-bit gray or sRGB, with alpha when kept.
std::expected<Raster, std::string> plain_pixels(const Library& v, Image& img, const DecodeOptions& o) {
    // Reading the message also clears it, so this is called once for a failure, right as it is
    // returned.
    auto fail = [&] { return std::unexpected(failure(v)); };
    // These spaces don't hold gray or RGB values, so their bands can't be used as such. The
    // conversion comes first because it can change the band count that the lines below measure, as
    // from four CMYK bands to three.
    const auto interp = v.interpretation(img.get());
    if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_LABS ||
        interp == VIPS_INTERPRETATION_XYZ) {
        if (!img.step([&](VipsImage* in, VipsImage** out) { return v.colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr); }))
            return fail();
    }
    const bool alpha = v.hasalpha(img.get()) != 0;
    // Bands without alpha: RGBA gives 4 - 1 = 3. The number is still right after flattening, which
    // takes away only the alpha.
    const int colour_bands = v.bands(img.get()) - (alpha ? 1 : 0);
    if (v.format(img.get()) != VIPS_FORMAT_UCHAR) {
        const auto now = v.interpretation(img.get());
        // 16-bit samples need scaling, not a cast: vips_cast clips by default, so a middle gray of
        // 32768 would turn into 255, while the colour space conversion brings it to about 128.
        if (now == VIPS_INTERPRETATION_RGB16 || now == VIPS_INTERPRETATION_GREY16) {
            const auto to = colour_bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
            if (!img.step([&](VipsImage* in, VipsImage** out) { return v.colourspace(in, out, to, nullptr); })) return fail();
        }
        // Whatever is still not 8-bit is cast, with values outside 0 to 255 clipped.
        if (v.format(img.get()) != VIPS_FORMAT_UCHAR &&
            !img.step([&](VipsImage* in, VipsImage** out) { return v.cast(in, out, VIPS_FORMAT_UCHAR, nullptr); }))
            return fail();
    }
    bool has_alpha = alpha;
    if (alpha && !o.keep_alpha) {
        if (!flatten_onto_white(v, img)) return fail();
        // The depth is tested again because flattening made a new image, and to_raster() counts
        // one byte for each sample.
        if (v.format(img.get()) != VIPS_FORMAT_UCHAR &&
            !img.step([&](VipsImage* in, VipsImage** out) { return v.cast(in, out, VIPS_FORMAT_UCHAR, nullptr); }))
            return fail();
        has_alpha = false;
    }
    // Two colour bands must not reach to_raster(), which would take the second for alpha. They are
    // cut to one, and more than three are cut to the first three.
    if (colour_bands == 2 || colour_bands > 3) {  // unusual band layouts: keep the first colour bands
        const int n = colour_bands > 3 ? 3 : 1;
        if (has_alpha) {
            // The alpha is the last band, so it is set aside before the cut would lose it and
            // joined on afterwards. With five colour bands and alpha, band 5 is saved, bands 0 to
            // 2 are kept, and the result has four.
            Image alpha_band(v);
            const int last = v.bands(img.get()) - 1;
            if (v.extract_band(img.get(), alpha_band.out(), last, nullptr) != 0) return fail();
            if (!img.step([&](VipsImage* in, VipsImage** out) { return v.extract_band(in, out, 0, "n", n, nullptr); }))
                return fail();
            if (!img.step([&](VipsImage* in, VipsImage** out) { return v.bandjoin2(in, alpha_band.get(), out, nullptr); }))
                return fail();
        } else if (!img.step([&](VipsImage* in, VipsImage** out) { return v.extract_band(in, out, 0, "n", n, nullptr); })) {
            return fail();
        }
    }
    return to_raster(v, img);
}

}  // namespace

// The bytes are not copied by libvips and are read until the pixels are made, so they must stay
// valid for the whole call. Sequential access means the rows can be read only once, from top to
// bottom.
std::expected<Raster, std::string> decode(std::string_view bytes, const DecodeOptions& options) {
    const Library* v = library();
    if (!v) return std::unexpected(no_library());
    // Before the open, so that the formats the modules add can be recognised.
    load_modules(*v);
    Image img(*v);
    *img.out() = v->new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!img.get()) return std::unexpected(failure(*v));
    // The size is known from the header, so a picture over the limit is turned away before its
    // pixels are decoded.
    const int w = v->width(img.get()), h = v->height(img.get());
    // Multiplied as double because the product can pass an int: 100000 x 100000 is 10^10. A
    // picture of exactly max_pixels is let through.
    if (static_cast<double>(w) * h > options.max_pixels) return std::unexpected(fmt::format("image too large ({}x{})", w, h));
    if (w == 0 || h == 0) return std::unexpected(fmt::format("zero dimensions ({}x{})", w, h));
    return plain_pixels(*v, img, options);
}

// Opens the image for its header and makes no pixels. It applies no size limit, and gives nothing
// for bytes that can't be opened.
std::optional<std::pair<int, int>> dimensions(std::string_view bytes) {
    const Library* v = library();
    if (!v) return std::nullopt;
    load_modules(*v);
    Image img(*v);
    *img.out() = v->new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img.get()) {
        // The text is thrown away here; left in the buffer, it would be added to the message of a
        // later failure.
        v->error_clear();
        return std::nullopt;
    }
    return std::pair{v->width(img.get()), v->height(img.get())};
}

// The proportions are kept and the drawing may grow or shrink: 100x50 in a box of 400x400 comes
// out as 400x200.
std::expected<Raster, std::string> render_svg(std::string_view svg, int max_width, int max_height, double max_pixels) {
    const Library* v = library();
    if (!v) return std::unexpected(no_library());
    if (svg.empty()) return std::unexpected(std::string("empty file"));
    Image img(*v);
    // Drawn straight at the size that fits the box, whatever size the drawing declares.
    if (v->thumbnail_buffer(const_cast<char*>(svg.data()), svg.size(), img.out(), max_width, "height", max_height, "size",
                            VIPS_SIZE_BOTH, nullptr) != 0)
        return std::unexpected(failure(*v));
    // The final size is known only once the thumbnail is set up, so the limit is checked here,
    // before plain_pixels() has the pixels made.
    const int w = v->width(img.get()), h = v->height(img.get());
    if (static_cast<double>(w) * h > max_pixels) return std::unexpected(fmt::format("image too large ({}x{})", w, h));
    return plain_pixels(*v, img, DecodeOptions{.keep_alpha = false, .max_pixels = max_pixels});
}

}  // namespace flintmoor::image::vips
