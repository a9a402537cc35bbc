// libFuzzer entry: the library's own PNG cover decoder on arbitrary bytes, upright and not, at a thumbnail's size
// and at full size. A picture it gives has the size it says and never grows past the size asked for.
#include "LibraryFS/Covers/PNGCovers.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace png = tomery::libraryfs::cover::png;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const int side : {96, 4096})
        for (const bool upright : {false, true})
            if (auto image = png::decodeScaled(bytes, side, upright)) {
                if (image->width <= 0 || image->height <= 0 || image->width > side || image->height > side) __builtin_trap();
                if (image->rgb.size() != static_cast<std::size_t>(image->width) * image->height * 3) __builtin_trap();
            }
    return 0;
}
