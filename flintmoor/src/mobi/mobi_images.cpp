// Image helpers of the MOBI/KF8 writer: JFIF headers, re-encoding to fit a record, thumbnails.
#include "mobi/mobi.hpp"

#include "image/image_codec.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace flintmoor::mobi {

namespace {

constexpr double kMaxPixels = 150e6;  // refuse decoding absurd images

// 8-bit gray or RGB, transparency flattened onto white. With a box, a JPEG may come out reduced to no less than
// the size it takes fitted into that box.
// With a feed, a JPEG's rows are reported to it as they come.
std::optional<image::Raster> decode(std::string_view bytes, int box_width = 0, int box_height = 0, image::RowFeed* feed = nullptr) {
    if (bytes.empty() || sniff_image(bytes) == ImageKind::Svg) return std::nullopt;
    auto img = image::decode(bytes, {.keep_alpha = false,
                                     .max_pixels = kMaxPixels,
                                     .fit_width = box_width,
                                     .fit_height = box_height,
                                     .feed = feed});
    if (!img) return std::nullopt;
    return std::move(*img);
}

constexpr image::JpegOptions jpeg_options(int quality) {
    return {.quality = quality, .optimize_coding = true, .subsample_chroma = true};
}

std::optional<std::string> with_jfif(std::expected<std::string, std::string> out) {
    if (!out) return std::nullopt;
    if (auto fixed = add_jfif_header(*out)) *out = std::move(*fixed);
    return std::move(*out);
}

std::optional<std::string> encode_jpeg(const image::Raster& img, int quality) {
    return with_jfif(image::to_jpeg(img, jpeg_options(quality)));
}

// The same, or `over` set (and nothing) as soon as the output passes a record.
std::optional<std::string> encode_jpeg_to_fit(const image::Raster& img, int quality, bool& over) {
    auto options = jpeg_options(quality);
    options.give_up_over = kMaxImageRecord;
    options.over = &over;
    return with_jfif(image::to_jpeg(img, options));
}

// A quick estimate of a try's size: without optimised coding, a third of the work.
constexpr image::JpegOptions quick_options(int quality) {
    return {.quality = quality, .optimize_coding = false, .subsample_chroma = true};
}

// Sets the JFIF density of an encoded JPEG to 1 x 1 (units 1).
void set_unit_density(std::string& jpeg) {
    if (jpeg.size() > 20 && static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0 &&
        jpeg.compare(6, 5, std::string("JFIF\0", 5)) == 0) {
        jpeg[13] = 1;
        jpeg[14] = 0;
        jpeg[15] = 1;
        jpeg[16] = 0;
        jpeg[17] = 1;
    }
}

// Scaling steps: 1 is 0.85 of the size, 2 is 0.85 squared, ...; a few are made at a time, side by side: fewer for
// a drawing, whose smaller sizes cost more to draw than to resample (the library's filter for reductions past
// three quarters is slow).
constexpr double kStep = 0.85;
constexpr int kSteps = 40;
constexpr int kBatch = 3;
constexpr int kDrawnBatch = 2;
// The steps of a drawing begun with its full size.
constexpr int kEarlyDrawn = 1;
// The step an illustration too large for a record is first drawn at.
constexpr int kFirstDrawnStep = 4;

std::pair<int, int> step_size(int width, int height, int step) {
    const double scale = std::pow(kStep, step);
    return {std::max(1, static_cast<int>(std::lround(width * scale))), std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// A picture this large seldom fits at the quality asked: the lowest quality is tried alongside, and for a drawing
// the first scaling steps too.
bool seldom_fits(std::size_t size_before) { return size_before > 2 * kMaxImageRecord; }

// The quality steps: quality, quality - 10, ... down to 40.
std::vector<int> quality_steps(int quality) {
    std::vector<int> qualities;
    for (int q = quality; q >= std::min(quality, 40); q -= 10) qualities.push_back(q);
    return qualities;
}

// The quality of the scaling steps.
int step_quality(int quality) { return std::min(quality, 40); }

// The first step whose area alone would bring a full-size try of `size` bytes under the cap, less one for the
// lower quality the scaling steps use.
int from_of(std::size_t size) {
    if (size <= kMaxImageRecord) return 0;
    const double needed = std::log(static_cast<double>(kMaxImageRecord) / static_cast<double>(size)) / (2.0 * std::log(kStep));
    return std::clamp(static_cast<int>(std::ceil(needed)) - 2, 0, kSteps - 1);
}

// Close to the cap, the lowest quality may fit: no scaling step is made before its try says so.
bool steps_likely(std::size_t quick_size) { return quick_size > kMaxImageRecord + kMaxImageRecord / 10; }

struct Step {
    bool made = false;
    std::optional<std::string> bytes;
    std::pair<int, int> size;
};

// Scaling steps `first` to `last` of pixels that are resampled, those not made yet, side by side. With `stop`, a
// step not yet made when it turns true is left unmade.
void resample_steps(const image::Raster& img, int q, std::vector<Step>& steps, int first, int last,
                    const std::atomic<bool>* stop) {
    first = std::max(first, 1);
    last = std::min(last, kSteps);
    std::vector<int> wanted;
    for (int k = first; k <= last; ++k)
        if (!steps[k].made) wanted.push_back(k);
    auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
    tbb::parallel_for(std::size_t{0}, wanted.size(), [&](std::size_t i) {
        if (stopped()) return;
        Step& step = steps[wanted[i]];
        const auto [w, h] = step_size(img.width, img.height, wanted[i]);
        const auto smaller = image::resize(img, w, h);
        if (stopped()) return;
        step.bytes = encode_jpeg(smaller, q);
        step.size = {w, h};
        step.made = true;
    });
}

// The tries a picture that seldom fits starts with (see fit_jpeg), begun while its pixels were decoded: at the
// quality asked and at the lowest quality step (`tries` makes them), and the quick estimate of the lowest with
// the scaling steps it points to (`quick_try`). Each is read once its group has been waited for.
struct EarlyTries {
    bool made = false;
    tbb::task_group* tries = nullptr;
    tbb::task_group* quick_try = nullptr;
    std::atomic<bool> settled = false;  // a try fits
    std::optional<std::string> first, last;
    std::vector<Step> steps = std::vector<Step>(kSteps + 1);
};

// Quality steps first (quality, quality - 10, ... down to 40), then scaling steps by 0.85 at the lowest quality,
// until the JPEG fits a record: the first step that fits. Sizes fall as quality or scale does, so the scaling steps
// start near an estimate that area alone would meet, and the step before the one found is checked.
// `at_size` gives the picture at a smaller size for the scaling steps; without it the pixels are resampled.
using AtSize = std::function<std::optional<image::Raster>(int width, int height)>;

std::optional<ImageConversion> fit_jpeg_here(const image::Raster& img, std::size_t size_before, int quality,
                                             bool format_changed, const AtSize& at_size, EarlyTries* early) {
    const int width = img.width, height = img.height;
    ImageConversion result;
    result.size_before = size_before;
    result.format_changed = format_changed;
    auto take = [&](std::string bytes, int q) {
        result.bytes = std::move(bytes);
        result.size_after = result.bytes.size();
        result.quality = q;
        return result;
    };
    const std::vector<int> qualities = quality_steps(quality);

    const int q = step_quality(quality);
    // Each scaling step is made once.
    const int batch = at_size ? kDrawnBatch : kBatch;
    std::vector<Step> steps(kSteps + 1);
    auto make_steps = [&](int first, int last, const std::atomic<bool>* stop = nullptr) {
        if (!at_size) return resample_steps(img, q, steps, first, last, stop);
        first = std::max(first, 1);
        last = std::min(last, kSteps);
        std::vector<int> wanted;
        for (int k = first; k <= last; ++k)
            if (!steps[k].made) wanted.push_back(k);
        tbb::parallel_for(std::size_t{0}, wanted.size(), [&](std::size_t i) {
            Step& step = steps[wanted[i]];
            const auto [w, h] = step_size(width, height, wanted[i]);
            step.size = {w, h};
            if (auto smaller = at_size(w, h)) step.bytes = encode_jpeg(*smaller, q);
            step.made = true;
        });
    };
    auto fits = [&](int k) { return steps[k].bytes && steps[k].bytes->size() <= kMaxImageRecord; };

    // The quality asked first, then the lowest; when the lowest fits, the steps between side by side, taking the
    // first that fits. A picture that seldom fits has the lowest made alongside, and a drawing (drawn again at each
    // size: the longest way to a step) its first scaling steps too; pixels that are resampled have the steps a
    // quick estimate of the lowest points to. Steps made early change nothing of which one is taken.
    std::vector<std::optional<std::string>> tries(qualities.size());
    bool first_over = false;  // the first try was given up as over a record
    if (early && early->made) {
        early->tries->wait();
        early->quick_try->wait();
        tries.front() = std::move(early->first);
        tries.back() = std::move(early->last);
        steps = std::move(early->steps);
    } else if (qualities.size() > 1 && seldom_fits(size_before)) {
        std::atomic<bool> settled = false;  // a try fits: no scaling step is wanted
        auto quality_try = [&](std::optional<std::string>& out, int quality_tried) {
            out = encode_jpeg(img, quality_tried);
            if (out && out->size() <= kMaxImageRecord) settled = true;
        };
        // Over a record, the first try is of no use: it stops there.
        auto first_try = [&] {
            tries.front() = encode_jpeg_to_fit(img, qualities.front(), first_over);
            if (tries.front()) settled = true;
        };
        auto likely_steps = [&] {
            const auto quick = image::to_jpeg(img, quick_options(qualities.back()));
            if (!quick || settled || !steps_likely(quick->size())) return;
            const int guess = from_of(quick->size());
            make_steps(guess + 1, guess + batch, &settled);
        };
        // A drawing tries the lowest quality first: sizes fall with quality, so when it is over a record every
        // quality above it is too; only when it fits are they tried (the first that fits is taken).
        const bool lowest_first = static_cast<bool>(at_size);
        // For a drawing, whether its lowest quality passes a record is first judged from its halves, in half the
        // time: when it surely does and the first scaling step fits, that step is the first that fits.
        bool lowest_over = false;
        tbb::parallel_invoke([&] {
                                 if (!lowest_first) first_try();
                             },
                             [&] {
                                 if (!lowest_first) return quality_try(tries.back(), qualities.back());
                                 const auto at_least = image::jpeg_size_at_least(img, jpeg_options(qualities.back()));
                                 lowest_over = at_least && *at_least > kMaxImageRecord;
                                 if (!lowest_over) quality_try(tries.back(), qualities.back());
                             },
                             [&] {
                                 if (!at_size) return likely_steps();
                                 // A drawing's next step only when the one before does not fit.
                                 for (int k = 1; k <= batch && !settled; ++k) {
                                     make_steps(k, k);
                                     if (fits(k)) break;
                                 }
                             });
        if (lowest_over && fits(1)) {
            result.scaled_to = steps[1].size;
            return take(std::move(*steps[1].bytes), q);
        }
        if (lowest_over) tries.back() = encode_jpeg(img, qualities.back());
        if (lowest_first && tries.back()) {
            if (tries.back()->size() <= kMaxImageRecord)
                tbb::parallel_for(std::size_t{0}, tries.size() - 1, [&](std::size_t i) { tries[i] = encode_jpeg(img, qualities[i]); });
            else
                first_over = true;
        }
    } else {
        tries.front() = encode_jpeg(img, qualities.front());
    }
    if (!tries.front() && !first_over) return std::nullopt;
    if (tries.front() && tries.front()->size() <= kMaxImageRecord) return take(std::move(*tries.front()), qualities.front());
    if (qualities.size() > 1) {
        if (!tries.back()) tries.back() = encode_jpeg(img, qualities.back());
        if (!tries.back()) return std::nullopt;
        if (tries.back()->size() <= kMaxImageRecord) {
            tbb::parallel_for(std::size_t{1}, tries.size() - 1, [&](std::size_t i) {
                if (!tries[i]) tries[i] = encode_jpeg(img, qualities[i]);
            });
            for (std::size_t i = 1; i < tries.size(); ++i) {
                if (!tries[i]) return std::nullopt;
                if (tries[i]->size() <= kMaxImageRecord) return take(std::move(*tries[i]), qualities[i]);
            }
        }
    }
    const int from = from_of(tries.back()->size());
    tries.clear();

    // The first step that fits, as walking them in order would find: from the one after the step the area points
    // to, upwards while none fits, then one at a time downwards while the step before the first that fits fits too
    // (a picture losing its fine detail as it shrinks can fall faster than its area).
    int low = from + 1, high = std::min(from + batch, kSteps);
    int best = 0;  // the smallest step known to fit
    for (;;) {
        // A step already made that fits ends the batch: the ones after it are not looked at.
        int last = high;
        for (int k = low; k <= high; ++k)
            if (steps[k].made && fits(k)) {
                last = k;
                break;
            }
        make_steps(low, last);
        int found = 0;
        for (int k = low; k <= high && !found; ++k) {
            if (!steps[k].bytes) return std::nullopt;
            if (fits(k)) found = k;
        }
        if (found) best = found;
        if (best && (!found || found > low || low == 1)) {
            auto& step = steps[best];
            if (step.size != std::pair{width, height}) result.scaled_to = step.size;
            return take(std::move(*step.bytes), q);
        }
        if (found) {
            high = low - 1;
            low = high;
        } else {
            if (high == kSteps) break;
            low = high + 1;
            high = std::min(high + batch, kSteps);
        }
    }
    return std::nullopt;
}

// A picture's tries and scaling steps on threads of their own when its pixels are resampled: the arena the
// images are made in bounds how many pictures are held at once, not how many threads one of them takes.
constexpr int kFitThreads = 8;

std::optional<ImageConversion> fit_jpeg(const image::Raster& img, std::size_t size_before, int quality, bool format_changed,
                                        const AtSize& at_size = {}) {
    if (at_size) return fit_jpeg_here(img, size_before, quality, format_changed, at_size, nullptr);
    std::optional<ImageConversion> fitted;
    tbb::task_arena arena(std::min(kFitThreads, tbb::info::default_concurrency()));
    arena.execute([&] { fitted = fit_jpeg_here(img, size_before, quality, format_changed, at_size, nullptr); });
    return fitted;
}

// The bytes decoded and fitted as fit_jpeg does. A JPEG that seldom fits has its first tries written from its
// rows as they are decoded, beside the decoder, and the scaling steps they point to made as soon as it ends.
std::optional<ImageConversion> decode_and_fit(std::string_view bytes, int quality, bool format_changed) {
    const auto qualities = quality_steps(quality);
    if (qualities.size() < 2 || !seldom_fits(bytes.size()) || sniff_image(bytes) != ImageKind::Jpeg) {
        auto img = decode(bytes);
        if (!img) return std::nullopt;
        return fit_jpeg(*img, bytes.size(), quality, format_changed);
    }
    std::optional<ImageConversion> fitted;
    tbb::task_arena arena(std::min(kFitThreads, tbb::info::default_concurrency()));
    arena.execute([&] {
        image::RowFeed feed;
        EarlyTries early;
        tbb::task_group tries, quick_try;
        std::optional<image::Raster> img;  // set before the feed ends
        auto quality_try = [&](std::optional<std::string>& out, int quality_tried) {
            out = with_jfif(image::to_jpeg(feed, jpeg_options(quality_tried)));
            if (out && out->size() <= kMaxImageRecord) early.settled = true;
        };
        {
            // The feed ends on every way out, before the writers are waited for.
            struct Ending {
                image::RowFeed& feed;
                bool whole = false;
                ~Ending() { feed.end(whole); }
            } ending{feed};
            tries.run([&] { quality_try(early.first, qualities.front()); });
            tries.run([&] { quality_try(early.last, qualities.back()); });
            quick_try.run([&] {
                const auto quick = image::to_jpeg(feed, quick_options(qualities.back()));
                if (!feed.wait_end() || !quick || early.settled || !steps_likely(quick->size())) return;
                const int guess = from_of(quick->size());
                resample_steps(*img, step_quality(quality), early.steps, guess + 1, guess + kBatch, &early.settled);
            });
            img = decode(bytes, 0, 0, &feed);
            ending.whole = img.has_value();
        }
        // Pixels decoded elsewhere (libvips) did not come through the feed: the tries are made from them.
        early.made = img && feed.wait_end();
        early.tries = &tries;
        early.quick_try = &quick_try;
        if (img) fitted = fit_jpeg_here(*img, bytes.size(), quality, format_changed, {}, &early);
        tries.wait();
        quick_try.wait();
    });
    return fitted;
}

constexpr int kThumbnailWidth = 330, kThumbnailHeight = 470;

// The thumbnail of a picture of `size` whose pixels are `img` (possibly already reduced towards the tile).
std::optional<std::string> thumbnail_of(const image::Raster& img, std::pair<int, int> size) {
    const auto [w, h] = image::fitted_size(size.first, size.second, kThumbnailWidth, kThumbnailHeight);
    std::optional<image::Raster> resized;
    if (img.width != w || img.height != h) resized = image::resize(img, w, h);
    auto out = encode_jpeg(resized ? *resized : img, 80);
    if (!out) return std::nullopt;
    set_unit_density(*out);
    if (out->size() > kMaxImageRecord) {
        auto fitted = convert_image(*out, 80);
        if (!fitted) return std::nullopt;
        return fitted->bytes;
    }
    return out;
}

}  // namespace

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
        const std::size_t len = (static_cast<unsigned char>(bytes[p + 2]) << 8) | static_cast<unsigned char>(bytes[p + 3]);
        if (len < 2 || p + 2 + len > bytes.size()) return std::nullopt;
        if (marker == 0xE1) app1 = true;
        if (marker == 0xE0 && !jfif && len >= 16 && bytes.substr(p + 4, 5) == std::string_view("JFIF\0", 5)) jfif = p;
        p += 2 + len;
    }
    if (jfif && !app1 && bytes[*jfif + 11] == 1) return std::nullopt;
    std::string out = "\xFF\xD8";
    if (jfif) {
        const std::size_t len = (static_cast<unsigned char>(bytes[*jfif + 2]) << 8) | static_cast<unsigned char>(bytes[*jfif + 3]);
        std::string seg(bytes.substr(*jfif, 2 + len));
        seg[11] = 1;
        out += seg;
    } else {
        out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x01\x00\x01\x00\x00", 18);
    }
    out += bytes.substr(p);
    return out;
}

