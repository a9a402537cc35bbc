/*
 * Builds the first record of a MOBI or KF8 book and reads EXTH metadata blocks back.
 * build_record0() appends the header field by field, so a field's position follows from everything
 * written before it; adding or dropping one shifts the rest. It then appends the block that
 * exth_records() lists and build_block() serialises, and finally the title, whose place is patched
 * into the header once it is known. read_block() walks the same record layout and notes where a
 * malformed record stopped it.
 */
#include "mobi/exth.hpp"

#include "digest.hpp"
#include "mobi/kf8.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"
#include "text.hpp"
#include "version.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace flintmoor::exth {

using namespace mobi::bytes;

namespace {

std::string md5(std::string_view data) {
    const auto d = digest::md5(data);
    return std::string(d.begin(), d.end());
}

// Accepts lower-case hex digits only, so the caller lowers the text first.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Version numbers of this converter, for the creator records.
std::uint32_t version_part(int index) {
    std::string_view v = kVersion;
    // Each turn drops one part and its dot: for a version 1.2.3 and index 1, "2.3" is left and
    // strtoul() stops at the dot with 2. A version with too few parts gives 0.
    for (int k = 0; k < index; ++k) {
        const auto dot = v.find('.');
        if (dot == std::string_view::npos) return 0;
        v.remove_prefix(dot + 1);
    }
    return static_cast<std::uint32_t>(std::strtoul(std::string(v).c_str(), nullptr, 10));
}

}  // namespace

Record text_record(std::uint32_t type, std::string_view text) { return {type, std::string(text)}; }

Record number_record(std::uint32_t type, std::uint32_t value) {
    Record r{type, {}};
    put_u32(r.data, value);
    return r;
}

std::string build_block(const std::vector<Record>& records) {
    std::string body;
    for (const auto& r : records) {
        put_u32(body, r.type);
        // The length includes the 8 bytes of type and length, so a number record says 12.
        put_u32(body, static_cast<std::uint32_t>(r.data.size() + 8));
        body += r.data;
    }
    std::string out = "EXTH";
    // Covers the 12-byte block header and the padding added at the end: a body of 13 bytes gives
    // 25, rounded up to 28.
    const std::size_t padded = (12 + body.size() + 3) / 4 * 4;
    put_u32(out, static_cast<std::uint32_t>(padded));
    put_u32(out, static_cast<std::uint32_t>(records.size()));
    out += body;
    pad4(out);
    return out;
}

