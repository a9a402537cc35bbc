// Webtoon strips: source images joined into one strip and cut again at quiet gutters.
#include "comic/comic.hpp"
#include "paths.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>


namespace flintmoor::comic {

namespace {

// Turns very tall comic images into page-sized PNG files. detect_webtoon judges from image headers
// whether the input has that shape; prepare_webtoon then loads the images and groups them into
// chunks limited by max_height. merge_strip stacks each chunk into one strip, and split_strip cuts
// it near the screen height where the rows are quiet, as measured by the grey variance computed
// here. The pages are written with numbers that run on across chunks, and their paths are returned
// in reading order.
double row_variance(const Raster& gray, int y) {
    const std::uint8_t* p = gray.row(y);
    double sum = 0, sq = 0;
    for (int x = 0; x < gray.width; ++x) {
        sum += p[x];
        sq += static_cast<double>(p[x]) * p[x];
    }
    double mean = sum / gray.width;
    return sq / gray.width - mean * mean;
}

}  // namespace

// Every page must be more than three times as high as it is wide: 800x2401 passes, 800x2400 does
// not. One page with an unreadable header is enough to answer false. The 64-bit product cannot
// overflow.
bool detect_webtoon(const std::vector<fs::path>& pages) {
    if (pages.empty()) return false;
    for (const auto& p : pages) {
        auto size = image_header_size(p);
        if (!size || !(static_cast<std::int64_t>(size->second) > 3 * static_cast<std::int64_t>(size->first))) return false;
    }
    return true;
}

// Needs at least one image. A single image is returned as it is; several are converted to RGB and
// stacked top to bottom.
Raster merge_strip(const std::vector<Raster>& images) {
    if (images.size() == 1) return images.front();
    int width = 0;
    std::int64_t height = 0;
    for (const auto& img : images) {
        width = std::max(width, img.width);
        height += img.height;
    }
    Raster first = to_rgb(images.front());
    std::uint64_t sums[3] = {};
    for (int y : {0, first.height - 1}) {
        const std::uint8_t* p = first.row(y);
        for (int x = 0; x < first.width; ++x)
            for (int c = 0; c < 3; ++c) sums[c] += p[x * 3 + c];
    }
    std::uint64_t n = 2ull * first.width;
    // The fill for narrower images is white or black, after the average colour of the first
    // image's top and bottom rows. 383 is about half of 3 x 255, so averages of 200, 200 and 200
    // sum to 600 and give white.
    std::uint8_t bg = (sums[0] / n + sums[1] / n + sums[2] / n) > 383 ? 255 : 0;
    Raster strip{width, static_cast<int>(height), 3,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, bg)};
    int y = 0;
    for (const auto& img : images) {
        Raster rgb = to_rgb(img);
        // Narrower images are centred: 700 pixels in an 800-pixel strip start at column 50.
        int x0 = (width - rgb.width) / 2;
        for (int r = 0; r < rgb.height; ++r)
            std::copy_n(rgb.row(r), static_cast<std::size_t>(rgb.width) * 3, strip.row(y + r) + static_cast<std::size_t>(x0) * 3);
        y += rgb.height;
    }
    return strip;
}

std::vector<Raster> split_strip(const Raster& strip, int screen_height) {
    const int H = screen_height;
    const int h = strip.height;
    if (h <= H) return {strip};
    // A cut may fall up to 20 percent either side of the screen height. With 1448 that is rows
    // 1159 to 1737, and the overlap is 144.
    const int lowest = H - static_cast<int>(0.2 * H);
    const int highest = H + static_cast<int>(0.2 * H);
    const int overlap = static_cast<int>(0.1 * H);
    Raster gray = to_gray(strip);
    std::vector<double> variance(h);
    for (int r = 0; r < h; ++r) variance[r] = row_variance(gray, r);

    std::vector<Raster> pages;
    int y = 0;
    // A remainder of up to 1.2 screen heights is not cut again but becomes the last page.
    while (h - y > highest) {
        double best = 0;
        int best_c = -1;
        for (int c = lowest; c <= highest && y + c < h; ++c) {
            int line = y + c;
            // Averages up to five rows around the candidate, so that a single plain row inside a
            // drawing does not pass for a gutter. At the strip's edges the window shrinks and the
            // divisor with it.
            int r0 = std::max(0, line - 2), r1 = std::min(h - 1, line + 2);
            double s = 0;
            for (int r = r0; r <= r1; ++r) s += variance[r];
            s /= (r1 - r0 + 1);
            // The strict comparison keeps the first of equal candidates, which is the one nearest
            // the top.
            if (best_c < 0 || s < best) {
                best = s;
                best_c = c;
            }
        }
        // No quiet row in range: cut at exactly one screen height and start the next page a little
        // higher, so that art sliced by the cut appears whole on one of the pages if it is small
        // enough. With H 1000 the pages start at 0 and 900. A quiet cut needs no overlap.
        if (best_c < 0 || best > 100) {
            pages.push_back(crop(strip, 0, y, strip.width, H));
            y = std::max(0, y + H - overlap);
        } else {
            pages.push_back(crop(strip, 0, y, strip.width, best_c));
            y += best_c;
        }
    }
    if (y < h) pages.push_back(crop(strip, 0, y, strip.width, h - y));
    return pages;
}

