// Comic page processing: decoding, flattening, colour test, crops, spreads, contrast, fitting, JPEG.
#include "comic/comic.hpp"
#include "paths.hpp"

#include "image/image_codec.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "mobi/mobi.hpp"

namespace flintmoor::comic {

namespace {

// The image library keeps one error buffer for all threads: image work shares this lock, and a decode that
// fails is repeated alone, holding it exclusively, so that the reason it reports is its own.
std::shared_mutex& image_lock() {
    static std::shared_mutex lock;
    return lock;
}

// Runs `work` holding the image lock, shared or alone. Isolated: a thread that waits inside for parallel work (a
// page fitted to the record size) runs only that work meanwhile, never another page, which could come to want
// the lock alone while this thread still holds it.
template <typename Lock, typename Work>
auto with_image_lock(const Work& work) {
    return tbb::this_task_arena::isolate([&] {
        Lock lock(image_lock());
        return work();
    });
}
using Shared = std::shared_lock<std::shared_mutex>;
using Alone = std::unique_lock<std::shared_mutex>;

std::optional<std::string> read_bytes(const fs::path& path, std::string& error) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    if (size > (1ull << 30)) {
        error = "file too large";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        error = "cannot read file";
        return std::nullopt;
    }
    return bytes;
}

std::uint8_t gray_of(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
}

// Record-size cap; prints the cap's note with `label`. Fails when the page can't be made to fit.
std::expected<std::string, std::string> cap_record(std::string jpeg, int quality, const std::string& label) {
    auto conv = with_image_lock<Shared>([&] { return mobi::convert_image(jpeg, quality); });
    if (!conv) {
        if (jpeg.size() > mobi::kMaxImageRecord) return std::unexpected("image does not fit a record");
        return jpeg;
    }
    fmt::print(stderr, "{}: {}\n", label, mobi::reencode_note(*conv, quality));
    return std::move(conv->bytes);
}

// One decode to 8-bit pixels; the reason of a failure is the library's own.
std::expected<Raster, std::string> decode_once(std::string_view bytes) {
    return image::decode(bytes, {.keep_alpha = true, .max_pixels = kMaxPagePixels});
}

}  // namespace

std::expected<Raster, std::string> decode_image(std::string_view bytes) {
    if (bytes.empty()) return std::unexpected("empty file");
    if (auto decoded = with_image_lock<Shared>([&] { return decode_once(bytes); })) return decoded;
    return with_image_lock<Alone>([&] { return decode_once(bytes); });
}

std::expected<Raster, std::string> load_image(const fs::path& path) {
    std::string error;
    auto bytes = read_bytes(path, error);
    if (!bytes) return std::unexpected(error);
    return decode_image(*bytes);
}

std::optional<std::pair<int, int>> image_header_size(const fs::path& path) {
    std::string error;
    auto bytes = read_bytes(path, error);
    if (!bytes) return std::nullopt;
    return with_image_lock<Shared>([&] { return image::dimensions(*bytes); });
}

Raster flatten_alpha_onto_white(Raster img) {
    if (img.bands != 4) return img;
    Raster out{img.width, img.height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height * 3)};
    for (std::size_t i = 0, n = static_cast<std::size_t>(img.width) * img.height; i < n; ++i) {
        unsigned a = img.px[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            out.px[i * 3 + c] = static_cast<std::uint8_t>((img.px[i * 4 + c] * a + 255 * (255 - a)) / 255);
    }
    return out;
}

Raster to_gray(const Raster& img) {
    if (img.bands == 1) return img;
    Raster out{img.width, img.height, 1, std::vector<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height)};
    for (std::size_t i = 0, n = out.px.size(); i < n; ++i) out.px[i] = gray_of(&img.px[i * img.bands]);
    return out;
}

Raster to_rgb(const Raster& img) {
    if (img.bands == 3) return img;
    if (img.bands == 4) return flatten_alpha_onto_white(img);
    Raster out{img.width, img.height, 3, std::vector<std::uint8_t>(img.px.size() * 3)};
    for (std::size_t i = 0; i < img.px.size(); ++i) out.px[i * 3] = out.px[i * 3 + 1] = out.px[i * 3 + 2] = img.px[i];
    return out;
}

Raster crop(const Raster& img, int x, int y, int w, int h) {
    Raster out{w, h, img.bands, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * img.bands)};
    for (int r = 0; r < h; ++r)
        std::copy_n(img.row(y + r) + static_cast<std::size_t>(x) * img.bands, static_cast<std::size_t>(w) * img.bands,
                    out.row(r));
    return out;
}