std::string uuid_identifier(const std::vector<std::string>& identifiers, std::string_view title,
                            std::string_view author) {
    // The first identifier that is a UUID wins, wherever it stands in the list.
    for (const auto& id : identifiers) {
        std::string t(text::trim_ascii(id));
        if (t.rfind("urn:uuid:", 0) == 0) t.erase(0, 9);
        t = text::ascii_lower(t);
        if (is_uuid(t)) return t;
    }
    // With no UUID at hand one is derived from the book's own data, so the same identifier, title
    // and author give the same result in every build. The zero bytes keep the parts distinct: "ab"
    // with "c" and "a" with "bc" make different seeds.
    std::string seed = identifiers.empty() ? std::string() : identifiers.front();
    seed.push_back('\0');
    seed += title;
    seed.push_back('\0');
    seed += author;
    std::string d = md5(seed);
    // Sets the UUID's version digit to 8 and, in the next line, its variant bits to binary 10, so
    // the third group starts with 8 and the fourth with 8, 9, a or b.
    d[6] = static_cast<char>((static_cast<unsigned char>(d[6]) & 0x0F) | 0x80);
    d[8] = static_cast<char>((static_cast<unsigned char>(d[8]) & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto b = static_cast<unsigned char>(d[i]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::vector<Record> exth_records(const Record0Fields& f) {
    const auto& m = f.meta;
    std::vector<Record> out;
    bool any_author = false;
    for (const auto& a : m.authors) {
        // Empty names do not count as authors, so a list of nothing but empty names still gets the
        // fallback below.
        if (a.empty()) continue;
        out.push_back(text_record(100, a));
        any_author = true;
    }
    // Kindle libraries drop books without an author: fall back to a neutral name.
    if (!any_author) out.push_back(text_record(100, f.dictionary ? "flintmoor" : "Unknown"));
    if (!m.publisher.empty()) out.push_back(text_record(101, m.publisher));
    if (!m.description.empty()) out.push_back(text_record(103, m.description));
    if (!m.isbn.empty()) out.push_back(text_record(104, m.isbn));
    for (const auto& s : m.subjects)
        if (!s.empty()) out.push_back(text_record(105, s));
    if (!m.date.empty()) out.push_back(text_record(106, m.date));
    if (!m.rights.empty()) out.push_back(text_record(109, m.rights));
    if (!m.identifiers.empty() && !m.identifiers.front().empty()) out.push_back(text_record(112, m.identifiers.front()));
    // Records 113 and 501 appear together, as both depend on the document type being set.
    if (m.doc_type) {
        out.push_back(text_record(113, uuid_identifier(m.identifiers, m.title,
                                                       m.authors.empty() ? std::string_view() : m.authors.front())));
    }
    if (f.start_reading) out.push_back(number_record(116, *f.start_reading));
    if (f.kf8_boundary) out.push_back(number_record(121, *f.kf8_boundary));
    if (m.fixed_layout) {
        out.push_back(text_record(122, "true"));
        if (!m.original_resolution.empty()) out.push_back(text_record(126, m.original_resolution));
    }
    if (f.kf8 && f.resource_count) out.push_back(number_record(125, *f.resource_count));
    if (f.kf8 && f.thumbnail_ordinal) out.push_back(text_record(129, "kindle:embed:" + kf8::base32(*f.thumbnail_ordinal, 4)));
    // Records 202 and 203 hang on the cover: a thumbnail without one yields neither.
    if (f.cover_ordinal) {
        out.push_back(number_record(201, *f.cover_ordinal));
        if (f.thumbnail_ordinal) out.push_back(number_record(202, *f.thumbnail_ordinal));
        out.push_back(number_record(203, 0));
    }
    // One of the two sets of 204 to 207 is written in either case; only the converter's own set
    // comes with the 535 text.
    if (f.creator_tag) {
        out.push_back(number_record(204, 300));
        out.push_back(number_record(205, version_part(0)));
        out.push_back(number_record(206, version_part(1)));
        out.push_back(number_record(207, version_part(2)));
        out.push_back(text_record(535, std::string("flintmoor ") + kVersion));
    } else {
        out.push_back(number_record(204, 201));
        out.push_back(number_record(205, 2));
        out.push_back(number_record(206, 9));
        out.push_back(number_record(207, 0));
    }
    if (m.doc_type) out.push_back(text_record(501, *m.doc_type));
    // Written even when the title is empty, unlike most text records above.
    out.push_back(text_record(503, m.title));
    out.push_back(text_record(524, m.language.empty() ? "en" : m.language));
    // Fixed-layout books name their writing mode and page size in both parts of a dual file.
    if (f.kf8 || m.fixed_layout) out.push_back(text_record(525, m.writing_mode.empty() ? "horizontal-lr" : m.writing_mode));
    if (f.kf8 && !m.page_progression.empty()) out.push_back(text_record(527, m.page_progression));
    if (m.fixed_layout && !m.original_resolution.empty()) out.push_back(text_record(538, m.original_resolution));
    // The first four bytes of the title's digest, so the value changes only with the title.
    out.push_back(Record{542, md5(m.title).substr(0, 4)});
    return out;
}

std::string build_record0(const Record0Fields& fields) {
    // A copy, so that the default title reaches the EXTH records as well as the title at the
    // record's end.
    Record0Fields f = fields;
    if (f.dictionary && f.meta.title.empty()) f.meta.title = "Dictionary";
    // Counted from the "MOBI" mark, which follows 16 bytes of other fields: the header ends at 280
    // for KF8 and at 248 otherwise. The eight extra fields at the end of the KF8 form make up the
    // difference of 32.
    const std::uint32_t header_length = f.kf8 ? 264 : 232;
    const std::uint32_t version = f.kf8 ? 8 : 6;
    std::uint32_t text_records = f.text_record_count;
    // The count field has 16 bits; a larger number is capped and the build goes on.
    if (text_records > 0xFFFF) {
        std::fprintf(stderr, "Warning: %u text records exceed the 65535 a MOBI header can count\n", text_records);
        text_records = 0xFFFF;
    }
    // An unset language counts as "en"; a tag that cannot be normalised ends up as 1033 below.
    const auto lcid = mobi::normalize_language_tag(f.meta.language.empty() ? "en" : f.meta.language);

    std::string r;
    put_u16(r, static_cast<std::uint16_t>(f.compression));
    put_u16(r, 0);
    put_u32(r, static_cast<std::uint32_t>(std::min<std::uint64_t>(f.text_length, 0xFFFFFFFF)));
    put_u16(r, static_cast<std::uint16_t>(text_records));
    put_u16(r, static_cast<std::uint16_t>(std::min<std::uint32_t>(f.text_record_size, 0xFFFF)));
    put_u16(r, 0);  // no encryption
    put_u16(r, 0);
    r += "MOBI";
    put_u32(r, header_length);
    put_u32(r, 2);  // Mobipocket book
    put_u32(r, 65001);
    put_u32(r, f.unique_id);
    put_u32(r, version);
    put_u32(r, f.orth_index);
    for (int k = 0; k < 9; ++k) put_u32(r, kNone);  // inflection, names, keys, extra 0..5
    put_u32(r, f.first_non_text);
    put_u32(r, 0);  // full name offset, set below
    put_u32(r, 0);  // full name length
    put_u32(r, lcid.value_or(1033));
    // Both stay 0 outside dictionaries, and in a dictionary whose language tag gives no number.
    std::uint32_t in_lang = 0, out_lang = 0;
    if (f.dictionary) {
        in_lang = mobi::normalize_language_tag(f.meta.dict_in_language).value_or(0);
        out_lang = mobi::normalize_language_tag(f.meta.dict_out_language).value_or(0);
    }
    put_u32(r, in_lang);
    put_u32(r, out_lang);
    put_u32(r, version);  // minimum reader version
    put_u32(r, f.first_image);
    // The Huffman fields are zeroed for other compressions, whatever the caller left in them.
    put_u32(r, f.compression == Compression::HuffCdic ? f.huff_first : 0);
    put_u32(r, f.compression == Compression::HuffCdic ? f.huff_count : 0);
    put_u32(r, f.datp);
    put_u32(r, f.datp == kNone ? 0 : 1);
    put_u32(r, 0x50);  // EXTH present
    // 132 bytes are written by now, so this adds 32 zero bytes.
    r.resize(164, '\0');
    put_u32(r, kNone);
    put_u32(r, kNone);  // DRM offset
    put_u32(r, 0);
    put_u32(r, 0);
    put_u32(r, 0);
    // From 184 to 192, another 8 zero bytes.
    r.resize(192, '\0');
    // Both branches write 8 bytes, so the fields after them sit at the same offsets in either
    // version.
    if (f.kf8) {
        put_u32(r, f.fdst);
        put_u32(r, f.fdst_count);
    } else {
        put_u16(r, 1);
        put_u16(r, static_cast<std::uint16_t>(std::min<std::uint32_t>(f.last_content, 0xFFFF)));
        put_u32(r, 1);
    }
    put_u32(r, f.fcis);
    put_u32(r, 1);
    put_u32(r, f.flis);
    put_u32(r, 1);
    put_u32(r, 0);
    put_u32(r, 0);
    put_u32(r, f.srcs);
    put_u32(r, f.srcs == kNone ? 0 : 1);
    put_u32(r, kNone);
    put_u32(r, kNone);
    put_u32(r, f.extra_flags);
    put_u32(r, f.ncx_index);
    if (f.kf8) {
        put_u32(r, f.fragment_index);
        put_u32(r, f.skeleton_index);
        put_u32(r, f.datp);
        put_u32(r, f.guide_index);
        put_u32(r, kNone);
        put_u32(r, kNone);
        put_u32(r, 0);
        put_u32(r, 0);
    }
    // r.size() == 16 + header_length here
    r += build_block(exth_records(f));
    const std::string& title = f.meta.title;
    // Only now is the title's start known, as it follows the variable-length EXTH block. Offsets
    // 84 and 88 are the two fields left at 0 above.
    set_u32(r, 84, static_cast<std::uint32_t>(r.size()));
    set_u32(r, 88, static_cast<std::uint32_t>(title.size()));
    r += title;
    r.append(2, '\0');
    pad4(r);
    return r;
}

BlockRead read_block(std::string_view rec, std::uint64_t offset) {
    BlockRead out;
    // Subtracting after the first test avoids a sum that could wrap for a huge offset. A block too
    // short for its 12-byte header gives an empty result.
    if (offset > rec.size() || rec.size() - offset < 12) return out;
    // Records must fit both the block's stated length and the bytes really there.
    const std::uint64_t end = std::min<std::uint64_t>(offset + get_u32(rec, offset + 4), rec.size());
    out.count = get_u32(rec, offset + 8);
    std::uint64_t pos = offset + 12;
    for (std::uint32_t i = 0; i < out.count; ++i) {
        if (pos + 8 > end) {
            // Fewer than 8 bytes are left, so there is no type or length to report. The count
            // keeps the stated number, which then exceeds the records read.
            out.stop = BlockRead::Stop{i, pos, std::nullopt, std::nullopt};
            break;
        }
        const std::uint32_t type = get_u32(rec, pos);
        const std::uint32_t length = get_u32(rec, pos + 4);
        // A length below 8 would make the subtraction below wrap, and a length of 0 would never
        // advance.
        if (length < 8 || pos + length > end) {
            out.stop = BlockRead::Stop{i, pos, type, length};
            break;
        }
        out.records.push_back({type, std::string(rec.substr(pos + 8, length - 8))});
        pos += length;
    }
    return out;
}

}  // namespace flintmoor::exth
