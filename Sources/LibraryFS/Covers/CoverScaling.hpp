#pragma once
// Covers scaled down as they are decoded: the decoder hands over its rows one by one and gets back a picture of the
// size wanted, so that the full-size pixels are never held. The scaling averages areas (a box filter with
// fractional edges), as a thumbnail's shrink does.
#include <cstdint>
#include <string>
#include <vector>

namespace tomery::libraryfs::cover {

// 8-bit RGB pixels, rows packed.
struct RGBImage {
    int width = 0;
    int height = 0;
    std::string rgb;  // width × height × 3
};

// The size of a `width` × `height` picture fitted within `maxSide` pixels on its longer side, never enlarged.
struct Size {
    int width = 0;
    int height = 0;
};
Size fittedSize(int width, int height, int maxSide);

// Shrinks a picture fed row by row, top to bottom, into `to` (never larger than `from` on either side).
class RowShrinker {
public:
    RowShrinker(Size from, Size to);

    // The next source row: `from.width` RGB pixels.
    void add(const unsigned char* row);
    // True once every source row was added.
    bool complete() const { return rowsIn_ == from_.height; }
    // The picture, once complete.
    RGBImage take();

private:
    struct Taps {
        std::vector<std::int32_t> first;    // first source index of each target index
        std::vector<std::int32_t> last;     // last source index with a share in it
        std::vector<std::int32_t> weights;  // `width` weights per target index (zero past its span), in 1/2^14
        int width = 0;
    };
    static Taps taps(int from, int to);
    void emit(const std::vector<std::int32_t>& sums);

    Size from_, to_;
    Taps across_, down_;
    std::vector<std::uint16_t> narrow_;  // a target row summed down, whole width, in 1/256 of a level
    std::vector<std::int32_t> current_, next_;
    int rowsIn_ = 0, rowsOut_ = 0;
    RGBImage image_;
};

}  // namespace tomery::libraryfs::cover
