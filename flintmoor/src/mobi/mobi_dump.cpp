// The structural dump: PalmDB header, record list, record 0 sections with their EXTH records, HUFF/CDIC
// headers and the INDX records with their TAGX, ORDT, IDXT tables and decoded entries.
#include "mobi/mobi_dump.hpp"
#include "paths.hpp"
#include "text.hpp"

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "mobi/exth.hpp"
#include "mobi/huffcdic.hpp"
#include "lookup/orth_reader.hpp"
#include "mobi/mobi_rewrite.hpp"

#include <fmt/core.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace flintmoor::mobi_dump {
namespace {

// Record count sits at 76 and the record list starts right at 78, with 8 bytes per record, so
// record j has its offset word at 78 + 8 * j.
constexpr std::size_t kPalmHeader = 78;
// Index fields use this value for "no such record"; index_text prints it as NONE.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Big-endian read that yields 0 when the two bytes don't fit, so a caller can't tell a missing
// field from a stored zero. Offsets are 64-bit on purpose: a 32-bit field near 0xFFFFFFFF plus a
// small constant doesn't wrap round and pass the bounds test.
std::uint16_t u16_at(std::string_view s, std::uint64_t at) {
    if (at + 2 > s.size()) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
// Same rule as u16_at, but the caller may choose what a missing field reads as. Index fields near
// the end of the MOBI header pass kNone, since 0 would look like a real record number.
std::uint32_t u32_at(std::string_view s, std::uint64_t at, std::uint32_t absent = 0) {
    if (at + 4 > s.size()) return absent;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}
// The length test comes first because substr throws when the start lies past the end. An offset
// taken straight from a file field can therefore be handed in without a check.
bool has_at(std::string_view s, std::uint64_t at, std::string_view magic) {
    return at + magic.size() <= s.size() && s.substr(at, magic.size()) == magic;
}

std::string hex_bytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Looks at the first four bytes at most: printable ASCII comes back quoted, everything else as
// hex. Shorter input is shown whole in hex, so an empty record gives a bare 0x.
std::string magic(std::string_view bytes) {
    if (bytes.size() < 4) return hex_bytes(bytes);
    const std::string_view head = bytes.substr(0, 4);
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
    // (they exceed 0x7E).
    if (std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return "\"" + std::string(head) + "\"";
    return hex_bytes(head);
}

std::string index_text(std::uint32_t v) { return v == kNone ? std::string("NONE") : std::to_string(v); }

// Place of one record in the file. The default is invalid, and bytes_of in dump_bytes turns an
// invalid span into an empty view.
struct Span {
    std::size_t start = 0;
    std::size_t length = 0;
    bool valid = false;
};

// ---- EXTH

using Exth = exth::Record;

// Labels for the dump only; the numeric type is part of the output key as well, so records that
// share the name "unknown" can still be told apart.
const char* exth_name(std::uint32_t type) {
    switch (type) {
        case 100: return "creator";
        case 101: return "publisher";
        case 103: return "description";
        case 104: return "isbn";
        case 105: return "subject";
        case 106: return "publishingdate";
        case 108: return "contributor";
        case 109: return "rights";
        case 112: return "source";
        case 113: return "asin";
        case 114: return "versionnumber";
        case 115: return "sample";
        case 116: return "startreading";
        case 117: return "adult";
        case 118: return "retail_price";
        case 119: return "retail_price_currency";
        case 121: return "kf8boundary";
        case 125: return "kf8_count_resources_fonts";
        case 129: return "kf8_thumbnail_uri";
        case 131: return "kf8_unknown131";
        case 201: return "coveroffset";
        case 202: return "thumboffset";
        case 203: return "hasfakecover";
        case 204: return "creatorsoftware";
        case 205: return "creatormajor";
        case 206: return "creatorminor";
        case 207: return "creatorbuild";
        case 208: return "watermark";
        case 209: return "tamperkey";
        case 300: return "fontsignature";
        case 401: return "clippinglimit";
        case 402: return "publisherlimit";
        case 403: return "unknown403";
        case 404: return "ttsdisable";
        case 406: return "rental_expiration";
        case 450: return "unknown450";
        case 451: return "unknown451";
        case 452: return "unknown452";
        case 453: return "unknown453";
        case 501: return "cde_content_type";
        case 502: return "lastupdatetime";
        case 503: return "updatedtitle";
        case 504: return "asin2";
        case 524: return "language";
        case 525: return "writingmode";
        case 526: return "nominalpagecount";
        case 527: return "pageprogressiondirection";
        case 528: return "overrideslhfeatures";
        case 529: return "originalsourcedesc";
        case 534: return "inputsourcetype";
        case 535: return "creatorbuildrev";
        case 536: return "containerinfo";
        case 538: return "originalresolution";
        case 542: return "unknown542";
        default: return "unknown";
    }
}

// Types whose value is printed as a big-endian integer, provided it is exactly four bytes long. No
// type is in both this list and text_type, so a number of another length ends up as hex in
// section_lines.
bool number_type(std::uint32_t t) {
    return t == 115 || t == 116 || t == 121 || t == 125 || t == 131 || (t >= 201 && t <= 207) ||
           (t >= 401 && t <= 404) || t == 406 || t == 502 || t == 526;
}
// Types printed as a quoted string when the bytes are valid UTF-8. Types that have a name but are
// in neither list, such as 209 or 300, are shown as hex.
bool text_type(std::uint32_t t) {
    return t == 100 || t == 101 || (t >= 103 && t <= 106) || t == 108 || t == 109 || t == 112 || t == 113 ||
           (t >= 117 && t <= 119) || t == 129 || t == 208 || t == 501 || t == 503 || t == 504 || t == 524 ||
           t == 525 || t == 527 || t == 529 || (t >= 534 && t <= 536) || t == 538;
}

// The EXTH records as the dump reads them: within the block, stopping at the first bad one.
std::optional<std::vector<Exth>> read_exth(std::string_view rec) {
    // The header length at 20 counts from byte 16, where "MOBI" stands, so EXTH begins at h + 16.
    // With a header length of 232 that is byte 248. The 28 in the size test is those 16 bytes plus
    // the 12 of the EXTH magic, length and count.
    const std::uint64_t h = u32_at(rec, 20);
    if (rec.size() < h + 28 || !has_at(rec, h + 16, "EXTH")) return std::nullopt;
    return exth::read_block(rec, h + 16).records;
}

// Appends the PalmDOC, MOBI and EXTH lines of one header record. dump_bytes calls it for record 0
// and again for the KF8 boundary record. It has already refused a record 0 that is too small or
// lacks "MOBI", so the two early exits matter for the KF8 call.
void section_lines(std::string& out, std::string_view rec, std::string_view s, std::uint32_t r) {
    const std::size_t L = rec.size();
    // 40 bytes cover the fields up to file_version at 36, and also keep the substr at 16 below
    // from throwing.
    if (L < 40) {
        out += fmt::format("{}.error = \"record {} too small for PalmDOC+MOBI header ({} bytes)\"\n", s, r, L);
        return;
    }
    const std::uint16_t compression = u16_at(rec, 0);
    // 17480 is 0x4448, the ASCII letters "DH" read as a big-endian number.
    const char* name = compression == 1 ? "none" : compression == 2 ? "palmdoc" : compression == 17480 ? "huffdic" : "unknown";
    out += fmt::format("palmdoc.compression = {}\n", compression);
    out += fmt::format("palmdoc.compression_name = \"{}\"\n", name);
    out += fmt::format("palmdoc.text_length = {}\n", u32_at(rec, 4));
    out += fmt::format("palmdoc.text_record_count = {}\n", u16_at(rec, 8));
    out += fmt::format("palmdoc.text_record_size = {}\n", u16_at(rec, 10));
    out += fmt::format("palmdoc.encryption = {}\n", u16_at(rec, 12));
    if (rec.substr(16, 4) != "MOBI") {
        out += fmt::format("{}.mobi.identifier_raw = {}\n", s, magic(rec.substr(16, 4)));
        return;
    }
    auto dec = [&](const char* key, std::uint32_t v) { out += fmt::format("mobi.{} = {}\n", key, v); };
    auto idx = [&](const char* key, std::uint32_t v) { out += fmt::format("mobi.{} = {}\n", key, index_text(v)); };
    auto hex = [&](const char* key, std::uint32_t v) { out += fmt::format("mobi.{} = 0x{:08X}\n", key, v); };
    out += "mobi.identifier = \"MOBI\"\n";
    dec("header_length", u32_at(rec, 20));
    dec("mobi_type", u32_at(rec, 24));
    dec("text_encoding", u32_at(rec, 28));
    dec("unique_id", u32_at(rec, 32));
    dec("file_version", u32_at(rec, 36));
    idx("orth_index", u32_at(rec, 40));
    idx("infl_index", u32_at(rec, 44));
    idx("names_index", u32_at(rec, 48));
    idx("keys_index", u32_at(rec, 52));
    idx("first_non_text_index", u32_at(rec, 80));
    // These are the two 16-bit halves of the word at 192, which is printed again below as
    // fdst_index. The dump shows both readings and leaves it to the reader to pick the one that
    // suits the file version.
    dec("first_text_index", u16_at(rec, 192));
    dec("last_text_index", u16_at(rec, 194));
    const std::uint32_t name_offset = u32_at(rec, 84);
    const std::uint32_t name_length = u32_at(rec, 88);
    dec("full_name_offset", name_offset);
    dec("full_name_length", name_length);
    // Summed in 64 bits so that a huge offset and length can't wrap to a small end. If the end
    // fits in the record the offset does too, which substr needs; otherwise the name is shown as
    // empty.
    const std::uint64_t name_end = std::uint64_t{name_offset} + name_length;
    out += fmt::format("mobi.full_name = {}\n",
                       quote_bytes(name_end <= L ? rec.substr(name_offset, name_length) : std::string_view()));
    dec("locale", u32_at(rec, 92));
    dec("dict_input_lang", u32_at(rec, 96));
    dec("dict_output_lang", u32_at(rec, 100));
    dec("min_version", u32_at(rec, 104));
    idx("first_image_index", u32_at(rec, 108));
    idx("huff_rec_index", u32_at(rec, 112));
    dec("huff_rec_count", u32_at(rec, 116));
    idx("datp_rec_index", u32_at(rec, 120));
    dec("datp_rec_count", u32_at(rec, 124));
    hex("exth_flags", u32_at(rec, 128));
    hex("drm_offset", u32_at(rec, 168));
    dec("drm_count", u32_at(rec, 172));
    dec("drm_size", u32_at(rec, 176));
    hex("drm_flags", u32_at(rec, 180));
    idx("fdst_index", u32_at(rec, 192));
    dec("fdst_section_count", u32_at(rec, 196));
    idx("fcis_index", u32_at(rec, 200));
    dec("fcis_count", u32_at(rec, 204));
    idx("flis_index", u32_at(rec, 208));
    dec("flis_count", u32_at(rec, 212));
    idx("srcs_index", u32_at(rec, 224));
    dec("srcs_count", u32_at(rec, 228));
    hex("extra_record_flags", u32_at(rec, 240));
    idx("primary_index_record", u32_at(rec, 244));
    // From here on a record too short to hold the field prints NONE, not record 0.
    idx("fragment_index", u32_at(rec, 248, kNone));
    idx("skeleton_index", u32_at(rec, 252, kNone));
    idx("datp_index", u32_at(rec, 256, kNone));
    idx("oth_index", u32_at(rec, 260, kNone));

    const auto exth = read_exth(rec);
    if (!exth) {
        out += "exth.present = false\n";
        return;
    }
    // EXTH starts at h + 16, so its length is at h + 20 and its count at h + 24. The count is the
    // one the file declares; fewer records may follow below, because reading stops at a bad one.
    const std::uint64_t h = u32_at(rec, 20);
    out += fmt::format("exth.length = {}\n", u32_at(rec, h + 20));
    out += fmt::format("exth.count = {}\n", u32_at(rec, h + 24));
    std::vector<Exth> sorted = *exth;
    // Sorting by type makes dumps of two files easy to compare. It must be stable: a type may
    // occur several times, as with several creators, and those repeated keys keep their file
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Exth& a, const Exth& b) { return a.type < b.type; });
    for (const auto& e : sorted) {
        out += fmt::format("exth[{}].name = \"{}\"\n", e.type, exth_name(e.type));
        out += fmt::format("exth[{}].value_len = {}\n", e.type, e.data.size());
        if (number_type(e.type) && e.data.size() == 4)
            out += fmt::format("exth[{}].value_u32 = {}\n", e.type, u32_at(e.data, 0));
        else if (text_type(e.type) && text::is_valid_utf8(e.data))
            out += fmt::format("exth[{}].value = {}\n", e.type, quote_bytes(e.data));
        else
            out += fmt::format("exth[{}].value_hex = {}\n", e.type, hex_bytes(e.data));
    }
}

// ---- INDX

struct TagxEntry {
    // One four-byte TAGX row: tag number, values per occurrence, the control-byte bits that
    // announce the tag, and the end flag.
    std::uint8_t tag = 0, values = 0, mask = 0, end = 0;
};
// The schema of an index: which tags its entries may carry and how many control bytes stand
// between an entry's label and its tag values.
struct Tagx {
    std::uint32_t length = 0;
    std::uint32_t control_bytes = 0;
    std::vector<TagxEntry> entries;
};

// Finds the table through the header length at 4, since TAGX directly follows the INDX header.
// Returns nothing when the magic isn't there or its 12-byte head doesn't fit; data_entry then
// prints entries without decoding their tags.
std::optional<Tagx> read_tagx(std::string_view rec) {
    const std::uint64_t at = u32_at(rec, 4);
    if (rec.size() < 8 || at + 12 > rec.size() || !has_at(rec, at, "TAGX")) return std::nullopt;
    Tagx t;
    t.length = u32_at(rec, at + 4);
    t.control_bytes = u32_at(rec, at + 8);
    // The declared length is cut to the record size, so an overlong value yields the rows that are
    // present and no read past the end.
    const std::uint64_t end = std::min<std::uint64_t>(at + t.length, rec.size());
    for (std::uint64_t pos = at + 12; pos + 4 <= end; pos += 4) {
        const TagxEntry e{static_cast<std::uint8_t>(rec[pos]), static_cast<std::uint8_t>(rec[pos + 1]),
                          static_cast<std::uint8_t>(rec[pos + 2]), static_cast<std::uint8_t>(rec[pos + 3])};
        t.entries.push_back(e);
        // The terminating row is stored before the loop ends, so it shows up in the dump. Its zero
        // mask makes data_entry pass over it.
        if (e.tag == 0 && e.mask == 0 && e.end == 1) break;
    }
    return t;
}

using Ordt = OrdtTables;

// Reads the tables that map label codes to characters. ORDT2 is required and must lie wholly
// inside the record; ORDT1 is optional and is left empty when its offset or magic doesn't fit.
std::optional<Ordt> read_ordt(std::string_view rec) {
    if (rec.size() < 180) return std::nullopt;
    const std::uint64_t k = u32_at(rec, 168);
    const std::uint64_t off2 = u32_at(rec, 176);
    // The size test covers the 4-byte magic plus k two-byte entries, so the ORDT2 loop below stays
    // in bounds. The cap on k limits the output, and an offset of 191 or less would point back
    // into the fixed header area.
    if (k < 1 || k > 8192 || off2 <= 191 || off2 + 2 * k + 4 > rec.size() || !has_at(rec, off2, "ORDT")) return std::nullopt;
    Ordt o;
    o.type = u32_at(rec, 164);
    for (std::uint64_t i = 0; i < k; ++i) o.ordt2.push_back(u16_at(rec, off2 + 4 + 2 * i));
    const std::uint64_t off1 = u32_at(rec, 172);
    if (off1 >= 192 && has_at(rec, off1, "ORDT")) {
        for (std::uint64_t i = 0; i < k; ++i) {
            // Type 1 stores ORDT1 as single bytes, other types as 16-bit values. This table had
            // just its magic checked, so entries past the end of the record are filled with 0.
            if (o.type == 1)
                o.ordt1.push_back(off1 + 4 + i < rec.size() ? static_cast<unsigned char>(rec[off1 + 4 + i]) : 0);
            else
                o.ordt1.push_back(u16_at(rec, off1 + 4 + 2 * i));
        }
    }
    return o;
}

// Windows-1252 code points of 0x80..0x9F (the five undefined bytes keep their own value).
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// C0 controls, DEL and the C1 range. decode_label takes one of these in a decoded label as a sign
// that the attempted reading is wrong and moves on to the next.
bool control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// UTF-16 units to UTF-8 when valid and free of control characters.
std::optional<std::string> utf16_text(const std::vector<std::uint32_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Units above the BMP come as a pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. A half without its partner rejects the whole label, so the caller can try
        // something else. An empty list gives an empty string, not a failure.
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (control(c)) return std::nullopt;
        text::append_utf8(out, c);
    }
    return out;
}

