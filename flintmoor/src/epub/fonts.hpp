#pragma once
// Font paths, embedded and caller-supplied font faces, and font de-obfuscation.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::opf {
struct Package;
}

namespace flintmoor::fonts {


// What FreeType reads from a font file.
struct FontInfo {
    std::string family;
    int weight = 400;     // OS/2 weight class (100..1000)
    bool italic = false;  // italic or oblique
};

// One font face the build may embed.
struct FontFace {
    std::string family;
    int weight = 400;
    bool italic = false;
    std::vector<std::uint8_t> data;  // the plain (de-obfuscated) font file
    std::filesystem::path path;      // the file it was read from
    std::string href;                // manifest href (faces of a package), else empty
    std::string media_type;          // manifest media type (faces of a package), else empty

    std::string style() const { return italic ? "italic" : "normal"; }
};

// Largest font file read.
inline constexpr std::uintmax_t kMaxFontBytes = 64ull << 20;

// Family, weight and style of a static TrueType/OpenType font.
std::expected<FontInfo, std::string> inspect_font(std::span<const std::uint8_t> bytes);

// The `--embed-font` files, in the order given, each inspected; `family_override` (when given)
// replaces every face's family and must not be empty.
std::expected<std::vector<FontFace>, std::string> inspect_embed_font(
    const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& family_override);

// True for manifest items that declare a font (by media type, or by extension for generic types).
bool is_font_item(std::string_view href, std::string_view media_type);

// The fonts that a package's manifest declares, in manifest order, with what FreeType reads from
// them. Files that are missing, outside the package or unreadable by FreeType are left out.
std::vector<FontFace> package_fonts(const opf::Package& package);

// How a font file is wrapped: a plain sfnt (or anything else), WOFF 1.0 or WOFF 2.0.
enum class FontWrapping { None, Woff, Woff2 };
FontWrapping font_wrapping(std::string_view bytes);

// The sfnt inside a WOFF 1.0 file: its tables inflated where stored compressed, laid out in the order the
// file stores them with a table directory sorted by tag, each table padded to 4 bytes, checksums as the
// file gives them. Refuses files whose header, directory or table lengths disagree, or whose font would be
// over kMaxFontBytes.
std::expected<std::string, std::string> unwrap_woff(std::string_view woff);

// Font obfuscation of OCF: IDPF (key from the unique identifier, first 1040 bytes) and Adobe
// (key from the urn:uuid identifier, first 1024 bytes). XOR is its own inverse.
inline constexpr std::string_view kIdpfObfuscation = "http://www.idpf.org/2008/embedding";
inline constexpr std::string_view kAdobeObfuscation = "http://ns.adobe.com/pdf/enc#RC";
void deobfuscate_idpf(std::span<std::uint8_t> bytes, std::string_view unique_identifier);
// False when the identifier holds no 128-bit UUID (the bytes are left unchanged).
bool deobfuscate_adobe(std::span<std::uint8_t> bytes, std::string_view identifier);

}  // namespace flintmoor::fonts