// Images that fail to load are skipped with a warning; it is an error only if none is left. The
// folder must already exist, as the pages are written straight into it.
std::expected<std::vector<fs::path>, std::string> prepare_webtoon(const std::vector<fs::path>& pages,
                                                                  const DeviceProfile& profile,
                                                                  std::uint32_t max_height, const fs::path& folder) {
    std::vector<Raster> images;
    std::uint64_t total_height = 0;
    for (const auto& p : pages) {
        auto img = load_image(p);
        if (!img) {
            fmt::print(stderr, "Warning: skipping {} ({})\n", paths::display_path(p), img.error());
            continue;
        }
        total_height += static_cast<std::uint64_t>(img->height);
        images.push_back(flatten_alpha_onto_white(std::move(*img)));
    }
    if (images.empty()) return std::unexpected("All images failed to load - no valid images to process");

    std::vector<std::vector<Raster>> chunks;
    if (total_height > max_height) {
        fmt::print(stderr, "Warning: merged strip height ({}) exceeds --max-height ({}), splitting into chunks\n",
                   total_height, max_height);
        std::uint64_t current = 0;
        for (auto& img : images) {
            // Fills each chunk until the next image would pass the limit. With a limit of 10000,
            // heights 6000, 3000 and 2000 give two chunks, 9000 and 2000. An image taller than the
            // limit is not cut but gets a chunk of its own.
            if (!chunks.empty() && !chunks.back().empty() && current + static_cast<std::uint64_t>(img.height) > max_height) {
                chunks.emplace_back();
                current = 0;
            }
            if (chunks.empty()) chunks.emplace_back();
            current += static_cast<std::uint64_t>(img.height);
            chunks.back().push_back(std::move(img));
        }
        fmt::print(stderr, "Processing {} chunks\n", chunks.size());
    } else {
        chunks.push_back(std::move(images));
    }
    images.clear();

    std::vector<fs::path> result;
    std::size_t next_number = 0;
    const bool single = chunks.size() == 1;
    for (std::size_t ci = 0; ci < chunks.size(); ++ci) {
        std::vector<Raster> split;
        {
            // The inner block ends the merged strip's life before the PNG encoding starts, so the
            // two do not hold memory at once.
            Raster strip = merge_strip(chunks[ci]);
            chunks[ci].clear();
            if (single) fmt::print(stderr, "Merged webtoon strip: {}x{}\n", strip.width, strip.height);
            else fmt::print(stderr, "Chunk {}: merged strip {}x{}\n", ci + 1, strip.width, strip.height);
            split = split_strip(strip, static_cast<int>(profile.height));
        }
        if (single) fmt::print(stderr, "Split into {} page images\n", split.size());
        else fmt::print(stderr, "Chunk {}: split into {} pages\n", ci + 1, split.size());
        std::vector<fs::path> paths(split.size());
        // Each task reports into its own slot, and the slots are read only after the loop has
        // finished, so the lowest failing page is the one reported.
        std::vector<std::string> errors(split.size());
        tbb::parallel_for(std::size_t{0}, split.size(), [&](std::size_t i) {
            paths[i] = folder / fmt::format("page_{:04}.png", next_number + i);
            auto png = encode_png(split[i]);
            if (!png) {
                errors[i] = png.error();
                return;
            }
            std::ofstream out(paths[i], std::ios::binary | std::ios::trunc);
            if (!out.write(png->data(), static_cast<std::streamsize>(png->size())) || !out.flush())
                errors[i] = fmt::format("cannot write {}", paths::display_path(paths[i]));
        });
        for (const auto& e : errors)
            if (!e.empty()) return std::unexpected(fmt::format("Failed to save webtoon page: {}", e));
        // Carried into the next chunk so its files do not overwrite the ones already written.
        next_number += split.size();
        std::stable_sort(paths.begin(), paths.end(), natural_name_less);
        result.insert(result.end(), paths.begin(), paths.end());
    }
    fmt::print(stderr, "Split webtoon into {} pages\n", result.size());
    return result;
}

}  // namespace flintmoor::comic
