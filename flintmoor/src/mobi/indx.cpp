/*
 * Turns lookup terms and headwords into the records of three sub-indexes: main, character and
 * default. build_orthographic_index drives the work: encode_orth_entry makes the bytes of one
 * entry, group_orth_entries packs entries into data records through orth_data_record, and
 * build_orth_index writes the header that describes them. Grouping has to run before the header is
 * built, because the header carries the last label and the entry count of each data record.
 * Functions pass plain byte strings along and share no state beyond constant tag tables, and each
 * header goes into the result just ahead of its data records.
 */
#include "mobi/indx.hpp"

#include "mobi/cncx.hpp"
#include "mobi/mobi_bytes.hpp"
#include "parallel.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace flintmoor::indx {

using namespace mobi::bytes;

namespace {

constexpr Tag kMainTags[] = {{1, 1, 0x01}, {2, 1, 0x02}};
constexpr Tag kCharTags[] = {{37, 1, 0x01}};
constexpr Tag kDefaultTags[] = {{1, 1, 0x01}};

std::size_t find_magic(std::span<const std::uint8_t> block, std::string_view magic) {
    const auto* begin = reinterpret_cast<const char*>(block.data());
    std::string_view view(begin, block.size());
    return view.find(magic);
}

// Goes through UTF-16 and joins surrogate pairs again, so a character beyond U+FFFF comes out as
// one element. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner is passed on unchanged.
std::u32string decode_utf8(std::string_view s) {
    const std::u16string u = ordt::utf8_to_utf16(s);
    std::u32string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

// The high byte goes first, so U+0141 gives the bytes 01 41 and, within 16 bits, comparing labels
// byte by byte gives code point order.
std::string char_label(char32_t c) {
    std::string label;
    label.push_back(static_cast<char>((c >> 8) & 0xFF));
    label.push_back(static_cast<char>(c & 0xFF));
    return label;
}

}  // namespace

std::string orth_tagx(std::span<const Tag> tags) {
    std::string r = "TAGX";
    // Twelve bytes of head plus four per row, with one more row for the closing marker: two tags
    // give 12 + 4 * 3 = 24.
    put_u32(r, static_cast<std::uint32_t>(12 + 4 * (tags.size() + 1)));
    put_u32(r, 1);
    for (const auto& t : tags) {
        put_u8(r, t.tag);
        put_u8(r, t.values_per_entry);
        put_u8(r, t.mask);
        put_u8(r, 0);
    }
    // The explicit length keeps the zero bytes; read as a C string the literal would end at the
    // first one.
    r += std::string_view("\0\0\0\x01", 4);
    return r;
}

// Values are written in the order of the tag table, not in the order given, since a reader can
// only tell them apart by the control byte and the table. With both main tags present the control
// byte is 0x01 | 0x02 = 0x03. A tag without a value is left out, and for a repeated tag the first
// value counts.
std::string encode_orth_entry(std::string_view label, std::span<const std::pair<std::uint8_t, std::uint32_t>> values,
                              std::span<const Tag> tags) {
    // The length has to fit in one byte; the cut goes to 254 rather than 255, so a label of
    // two-byte units is not split in the middle of one.
    const std::size_t n = label.size() >= 255 ? 254 : label.size();
    std::string r;
    // Two bytes for the length and control bytes, and up to five per value, as 32 bits in groups
    // of seven need five bytes.
    r.reserve(n + 2 + 5 * values.size());
    put_u8(r, static_cast<std::uint8_t>(n));
    r.append(label.substr(0, n));
    std::uint8_t control = 0;
    for (const auto& t : tags)
        if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == t.tag; })) control |= t.mask;
    put_u8(r, control);
    for (const auto& t : tags)
        for (const auto& v : values)
            if (v.first == t.tag) {
                r += cncx::encode_vwi(v.second);
                break;
            }
    return r;
}

