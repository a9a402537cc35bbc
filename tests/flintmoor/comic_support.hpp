#pragma once
// Generated comic pages and archives for the comic tests.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comic/comic.hpp"

namespace comic_test {

using flintmoor::comic::Raster;

// A raster whose pixel (x, y) has the gray value `shade(x, y)`.
inline Raster gray_raster(int w, int h, const std::function<std::uint8_t(int, int)>& shade) {
    Raster r{w, h, 1, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) r.row(y)[x] = shade(x, y);
    return r;
}

inline std::string png_of(const Raster& r) { return flintmoor::comic::encode_png(r).value(); }

// Mean gray value of a rectangle.
inline double mean_of(const Raster& r, int x0, int y0, int w, int h) {
    auto g = flintmoor::comic::to_gray(r);
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) sum += g.row(y)[x];
    return sum / (static_cast<double>(w) * h);
}

// A page with a 2 x 2 grid of textured panels separated by white gutters `gutter` pixels wide.
inline Raster grid_page(int w, int h, int gutter) {
    return gray_raster(w, h, [=](int x, int y) -> std::uint8_t {
        bool in_gutter = std::abs(x - w / 2) < gutter / 2 || std::abs(y - h / 2) < gutter / 2;
        if (in_gutter) return 255;
        return static_cast<std::uint8_t>(((x / 3 + y / 5) % 7) * 30);
    });
}

// A stored (uncompressed) RAR 4 archive of the given files.
inline std::string rar4_stored(const std::vector<std::pair<std::string, std::string>>& files) {
    auto le16 = [](std::string& s, std::uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto le32 = [&](std::string& s, std::uint32_t v) {
        le16(s, v & 0xFFFF);
        le16(s, v >> 16);
    };
    auto block = [&](const std::string& body) {  // body starts at HEAD_TYPE
        std::string out;
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        le16(out, crc & 0xFFFF);
        out += body;
        return out;
    };
    std::string rar("Rar!\x1a\x07\x00", 7);
    std::string main;
    main.push_back('\x73');
    le16(main, 0);
    le16(main, 13);
    le16(main, 0);
    le32(main, 0);
    rar += block(main);
    for (const auto& [name, data] : files) {
        std::string h;
        h.push_back('\x74');
        le16(h, 0x8000);
        le16(h, static_cast<std::uint32_t>(32 + name.size()));
        le32(h, static_cast<std::uint32_t>(data.size()));
        le32(h, static_cast<std::uint32_t>(data.size()));
        h.push_back('\x03');  // Unix host
        le32(h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
        le32(h, (40u << 25) | (1u << 21) | (1u << 16));  // 2020-01-01 as a DOS time
        h.push_back(20);                                // version 2.0 to extract
        h.push_back('\x30');                            // stored
        le16(h, static_cast<std::uint32_t>(name.size()));
        le32(h, 0100644);
        h += name;
        rar += block(h);
        rar += data;
    }
    rar += std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
    return rar;
}

}  // namespace comic_test
