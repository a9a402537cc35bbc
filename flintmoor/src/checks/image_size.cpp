// Pixel size of JPEG, PNG, GIF and WebP files, read from their headers.
#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Does no bounds check: the caller must know that at + 1 is inside the data. The casts stop bytes
// of 0x80 and above from being sign-extended where char is signed. Bytes 01 02 give 258.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | (static_cast<unsigned char>(b[at + 2]) << 16); }

// Hops from marker to marker until a frame header gives the size. Data that ends or loses its
// marker structure before that gives nothing.
std::optional<Size> jpeg_size(std::string_view b) {
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
        return std::nullopt;
    std::size_t pos = 2;
    while (pos + 1 < b.size()) {
        // A marker may be preceded by extra FF fill bytes, so the whole run is skipped and the
        // first other byte is the marker code.
        if (static_cast<unsigned char>(b[pos]) != 0xFF) return std::nullopt;
        while (pos < b.size() && static_cast<unsigned char>(b[pos]) == 0xFF) ++pos;
        if (pos >= b.size()) return std::nullopt;
        const unsigned char marker = static_cast<unsigned char>(b[pos++]);
        // These markers stand alone with no length field, so reading a length here would misplace
        // the next step.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        // After the end of the image or the start of scan data, no frame header can be expected.
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        if (pos + 2 > b.size()) return std::nullopt;
        const std::uint32_t length = be16(b, pos);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie within the frame header range but are not frame headers.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // Seven bytes are needed: length (2), precision (1), height (2) and width (2). Height
            // comes first.
            if (pos + 7 > b.size()) return std::nullopt;
            const std::uint32_t height = be16(b, pos + 3);
            const std::uint32_t width = be16(b, pos + 5);
            if (width == 0 || height == 0) return std::nullopt;
            return Size{width, height};
        }
        // The position is still on the length field, so adding the length lands on the next
        // marker: a field at 4 holding 16 leads to 20.
        pos += length;
    }
    return std::nullopt;
}

std::optional<Size> png_size(std::string_view b) {
    // IHDR must be the first chunk. Its type follows the 8-byte signature and a 4-byte length,
    // which puts width at 16 and height at 20.
    if (b.size() < 24 || !b.starts_with("\x89PNG\r\n\x1A\n") || b.substr(12, 4) != "IHDR") return std::nullopt;
    const std::uint32_t width = be32(b, 16), height = be32(b, 20);
    if (width == 0 || height == 0) return std::nullopt;
    return Size{width, height};
}

// Reads the logical screen size, stored low byte first, not the size of a single frame.
std::optional<Size> gif_size(std::string_view b) {
    if (b.size() < 10 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return std::nullopt;
    const std::uint32_t width = le16(b, 6), height = le16(b, 8);
    if (width == 0 || height == 0) return std::nullopt;
    return Size{width, height};
}

std::optional<Size> webp_size(std::string_view b) {
    // The furthest read below ends at byte 29, so 30 bytes cover every branch.
    if (b.size() < 30 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        // The low 14 bits hold the size; the top two are a scaling hint and are masked off.
        return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    }
    if (chunk == "VP8L") {
        if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
        // Width and height are packed as 14-bit values, each stored minus one. A packed 799 and
        // 599 give 800 by 600.
        const std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
        return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return Size{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
}

}  // namespace

// Picks the reader by file extension, and the reader then checks the signature, so a PNG named
// .jpg gives no size. An unlisted extension, an unreadable file and a bad header all give the same
// empty result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path) {
    const std::string ext = text::ascii_lower(path.extension().string());
    std::optional<Size> (*reader)(std::string_view) = nullptr;
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") {
        reader = jpeg_size;
    } else if (ext == ".png") {
        reader = png_size;
    } else if (ext == ".gif") {
        reader = gif_size;
    } else if (ext == ".webp") {
        reader = webp_size;
    } else {
        return std::nullopt;
    }
    const auto bytes = read_regular_file(path);
    if (!bytes) return std::nullopt;
    return reader(*bytes);
}

}  // namespace flintmoor::checks
