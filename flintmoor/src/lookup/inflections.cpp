/*
 * Reads an inflection index out of INDX records and uses it to build the inflected forms of a
 * headword. read_inflection_index must run first: it collects the tag table, the entries and the
 * record of names. inflections_of then decodes the entry of a requested group with tag_values,
 * follows its numbers to rule entries and runs these through apply_inflection_rule. Malformed
 * input makes the readers return nullopt, whereas inflections_of skips what it cannot use and goes
 * on.
 */
#include "lookup/inflections.hpp"

#include "mobi/mobi_bytes.hpp"

#include <bit>

namespace flintmoor::lookup {

using mobi::bytes::get_u32;

namespace {

// A forward variable-width integer at `at` (the last byte has its high bit set); advances `at`.
std::optional<std::uint32_t> forward_vwi(std::string_view s, std::size_t& at) {
    // Takes seven bits per byte, highest first: 0x01 0x82 gives (1 << 7) | 2 = 130. Without an end
    // byte within five bytes or before the end of the data there is no result, though `at` has
    // already moved.
    std::uint32_t value = 0;
    for (int k = 0; k < 5 && at < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[at++]);
        value = (value << 7) | (b & 0x7F);
        if (b & 0x80) return value;
    }
    return std::nullopt;
}

}  // namespace

// The length at offset 4 counts from the start of the magic and so includes the 12 header bytes.
// Rows of four bytes follow: tag, values per entry, mask and end flag.
std::optional<Tagx> read_tagx(std::string_view r, std::size_t at) {
    if (at + 12 > r.size() || r.substr(at, 4) != "TAGX") return std::nullopt;
    const std::size_t length = get_u32(r, at + 4);
    Tagx t;
    t.control_bytes = get_u32(r, at + 8);
    if (length < 12 || at + length > r.size() || t.control_bytes == 0 || t.control_bytes > 8) return std::nullopt;
    // A remainder shorter than a row is ignored: a length of 22 gives two rows and leaves two
    // bytes unread.
    for (std::size_t p = at + 12; p + 4 <= at + length; p += 4)
        t.rows.push_back({static_cast<std::uint8_t>(r[p]), static_cast<std::uint8_t>(r[p + 1]),
                          static_cast<std::uint8_t>(r[p + 2]), static_cast<std::uint8_t>(r[p + 3])});
    return t;
}

// An entry consists of a length byte, a label of that length, the control bytes and then the
// numbers. Both passes below share the read position `at`, so their order must not change.
std::optional<std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>> tag_values(std::string_view entry,
                                                                                          const Tagx& tagx) {
    if (entry.empty()) return std::nullopt;
    std::size_t at = 1 + static_cast<unsigned char>(entry[0]);
    if (at + tagx.control_bytes > entry.size()) return std::nullopt;
    const std::string_view control = entry.substr(at, tagx.control_bytes);
    at += tagx.control_bytes;
    // How many values each present tag has, or (a full multi-bit mask) how many bytes they take.
    struct Present {
        std::uint8_t tag;
        std::uint32_t count;
        bool by_bytes;
        std::uint8_t per_entry;
    };
    std::vector<Present> present;
    std::size_t which = 0;
    for (const auto& row : tagx.rows) {
        // An end row carries no tag; it moves on to the next control byte.
        if (row.end) {
            ++which;
            continue;
        }
        if (which >= control.size() || row.mask == 0) continue;
        const unsigned value = static_cast<unsigned char>(control[which]) & row.mask;
        if (value == 0) continue;
        // A full mask of several bits means that the real size did not fit and stands in the entry
        // as a byte length. Otherwise the masked bits are the count: mask 0x0C with 0x08 set gives
        // 2. A one-bit mask is a plain count of 1.
        if (value == row.mask && std::popcount(row.mask) > 1) {
            const auto bytes = forward_vwi(entry, at);
            if (!bytes) return std::nullopt;
            present.push_back({row.tag, *bytes, true, row.values});
        } else {
            present.push_back({row.tag, value >> std::countr_zero(row.mask), false, row.values});
        }
    }
    std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> out;
    // Needs a second pass, because the byte lengths read above stand together ahead of the values.
    for (const auto& p : present) {
        std::vector<std::uint32_t> values;
        if (p.by_bytes) {
            const std::size_t end = at + p.count;
            while (at < end) {
                const auto v = forward_vwi(entry, at);
                if (!v) return std::nullopt;
                values.push_back(*v);
            }
        } else {
            // A count of 2 with 3 values per entry reads 6 integers. The product is 64 bits wide
            // so that a large count cannot wrap.
            for (std::uint64_t k = 0; k < std::uint64_t{p.count} * p.per_entry; ++k) {
                const auto v = forward_vwi(entry, at);
                if (!v) return std::nullopt;
                values.push_back(*v);
            }
        }
        out.emplace_back(p.tag, std::move(values));
    }
    return out;
}