std::optional<ImageConversion> convert_image(std::string_view bytes, int quality) {
    if (bytes.size() <= kMaxImageRecord) return std::nullopt;
    return decode_and_fit(bytes, quality, sniff_image(bytes) != ImageKind::Jpeg);
}

std::optional<ImageConversion> convert_to_jpeg(std::string_view bytes, int quality) {
    return decode_and_fit(bytes, quality, sniff_image(bytes) != ImageKind::Jpeg);
}

std::optional<ImageConversion> render_svg_cover(std::string_view svg, int quality, bool with_thumbnail) {
    auto drawing = image::SvgDrawing::open(svg);
    if (!drawing) return std::nullopt;
    // Read once: a smaller size is drawn again, not resampled, and the thumbnail comes from these pixels while
    // the record is fitted. When the drawing seldom fits, its first scaling step is drawn beside it; the fitting
    // starts as soon as the full size is drawn, and a step it wants that is still being drawn is waited for.
    const auto size = drawing->fitted_size(kCoverMaxWidth, kCoverMaxHeight);
    struct Early {
        std::pair<int, int> size;
        std::once_flag made;
        std::optional<image::Raster> px;
    };
    std::array<Early, kEarlyDrawn> early;
    const int early_steps = size && seldom_fits(svg.size()) ? kEarlyDrawn : 0;
    for (int i = 0; i < early_steps; ++i) early[i].size = step_size(size->first, size->second, i + 1);
    // Drawn in isolation: the thread drawing takes no other task meanwhile, which could wait for this one.
    auto make = [&](Early& e) {
        std::call_once(e.made, [&] {
            tbb::this_task_arena::isolate([&] {
                if (auto drawn = drawing->draw(e.size.first, e.size.second, kMaxPixels, true)) e.px = std::move(*drawn);
            });
        });
    };
    std::mutex taking;
    const AtSize at_size = [&](int w, int h) -> std::optional<image::Raster> {
        for (int i = 0; i < early_steps; ++i)
            if (early[i].size == std::pair{w, h}) {
                make(early[i]);
                std::lock_guard lock(taking);
                if (early[i].px) return std::exchange(early[i].px, std::nullopt);
            }
        auto smaller = drawing->draw(w, h, kMaxPixels, true);
        if (!smaller) return std::nullopt;
        return std::move(*smaller);
    };
    std::optional<ImageConversion> fitted;
    std::optional<std::string> thumbnail;
    // The full size on this thread, taking no other task meanwhile; the early steps beside it.
    tbb::task_group steps;
    for (int i = 0; i < early_steps; ++i) steps.run([&make, &e = early[i]] { make(e); });
    std::expected<image::Raster, std::string> img = std::unexpected(std::string());
    tbb::this_task_arena::isolate([&] { img = drawing->draw_fitted(kCoverMaxWidth, kCoverMaxHeight, kMaxPixels, true); });
    if (img)
        tbb::parallel_invoke([&] { fitted = fit_jpeg(*img, svg.size(), quality, true, at_size); },
                             [&] {
                                 if (with_thumbnail) thumbnail = thumbnail_of(*img, {img->width, img->height});
                             });
    steps.wait();
    if (!fitted) return fitted;
    fitted->thumbnail = std::move(thumbnail);
    struct Held {
        image::SvgDrawing drawing;
        std::optional<image::Raster> full;
        std::array<std::optional<image::Raster>, kEarlyDrawn> early;
    };
    auto held = std::make_shared<Held>(std::move(*drawing), std::move(*img));
    for (int i = 0; i < kEarlyDrawn; ++i) held->early[i] = std::move(early[i].px);
    fitted->pixels = std::move(held);
    return fitted;
}