// Ligature markers (1..5 before their partner letter) and the long-vowel placeholders.
std::vector<std::uint32_t> unfold_units(const std::vector<std::uint32_t>& codes) {
    static constexpr char kPartner[] = {'E', 'e', 'E', 'e', 's'};
    static constexpr std::uint32_t kLigature[] = {0x0152, 0x0153, 0x00C6, 0x00E6, 0x00DF};
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint32_t c = codes[i];
        // Markers 1 to 5 index both tables at c - 1, so 5 followed by 's' becomes 0x00DF, one
        // character for two codes. A marker without its partner is kept as it is, and utf16_text
        // later rejects it as a control character.
        if (c >= 1 && c <= 5 && i + 1 < codes.size() && codes[i + 1] == static_cast<std::uint32_t>(kPartner[c - 1])) {
            out.push_back(kLigature[c - 1]);
            ++i;
        } else if (i > 0 && ((c >= 0x3095 && c <= 0x3098) || c == 0x309F)) {
            out.push_back(0x30FC);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// State carried from an INDX header record to the data records after it; dump_bytes replaces all
// three fields at each header.
struct IndexContext {
    std::optional<Tagx> tagx;
    std::optional<Ordt> ordt;
    std::uint32_t encoding = 0;
};

// The word at 12, dumped as "generation", is 0 in header records. A record too short to hold it
// counts as a header too, so it clears the schema instead of passing on the previous one.
bool is_header(std::string_view rec) { return rec.size() < 16 || u32_at(rec, 12) == 0; }

// Decodes one entry of a data record: a length byte, the label, the control bytes, then the tag
// values. The entry must not be empty; indx_lines sees to that. When something doesn't fit, the
// raw bytes are printed with a reason, so nothing in the entry is lost from the dump.
std::string data_entry(std::string_view entry, const IndexContext& ctx, const Ordt* ordt) {
    const std::size_t b = static_cast<unsigned char>(entry[0]);
    // Needs the length byte, b label bytes and at least one more; the branch without a schema
    // reads entry[1 + b] and relies on this.
    if (entry.size() < b + 2) return fmt::format("(truncated data, raw={})", hex_bytes(entry));
    const std::string_view label_bytes = entry.substr(1, b);
    const std::string label = quote_bytes(decode_label(label_bytes, ordt, ctx.encoding));
    const std::string label_hex = hex_bytes(label_bytes);
    if (!ctx.tagx)
        return fmt::format("{{ label = {}, label_bytes = {}, new_len = {}, control = 0x{:02X}, tag_bytes = {} }} # no_schema",
                           label, label_hex, b, static_cast<unsigned char>(entry[1 + b]), hex_bytes(entry.substr(2 + b)));
    const std::uint64_t c = ctx.tagx->control_bytes;
    // With a schema the control bytes may number more than one, so the size is tested again with
    // the real count.
    if (entry.size() < b + c + 1)
        return fmt::format("{{ label = {}, label_bytes = {}, new_len = {}, tag_bytes = {} }} # decode_failed:truncated_control",
                           label, label_hex, b, hex_bytes(entry.substr(1 + b)));
    const std::string_view control_bytes = entry.substr(1 + b, c);
    const std::string control_text =
        c == 1 ? fmt::format("0x{:02X}", static_cast<unsigned char>(control_bytes[0])) : hex_bytes(control_bytes);
    const std::string_view tag_bytes = entry.substr(1 + b + c);
    auto failed = [&] {
        return fmt::format("{{ label = {}, label_bytes = {}, new_len = {}, control = {}, tag_bytes = {} }} # decode_failed",
                           label, label_hex, b, control_text, hex_bytes(tag_bytes));
    };
    // Must come before the read of control_bytes[0], which would index an empty view.
    if (c == 0) return failed();
    const unsigned f = static_cast<unsigned char>(control_bytes[0]);
    struct Tag {
        std::uint8_t tag;
        std::vector<std::uint64_t> values;
    };
    // Values are packed without lengths, so they have to be read in TAGX order; sorting by tag
    // happens after the whole entry is decoded.
    std::vector<Tag> tags;
    std::size_t pos = 0;
    for (const auto& t : ctx.tagx->entries) {
        // A tag with no bits set is absent and takes up no bytes. Passing this test also proves
        // the mask is not zero, which is what ends the shift loop below.
        if ((f & t.mask) == 0) continue;
        unsigned shift = 0;
        while (((t.mask >> shift) & 1) == 0) ++shift;
        // The masked bits, moved down to bit 0, say how often the tag occurs. With mask 0x0C and
        // control byte 0x08 the shift is 2 and the result 2, so a tag with 3 values per occurrence
        // reads 6 numbers.
        const std::size_t count = static_cast<std::size_t>((f & t.mask) >> shift) * t.values;
        Tag tag{t.tag, {}};
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t v = 0;
            for (;;) {
                if (pos >= tag_bytes.size()) return failed();
                const unsigned char byte = static_cast<unsigned char>(tag_bytes[pos++]);
                // Seven bits per byte, highest first, and the set top bit marks the last byte:
                // 0x04 0x82 gives (4 << 7) | 2 = 514. Running out of bytes before that mark fails
                // the entry.
                v = (v << 7) | (byte & 0x7F);
                if (byte & 0x80) break;
            }
            tag.values.push_back(v);
        }
        tags.push_back(std::move(tag));
    }
    std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
    std::string out = fmt::format("{{ label = {}, label_bytes = {}, control = {}", label, label_hex, control_text);
    for (const auto& t : tags) {
        std::string values;
        for (std::size_t k = 0; k < t.values.size(); ++k) values += (k ? ", " : "") + std::to_string(t.values[k]);
        out += fmt::format(", tag[{}] = [{}]", t.tag, values);
    }
    out += " }";
    return out;
}

// Prints one INDX record: fixed fields, its own ORDT, the TAGX if it is a header, then the entries
// found through IDXT. ctx must already hold the state of the governing header, so dump_bytes
// updates it before calling this.
void indx_lines(std::string& out, std::string_view rec, std::uint32_t j, const IndexContext& ctx) {
    const std::string p = fmt::format("indx[{}]", j);
    const std::size_t L = rec.size();
    // Below 192 bytes the fixed header isn't complete, so just the size and the magic are shown.
    if (L < 192) {
        out += fmt::format("{}.length = {}\n{}.magic = {}\n", p, L, p, magic(rec));
        return;
    }
    const std::uint32_t header_length = u32_at(rec, 4);
    out += fmt::format("{}.identifier = \"INDX\"\n{}.length = {}\n", p, p, L);
    auto field = [&](const char* key, std::uint32_t v) { out += fmt::format("{}.{} = {}\n", p, key, v); };
    field("header_length", header_length);
    field("index_type", u32_at(rec, 8));
    field("generation", u32_at(rec, 12));
    field("const16", u32_at(rec, 16));
    const std::uint32_t idxt_offset = u32_at(rec, 20);
    const std::uint32_t idxt_count = u32_at(rec, 24);
    field("idxt_offset", idxt_offset);
    field("idxt_count", idxt_count);
    field("encoding", u32_at(rec, 28));
    field("language", u32_at(rec, 32));
    field("total_entry_count", u32_at(rec, 36));
    field("ordt_offset_legacy", u32_at(rec, 40));
    field("ligt_offset", u32_at(rec, 44));
    field("ligt_entries", u32_at(rec, 48));
    field("cncx_records_count", u32_at(rec, 52));
    // 184 is the first header length that includes the word at 180. In a shorter header these
    // positions hold other data, so the five fields print as 0.
    const bool long_header = header_length >= 184;
    field("ordt_type", long_header ? u32_at(rec, 164) : 0);
    field("ordt_entries_count", long_header ? u32_at(rec, 168) : 0);
    field("ordt1_offset", long_header ? u32_at(rec, 172) : 0);
    field("ordt2_offset", long_header ? u32_at(rec, 176) : 0);
    field("tagx_offset_field", long_header ? u32_at(rec, 180) : 0);

    const auto own = read_ordt(rec);
    if (own) {
        out += fmt::format("{}.ordt2_entries = {}\n", p, own->ordt2.size());
        for (std::size_t i = 0; i < own->ordt2.size(); ++i) out += fmt::format("{}.ordt2[{}] = U+{:04X}\n", p, i, own->ordt2[i]);
        for (std::size_t i = 0; i < own->ordt1.size(); ++i) out += fmt::format("{}.ordt1[{}] = {}\n", p, i, own->ordt1[i]);
    }
    const bool header = is_header(rec);
    if (header) {
        if (const auto tagx = read_tagx(rec)) {
            out += fmt::format("{}.tagx.length = {}\n{}.tagx.control_byte_count = {}\n", p, tagx->length, p,
                               tagx->control_bytes);
            for (std::size_t i = 0; i < tagx->entries.size(); ++i) {
                const auto& e = tagx->entries[i];
                out += fmt::format("{}.tagx[{}] = (tag_id={}, num_values={}, bitmask=0x{:02X}, end={})\n", p, i, e.tag,
                                   e.values, e.mask, e.end);
            }
        }
    }
    if (!has_at(rec, idxt_offset, "IDXT")) return;
    std::vector<std::uint32_t> offsets;
    // Stops at the declared count or at the end of the record, whichever comes first, so a count
    // that is too large can't add offsets made of missing bytes.
    for (std::uint64_t i = 0; i < idxt_count && std::uint64_t{idxt_offset} + 4 + 2 * i + 2 <= L; ++i)
        offsets.push_back(u16_at(rec, std::uint64_t{idxt_offset} + 4 + 2 * i));
    std::string list;
    for (std::size_t i = 0; i < offsets.size(); ++i) list += (i ? ", " : "") + std::to_string(offsets[i]);
    out += fmt::format("{}.idxt.magic = \"IDXT\"\n{}.idxt_offsets = [{}]\n", p, p, list);

    // A table in the record itself wins over the one inherited from the header. With neither,
    // decode_label works from the encoding alone.
    const Ordt* ordt = own ? &*own : (ctx.ordt ? &*ctx.ordt : nullptr);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint64_t start = offsets[i];
        // Entries carry no total length: each runs up to the next offset, and the last one up to
        // the IDXT table. Offsets that run backwards or leave the record are skipped, which leaves
        // a gap in the printed entry numbers.
        const std::uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : idxt_offset;
        if (start > end || end > L) continue;
        const std::string_view entry = rec.substr(start, end - start);
        std::string text;
        if (entry.empty()) {
            text = "(empty)";
        } else if (header) {
            // In a header record the entries are routing entries, a length-prefixed label followed
            // by a 16-bit count, and have no control bytes or tags. A missing count is printed as
            // 0.
            const std::size_t b = static_cast<unsigned char>(entry[0]);
            if (b >= entry.size()) {
                text = fmt::format("(truncated routing, raw={})", hex_bytes(entry));
            } else {
                const std::string_view label = entry.substr(1, b);
                const std::uint16_t count = entry.size() >= 1 + b + 2 ? u16_at(entry, 1 + b) : 0;
                text = fmt::format("{{ routing_label = {}, label_bytes = {}, record_count = {} }}",
                                   quote_bytes(decode_label(label, ordt, ctx.encoding)), hex_bytes(label), count);
            }
        } else {
            text = data_entry(entry, ctx, ordt);
        }
        out += fmt::format("{}.entries[{}] = {}\n", p, i, text);
    }
}

}  // namespace