Raster rotate_clockwise(const Raster& img) {
    Raster out{img.height, img.width, img.bands, std::vector<std::uint8_t>(img.px.size())};
    const int b = img.bands;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            // (x, y) goes to (h - 1 - y, x)
            const std::uint8_t* s = img.row(y) + static_cast<std::size_t>(x) * b;
            std::uint8_t* d = out.row(x) + static_cast<std::size_t>(img.height - 1 - y) * b;
            std::copy_n(s, b, d);
        }
    return out;
}

namespace {

// A border row or column: every pixel within this many gray levels of the side's reference.
constexpr int kBorderTolerance = 20;
// A side whose uniform band is wider than this share is not cropped at all: it is part of the picture.
constexpr double kMaxMarginShare = 0.15;
// A page number's ink is at most this share of the page's width tall, and lies within this share of the width
// from the top or bottom edge.
constexpr double kNumberHeightShare = 0.04;
constexpr double kNumberDepthShare = 0.1;

}  // namespace

Raster crop_margins(const Raster& img) {
    const int w = img.width, h = img.height;
    if (w <= 9 || h <= 9) return img;
    const Raster g = to_gray(img);
    auto row_mean = [&](int y) {
        std::uint64_t sum = 0;
        for (int x = 0; x < w; ++x) sum += g.row(y)[x];
        return static_cast<int>((sum + w / 2) / w);
    };
    auto col_mean = [&](int x) {
        std::uint64_t sum = 0;
        for (int y = 0; y < h; ++y) sum += g.row(y)[x];
        return static_cast<int>((sum + h / 2) / h);
    };
    auto near = [](int v, int ref) { return std::abs(v - ref) <= kBorderTolerance; };
    auto row_is_border = [&](int y, int ref) {
        const std::uint8_t* p = g.row(y);
        for (int x = 0; x < w; ++x)
            if (!near(p[x], ref)) return false;
        return true;
    };
    auto col_is_border = [&](int x, int ref) {
        for (int y = 0; y < h; ++y)
            if (!near(g.row(y)[x], ref)) return false;
        return true;
    };
    int top = 0, bottom = h, left = 0, right = w;
    for (int ref = row_mean(0); top < h && row_is_border(top, ref);) ++top;
    for (int ref = row_mean(h - 1); bottom > 0 && row_is_border(bottom - 1, ref);) --bottom;
    for (int ref = col_mean(0); left < w && col_is_border(left, ref);) ++left;
    for (int ref = col_mean(w - 1); right > 0 && col_is_border(right - 1, ref);) --right;
    // Small margins stay, and so do bands too wide to be a scanner's border.
    auto keep = [](int margin, int side) { return margin < 0.02 * side || margin > kMaxMarginShare * side; };
    if (keep(top, h)) top = 0;
    if (keep(h - bottom, h)) bottom = h;
    if (keep(left, w)) left = 0;
    if (keep(w - right, w)) right = w;
    if (top < bottom && left < right && (top != 0 || bottom != h || left != 0 || right != w))
        return crop(img, left, top, right - left, bottom - top);
    return img;
}

Raster crop_page_numbers(const Raster& img) {
    const int w = img.width, h = img.height;
    if (w <= 19 || h <= 39) return img;
    int b = std::max(3, static_cast<int>(std::floor(0.06 * h + 0.5)));
    if (b >= h) return img;
    Raster g = to_gray(img);
    auto at = [&](int x, int y) { return static_cast<int>(g.row(y)[x]); };
    int bg = (at(0, 0) + at(w - 1, 0) + at(0, h - 1) + at(w - 1, h - 1) + at(w / 2, 0) + at(w / 2, h - 1) + at(0, h / 2) +
              at(w - 1, h / 2)) >> 3;
    auto ink = [&](int x, int y) { return std::abs(at(x, y) - bg) > 30; };
    auto row_has_ink = [&](int y) {
        for (int x = 0; x < w; ++x)
            if (ink(x, y)) return true;
        return false;
    };
    // `inward` is +1 for the top band (the page lies below it) and -1 for the bottom band.
    auto holds_number = [&](int y0, int inward) {
        std::uint64_t count = 0;
        int lo = w, hi = -1, first = -1, last = -1;
        for (int y = y0; y < y0 + b; ++y)
            for (int x = 0; x < w; ++x)
                if (ink(x, y)) {
                    ++count;
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                    if (first < 0) first = y;
                    last = y;
                }
        double share = static_cast<double>(count) / (static_cast<double>(w) * b);
        if (!(share >= 0.0005 && share <= 0.08 && hi > lo && static_cast<double>(hi - lo) / w <= 0.35)) return false;
        // A page number is set in text size and sits in the margin: no taller than a line of text on a page this
        // wide, and no farther from the edge than a margin is wide. Lettering of the picture's own (an "END" under
        // a webtoon's last panel) is drawn larger, or stands deeper inside a tall strip.
        const int height = last - first + 1;
        const int depth = inward > 0 ? last + 1 : h - first;
        if (height > kNumberHeightShare * w || depth > kNumberDepthShare * w) return false;
        // A page number stands apart: the clear rows between it and the page are at least as many as it is tall.
        // The last line of a text or a caption sits as close to the lines before it as they sit to each other.
        int gap = 0;
        for (int y = inward < 0 ? first - 1 : last + 1; y >= 0 && y < h && gap < height && !row_has_ink(y); y += inward)
            ++gap;
        return gap >= height;
    };
    int r = holds_number(h - b, -1) ? b : 0;
    int t = holds_number(0, +1) ? b : 0;
    if (r + t >= 1 && r + t <= static_cast<int>(0.1 * h) && t < h - r) return crop(img, 0, t, w, h - r - t);
    return img;
}

