#include "epub/fonts.hpp"

#include "digest.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace flintmoor::fonts {
namespace fs = std::filesystem;

namespace {

// Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. An odd last byte is ignored.
std::string utf16be_to_utf8(const FT_Byte* s, FT_UInt len) {
    std::string out;
    for (FT_UInt i = 0; i + 1 < len; i += 2) {
        char32_t u = static_cast<char32_t>((s[i] << 8) | s[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < len) {
            char32_t lo = static_cast<char32_t>((s[i + 2] << 8) | s[i + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                // Steps over the low half; the loop's own step of 2 covers the high half.
                i += 2;
            }
        }
        text::append_utf8(out, u);
    }
    return out;
}

// Family from the name table: typographic family (16), else family (1); Windows English first.
std::string sfnt_family(FT_Face face) {
    std::string best;
    // Starts below the lowest real score, which is 0 for a non-English Macintosh family name, so
    // even that name is taken when nothing else is found.
    int best_score = -1;
    FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName name;
        if (FT_Get_Sfnt_Name(face, i, &name) != 0) continue;
        if (name.name_id != TT_NAME_ID_TYPOGRAPHIC_FAMILY && name.name_id != TT_NAME_ID_FONT_FAMILY) continue;
        std::string text;
        // The 10 outweighs platform and language, which add 4 at most: a typographic name in any
        // language beats a plain family name in Windows English.
        int score = name.name_id == TT_NAME_ID_TYPOGRAPHIC_FAMILY ? 10 : 0;
        if (name.platform_id == TT_PLATFORM_MICROSOFT &&
            (name.encoding_id == TT_MS_ID_UNICODE_CS || name.encoding_id == TT_MS_ID_SYMBOL_CS)) {
            text = utf16be_to_utf8(name.string, name.string_len);
            score += name.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES ? 4 : 2;
        } else if (name.platform_id == TT_PLATFORM_APPLE_UNICODE) {
            text = utf16be_to_utf8(name.string, name.string_len);
            score += 2;
        } else if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == TT_MAC_ID_ROMAN) {
            // Keeps the ASCII bytes, which read the same in UTF-8; higher Mac Roman bytes would
            // need a mapping table.
            for (FT_UInt k = 0; k < name.string_len; ++k)
                if (name.string[k] < 0x80) text.push_back(static_cast<char>(name.string[k]));
            score += name.language_id == TT_MAC_LANGID_ENGLISH ? 1 : 0;
        } else {
            continue;
        }
        text = std::string(text::trim_ascii(text));
        // The strict comparison lets the first of equally scored names win, and a name that is
        // blank after trimming cannot displace a usable one.
        if (!text.empty() && score > best_score) {
            best = text;
            best_score = score;
        }
    }
    return best;
}

// Owns one FreeType library for the length of a scope. lib stays null when start-up fails, so
// users test it before opening a face.
struct Library {
    FT_Library lib = nullptr;
    Library() { FT_Init_FreeType(&lib); }
    ~Library() {
        if (lib) FT_Done_FreeType(lib);
    }
};

// Loads the whole file or gives an error text. The size is checked before the buffer is allocated,
// and a file that yields fewer bytes than file_size reported counts as a failure. An empty file
// gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> read_font_file(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("cannot read font {}: {}", path.string(), ec.message()));
    if (size > kMaxFontBytes)
        return std::unexpected(fmt::format("font {} is larger than {} bytes", path.string(), kMaxFontBytes));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data(size);
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))
        return std::unexpected(fmt::format("cannot read font {}: {}", path.string(),
                                           std::error_code(errno, std::generic_category()).message()));
    return data;
}

// Looks only at the four-byte tag, once there is room for a 12-byte sfnt header. Font collections
// and WOFF files carry other tags and fail. A variable font passes, which is why
// inspect_embed_font tests for that separately.
bool is_static_sfnt(std::span<const std::uint8_t> b) {
    if (b.size() < 12) return false;
    std::uint32_t tag = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return tag == 0x00010000u || tag == 0x4F54544Fu /* OTTO */ || tag == 0x74727565u /* true */;
}

}  // namespace