// Lays out a 192-byte header, the entries back to back, then the IDXT table with the start of each
// entry. Entries of 10 and 20 bytes start at 192 and 202, and IDXT stands at 222. Offsets are 16
// bits wide, so the caller has to keep the record small enough; group_orth_entries does so through
// its limit.
std::string orth_data_record(std::span<const std::string> entries) {
    std::size_t total = 0;
    for (const auto& e : entries) total += e.size();
    std::string r = "INDX";
    put_u32(r, 192);
    put_u32(r, 0);
    put_u32(r, 1);
    put_u32(r, 0);
    put_u32(r, static_cast<std::uint32_t>(192 + total));
    put_u32(r, static_cast<std::uint32_t>(entries.size()));
    put_u32(r, 0xFFFFFFFF);
    put_u32(r, 0xFFFFFFFF);
    r.resize(192, '\0');
    std::vector<std::uint16_t> offsets;
    offsets.reserve(entries.size());
    for (const auto& e : entries) {
        offsets.push_back(static_cast<std::uint16_t>(r.size()));
        r += e;
    }
    // No padding may go in front of this, because the header already names 192 + total as the
    // place of the table.
    r += "IDXT";
    for (auto o : offsets) put_u16(r, o);
    if (r.size() % 2) r.push_back('\0');
    return r;
}

// Fields whose values depend on later parts are patched in with set_u32 once the position is
// known, so each offset must be taken right before its block is appended. The order is header,
// TAGX, one summary per data record, IDXT, then the ORDT data the mode asks for.
std::string build_orth_index(const HeaderInput& in) {
    std::string r = "INDX";
    put_u32(r, in.header_length);
    put_u32(r, 0);
    put_u32(r, 0);
    put_u32(r, 2);
    put_u32(r, 0);  // IDXT offset, set below
    put_u32(r, in.data_records);
    put_u32(r, 65002);
    put_u32(r, in.language);
    put_u32(r, in.entries);
    r.resize(192, '\0');
    set_u32(r, 180, 192);
    if (in.mode != OrdtMode::None) set_u32(r, 184, 7);
    if (in.header_length > 192) {
        // The seven letters fill bytes 192 to 198, which gives exactly the 199 bytes of the main
        // index header, so the resize adds nothing there.
        r += "default";
        r.resize(in.header_length, '\0');
    }
    r += in.tagx;
    std::vector<std::uint16_t> offsets;
    for (std::uint32_t k = 0; k < in.data_records; ++k) {
        offsets.push_back(static_cast<std::uint16_t>(r.size()));
        const std::string_view label = k < in.last_labels.size() ? std::string_view(in.last_labels[k]) : std::string_view();
        std::size_t m = label.size();
        // The cut keeps the parity of the length, so labels of two-byte units stay whole: 300
        // bytes become 254 and 301 become 255.
        if (m >= 255) m = (m % 2 == 0) ? 254 : 255;
        put_u8(r, static_cast<std::uint8_t>(m));
        r.append(label.substr(0, m));
        put_u16(r, static_cast<std::uint16_t>(k < in.counts.size() ? in.counts[k] : 0));
    }
    set_u32(r, 20, static_cast<std::uint32_t>(r.size()));
    r += "IDXT";
    for (auto o : offsets) put_u16(r, o);
    pad4(r);

    // Mode Tables with a null pointer appends no table and leaves these offset fields at zero.
    if (in.mode == OrdtMode::Tables && in.tables) {
        const auto& t = *in.tables;
        set_u32(r, 164, t.wide ? 0 : 1);
        set_u32(r, 168, static_cast<std::uint32_t>(t.codes.size()));
        set_u32(r, 172, static_cast<std::uint32_t>(r.size()));
        r += "ORDT";
        for (auto v : t.values) {
            if (t.wide) put_u16(r, v);
            else put_u8(r, static_cast<std::uint8_t>(v & 0xFF));
        }
        pad4(r);
        set_u32(r, 176, static_cast<std::uint32_t>(r.size()));
        r += "ORDT";
        for (auto c : t.codes) put_u16(r, c);
    } else if (in.mode == OrdtMode::DefaultBlock) {
        const auto block = ordt::default_index_block();
        // Taken before the block is appended, since the offsets below count from the start of the
        // record; nothing may be added to the record between here and the append.
        const auto start = static_cast<std::uint32_t>(r.size());
        set_u32(r, 56, 2);
        // The order is that of the header slots, not numeric: SPL4 goes to offset 68 and SPL3 to
        // offset 76.
        static constexpr std::string_view kSpl[] = {"SPL1", "SPL2", "SPL4", "SPL5", "SPL3", "SPL6"};
        for (std::size_t k = 0; k < 6; ++k)
            set_u32(r, 60 + 4 * k, static_cast<std::uint32_t>(start + find_magic(block, kSpl[k])));
        static constexpr std::uint32_t kFixed[16] = {2317, 65, 90, 36, 130, 120, 90, 60,
                                                     40,   0xFFFFFFA6, 1, 4, 7, 13, 50, 4};
        for (std::size_t k = 0; k < 16; ++k) set_u32(r, 84 + 4 * k, kFixed[k]);
        set_u32(r, 164, 0);
        set_u32(r, 168, 7);
        set_u32(r, 172, start + 2);
        r.append(reinterpret_cast<const char*>(block.data()), block.size());
        r.append(2, '\0');
        set_u32(r, 176, static_cast<std::uint32_t>(r.size()));
        r += "ORDT";
        // The seven values 0 to 6 match the count of 7 stored at offset 168, so the two have to
        // change together.
        for (std::uint16_t v = 0; v < 7; ++v) put_u16(r, v);
    }
    return r;
}