std::pair<Raster, Raster> split_spread(const Raster& img) {
    int half = img.width / 2;
    return {crop(img, 0, 0, half, img.height), crop(img, half, 0, img.width - half, img.height)};
}

Raster stretch_contrast(const Raster& img) {
    Raster g = to_gray(img);
    std::uint64_t hist[256] = {};
    for (auto v : g.px) ++hist[v];
    auto n = static_cast<std::uint64_t>(static_cast<double>(img.width) * img.height * 0.005);
    int low = 0, high = 255;
    std::uint64_t run = 0;
    for (low = 0; low < 255; ++low) {
        run += hist[low];
        if (run >= n) break;
    }
    run = 0;
    for (high = 255; high > 0; --high) {
        run += hist[high];
        if (run >= n) break;
    }
    if (low >= high) return img;
    std::uint8_t table[256];
    for (int v = 0; v < 256; ++v) {
        double x = static_cast<double>(std::clamp(v, low, high) - low) / (high - low);
        table[v] = static_cast<std::uint8_t>(std::clamp(std::round(255.0 * std::pow(x, 0.8)), 0.0, 255.0));
    }
    Raster out = img.bands == 1 ? img : to_rgb(img);
    for (auto& p : out.px) p = table[p];
    return out;
}

Raster center_crop_to_aspect(const Raster& img, const DeviceProfile& profile) {
    double a = static_cast<double>(img.width) / img.height;
    double d = static_cast<double>(profile.width) / profile.height;
    if (std::abs(a - d) < 0.001) return img;
    if (a > d) {
        int nw = std::max(1, static_cast<int>(d * img.height));
        return crop(img, (img.width - nw) / 2, 0, nw, img.height);
    }
    int nh = std::max(1, static_cast<int>(img.width / d));
    return crop(img, 0, (img.height - nh) / 2, img.width, nh);
}

Raster fit_within(const Raster& img, int width, int height) {
    if (img.width <= width && img.height <= height) return img;
    double s = std::min(static_cast<double>(width) / img.width, static_cast<double>(height) / img.height);
    int tw = std::max(1, static_cast<int>(img.width * s));
    int th = std::max(1, static_cast<int>(img.height * s));
    return image::resize(img, tw, th);
}

bool has_colour(const Raster& img) {
    if (img.bands < 3) return false;
    Raster rgb = to_rgb(img);
    int s = std::max(1, rgb.width / 32), t = std::max(1, rgb.height / 32);
    for (int y = 0; y < rgb.height; y += t)
        for (int x = 0; x < rgb.width; x += s) {
            const std::uint8_t* p = rgb.row(y) + static_cast<std::size_t>(x) * 3;
            int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            if (hi - lo > 10) return true;
        }
    return false;
}

std::expected<std::string, std::string> encode_jpeg(const Raster& img, int quality) {
    const int q = std::clamp(quality, 1, 100);
    return with_image_lock<Shared>([&] {
        return image::to_jpeg(img.bands == 4 ? flatten_alpha_onto_white(img) : img,
                              {.quality = q, .optimize_coding = false, .subsample_chroma = q < 90});
    });
}

std::expected<std::string, std::string> encode_png(const Raster& img) {
    return with_image_lock<Shared>([&] { return image::to_png(img); });
}