// Opens face 0 directly on the caller's bytes, which FreeType does not copy, so they must stay in
// place until FT_Done_Face. Everything returned is copied out of the face before that call.
std::expected<FontInfo, std::string> inspect_font(std::span<const std::uint8_t> bytes) {
    Library library;
    if (!library.lib) return std::unexpected(std::string("FreeType could not be started"));
    FT_Face face = nullptr;
    auto err = FT_New_Memory_Face(library.lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
    if (err != 0 || !face) return std::unexpected(fmt::format("FreeType cannot read the font (error {})", err));
    FontInfo info;
    // The scored name table lookup goes first; FreeType's own family_name serves when that finds
    // nothing or the font is not an sfnt.
    info.family = FT_IS_SFNT(face) ? sfnt_family(face) : std::string();
    if (info.family.empty() && face->family_name) info.family = std::string(text::trim_ascii(face->family_name));
    info.italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    // A first value from the style flag, replaced below when the OS/2 table holds a weight from 1
    // to 1000.
    info.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    // FreeType marks a missing OS/2 table with version 0xFFFF.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
        if (os2->usWeightClass >= 1 && os2->usWeightClass <= 1000) info.weight = os2->usWeightClass;
        // Bit 0 means italic and bit 9 oblique. They can add to the style flag's answer but not
        // clear it.
        if (os2->fsSelection & ((1u << 0) | (1u << 9))) info.italic = true;
    }
    FT_Done_Face(face);
    if (info.family.empty()) return std::unexpected(std::string("the font has no family name"));
    return info;
}

// Gives a face for every path or the error of the first that fails, never a partial list. The
// override is tested before any file is read.
std::expected<std::vector<FontFace>, std::string> inspect_embed_font(const std::vector<fs::path>& paths,
                                                                     const std::optional<std::string>& family_override) {
    if (family_override && text::trim_ascii(*family_override).empty())
        return std::unexpected(std::string("--font-family must not be empty"));
    std::vector<FontFace> out;
    for (const auto& path : paths) {
        auto data = read_font_file(path);
        if (!data) return std::unexpected(data.error());
        if (!is_static_sfnt(*data))
            return std::unexpected(fmt::format("{} is not a TrueType or OpenType font", path.string()));
        {
            // This scope closes the test library before inspect_font starts its own. A face that
            // does not open here is left for inspect_font to report.
            Library library;
            FT_Face face = nullptr;
            if (library.lib &&
                FT_New_Memory_Face(library.lib, data->data(), static_cast<FT_Long>(data->size()), 0, &face) == 0) {
                bool variable = FT_HAS_MULTIPLE_MASTERS(face);
                FT_Done_Face(face);
                if (variable)
                    return std::unexpected(fmt::format("{} is a variable font; embed a static TTF/OTF instance", path.string()));
            }
        }
        auto info = inspect_font(*data);
        if (!info) return std::unexpected(fmt::format("cannot read font {}: {}", path.string(), info.error()));
        FontFace f;
        f.family = family_override ? std::string(text::trim_ascii(*family_override)) : info->family;
        f.weight = info->weight;
        f.italic = info->italic;
        // Moves the bytes instead of copying them, so this has to come after inspect_font has read
        // them.
        f.data = std::move(*data);
        f.path = path;
        out.push_back(std::move(f));
    }
    return out;
}

// The search for "font" also catches types such as application/x-font-ttf; the OpenType one lacks
// that word and is named in full. The extension decides for every type that fails this test, not
// just generic ones, and a query or fragment is cut first: A.TTF?v=2 is tested as a.ttf.
bool is_font_item(std::string_view href, std::string_view media_type) {
    auto mt = text::ascii_lower(text::trim_ascii(media_type));
    if (mt.starts_with("font/") || mt.find("font") != std::string::npos || mt == "application/vnd.ms-opentype")
        return true;
    auto h = text::ascii_lower(href);
    if (auto q = h.find_first_of("?#"); q != std::string::npos) h.resize(q);
    return h.ends_with(".ttf") || h.ends_with(".otf") || h.ends_with(".woff") || h.ends_with(".woff2");
}