// Fills records greedily and keeps the entry order. Each entry costs its size plus two bytes for
// its IDXT slot; at 63990 used bytes an entry of 8 still fits (64000) while one of 9 reaches 64001
// and opens a new record. An entry too large for the limit gets a record to itself. Empty input
// still gives one record with no entries, an empty label and a count of 0.
Grouped group_orth_entries(std::span<const std::string> encoded, std::span<const std::string> labels,
                           const std::function<void(std::size_t)>& progress) {
    Grouped g;
    std::size_t begin = 0, size = 0;
    auto close = [&](std::size_t end) {
        g.records.push_back(orth_data_record(encoded.subspan(begin, end - begin)));
        g.last_labels.push_back(end > begin ? labels[end - 1] : std::string());
        g.counts.push_back(static_cast<std::uint32_t>(end - begin));
        begin = end;
        size = 0;
    };
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        if (progress) progress(k);
        const std::size_t n = encoded[k].size();
        if (size + n + 2 >= kDataRecordLimit && k > begin) close(k);
        size += n + 2;
    }
    // Writes the run still open; the loop closes a record only when a further entry is waiting.
    close(encoded.size());
    return g;
}

std::vector<char32_t> headword_characters(std::span<const std::string> headwords) {
    std::set<char32_t> set;
    for (const auto& h : headwords)
        for (char32_t c : decode_utf8(h))
            if (c >= 0x80) set.insert(c);
    return {set.begin(), set.end()};
}

