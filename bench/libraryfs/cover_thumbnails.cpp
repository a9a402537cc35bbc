// Thumbnails for 200 covers (covers per second) against decoding the same covers alone.
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"

namespace fs = std::filesystem;
using tomery::libraryfs::CoverThumbnails;

namespace {

// A cover-like JPEG, `width` × `height`: a gradient under blurred noise (pure noise would make entropy decoding
// the whole cost, which no real cover does).
std::string makeCover(int width, int height, int seed) {
    // Each libvips call hands back a new image and leaves its input alone, so every intermediate
    // has a pointer of its own here, to be released at the end.
    VipsImage *raw = nullptr, *noise = nullptr, *gradient = nullptr, *sum = nullptr, *bytes = nullptr, *rgb = nullptr;
    vips_gaussnoise(&raw, width, height, "sigma", 60.0, "mean", 0.0, "seed", seed, nullptr);
    vips_gaussblur(raw, &noise, 3.0, nullptr);
    vips_xyz(&gradient, width, height, nullptr);
    VipsImage* x = nullptr;
    vips_extract_band(gradient, &x, 0, nullptr);
    VipsImage* scaledX = nullptr;
    // Turns the x coordinate into a ramp over the byte range: at width 1200 the last column, x =
    // 1199, becomes about 254.8.
    vips_linear1(x, &scaledX, 255.0 / width, 0.0, nullptr);
    vips_add(noise, scaledX, &sum, nullptr);
    // Noise added to the ramp goes below 0 at the left edge and above 255 at the right; the cast
    // clips such values instead of wrapping them round.
    vips_cast_uchar(sum, &bytes, nullptr);
    VipsImage* bands[] = {bytes, bytes, bytes};
    vips_bandjoin(bands, &rgb, 3, nullptr);
    // The joined bands are three equal grey ones; the tag marks them as colour, so the JPEG is
    // saved as a colour cover.
    rgb->Type = VIPS_INTERPRETATION_sRGB;
    void* buffer = nullptr;
    std::size_t length = 0;
    vips_jpegsave_buffer(rgb, &buffer, &length, "Q", 90, nullptr);
    std::string jpeg(static_cast<const char*>(buffer), length);
    g_free(buffer);
    // The array above only borrows `bytes`, so that image is released once although it was used
    // three times.
    for (VipsImage* image : {raw, noise, gradient, x, scaledX, sum, bytes, rgb}) g_object_unref(image);
    return jpeg;
}

bool decodeOnly(const std::string& encoded) {
    VipsImage* image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", "access",
                                                  VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) return false;
    std::size_t size = 0;
    // libvips opens an image lazily, so this call is what decodes the pixels; stopping after the
    // open would time little more than the header.
    void* memory = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    g_free(memory);
    return memory != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int covers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // Has to come before makeCover, which already calls libvips.
    if (!tomery::libraryfs::cover::startVips()) {
        std::fprintf(stderr, "libvips does not start\n");
        return 1;
    }
    std::vector<std::string> sources;
    // Ten sizes from 1200 × 1800 to 1560 × 2340, each with its own noise seed; the average is 1380
    // × 2070.
    for (int i = 0; i < 10; ++i) sources.push_back(makeCover(1200 + 40 * i, 1800 + 60 * i, i + 1));
    const fs::path folder = fs::temp_directory_path() / ("tomery-cover-bench-" + std::to_string(getpid()));
    CoverThumbnails thumbnails(folder / "Covers");

    bench::Stopwatch watch;
    // Both timed loops go through the ten sources in the same order, so cover 10 is source 0 again
    // and both sides decode the same work.
    for (int i = 0; i < covers; ++i)
        if (!decodeOnly(sources[static_cast<std::size_t>(i) % sources.size()])) return 1;
    const double decodeSeconds = watch.seconds();

    watch.restart();
    for (int i = 0; i < covers; ++i) {
        auto written = thumbnails.write(sources[static_cast<std::size_t>(i) % sources.size()], i + 1);
        // Two ways to fail: the call itself reports an error, or it succeeds with a false answer.
        // Either ends the run, as a skipped cover would make the rate look better.
        if (!written || !*written) {
            std::fprintf(stderr, "thumbnail %d failed\n", i + 1);
            return 1;
        }
        // The importer flushes a batch's thumbnails before it records them.
        if ((i + 1) % 24 == 0 || i + 1 == covers) thumbnails.flush();
    }
    // The loop flushes after the last cover too, so the time includes the final flush.
    const double thumbnailSeconds = watch.seconds();

    std::printf("%d covers of about 1400 x 2100 pixels (JPEG)\n", covers);
    bench::printRatio("thumbnails written, covers/s", covers / thumbnailSeconds, covers / decodeSeconds,
                      "covers/s");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
