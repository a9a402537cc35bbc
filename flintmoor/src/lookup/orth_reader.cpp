/*
 * Locates and decodes the orthographic index of a MOBI file held in memory. The steps run in
 * order: read_record_spans turns the PalmDB record list into byte ranges, read_orth_index picks
 * the header record among them, and read_orth_entries decodes the data records that follow that
 * header. The header decides the label coding first, because label_text and label_key need it for
 * every entry. Offsets taken from the file are checked against the size of the buffer or record
 * before they are used, and parts that do not fit are skipped or end in an empty result.
 */
#include "lookup/orth_reader.hpp"
#include "lookup/inflections.hpp"

#include "mobi/mobi_bytes.hpp"
#include "mobi/ordt.hpp"

#include <algorithm>

#include <tuple>

namespace flintmoor::lookup {

using mobi::bytes::get_u32;

// The record count sits at byte 76 and the 8-byte list items start at byte 78, each beginning with
// its record's offset. A record ends where the next one starts, and the last ends with the data. A
// count of zero gives an empty list, which callers can tell from the nullopt of a damaged file.
std::optional<std::vector<RecordSpan>> read_record_spans(std::string_view data) {
    if (data.size() < 78) return std::nullopt;
    const std::size_t n = mobi::bytes::get_u16(data, 76);
    std::vector<RecordSpan> spans;
    spans.reserve(n);
    if (n == 0) return spans;
    // With n = 3 the list needs 78 + 24 = 102 bytes.
    if (78 + 8 * n > data.size()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = get_u32(data, 78 + 8 * i);
        const std::size_t end = i + 1 < n ? get_u32(data, 78 + 8 * (i + 1)) : data.size();
        // Offsets that run backwards or past the end reject the whole list, so the substr calls on
        // these spans elsewhere cannot go out of range or underflow.
        if (start > end || start > data.size() || end > data.size()) return std::nullopt;
        spans.push_back({start, end});
    }
    return spans;
}

OrthIndexLocation read_orth_index(std::string_view data) {
    const auto spans = read_record_spans(data);
    if (!spans || spans->empty()) return {};
    auto record = [&](std::size_t i) { return data.substr((*spans)[i].start, (*spans)[i].end - (*spans)[i].start); };

    std::optional<std::uint32_t> named;
    // Reading the field at 40 takes 44 bytes, and the value 0xFFFFFFFF stands for no index being
    // named.
    if (const auto r0 = record(0); r0.size() >= 44 && get_u32(r0, 40) != 0xFFFFFFFF) named = get_u32(r0, 40);

    auto indx_head = [&](std::string_view r, std::size_t min) {
        return r.size() >= min && r.substr(0, 4) == "INDX" && get_u32(r, 8) == 0 && get_u32(r, 12) == 0;
    };
    std::vector<std::uint32_t> candidates;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto r = record(i);
        if (!indx_head(r, 16)) continue;
        const std::size_t h = get_u32(r, 4);
        // The bytes from 192 up to the header length are taken as a name, so a header of 192 bytes
        // or less has none. A length of 199 leaves seven bytes, just enough for "default", which
        // rank looks for.
        if (h <= 192 || h > r.size()) continue;
        bool printable = true;
        for (std::size_t k = 192; k < h; ++k) {
            const auto c = static_cast<unsigned char>(r[k]);
            if (c < 33 || c > 126) {
                printable = false;
                break;
            }
        }
        if (printable) candidates.push_back(static_cast<std::uint32_t>(i));
    }
    // Only when no header carries a printable name does the encoding decide. Encoding 1252 is
    // weaker evidence, so it counts only if record 0 names some index.
    if (candidates.empty()) {
        for (std::size_t i = 0; i < spans->size(); ++i) {
            const auto r = record(i);
            if (!indx_head(r, 32)) continue;
            const auto encoding = get_u32(r, 28);
            if (encoding == 65002 || (encoding == 1252 && named)) candidates.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (candidates.empty()) return {};
    // The named record wins only if it passed the candidate tests; otherwise the name is ignored
    // and the ranking decides.
    if (named)
        for (auto c : candidates)
            if (c == *named) return {true, c};
    // Tuples compare from the left, so an index called "default" beats any other, and the entry
    // count at byte 36 matters only between equals. The strict comparison below keeps the earliest
    // record on a tie.
    auto rank = [&](std::uint32_t i) {
        const auto r = record(i);
        const bool is_default = r.size() >= 199 && get_u32(r, 4) == 199 && r.substr(192, 7) == "default";
        const std::uint32_t entries = r.size() >= 40 ? get_u32(r, 36) : 0;
        return std::make_tuple(is_default, entries);
    };
    std::uint32_t best = candidates.front();
    for (auto c : candidates)
        if (rank(c) > rank(best)) best = c;
    return {true, best};
}

namespace {

// Windows-1252 characters for bytes 0x80 to 0x9F, the range where it differs from Latin-1; 0x80
// gives 0x20AC. Bytes without a character give U+FFFD.
constexpr char16_t kCp1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Decodes label bytes to UTF-16 text. In two-byte coding an odd last byte is dropped, since the
// loops take whole units only.
std::u16string label_text(std::string_view label, const LabelCoding& c) {
    std::u16string out;
    if (c.kind == LabelCoding::Kind::Unit) {
        if (!c.table) {
            for (std::size_t i = 0; i + 1 < label.size(); i += 2) out.push_back(static_cast<char16_t>(mobi::bytes::get_u16(label, i)));
            return out;
        }
        const std::size_t w = c.width == 1 ? 1 : 2;
        for (std::size_t i = 0; i + w <= label.size(); i += w) {
            const std::uint16_t unit = w == 1 ? static_cast<unsigned char>(label[i]) : mobi::bytes::get_u16(label, i);
            // A unit beyond the end of the table stands for itself.
            out.push_back(static_cast<char16_t>(unit < c.table->size() ? (*c.table)[unit] : unit));
        }
        return out;
    }
    if (c.encoding == 1252) {
        for (unsigned char b : label) out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252[b - 0x80] : static_cast<char16_t>(b));
        return out;
    }
    return ordt::utf8_to_utf16(label);
}

// Builds the sort key of a label. Unit coding folds the decoded text, while byte coding maps the
// raw label bytes and ignores the text. In both, a value of 0 adds nothing to the key, so such
// characters do not affect the order.
std::vector<std::uint16_t> label_key(std::string_view label, const std::u16string& text, const LabelCoding& c) {
    std::vector<std::uint16_t> key;
    if (c.kind == LabelCoding::Kind::Unit) {
        for (char16_t u : text)
            if (auto f = ordt::fold_unit(u)) key.push_back(f);
        return key;
    }
    for (unsigned char b : label) {
        const std::uint8_t v = c.legacy_map ? (*c.legacy_map)[b] : b;
        if (v) key.push_back(v);
    }
    return key;
}

}  // namespace

// The offset at byte 20 leads to the "IDXT" mark, which is followed by 16-bit entry offsets. A
// count larger than the record can hold is cut to the offsets that fit.
std::vector<std::string_view> read_idxt(std::string_view r) {
    std::vector<std::string_view> out;
    if (r.size() < 28) return out;
    const std::size_t idxt = get_u32(r, 20);
    if (idxt + 4 > r.size() || r.substr(idxt, 4) != "IDXT") return out;
    const std::size_t count = get_u32(r, 24);
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k < count && idxt + 4 + 2 * k + 2 <= r.size(); ++k)
        offsets.push_back(mobi::bytes::get_u16(r, idxt + 4 + 2 * k));
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        // An entry runs to the next offset and the last one to the IDXT itself: offsets 192 and
        // 200 with the IDXT at 212 give 192 to 200 and 200 to 212. Skipping empty spans is what
        // lets callers read e[0] unchecked.
        const std::size_t begin = offsets[k], end = k + 1 < offsets.size() ? offsets[k + 1] : idxt;
        if (end <= begin || end > r.size()) continue;
        out.push_back(r.substr(begin, end - begin));
    }
    return out;
}