// Expects the header record, then its count of data records, then one record of names. With header
// 10 and count 2 these are 11, 12 and 13, so at least 14 spans are needed.
std::optional<InflectionIndex> read_inflection_index(std::string_view data, const std::vector<RecordSpan>& spans,
                                                     std::uint32_t header) {
    auto record = [&](std::size_t i) { return data.substr(spans[i].start, spans[i].end - spans[i].start); };
    if (header >= spans.size()) return std::nullopt;
    const auto h = record(header);
    // 28 bytes are required because the record count is read from offsets 24 to 27.
    if (h.size() < 28 || h.substr(0, 4) != "INDX") return std::nullopt;
    auto tagx = read_tagx(h, get_u32(h, 4));
    if (!tagx) return std::nullopt;
    InflectionIndex out;
    out.header_record = header;
    out.tagx = std::move(*tagx);
    const std::uint32_t count = get_u32(h, 24);
    if (count == 0 || std::size_t{header} + 1 + count >= spans.size()) return std::nullopt;
    for (std::uint32_t j = 0; j < count; ++j) {
        const auto r = record(std::size_t{header} + 1 + j);
        if (r.size() < 4 || r.substr(0, 4) != "INDX") return std::nullopt;
        // Entries of successive records go into one list, so the numbers used by inflections_of
        // run on across records.
        for (const auto e : read_idxt(r)) out.entries.push_back(e);
    }
    out.names = record(std::size_t{header} + 1 + count);
    return out;
}

// Runs the rule byte by byte over a copy of the headword with a cursor. Bytes 0x01 to 0x04 choose
// the mode, 0x0A to 0x13 move the cursor back by 0 to 9, and higher bytes are inserted or deleted.
// On "city", the rule 0x03 y 0x02 s e i deletes the y and then builds "cits", "cites", "cities".
std::optional<std::string> apply_inflection_rule(std::string_view headword, std::string_view rule) {
    enum Mode { None = 0, InsertStart = 1, InsertEnd = 2, DeleteEnd = 3, DeleteStart = 4 };
    std::string word(headword);
    int mode = None;
    std::size_t position = word.size();
    auto at_end = [&] { return mode == InsertEnd || mode == DeleteEnd; };
    auto at_start = [&] { return mode == InsertStart || mode == DeleteStart; };
    for (const char ch : rule) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x0A && b <= 0x13) {
            // A move outside the end modes starts inserting at the end of the word. In DeleteEnd
            // the mode is kept.
            if (!at_end()) {
                mode = InsertEnd;
                position = word.size();
            }
            if (b - 0x0Au > position) return std::nullopt;
            position -= b - 0x0Au;
        } else if (b > 0x13) {
            switch (mode) {
                case InsertStart: word.insert(position++, 1, ch); break;
                // The cursor stays put, so the rule lists these characters last to first;
                // InsertStart advances and takes them in reading order.
                case InsertEnd: word.insert(position, 1, ch); break;
                case DeleteEnd:
                    // The character to delete must be the one found there; otherwise the rule does
                    // not fit this headword and gives no form.
                    if (position == 0 || word[position - 1] != ch) return std::nullopt;
                    word.erase(--position, 1);
                    break;
                case DeleteStart:
                    if (position >= word.size() || word[position] != ch) return std::nullopt;
                    word.erase(position, 1);
                    break;
                default: return std::nullopt;
            }
        } else if (b >= 0x01 && b <= 0x04) {
            const bool start = b == InsertStart || b == DeleteStart;
            // The cursor is reset only on a change of side, so an insertion after a deletion at
            // the same end continues where the deletion stopped.
            if (start && !at_start()) position = 0;
            if (!start && !at_end()) position = word.size();
            mode = b;
        } else {
            return std::nullopt;
        }
    }
    return word;
}

// Tags 5 and 26 hold parallel lists: the i-th name offset belongs to the i-th rule number. A group
// lacking either, or with lists of unequal length, is skipped whole.
std::vector<Inflection> inflections_of(const InflectionIndex& index, std::string_view headword,
                                       std::span<const std::uint32_t> groups) {
    std::vector<Inflection> out;
    for (const std::uint32_t g : groups) {
        if (g >= index.entries.size()) continue;
        const auto tags = tag_values(index.entries[g], index.tagx);
        if (!tags) continue;
        const std::vector<std::uint32_t>*names = nullptr, *rules = nullptr;
        for (const auto& [tag, values] : *tags) {
            if (tag == 5) names = &values;
            if (tag == 26) rules = &values;
        }
        if (!names || !rules || names->size() != rules->size()) continue;
        for (std::size_t i = 0; i < rules->size(); ++i) {
            const std::uint32_t r = (*rules)[i];
            if (r >= index.entries.size()) continue;
            // The label of the entry, the bytes after its length byte, is the rule itself.
            const std::string_view entry = index.entries[r];
            const std::size_t length = static_cast<unsigned char>(entry[0]);
            if (1 + length > entry.size()) continue;
            auto form = apply_inflection_rule(headword, entry.substr(1, length));
            if (!form) continue;
            std::string name;
            std::size_t at = (*names)[i];
            // The offset leads to a length followed by the text of the name. If that cannot be
            // read, the form is still returned with an empty name.
            if (const auto n = forward_vwi(index.names, at); n && at + *n <= index.names.size())
                name = index.names.substr(at, *n);
            out.push_back({std::move(name), std::move(*form)});
        }
    }
    return out;
}

}  // namespace flintmoor::lookup