std::vector<FontFace> package_fonts(const opf::Package& package) {
    std::vector<FontFace> out;
    for (const auto& item : package.manifest_items) {
        if (!is_font_item(item.href, item.media_type)) continue;
        auto path = opf::resolve_file(package, item.href);
        if (!path) continue;
        auto data = read_font_file(*path);
        if (!data) continue;
        auto info = inspect_font(*data);
        if (!info) continue;
        FontFace f;
        f.family = info->family;
        f.weight = info->weight;
        f.italic = info->italic;
        f.data = std::move(*data);
        f.path = *path;
        f.href = item.href;
        f.media_type = item.media_type;
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

// Does no bounds check: the caller must make sure that at + 4 bytes exist. The cast to an unsigned
// byte comes first because char may be signed, and 0xFF would otherwise widen to 0xFFFFFFFF.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

// Overwrites four existing bytes, high byte first; out must already be long enough.
void put32(std::string& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v);
}

// Byte sizes of the fixed records: the WOFF header and one WOFF directory entry, then the sfnt
// header and one sfnt directory entry.
constexpr std::size_t kWoffHeader = 44;
constexpr std::size_t kWoffEntry = 20;
constexpr std::size_t kSfntHeader = 12;
constexpr std::size_t kSfntEntry = 16;

}  // namespace

FontWrapping font_wrapping(std::string_view bytes) {
    if (bytes.starts_with("wOFF")) return FontWrapping::Woff;
    if (bytes.starts_with("wOF2")) return FontWrapping::Woff2;
    return FontWrapping::None;
}

// Works in two passes: the first checks every directory entry and adds up the output size, the
// second writes the font. No output is allocated until all lengths agree, so the second pass can
// write without bounds checks of its own.
std::expected<std::string, std::string> unwrap_woff(std::string_view woff) {
    // The minimum size also makes each fixed-offset header read below fall inside the data.
    if (woff.size() < kWoffHeader || font_wrapping(woff) != FontWrapping::Woff)
        return std::unexpected(std::string("not a WOFF file"));
    if (woff.size() > kMaxFontBytes) return std::unexpected(fmt::format("the WOFF file is larger than {} bytes", kMaxFontBytes));
    const std::uint32_t flavor = be32(woff, 4);
    if (be32(woff, 8) != woff.size())
        return std::unexpected(fmt::format("the WOFF header gives a length of {} bytes, the file has {}", be32(woff, 8), woff.size()));
    const std::size_t tables = be16(woff, 12);
    if (tables == 0) return std::unexpected(std::string("the WOFF file has no tables"));
    if (be16(woff, 14) != 0) return std::unexpected(std::string("the WOFF header's reserved field is not zero"));
    const std::uint64_t total = be32(woff, 16);
    // Limits the size the header announces before it is used to allocate the output.
    if (total > kMaxFontBytes) return std::unexpected(fmt::format("the unwrapped font would be larger than {} bytes", kMaxFontBytes));
    const std::uint64_t directory_end = kWoffHeader + std::uint64_t{tables} * kWoffEntry;
    if (directory_end > woff.size()) return std::unexpected(std::string("the WOFF table directory runs past the end of the file"));

    struct Table {
        std::uint32_t tag, offset, comp_length, orig_length, checksum;
    };
    std::vector<Table> list;
    list.reserve(tables);
    // The sfnt holds its header, its directory and each table padded to 4 bytes: that must be the size the
    // header announces.
    std::uint64_t expected = kSfntHeader + std::uint64_t{tables} * kSfntEntry;
    for (std::size_t i = 0; i < tables; ++i) {
        const std::size_t at = kWoffHeader + i * kWoffEntry;
        Table t{be32(woff, at), be32(woff, at + 4), be32(woff, at + 8), be32(woff, at + 12), be32(woff, at + 16)};
        // Strictly rising tags also rule out duplicates, and the output directory can then keep
        // this order.
        if (!list.empty() && t.tag <= list.back().tag)
            return std::unexpected(std::string("the WOFF table directory is not sorted by tag"));
        // The sum is done in 64 bits, since two 32-bit values could wrap round and seem to fit.
        if (t.offset < directory_end || std::uint64_t{t.offset} + t.comp_length > woff.size())
            return std::unexpected(fmt::format("WOFF table {} lies outside the file", i));
        if (t.comp_length > t.orig_length)
            return std::unexpected(fmt::format("WOFF table {} is longer compressed than its original", i));
        // Rounds up to a multiple of 4: a length of 10 becomes 13 with the low two bits cleared,
        // which is 12.
        expected += (std::uint64_t{t.orig_length} + 3) & ~std::uint64_t{3};
        // Stops early once the tables exceed the announced size; the comparison after the loop
        // then reports it.
        if (expected > total) break;
        list.push_back(t);
    }
    if (expected != total)
        return std::unexpected(fmt::format("the WOFF header gives an sfnt size of {} bytes, its tables make {}", total, expected));

    // The zero fill supplies the padding bytes between tables, which are not written later.
    std::string sfnt(static_cast<std::size_t>(total), '\0');
    std::uint16_t power = 1, log2 = 0;
    // Finds the largest power of two not above the table count, for the sfnt search fields. With
    // 10 tables power is 8 and log2 is 3, so the fields become 128, 3 and 160 - 128 = 32.
    while (power * 2u <= tables) {
        power = static_cast<std::uint16_t>(power * 2);
        ++log2;
    }
    put32(sfnt, 0, flavor);
    put16(sfnt, 4, static_cast<std::uint16_t>(tables));
    put16(sfnt, 6, static_cast<std::uint16_t>(power * kSfntEntry));
    put16(sfnt, 8, log2);
    put16(sfnt, 10, static_cast<std::uint16_t>(tables * kSfntEntry - power * kSfntEntry));
    // Table data in the order the WOFF file stores it, which is the original font's order; an empty table
    // sharing its offset with another comes first.
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // An empty table gives false in the pair's second place, and false sorts before true. Full
    // ties stay in tag order because the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(list[a].offset, list[a].orig_length != 0) < std::pair(list[b].offset, list[b].orig_length != 0);
    });
    std::size_t at = kSfntHeader + list.size() * kSfntEntry;
    for (std::size_t i : order) {
        const auto& t = list[i];
        // The entry's place follows the tag index i, while at follows the storage order, so
        // directory and data may be ordered differently.
        const std::size_t entry = kSfntHeader + i * kSfntEntry;
        put32(sfnt, entry, t.tag);
        put32(sfnt, entry + 4, t.checksum);
        put32(sfnt, entry + 8, static_cast<std::uint32_t>(at));
        put32(sfnt, entry + 12, t.orig_length);
        const auto data = woff.substr(t.offset, t.comp_length);
        // In WOFF, equal lengths mean that the table is stored uncompressed.
        if (t.comp_length == t.orig_length) {
            std::memcpy(sfnt.data() + at, data.data(), data.size());
        } else {
            // size goes in as the room available and comes back as the bytes written. The limit
            // keeps a table from spilling into its neighbour, and the check below refuses one that
            // inflates to less.
            uLongf size = t.orig_length;
            const int rc = uncompress(reinterpret_cast<Bytef*>(sfnt.data() + at), &size, reinterpret_cast<const Bytef*>(data.data()),
                                      static_cast<uLong>(data.size()));
            if (rc != Z_OK || size != t.orig_length)
                return std::unexpected(fmt::format("WOFF table {} does not decompress to its {} bytes", i, t.orig_length));
        }
        at += (t.orig_length + 3u) & ~std::size_t{3};
    }
    return sfnt;
}

