// Progressive JPEGs decoded with their scans side by side.
//
// libjpeg reads a progressive picture's scans one after another, each over every block (a refinement scan visits
// every coefficient of every block), and only then turns the blocks into pixels: for the large backdrop under an
// SVG cover that is most of the cover's time, on one thread. Here each scan is decoded on a thread of its own, a
// scan following the earlier scans of the same coefficients a batch of block rows behind, and batches become pixels
// as the last scan passes them. Only a ring of batches' coefficients is held: fresh memory is slow to touch, and the
// whole picture's coefficients take more of it than its pixels do.
//
// The pixels are libjpeg's to the bit: its accurate integer inverse DCT, its range limiting and its YCbCr
// conversion, the same whichever of its own code paths it takes. A picture this does not take is left to libjpeg
// (nothing comes back): anything but an 8-bit Huffman-coded progressive gray or YCbCr picture whose components are
// all at full resolution; restart markers; a progression that is unusual or leaves bits uncoded (libjpeg smooths
// such blocks); damaged data of any kind; values out of the range in which libjpeg's paths agree; small pictures,
// for which starting the threads takes longer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace flintmoor::image {

// 32-bit words in rows of `width`, each a native-endian 0xFFRRGGBB: a drawing's canvas's form, as libjpeg decodes
// a picture to BGRX (XRGB where the machine is big-endian).
struct Words {
    int width = 0, height = 0;
    std::unique_ptr<std::uint32_t[]> px;
};

// The picture's pixels; nothing when it is not one this takes or is over `max_pixels`.
std::optional<Words> decode_progressive_words(std::string_view bytes, double max_pixels);

}  // namespace flintmoor::image