// Tables of the book win over the accent setting. Otherwise the default block is taken when at
// least half of the letters are near Latin: 2 of 3 pass (4 >= 3), 2 of 5 do not (4 < 5). With no
// letters to judge by, the default block is taken too.
OrdtMode choose_ordt_mode(bool has_tables, bool strict_accents, std::span<const char32_t> chars) {
    if (has_tables) return OrdtMode::Tables;
    if (strict_accents) return OrdtMode::None;
    std::size_t letters = 0, near_latin = 0;
    for (char32_t c : chars) {
        if (c < 0xAA || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) continue;
        ++letters;
        // Accented Latin up to the end of Latin Extended-B, then Greek and Greek Extended. Signs
        // inside these ranges, such as U+00D7, were dropped by the alphabetic test.
        if ((c >= 0xC0 && c <= 0x24F) || (c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) ++near_latin;
    }
    if (letters == 0 || 2 * near_latin >= letters) return OrdtMode::DefaultBlock;
    return OrdtMode::None;
}

OrthIndex build_orthographic_index(const mobi::LookupTermSet& set, std::span<const std::string> headwords,
                                   std::uint32_t language, bool strict_accents, const mobi::MessageSink& messages) {
    OrthIndex out;
    const auto& terms = set.terms;
    const std::size_t total = terms.size();

    // Main index.
    std::vector<std::string> encoded(total), labels(total);
    // Each call writes only slot i of vectors sized beforehand, so the calls need no lock and may
    // finish in any order.
    parallel::for_each(std::size_t{0}, total, [&](std::size_t i) {
        const auto& t = terms[i];
        const std::pair<std::uint8_t, std::uint32_t> values[] = {{1, static_cast<std::uint32_t>(t.target.start)},
                                                                 {2, static_cast<std::uint32_t>(t.target.length)}};
        encoded[i] = encode_orth_entry(t.label, values, kMainTags);
        labels[i] = t.label;
    });
    auto main = group_orth_entries(encoded, labels, [&](std::size_t k) {
        if (k > 0 && k % 500000 == 0)
            messages(fmt::format("  Encoded {} / {} INDX entries ({:.0f}%)...\n", k, total,
                                 100.0 * static_cast<double>(k) / static_cast<double>(total)));
    });
    // The records hold their own copies by now, so this memory can go before the other indexes are
    // built.
    encoded.clear();
    const auto chars = headword_characters(headwords);
    out.mode = choose_ordt_mode(set.tables.has_value(), strict_accents, chars);
    HeaderInput h;
    h.tagx = orth_tagx(kMainTags);
    h.data_records = static_cast<std::uint32_t>(main.records.size());
    h.entries = static_cast<std::uint32_t>(total);
    h.last_labels = std::move(main.last_labels);
    h.counts = std::move(main.counts);
    h.header_length = 199;
    h.language = language;
    h.mode = out.mode;
    h.tables = set.tables ? &*set.tables : nullptr;
    out.records.push_back(build_orth_index(h));
    for (auto& r : main.records) out.records.push_back(std::move(r));
    // Taken after header and data are in, so it counts both: three data records give 4.
    out.main_records = static_cast<std::uint32_t>(out.records.size());

    // Character index.
    std::vector<std::string> char_entries, char_labels;
    for (char32_t c : chars) {
        static constexpr std::pair<std::uint8_t, std::uint32_t> kZero[] = {{37, 0}};
        char_labels.push_back(char_label(c));
        char_entries.push_back(encode_orth_entry(char_labels.back(), kZero, kCharTags));
    }
    // With no characters the grouping still returns one empty record, so this sub-index has a
    // header and a data record in that case too.
    auto chr = group_orth_entries(char_entries, char_labels);
    HeaderInput ch;
    ch.tagx = orth_tagx(kCharTags);
    ch.data_records = static_cast<std::uint32_t>(chr.records.size());
    ch.entries = static_cast<std::uint32_t>(chars.size());
    ch.last_labels = std::move(chr.last_labels);
    ch.counts = std::move(chr.counts);
    ch.language = language;
    out.records.push_back(build_orth_index(ch));
    for (auto& r : chr.records) out.records.push_back(std::move(r));
    out.char_records = static_cast<std::uint32_t>(out.records.size()) - out.main_records;

    // Default index.
    static constexpr std::pair<std::uint8_t, std::uint32_t> kZero[] = {{1, 0}};
    const std::string entry = encode_orth_entry("default", kZero, kDefaultTags);
    HeaderInput dh;
    dh.tagx = orth_tagx(kDefaultTags);
    dh.data_records = 1;
    dh.entries = 1;
    dh.last_labels = {"default"};
    dh.counts = {1};
    dh.language = language;
    out.records.push_back(build_orth_index(dh));
    out.records.push_back(orth_data_record(std::span<const std::string>(&entry, 1)));

    messages(fmt::format("  Sub-index 1: {} records ({} entries)\n", out.main_records, total));
    messages(fmt::format("  Sub-index 2: {} records ({} chars)\n", out.char_records, chars.size()));
    messages("  Sub-index 3: 2 records (default)\n");
    messages(fmt::format("  Orth INDX: {} records\n", out.records.size()));
    return out;
}

}  // namespace flintmoor::indx