// Turns label bytes into readable UTF-8 by trying readings in turn: through ORDT as UTF-8 bytes,
// through ORDT as UTF-16, then by the declared encoding, and hex last. The order matters, since
// the first reading that passes its checks is returned. Empty input with an ORDT gives an empty
// string.
std::string decode_label(std::string_view bytes, const OrdtTables* ordt, std::uint32_t encoding) {
    // Type 1 labels have one byte per code, the others two, so an odd length can't be read through
    // a two-byte table and falls through to the encoding.
    if (ordt != nullptr && (ordt->type == 1 || bytes.size() % 2 == 0)) {
        std::vector<std::uint32_t> codes;
        if (ordt->type == 1)
            for (unsigned char b : bytes) codes.push_back(b);
        else
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) codes.push_back(u16_at(bytes, i));
        // Codes beyond the table keep their own value and are taken as characters directly.
        for (auto& c : codes)
            if (c < ordt->ordt2.size()) c = ordt->ordt2[c];
        // First as bytes taken for UTF-8.
        std::string raw;
        // Some labels are UTF-8 whose bytes were each treated as a Windows-1252 character. This
        // loop undoes that, and gives up at the first code that has no such byte.
        bool as_bytes = true;
        for (std::size_t i = 0; i < codes.size() && as_bytes; ++i) {
            const std::uint32_t c = codes[i];
            // Bytes 0x8C, 0x9C and 0xE6 are Œ, œ and æ in Windows-1252, so they arrive folded into
            // a marker and a partner letter, which is skipped here. The codes 4 'e' 2 'e' 0xAC
            // become E6 9C AC, which is the UTF-8 form of 本.
            if ((c == 1 || c == 2 || c == 4) && i + 1 < codes.size()) {
                raw.push_back(static_cast<char>(c == 1 ? 0x8C : c == 2 ? 0x9C : 0xE6));
                ++i;
                continue;
            }
            const auto high = std::find(kCp1252High.begin(), kCp1252High.end(), static_cast<char16_t>(c));
            // The position in the table gives the byte back: 0x20AC is entry 0 and becomes 0x80,
            // 0x0161 is entry 26 and becomes 0x9A.
            if (c > 0xFF && high != kCp1252High.end())
                raw.push_back(static_cast<char>(0x80 + (high - kCp1252High.begin())));
            else if (c <= 0xFF)
                raw.push_back(static_cast<char>(c));
            else
                as_bytes = false;
        }
        if (as_bytes && text::is_valid_utf8(raw)) {
            bool clean = true;
            std::int32_t i = 0;
            const auto n = static_cast<std::int32_t>(raw.size());
            // Valid UTF-8 isn't enough, because plain low codes pass too. A control character
            // means the codes were not text bytes, and the UTF-16 reading gets its turn.
            while (i < n && clean) {
                UChar32 c;
                U8_NEXT(raw.data(), i, n, c);
                clean = !control(static_cast<std::uint32_t>(c));
            }
            if (clean) return raw;
        }
        if (auto text = utf16_text(unfold_units(codes))) return *text;
    }
    if (encoding == 1252) {
        std::string out;
        // Bytes outside 0x80..0x9F equal their code point in Windows-1252. This reading can't
        // fail, so such labels don't reach the hex fallback.
        for (unsigned char b : bytes) text::append_utf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b);
        return out;
    }
    if (encoding == 65001 && text::is_valid_utf8(bytes)) return std::string(bytes);
    if (!bytes.empty() && bytes.size() % 2 == 0) {
        std::vector<std::uint32_t> units;
        for (std::size_t i = 0; i < bytes.size(); i += 2) units.push_back(u16_at(bytes, i));
        // Without an ORDT the ligature and long-vowel codes are expected in this encoding alone;
        // elsewhere the same units are left untouched.
        if (encoding == 65002) units = unfold_units(units);
        if (auto text = utf16_text(units)) return *text;
    }
    return "hex:" + hex_bytes(bytes);
}