PageResult process_page(std::size_t index, std::size_t total, const fs::path& source, const DeviceProfile& profile,
                        const PageSettings& settings) {
    if (index % 10 == 0 || index + 1 == total) fmt::print(stderr, "Processing image {}/{}...\n", index + 1, total);
    PageResult result;
    result.index = index;
    auto skip = [&](std::string reason) {
        fmt::print(stderr, "Warning: skipping {} ({})\n", paths::display_path(source), reason);
        result.parts.clear();
        result.skip_reason = std::move(reason);
        return result;
    };
    const std::string file_name = paths::display_path(source.filename());
    std::string error;
    auto bytes = read_bytes(source, error);
    if (!bytes) return skip(error);
    auto decoded = decode_image(*bytes);
    if (!decoded) return skip(decoded.error());
    Raster img = std::move(*decoded);
    const int quality = settings.jpeg_quality;

    if (!settings.optimize) {
        std::string jpeg;
        if (bytes->size() >= 4 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
            static_cast<unsigned char>((*bytes)[1]) == 0xD8) {
            jpeg = std::move(*bytes);
        } else {
            auto enc = encode_jpeg(img, quality);
            if (!enc) return skip(enc.error());
            jpeg = std::move(*enc);
        }
        auto capped = cap_record(std::move(jpeg), quality, file_name);
        if (!capped) return skip(capped.error());
        auto size = mobi::image_size(*capped);
        result.parts.push_back({std::move(*capped), size ? size->first : img.width, size ? size->second : img.height});
        return result;
    }

    img = flatten_alpha_onto_white(std::move(img));
    if (!profile.grayscale && !has_colour(img)) img = to_gray(img);
    if (settings.crop_level >= 1) img = crop_margins(img);
    if (settings.crop_level >= 2) img = crop_page_numbers(img);

    std::vector<Raster> parts;
    bool split = false;
    const bool landscape = img.width > img.height;
    if (settings.rotate_spreads && landscape && !settings.webtoon) {
        parts.push_back(rotate_clockwise(img));
    } else if (settings.split_spreads && landscape && !settings.webtoon) {
        auto [left, right] = split_spread(img);
        if (settings.rtl) {
            parts.push_back(std::move(right));
            parts.push_back(std::move(left));
        } else {
            parts.push_back(std::move(left));
            parts.push_back(std::move(right));
        }
        split = true;
    } else {
        parts.push_back(std::move(img));
    }

    for (std::size_t i = 0; i < parts.size(); ++i) {
        Raster part = std::move(parts[i]);
        if (settings.enhance && profile.grayscale) part = stretch_contrast(part);
        if (settings.is_cover && i == 0) part = center_crop_to_aspect(part, profile);
        part = fit_within(part, static_cast<int>(profile.width), static_cast<int>(profile.height));
        if (profile.grayscale) part = to_gray(part);
        auto enc = encode_jpeg(part, quality);
        if (!enc) return skip(enc.error());
        std::string label = split ? fmt::format("{} (half {})", file_name, i + 1) : file_name;
        auto capped = cap_record(std::move(*enc), quality, label);
        if (!capped) return skip(capped.error());
        auto size = mobi::image_size(*capped);
        result.parts.push_back({std::move(*capped), size ? size->first : part.width, size ? size->second : part.height});
    }
    return result;
}

std::expected<PagePart, std::string> process_cover_override(const fs::path& path, const DeviceProfile& profile,
                                                           const PageSettings& settings) {
    std::string error;
    auto bytes = read_bytes(path, error);
    if (!bytes) return std::unexpected(fmt::format("Could not read cover image {}: {}", paths::display_path(path), error));
    auto img = decode_image(*bytes);
    if (!img) return std::unexpected(fmt::format("Could not decode cover image {}: {}", paths::display_path(path), img.error()));
    Raster r = flatten_alpha_onto_white(std::move(*img));
    if (settings.cover_fill) r = center_crop_to_aspect(r, profile);
    r = fit_within(r, static_cast<int>(profile.width), static_cast<int>(profile.height));
    auto enc = encode_jpeg(r, settings.jpeg_quality);
    if (!enc) return std::unexpected(fmt::format("Could not decode cover image {}: {}", paths::display_path(path), enc.error()));
    auto capped = cap_record(std::move(*enc), settings.jpeg_quality, paths::display_path(path.filename()));
    if (!capped) return std::unexpected(fmt::format("Could not decode cover image {}: {}", paths::display_path(path), capped.error()));
    auto size = mobi::image_size(*capped);
    return PagePart{std::move(*capped), size ? size->first : r.width, size ? size->second : r.height};
}

}  // namespace flintmoor::comic
