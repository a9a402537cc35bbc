/*
 * Turns HUFF/CDIC records into lookup tables and decodes MOBI text records with them.
 * parse_huff_cdic checks and loads the tables, strip_trailing_entries cuts the extra bytes off a
 * text record, and decode_record expands what is left; dump_huff_cdic runs these steps over one
 * section and prints the outcome. Decoding changes the tables: a phrase stored in compressed form
 * is replaced by its expansion when first used, so later records find it ready. Failures are
 * returned as HuffCdicError values, which format_error puts into words.
 */
#include "mobi/huffcdic.hpp"
#include "mobi/mobi_dump.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace flintmoor::huffcdic {
namespace {

std::uint32_t be32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(in[at + k]);
    return v;
}
std::uint16_t be16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

// A sum that would wrap sticks at the largest size_t, so a bounds test on header values fails
// instead of passing with a small wrapped number.
std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::string hex_code(std::uint64_t code) { return fmt::format("0x{:08x}", code); }

// Appends the expansion of bytes to out, calling itself for phrases that are compressed in turn;
// depth is 0 for a text record and grows by one per phrase level. Running out of input is the
// normal end. On an error out may already hold part of the text.
std::expected<void, HuffCdicError> decode_into(HuffCdicTables& tables, std::string_view bytes, int depth,
                                               std::string& out) {
    std::string buf(bytes);
    // The zero bytes let the 8-byte load run past the real input; bits_left, not the buffer size,
    // decides where the data ends.
    buf.append(12, '\0');
    const auto* data = reinterpret_cast<const unsigned char*>(buf.data());
    auto load = [&](std::size_t pos) {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 8) | data[pos + k];
        return v;
    };
    std::int64_t bits_left = 8 * static_cast<std::int64_t>(bytes.size());
    std::uint64_t window = load(0);
    int shift = 32;
    std::size_t pos = 0;
    out.reserve(out.size() + 4 * bytes.size());
    for (;;) {
        const std::uint64_t code = (window >> shift) & 0xFFFFFFFFu;
        const CodeCacheEntry& e = tables.cache[code >> 24];
        unsigned length = e.length;
        std::uint64_t max = e.max_code;
        // The top byte settles a terminal code. Otherwise the entry gives a length to start from,
        // which grows until the left-aligned minimum for it is no larger than the code. The test
        // for 33 comes before the next read because min_codes ends at index 32.
        if (!e.terminal) {
            while (code < tables.min_codes[length]) {
                ++length;
                if (length == 33) return std::unexpected(InvalidTables{fmt::format("code {} is longer than 32 bits", hex_code(code))});
            }
            max = tables.max_codes[length];
        }
        bits_left -= length;
        // Fewer real bits than the code needs means the rest was padding. This is also the exit
        // after the last code: the zeros behind it still yield a length of at least 1, which takes
        // bits_left below zero.
        if (bits_left < 0) return {};
        if (max < code)
            return std::unexpected(
                InvalidTables{fmt::format("code {} is above the maximum for length {}", hex_code(code), length)});
        // Codes count down from the maximum, so the distance to it is the phrase index. With
        // length 2 and maximum 0xFFFFFFFF, code 0x80000000 gives 0x7FFFFFFF >> 30 = 1; the shift
        // drops bits that belong to later codes.
        const std::uint64_t r = (max - code) >> (32 - length);
        if (r >= tables.phrases.size()) return std::unexpected(PhraseOutOfRange{r, tables.phrases.size()});
        PhraseSlot& slot = tables.phrases[r];
        switch (slot.state) {
        case SlotState::Literal: out += *slot.bytes; break;
        case SlotState::Expanding: return std::unexpected(SelfReference{r});
        case SlotState::Compressed: {
            // Compressed phrases may be met at depths 0 to 7; one at depth 8 is refused, which
            // bounds the recursion.
            if (depth > MAX_PHRASE_DEPTH - 1)
                return std::unexpected(
                    InvalidTables{fmt::format("phrase {} nests more than {} levels deep", r, MAX_PHRASE_DEPTH)});
            // The shared pointer keeps the stored bytes alive while the slot changes. Expanding
            // marks the phrase, so meeting it again further down ends in SelfReference instead of
            // endless recursion.
            auto stored = slot.bytes;
            slot.state = SlotState::Expanding;
            std::string expansion;
            auto done = decode_into(tables, *stored, depth + 1, expansion);
            PhraseSlot& again = tables.phrases[r];
            if (!done) {
                // Restores the slot, or a later use of the same tables would take the phrase for
                // self-referencing.
                again.state = SlotState::Compressed;
                again.bytes = std::move(stored);
                return done;
            }
            out += expansion;
            again.bytes = std::make_shared<const std::string>(std::move(expansion));
            again.state = SlotState::Literal;
            break;
        }
        }
        // Checked after each phrase, and at each nesting level on that level's own output, so a
        // short input can't grow without bound.
        if (out.size() > MAX_DECODED_BYTES) return std::unexpected(OutputTooLarge{});
        shift -= static_cast<int>(length);
        // shift stays within 1 to 32 at the top of the loop, so 32 bits of lookahead are there. If
        // shift is 5 and a 12-bit code is taken, it drops to -7; loading four bytes further on
        // makes it 25.
        if (shift <= 0) {
            pos += 4;
            if (pos + 8 > buf.size()) return {};  // cannot happen while bits remain; kept as a bound
            window = load(pos);
            shift += 32;
        }
    }
}