bool key_less(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<OrthIndexEntries> read_orth_entries(std::string_view data, const std::vector<RecordSpan>& spans,
                                                  std::uint32_t header) {
    if (header >= spans.size()) return std::nullopt;
    auto record = [&](std::size_t i) { return data.substr(spans[i].start, spans[i].end - spans[i].start); };
    const auto h = record(header);
    if (h.size() <= 27) return std::nullopt;
    const std::size_t L = h.size();
    const std::uint32_t header_length = get_u32(h, 4);
    const std::uint32_t data_records = get_u32(h, 24);
    // Fields beyond the end of a short header take defaults. Here 65002 leads to unit coding
    // without a table.
    const std::uint32_t encoding = L < 32 ? 65002 : get_u32(h, 28);
    const std::uint32_t legacy_offset = L < 44 ? 0 : get_u32(h, 40);
    const std::uint32_t ligt_offset = L < 48 ? 0 : get_u32(h, 44);
    const std::uint32_t ligt_entries = L < 52 ? 0 : std::min<std::uint32_t>(get_u32(h, 48), 256);
    // The ORDT fields from byte 164 on are believed only if the header declares at least 180 bytes
    // and the record really reaches them.
    const bool long_header = header_length >= 180;
    const std::uint32_t ordt_type = (long_header && L >= 168) ? get_u32(h, 164) : 0;
    const std::uint32_t ordt_entries = (long_header && L >= 172) ? get_u32(h, 168) : 0;
    const std::uint32_t ordt2 = (long_header && L >= 180) ? get_u32(h, 176) : 0;
    std::size_t control_bytes = 1;
    if (header_length + 12 <= L && h.substr(header_length, 4) == "TAGX") {
        const auto v = get_u32(h, header_length + 8);
        if (v >= 1 && v <= 8) control_bytes = v;
    }

    // Entries of an index whose TAGX has tag 42 name their inflection groups.
    std::optional<Tagx> grouped = read_tagx(h, header_length);
    // Without a tag 42 row there are no groups to gather, so dropping the table here spares
    // decoding the tags of every entry.
    if (grouped && std::none_of(grouped->rows.begin(), grouped->rows.end(),
                                [](const TagRow& row) { return row.tag == 42 && !row.end; }))
        grouped.reset();

    OrthIndexEntries out;
    out.header_record = header;
    LabelCoding& c = out.coding;
    // A usable ORDT table takes precedence over the encoding field. The encoding is consulted only
    // when this test fails.
    if (ordt_entries && ordt2 && static_cast<std::size_t>(ordt2) + 4 <= L && h.substr(ordt2, 4) == "ORDT") {
        c.kind = LabelCoding::Kind::Unit;
        std::vector<std::uint16_t> table;
        for (std::size_t k = 0; k < ordt_entries && ordt2 + 4 + 2 * k + 2 <= L; ++k)
            table.push_back(mobi::bytes::get_u16(h, ordt2 + 4 + 2 * k));
        c.table = std::move(table);
        c.width = ordt_type == 0 ? 2 : 1;
    } else if (encoding == 1252 || encoding == 65001) {
        c.kind = LabelCoding::Kind::Byte;
        c.encoding = encoding;
        if (ligt_offset && static_cast<std::size_t>(ligt_offset) + 4 + 4 * ligt_entries <= L &&
            h.substr(ligt_offset, 4) == "LIGT")
            for (std::size_t k = 0; k < ligt_entries; ++k) {
                const std::size_t at = ligt_offset + 4 + 4 * k;
                c.ligatures.emplace_back(static_cast<std::uint8_t>(h[at]), static_cast<std::uint8_t>(h[at + 2]),
                                         static_cast<std::uint8_t>(h[at + 3]));
            }
        if (legacy_offset && static_cast<std::size_t>(legacy_offset) + 4 + 256 <= L && h.substr(legacy_offset, 4) == "ORDT") {
            std::array<std::uint8_t, 256> map{};
            for (std::size_t k = 0; k < 256; ++k) map[k] = static_cast<std::uint8_t>(h[legacy_offset + 4 + k]);
            c.legacy_map = map;
        }
    } else {
        c.kind = LabelCoding::Kind::Unit;
    }

    // The data records directly follow the header record. If the file ends early, ranges holds
    // fewer items than data_records.
    for (std::uint32_t j = 0; j < data_records; ++j) {
        const std::size_t index = static_cast<std::size_t>(header) + 1 + j;
        if (index >= spans.size()) break;
        const auto r = record(index);
        const std::size_t first = out.entries.size();
        if (r.size() > 3 && r.substr(0, 4) == "INDX") {
            for (const auto e : read_idxt(r)) {
                const std::size_t a = static_cast<unsigned char>(e[0]);
                // Byte 0 is the label length, and at least one byte must follow the label.
                if (e.size() <= a + 1) continue;
                const auto label = e.substr(1, a);
                OrthEntry entry;
                entry.label = label_text(label, c);
                entry.key = label_key(label, entry.label, c);
                std::size_t p = 1 + a + control_bytes;
                std::uint32_t value = 0;
                bool marked = false;
                // The position is a big-endian number of seven bits per byte whose last byte has
                // the high bit set: 0x02 0x85 gives 2 * 128 + 5 = 261. Without an end mark within
                // five bytes or before the entry ends, the position is 0.
                for (std::size_t k = 0; k < 5 && p < e.size(); ++k, ++p) {
                    const auto b = static_cast<unsigned char>(e[p]);
                    value = (value << 7) | (b & 0x7F);
                    if (b & 0x80) {
                        marked = true;
                        break;
                    }
                }
                entry.position = marked ? value : 0;
                if (grouped)
                    if (const auto tags = tag_values(e, *grouped))
                        for (const auto& [tag, values] : *tags)
                            if (tag == 42) entry.groups = values;
                out.entries.push_back(std::move(entry));
            }
        }
        // A range is added even for a record without the INDX mark, as an empty one, so that
        // ranges[j] always belongs to record header + 1 + j.
        out.ranges.emplace_back(first, out.entries.size());
    }
    std::vector<std::vector<std::uint16_t>> header_keys;
    for (const auto e : read_idxt(h)) {
        const std::size_t a = static_cast<unsigned char>(e[0]);
        if (a >= e.size()) continue;
        const auto label = e.substr(1, a);
        header_keys.push_back(label_key(label, label_text(label, c), c));
    }
    for (std::size_t i = 0; i < out.ranges.size(); ++i) {
        // The header's own keys are used only when there is exactly one per data record, since
        // otherwise they could not be matched by position. The fallback is the key of the record's
        // last entry, or an empty key for a record without entries.
        if (header_keys.size() == data_records) out.record_keys.push_back(header_keys[i]);
        else if (out.ranges[i].second > out.ranges[i].first) out.record_keys.push_back(out.entries[out.ranges[i].second - 1].key);
        else out.record_keys.emplace_back();
    }
    return out;
}

}  // namespace flintmoor::lookup