std::optional<ImageConversion> render_svg_illustration(std::string_view svg, int quality) {
    // A drawing that may fit at its full size, at some quality, is fitted as a cover is.
    if (!seldom_fits(svg.size()) || quality_steps(quality).size() < 2) return render_svg_cover(svg, quality);
    auto drawing = image::SvgDrawing::open(svg);
    if (!drawing) return std::nullopt;
    const auto full = drawing->fitted_size(kCoverMaxWidth, kCoverMaxHeight);
    if (!full) return render_svg_cover(svg, quality);
    const int q = step_quality(quality);
    // The scaling steps are tried at the steps' quality, step 0 being the full size. `over` is the last step known
    // not to fit a record (no larger one does), `fits` the first known to fit, whose bytes are kept; the step
    // wanted is the first that fits, just after the last that does not. Each step drawn lies between the two.
    int over = -1, fits = kSteps + 1;
    std::optional<std::string> fitted;
    std::optional<image::Raster> full_px;  // kept when the full size fits: its qualities are tried then
    std::vector<std::pair<int, double>> measured;  // steps drawn, with the log of their size
    for (;;) {
        if (fits == 0) break;
        if (fits == over + 1) {
            if (fits > kSteps) return std::nullopt;
            ImageConversion result;
            result.size_before = svg.size();
            result.format_changed = true;
            result.bytes = std::move(*fitted);
            result.size_after = result.bytes.size();
            result.quality = q;
            result.scaled_to = step_size(full->first, full->second, fits);
            return result;
        }
        // The next step: where the size met nearest the record's falls under it, assuming a drawing's JPEG
        // shrinks by about 0.81 a step (its area's 0.7225 to the power 0.65) until two steps drawn tell better.
        int next = kFirstDrawnStep;
        if (!measured.empty()) {
            const double cap = std::log(static_cast<double>(kMaxImageRecord));
            auto nearest = std::min_element(measured.begin(), measured.end(), [&](const auto& a, const auto& b) {
                return std::abs(a.second - cap) < std::abs(b.second - cap);
            });
            double slope = std::log(0.81);
            if (measured.size() > 1) {
                auto other = measured.begin() == nearest ? measured.begin() + 1 : measured.begin();
                if (other->first != nearest->first)
                    slope = std::clamp((nearest->second - other->second) / (nearest->first - other->first), std::log(0.5),
                                       std::log(0.95));
            }
            next = nearest->first + static_cast<int>(std::ceil((cap - nearest->second) / slope));
        }
        next = std::clamp(next, over + 1, std::min(fits, kSteps + 1) - 1);
        const auto [w, h] = step_size(full->first, full->second, next);
        auto px = drawing->draw(w, h, kMaxPixels, true);
        if (!px) return std::nullopt;
        auto bytes = encode_jpeg(*px, q);
        if (!bytes) return std::nullopt;
        measured.emplace_back(next, std::log(static_cast<double>(std::max<std::size_t>(bytes->size(), 1))));
        if (bytes->size() <= kMaxImageRecord) {
            fits = next;
            fitted = std::move(bytes);
            if (next == 0) full_px = std::move(*px);
        } else {
            over = next;
        }
    }
    // The full size fits at the steps' quality: its qualities first, as a cover's.
    const AtSize at_size = [&](int w, int h) -> std::optional<image::Raster> {
        auto smaller = drawing->draw(w, h, kMaxPixels, true);
        if (!smaller) return std::nullopt;
        return std::move(*smaller);
    };
    return fit_jpeg(*full_px, svg.size(), quality, true, at_size);
}

std::string reencode_note(const ImageConversion& c, int quality_asked) {
    std::string note = fmt::format("over {} KB, re-encoded at quality {}", kMaxImageRecord / 1024, c.quality);
    if (c.quality != quality_asked) note += fmt::format(" instead of {}", quality_asked);
    if (c.scaled_to) note += fmt::format(" and scaled down to {}x{}", c.scaled_to->first, c.scaled_to->second);
    return note;
}

std::optional<std::string> make_thumbnail(std::string_view bytes) {
    const auto size = image::dimensions(bytes);
    if (!size) return std::nullopt;
    auto img = decode(bytes, kThumbnailWidth, kThumbnailHeight);
    if (!img) return std::nullopt;
    return thumbnail_of(*img, *size);
}

std::optional<std::pair<int, int>> image_size(std::string_view bytes) {
    if (bytes.empty() || sniff_image(bytes) == ImageKind::Svg) return std::nullopt;
    auto size = image::dimensions(bytes);
    if (!size || static_cast<double>(size->first) * size->second > kMaxPixels) return std::nullopt;
    return size;
}

}  // namespace flintmoor::mobi