// The plain space is let through first because its category, space separator, is escaped below.
// Grapheme_Extend catches combining marks, which the listed categories don't cover.
bool escaped_as_code(UChar32 c) {
    if (c == 0x20) return false;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return false;
    }
}

}  // namespace

std::expected<HuffCdicTables, HuffCdicError> parse_huff_cdic(std::span<const std::string_view> records,
                                                             std::size_t base, std::uint32_t first,
                                                             std::uint32_t count) {
    // One HUFF and at least one CDIC record are needed. Once the saturated sum has passed, the
    // plain base + first below can't overflow.
    if (count < 2 || sat_add(sat_add(base, first), count) > records.size())
        return std::unexpected(TablesMissing{first, count, records.size()});
    const std::size_t huff_index = base + first;
    const std::string_view h = records[huff_index];
    if (h.size() < 24 || !h.starts_with("HUFF"))
        return std::unexpected(BadMagic{huff_index, "HUFF", std::string(h.substr(0, 4))});
    const std::uint64_t cache_off = be32(h, 8);
    const std::uint64_t length_off = be32(h, 12);
    if (cache_off + 1024 > h.size())
        return std::unexpected(Truncated{"HUFF", fmt::format("256-entry table at offset {} needs {} bytes, record is {}",
                                                             cache_off, 1024, h.size())});
    if (length_off + 256 > h.size())
        return std::unexpected(Truncated{
            "HUFF", fmt::format("code-length table at offset {} needs 256 bytes, record is {}", length_off, h.size())});

    HuffCdicTables tables;
    for (std::size_t i = 0; i < 256; ++i) {
        // The low 5 bits are the code length, bit 7 the terminal flag and the top 24 bits a
        // maximum. Length 0 is refused because the decoder would use up no bits and not advance; a
        // non-terminal code must be longer than the 8 bits the lookup has seen.
        const std::uint32_t v = be32(h, cache_off + 4 * i);
        const unsigned length = v & 0x1F;
        const bool terminal = (v & 0x80) != 0;
        if (length == 0) return std::unexpected(InvalidTables{fmt::format("entry {} has code length 0", i)});
        if (!terminal && length <= 8)
            return std::unexpected(
                InvalidTables{fmt::format("entry {} has code length {} but is not marked terminal", i, length)});
        const std::uint64_t field = v >> 8;
        // Left-aligns the maximum and fills the bits below with ones, so it compares directly with
        // the lookahead. Length 2 and field 2 give (3 << 30) - 1 = 0xBFFFFFFF.
        tables.cache[i] = {static_cast<std::uint8_t>(length), terminal, ((field + 1) << (32 - length)) - 1};
    }
    tables.min_codes[0] = 0;
    tables.max_codes[0] = 0xFFFFFFFFu;
    // Min/max pairs for lengths 1 to 32, aligned the same way. They need 64 bits: a minimum of 4
    // at length 2 becomes 2^32, which no lookahead reaches, so the decoder's walk passes over that
    // length.
    for (unsigned l = 1; l <= 32; ++l) {
        const std::uint64_t min = be32(h, length_off + 8 * (l - 1));
        const std::uint64_t max = be32(h, length_off + 8 * (l - 1) + 4);
        tables.min_codes[l] = min << (32 - l);
        tables.max_codes[l] = ((max + 1) << (32 - l)) - 1;
    }

    std::size_t have = 0;
    for (std::uint32_t k = 1; k < count; ++k) {
        const std::size_t index = huff_index + k;
        const std::string_view c = records[index];
        if (c.size() < 16 || !c.starts_with("CDIC"))
            return std::unexpected(BadMagic{index, "CDIC", std::string(c.substr(0, 4))});
        const std::uint32_t bits = be32(c, 12);
        if (bits > 16)
            return std::unexpected(InvalidTables{fmt::format("CDIC record {} declares {} index bits", index, bits)});
        const std::size_t total = be32(c, 8);
        // A record holds 2^bits phrases, or what remains of the total if that is less. A total of
        // 1000 with 8 bits gives 256, 256, 256 and 232.
        const std::size_t n = std::min<std::size_t>(std::size_t{1} << bits, have < total ? total - have : 0);
        if (16 + 2 * n > c.size())
            return std::unexpected(Truncated{"CDIC", fmt::format("offset table for {} phrases needs {} bytes, record is {}",
                                                                 n, 16 + 2 * n, c.size())});
        for (std::size_t j = 0; j < n; ++j) {
            // Offsets count from byte 16. Each leads to a 16-bit word whose low 15 bits are the
            // phrase size and whose top bit says the bytes are plain text, not codes.
            const std::size_t off = std::size_t{be16(c, 16 + 2 * j)} + 16;
            if (off + 1 >= c.size())
                return std::unexpected(
                    Truncated{"CDIC", fmt::format("phrase {} length at offset {} is past the record end", j, off)});
            const std::uint16_t header = be16(c, off);
            const std::size_t size = header & 0x7FFF;
            const std::size_t end = off + 2 + size;
            if (end > c.size())
                return std::unexpected(
                    Truncated{"CDIC", fmt::format("phrase {} runs to offset {}, record is {}", j, end, c.size())});
            tables.phrases.push_back({std::make_shared<const std::string>(c.substr(off + 2, size)),
                                      (header & 0x8000) ? SlotState::Literal : SlotState::Compressed});
        }
        have += n;
    }
    return tables;
}

