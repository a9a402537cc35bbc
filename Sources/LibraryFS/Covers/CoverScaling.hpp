#pragma once
// Covers scaled down as they are decoded: the decoder hands over its rows one by one and the rows of the size wanted
// go on as they are made (to a picture, or straight to an encoder), so that the full-size pixels are never held.
// The scaling averages areas (a box filter with fractional edges), as a thumbnail's shrink does.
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

// Takes a picture's rows of 8-bit RGB pixels as they are made, top to bottom.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The picture's size, before any row; false when its rows can't be taken.
    virtual bool begin(Size size) = 0;
    // Where the next row is written (`size.width` pixels); `done` follows once it is.
    virtual unsigned char* next() = 0;
    virtual void done() = 0;
};

// The rows gathered into one picture.
class ImageRows final : public RowSink {
public:
    bool begin(Size size) override;
    unsigned char* next() override;
    void done() override { ++rows_; }
    // The picture; rows never written are black.
    RGBImage take();

private:
    RGBImage image_;
    int rows_ = 0;
};

// Shrinks a picture fed row by row, top to bottom, into `to` (never larger than `from` on either side), handing
// each row of `to` to `sink` (begun on `to` by the caller) as soon as it is made.
class RowShrinker {
public:
    RowShrinker(Size from, Size to, RowSink& sink);

    // The next source row: `from.width` pixels of three bytes, red, green and blue.
    void add(const unsigned char* rgb);
    // The same from pixels of four bytes, the fourth unused.
    void addRGBX(const unsigned char* rgbx);
    // True once every source row was added.
    bool complete() const { return rowsIn_ == from_.height; }

private:
    void emit();

    Size from_, to_;
    // Down: each target row's first source row, the last one with a share in it, and `downWidth_` shares from the
    // first on, in 1/256 (zero past its span).
    std::vector<std::int32_t> downFirst_, downLast_;
    std::vector<std::uint16_t> downWeights_;
    int downWidth_ = 1;
    // Across: each target pixel's first source pixel and `acrossWidth_` shares, in 1/256 of one, each share four
    // times over (one for each channel and one unused: a pixel is taken as four floats, the fourth the next
    // pixel's red), two pixels' shares of a tap side by side; the vector's storage is aligned for four floats at a
    // time.
    std::vector<std::int32_t> acrossFirst_;
    std::vector<float> acrossWeights_;
    int acrossWidth_ = 1;
    // The target row being summed down and the next, whole width, in 1/256 of a level.
    std::vector<std::uint16_t> current_, next_;
    std::vector<float> levels_;  // the finished row summed down, as floats for the sums across, and one more
    std::vector<unsigned char> packed_;  // a row of four-byte pixels packed to three
    int rowsIn_ = 0, rowsOut_ = 0;
    RowSink& sink_;
};

}  // namespace tomery::libraryfs::cover