// Makes a one-line quoted string out of arbitrary bytes, so a value can't break the line format of
// the dump. Ill-formed UTF-8 is replaced by U+FFFD, which means the original bytes can't be
// recovered from it; labels are therefore printed with their hex beside them.
std::string quote_bytes(std::string_view text) {
    std::string out = "\"";
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            // Copies the original bytes from start to i, so a multi-byte character goes through
            // without being encoded again.
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    out.push_back('"');
    return out;
}

// Checks the record table and record 0 before it writes a line, so a failure gives an error and no
// partial dump. After that come the PalmDB fields, the record list, the header sections and the
// index records.
std::expected<std::string, std::string> dump_bytes(std::string_view file) {
    if (file.size() < kPalmHeader) return std::unexpected(fmt::format("PalmDB header truncated: {} bytes", file.size()));
    const std::size_t n = u16_at(file, 76);
    if (file.size() < kPalmHeader + 8 * n) return std::unexpected(std::string("PalmDB record list truncated"));
    // A record table or a record 0 that doesn't read means the file is cut short or is no MOBI at all: there is
    // no structure to show.
    if (n == 0) return std::unexpected(std::string("PalmDB has no records"));
    // Offsets must lie after the list, inside the file, and not decrease. Everything below that
    // subtracts neighbouring offsets depends on it. Equal offsets are allowed and make an empty
    // record.
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t at = u32_at(file, kPalmHeader + 8 * j);
        if (at < kPalmHeader + 8 * n)
            return std::unexpected(fmt::format("record {} starts inside the record list (offset {})", j, at));
        if (at > file.size())
            return std::unexpected(
                fmt::format("record {} starts past the end of the file (offset {}, file {} bytes): the file is cut short", j, at, file.size()));
        if (j > 0 && at < u32_at(file, kPalmHeader + 8 * (j - 1)))
            return std::unexpected(fmt::format("record {} starts before record {} (offset {} < {})", j, j - 1, at,
                                               u32_at(file, kPalmHeader + 8 * (j - 1))));
    }
    {
        const std::size_t start = u32_at(file, kPalmHeader);
        // A record ends where the next one starts; a sole record runs to the end of the file.
        const std::size_t end = n > 1 ? u32_at(file, kPalmHeader + 8) : file.size();
        const std::string_view r0 = file.substr(start, end - start);
        if (r0.size() < 40) return std::unexpected(fmt::format("record 0 too small for PalmDOC+MOBI header ({} bytes)", r0.size()));
        if (r0.substr(16, 4) != "MOBI") return std::unexpected(fmt::format("record 0 holds no MOBI header (found {})", magic(r0.substr(16))));
        // The stored length leaves out the 16 bytes of PalmDOC header before "MOBI", hence the 16
        // added here, in 64 bits so that it can't wrap.
        if (const std::uint64_t header_end = 16 + std::uint64_t{u32_at(r0, 20)}; header_end > r0.size())
            return std::unexpected(fmt::format("MOBI header ({} bytes) runs past the end of record 0 ({} bytes)", u32_at(r0, 20), r0.size()));
    }

    std::string out;
    const std::string_view name = file.substr(0, 32);
    // The name field is 32 bytes padded with NUL. If there is no NUL, find returns npos and min
    // takes the full 32.
    out += fmt::format("palmdb.name = {}\n", quote_bytes(name.substr(0, std::min(name.find('\0'), name.size()))));
    out += fmt::format("palmdb.attributes = 0x{:04X}\n", u16_at(file, 32));
    out += fmt::format("palmdb.version = {}\n", u16_at(file, 34));
    out += fmt::format("palmdb.ctime = {}\n", u32_at(file, 36));
    out += fmt::format("palmdb.mtime = {}\n", u32_at(file, 40));
    out += fmt::format("palmdb.btime = {}\n", u32_at(file, 44));
    out += fmt::format("palmdb.mod_num = {}\n", u32_at(file, 48));
    out += fmt::format("palmdb.type = {}\n", quote_bytes(file.substr(60, 4)));
    out += fmt::format("palmdb.creator = {}\n", quote_bytes(file.substr(64, 4)));
    out += fmt::format("palmdb.uid = {}\n", u32_at(file, 68));
    out += fmt::format("palmdb.rec_count = {}\n", n);

    std::vector<std::uint32_t> offsets;
    std::vector<Span> spans;
    for (std::size_t j = 0; j < n; ++j) offsets.push_back(u32_at(file, kPalmHeader + 8 * j));
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t start = offsets[j];
        const std::uint64_t end = j + 1 < n ? offsets[j + 1] : file.size();
        Span s;
        if (start <= end && end <= file.size()) s = {static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), true};
        spans.push_back(s);
    }
    // Returns a view into file, not a copy, so file must outlive its use.
    auto bytes_of = [&](std::size_t j) {
        return spans[j].valid ? file.substr(spans[j].start, spans[j].length) : std::string_view();
    };
    for (std::size_t j = 0; j < n; ++j) {
        out += fmt::format("record[{}].length = {}\n", j, bytes_of(j).size());
        out += fmt::format("record[{}].magic = {}\n", j, magic(bytes_of(j)));
    }

    const std::string_view r0 = n > 0 ? bytes_of(0) : std::string_view();
    section_lines(out, r0, "section0", 0);
    huffcdic::dump_huff_cdic(out, "section0", file, offsets, 0);
    // Compares the index the header names at 40 with the one actually found by reading the file.
    // The line appears just when they differ, which includes a header that says NONE while an
    // index exists.
    if (const auto orth = lookup::read_orth_index(file); orth.found) {
        const std::uint32_t named = r0.size() >= 44 ? u32_at(r0, 40) : kNone;
        if (named != orth.record)
            out += fmt::format("section0.orth_index_mismatch = {}\n",
                               quote_bytes(fmt::format("header names record {}, orth primary INDX is at record {}",
                                                       index_text(named), orth.record)));
    }
    if (r0.size() >= 40 && r0.substr(16, 4) == "MOBI") {
        if (const auto exth = read_exth(r0)) {
            const auto boundary =
                std::find_if(exth->begin(), exth->end(), [](const Exth& e) { return e.type == 121; });
            // The boundary value is the record number of the KF8 header. A value of 0xFFFFFFFF, or
            // another number past the last record, fails the test against n, and no KF8 section is
            // printed.
            if (boundary != exth->end() && boundary->data.size() == 4) {
                const std::uint32_t j = u32_at(boundary->data, 0);
                if (j < n) {
                    out += fmt::format("kf8.boundary_record = {}\n", j);
                    if (spans[j].valid) {
                        section_lines(out, bytes_of(j), "section_kf8", j);
                        huffcdic::dump_huff_cdic(out, "section_kf8", file, offsets, j);
                    }
                }
            }
        }
        out += fmt::format("section0.file_version = {}\n", u32_at(r0, 36));
        out += fmt::format("section0.header_length_total = {}\n", u32_at(r0, 20));
    }

    // Index records: a data record takes its schema from the nearest header record before it.
    IndexContext ctx;
    // Runs in record order because ctx is carried along. An INDX data record that comes before the
    // first header finds no schema, and its entries are marked no_schema.
    for (std::size_t j = 0; j < n; ++j) {
        const std::string_view rec = bytes_of(j);
        if (rec.size() < 4 || !rec.starts_with("INDX")) continue;
        if (is_header(rec)) {
            ctx.tagx = read_tagx(rec);
            ctx.ordt = read_ordt(rec);
            ctx.encoding = rec.size() >= 32 ? u32_at(rec, 28) : 0;
        }
        indx_lines(out, rec, static_cast<std::uint32_t>(j), ctx);
    }
    return out;
}

std::expected<std::string, std::string> dump_mobi(const std::filesystem::path& path) {
    auto file = mobi_rewrite::read_file(path);
    if (!file) return std::unexpected(file.error());
    return dump_bytes(*file);
}

}  // namespace flintmoor::mobi_dump

// The dump is complete in memory before output begins, so on failure standard output stays empty,
// the message goes to standard error and the exit code is 1.
int flintmoor::commands::run_dump_command(const cli::Dump& args) {
    auto text = mobi_dump::dump_mobi(args.input);
    if (!text) {
        fmt::print(stderr, "Error: could not dump {}: {}\n", paths::display_path(args.input), text.error());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
}