// Works in place, and a second call with the same identifier restores the bytes. The four
// whitespace characters are removed anywhere in the identifier, not just at its ends, before
// hashing. The 20-byte SHA-1 key repeats 52 times over 1040 bytes; a shorter font is covered to
// its end.
void deobfuscate_idpf(std::span<std::uint8_t> bytes, std::string_view unique_identifier) {
    std::string id;
    for (char c : unique_identifier)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') id.push_back(c);
    const auto key = digest::sha1(id);
    for (std::size_t i = 0; i < bytes.size() && i < 1040; ++i) bytes[i] ^= key[i % key.size()];
}

// Accepts the UUID with or without the urn:uuid: prefix, hyphens, colons and braces. Any other
// character, or a digit count other than 32, returns false before the bytes are touched.
bool deobfuscate_adobe(std::span<std::uint8_t> bytes, std::string_view identifier) {
    std::string id(text::trim_ascii(identifier));
    if (text::ascii_lower(id).starts_with("urn:uuid:")) id = id.substr(9);
    std::string hex;
    for (char c : id) {
        if (c == '-' || c == ':' || c == '{' || c == '}') continue;
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
        hex.push_back(c);
    }
    if (hex.size() != 32) return false;
    std::uint8_t key[16];
    // Each pair of digits makes one key byte, so 1f gives 31. stoi cannot throw here, as hex holds
    // exactly 32 checked digits.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
    for (std::size_t i = 0; i < bytes.size() && i < 1024; ++i) bytes[i] ^= key[i % 16];
    return true;
}

}  // namespace flintmoor::fonts
