#pragma once
// Small EPUBs and images made for the preview tests.
#include "../metadata/ZipBuilder.hpp"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace previewtest {

// An EPUB 3 whose package holds `metadata` (the inner XML of its metadata element) and, when given, a cover image
// entry "images/cover.img" named by the cover-image property.
inline std::string epub(std::string_view metadata, const std::optional<std::string>& cover = std::nullopt) {
    metadatatest::ZipBuilder zip;
    zip.stored("mimetype", "application/epub+zip");
    zip.deflated("META-INF/container.xml", metadatatest::container("OEBPS/content.opf"));
    std::string manifest = "<item id=\"text\" href=\"text.xhtml\" media-type=\"application/xhtml+xml\"/>";
    if (cover) manifest += "<item id=\"cover\" href=\"images/cover.img\" media-type=\"image/jpeg\" properties=\"cover-image\"/>";
    zip.deflated("OEBPS/content.opf",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                 "version=\"3.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                 "<dc:identifier id=\"id\">urn:uuid:0</dc:identifier>" + std::string(metadata) +
                 "</metadata><manifest>" + manifest + "</manifest><spine><itemref idref=\"text\"/></spine></package>");
    zip.deflated("OEBPS/text.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Text.</p></body></html>");
    if (cover) zip.stored("OEBPS/images/cover.img", *cover);
    return zip.build();
}

inline void appendChunk(std::string& png, std::string_view type, std::string_view data) {
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    u32(static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    png += body;
    u32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A grey 8-bit PNG of the given size; its pixel data is real only when `withPixels`.
inline std::string png(std::uint32_t width, std::uint32_t height, bool withPixels = true) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((v >> shift) & 0xFF));
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
    appendChunk(png, "IHDR", header);
    std::string rows;
    if (withPixels)
        for (std::uint32_t y = 0; y < height; ++y) rows += '\0' + std::string(width, static_cast<char>(0x80));
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
             static_cast<uLong>(rows.size()));
    packed.resize(size);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", "");
    return png;
}

}  // namespace previewtest