// The output is built in a local string, so the caller gets the complete text or an error. Passing
// the same tables for further records reuses the expansions kept in them.
std::expected<std::string, HuffCdicError> decode_record(HuffCdicTables& tables, std::string_view bytes) {
    std::string out;
    if (auto done = decode_into(tables, bytes, 0, out); !done) return std::unexpected(done.error());
    return out;
}

std::string quoted(std::string_view utf8) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character, or past an ill-formed sequence, for which c becomes
        // negative. The continue statements below go on with the while loop and so skip the
        // general output.
        U8_NEXT(s, i, length, c);
        const bool invalid = c < 0;
        if (invalid) c = 0xFFFD;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case 0: out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        default: break;
        }
        if (escaped_as_code(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (invalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    out += "\"";
    return out;
}

std::string format_error(const HuffCdicError& error) {
    // std::visit doesn't compile when an alternative lacks an overload, so a new error type needs
    // its text here.
    struct Visitor {
        std::string operator()(const TablesMissing& e) const {
            return fmt::format("huffdic tables missing: header points at record {} for {} record(s), file has {}",
                               e.first, e.count, e.records);
        }
        std::string operator()(const BadMagic& e) const {
            return fmt::format("record {} should start with {} but starts with {}", e.index,
                               huffcdic::quoted(e.expected), huffcdic::quoted(e.found));
        }
        std::string operator()(const Truncated& e) const { return fmt::format("{} record truncated: {}", e.kind, e.detail); }
        std::string operator()(const InvalidTables& e) const {
            return fmt::format("huffdic code tables are invalid: {}", e.detail);
        }
        std::string operator()(const PhraseOutOfRange& e) const {
            return fmt::format("code resolved to phrase {} but the dictionary holds {}", e.index, e.count);
        }
        std::string operator()(const SelfReference& e) const {
            return fmt::format("compressed phrase {} expands to itself", e.index);
        }
        std::string operator()(const OutputTooLarge&) const {
            return fmt::format("decompressed output exceeded {} bytes", MAX_DECODED_BYTES);
        }
    };
    return std::visit(Visitor{}, error);
}

std::string_view strip_trailing_entries(std::string_view record, std::uint32_t extra_flags) {
    std::size_t s = record.size();
    for (int k = 15; k >= 1; --k) {
        if (!(extra_flags & (1u << k))) continue;
        std::uint64_t value = 0;
        // The entry's size is a base-128 number in its last bytes, at most four; a set high bit
        // marks the first digit and restarts the sum. Bytes 0x81 0x02 give 1 * 128 + 2 = 130,
        // counting the size bytes themselves.
        for (std::size_t at = s - std::min<std::size_t>(s, 4); at < s; ++at) {
            const auto b = static_cast<unsigned char>(record[at]);
            value = (b & 0x80) ? (b & 0x7Fu) : value * 128 + (b & 0x7Fu);
        }
        // An entry claiming the whole record or more leaves nothing. This also covers an empty
        // record and keeps s from wrapping.
        if (value >= s) {
            s = 0;
            break;
        }
        s -= value;
    }
    // Comes last because these bytes lie next to the text. The low two bits of the final byte
    // count the bytes before it, so 0x02 removes 2 + 1 = 3.
    if ((extra_flags & 1) && s != 0) {
        const std::size_t cut = (static_cast<unsigned char>(record[s - 1]) & 3u) + 1;
        s = cut > s ? 0 : s - cut;
    }
    return record.substr(0, s);
}

SectionHeader read_section_header(std::string_view r0) {
    SectionHeader h;
    if (r0.size() >= 2) h.compression = be16(r0, 0);
    if (r0.size() >= 10) h.text_records = be16(r0, 8);
    if (r0.size() >= 116) h.first_huff = be32(r0, 112);
    if (r0.size() >= 120) h.huff_count = be32(r0, 116);
    if (r0.size() >= 244) h.extra_flags = be32(r0, 240);
    return h;
}

namespace {
// Record i of a PalmDB offset list, or nothing when it does not exist or its span is invalid.
std::optional<std::string_view> record_at(std::string_view data, std::span<const std::uint32_t> offsets, std::size_t i) {
    if (i >= offsets.size()) return std::nullopt;
    const std::size_t start = offsets[i];
    const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : data.size();
    // Together these two tests also prove that start lies within data, so substr can't throw.
    if (end < start || end > data.size()) return std::nullopt;
    return data.substr(start, end - start);
}
}  // namespace

std::vector<std::string_view> record_views(std::string_view data, std::span<const std::uint32_t> record_offsets) {
    std::vector<std::string_view> out;
    out.reserve(record_offsets.size());
    // A bad span still takes its place as an empty view, so indices keep matching the file's
    // record numbers.
    for (std::size_t i = 0; i < record_offsets.size(); ++i)
        out.push_back(record_at(data, record_offsets, i).value_or(std::string_view{}));
    return out;
}

void dump_huff_cdic(std::string& out, std::string_view label, std::string_view data,
                    std::span<const std::uint32_t> record_offsets, std::size_t record0) {
    const auto r0 = record_at(data, record_offsets, record0);
    // The two letters are the big-endian compression value 17480, or 0x4448.
    if (!r0 || r0->size() <= 1 || !r0->starts_with("DH")) return;
    const SectionHeader header = read_section_header(*r0);
    out += fmt::format("{}.huffdic.huff_record = {}\n", label, std::uint64_t{header.first_huff} + record0);
    out += fmt::format("{}.huffdic.cdic_records = {}\n", label, header.huff_count == 0 ? 0 : header.huff_count - 1);
    const auto records = record_views(data, record_offsets);
    auto tables = parse_huff_cdic(records, record0, header.first_huff, header.huff_count);
    if (!tables) {
        out += fmt::format("{}.huffdic.error = {}\n", label, mobi_dump::quote_bytes(format_error(tables.error())));
        return;
    }
    out += fmt::format("{}.huffdic.phrases = {}\n", label, tables->phrases.size());
    std::uint64_t total = 0;
    if (r0->size() > 9) {
        // Text records follow record 0 directly. If one is missing the loop ends quietly and
        // text_bytes covers those before it, whereas a decoding error prints an error line and no
        // total.
        for (std::size_t i = 1; i <= header.text_records; ++i) {
            const auto record = record_at(data, record_offsets, record0 + i);
            if (!record) break;
            auto decoded = decode_record(*tables, strip_trailing_entries(*record, header.extra_flags));
            if (!decoded) {
                out += fmt::format("{}.huffdic.error = {}\n", label,
                                   mobi_dump::quote_bytes(
                                       fmt::format("text record {}: {}", i, format_error(decoded.error()))));
                return;
            }
            total += decoded->size();
        }
    }
    out += fmt::format("{}.huffdic.text_bytes = {}\n", label, total);
}

}  // namespace flintmoor::huffcdic
