#pragma once
// Plain JPEG covers without libvips. Most covers are baseline or progressive JPEGs in YCbCr, RGB or grey, with no
// colour profile but sRGB's and no rotation; libjpeg decodes those straight to the size wanted (its DCT scaling)
// and encodes the thumbnail on the calling thread. libvips hands every image to its own worker threads, which for
// the small covers of an import costs far more than the pixels and lets many importing threads wait on one another.
//
// Everything else answers nothing here and goes to libvips: other formats, CMYK, any other ICC profile, an
// orientation to apply, and any JPEG libjpeg warns about (cut short, corrupt data), so that libvips' own rules
// decide whether it is an image at all.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LibraryFS/Covers/CoverScaling.hpp"

namespace tomery::libraryfs::cover::jpeg {


// The JPEG decoded and scaled down (never up) to at most `maxSide` pixels on its longer side, its rows handed to
// `sink` as they are made. False when the image is not one this path takes (see above); the sink may have been
// begun and given rows by then, and what it holds is to be dropped. `upright`: an orientation other than the normal
// one is left to libvips; otherwise the orientation is ignored, as libvips' own decoding without rotation does.
bool decodeScaled(std::string_view encoded, int maxSide, bool upright, RowSink& sink);
// The same as one picture; absent when the image is not one this path takes.
std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright);

// Encodes the rows handed to it as a baseline JPEG of the given quality (1–100), with no metadata.
class Encoder final : public RowSink {
public:
    explicit Encoder(int quality);
    ~Encoder() override;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    bool begin(Size size) override;
    unsigned char* next() override { return row_.data(); }
    void done() override;
    // The JPEG, once every row was given; absent when encoding failed.
    std::optional<std::string> finish();

    struct State;

private:
    std::unique_ptr<State> state_;
    std::vector<unsigned char> row_;
};

}  // namespace tomery::libraryfs::cover::jpeg
