/*
 * Builds the low-level pieces of a MOBI file: text records, auxiliary records, the PalmDB header
 * and the final bytes. Text goes through make_records, which cuts it at fixed byte positions,
 * optionally compresses each piece and appends a trailing entry that completes a character split
 * by the cut. Callers collect records in one vector whose positions serve as record numbers, so
 * the append functions take a number before they push. Once every record size is known,
 * palmdb_header turns the sizes into file offsets, and the records must then follow in that same
 * order.
 */
#include "mobi/mobi.hpp"

#include "mobi/mobi_bytes.hpp"
#include "mobi/palmdoc.hpp"
#include "parallel.hpp"
#include "text.hpp"
#include "version.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

namespace flintmoor::mobi {

using namespace bytes;

namespace {

// Length of the UTF-8 sequence a lead byte starts; 0 for a continuation or invalid byte.
int utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

// Regional tags are compared whole first, then only the part before the first hyphen is looked up.
// "pt_PT" becomes "pt-pt" and gives 2070, while "pt-BR" matches no regional case, is cut to "pt"
// and gives 1046.
std::optional<std::uint16_t> normalize_language_tag(std::string_view tag) {
    std::string t = text::ascii_lower(tag);
    std::replace(t.begin(), t.end(), '_', '-');
    // These tests must come before the cut to the primary part, or "zh-TW" would fall through to
    // the plain "zh" code 2052.
    if (t == "zh-hant" || t == "zh-tw" || t == "zh-hk") return 1028;
    if (t == "en-gb") return 2057;
    if (t == "pt-pt") return 2070;
    const std::string primary = t.substr(0, t.find('-'));
    static const std::map<std::string, std::uint16_t> kCodes = {
        {"grc", 1032}, {"ckb", 1170}, {"en", 1033}, {"el", 1032}, {"de", 1031}, {"fr", 1036}, {"es", 3082},
        {"it", 1040},  {"pt", 1046},  {"nl", 1043}, {"ru", 1049}, {"ja", 1041}, {"zh", 2052}, {"ko", 1042},
        {"ar", 1025},  {"he", 1037},  {"tr", 1055}, {"uk", 1058}, {"bg", 1026}, {"be", 1059}, {"mk", 1071},
        {"sr", 3098},  {"mn", 1104},  {"ky", 1088}, {"kk", 1087}, {"tg", 1064}, {"tt", 1092}, {"ba", 1133},
        {"pl", 1045},  {"cs", 1029},  {"sk", 1051}, {"hu", 1038}, {"ro", 1048}, {"hr", 1050}, {"sl", 1060},
        {"fi", 1035},  {"sv", 1053},  {"da", 1030}, {"nb", 1044}, {"nn", 1044}, {"no", 1044}, {"is", 1039},
        {"ca", 1027},  {"eu", 1069},  {"gl", 1110}, {"et", 1061}, {"lv", 1062}, {"lt", 1063}, {"sq", 1052},
        {"af", 1078},  {"cy", 1106},  {"ga", 2108}, {"id", 1057}, {"ms", 1086}, {"vi", 1066}, {"sw", 1089},
        {"mt", 1082},  {"co", 1154},  {"mi", 1153}, {"lb", 1134}, {"fo", 1080}, {"th", 1054}, {"fa", 1065},
        {"ur", 1056},  {"ps", 1123},  {"ug", 1152}, {"sd", 2137}};
    if (auto it = kCodes.find(primary); it != kCodes.end()) return it->second;
    return std::nullopt;
}

std::uint32_t text_record_size(std::uint64_t text_length) {
    if (text_length < 0xFDE9000) return 4096;
    // Since the size ends up above text_length / 65000, there are at most 65000 records, which
    // leaves room under the 65535 PalmDB limit. At exactly 0xFDE9000 bytes the quotient is 4096,
    // the loop doesn't stop at 4096 itself, and the size becomes 8192.
    const std::uint64_t floor = text_length / 65000;
    std::uint64_t size = 1;
    while (size <= floor) size <<= 1;
    return static_cast<std::uint32_t>(size);
}

// With "é" (C3 A9) cut after C3, the lead byte is one back and its length is 2, so one byte is
// missing and the entry is A9 01. A cut between characters, or `end` at the end of the text, gives
// the single byte 00, so an entry is present either way.
std::string multibyte_trailing_entry(std::string_view text, std::size_t end) {
    std::size_t needed = 0;
    if (end < text.size()) {
        // Find the lead byte of the character that holds the last byte before `end`.
        for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
            const auto b = static_cast<unsigned char>(text[end - back]);
            if ((b & 0xC0) == 0x80) continue;
            const int len = utf8_length(b);
            if (len > static_cast<int>(back)) needed = std::min<std::size_t>(len - back, 3);
            break;
        }
        // A text that stops in the middle of a character has fewer bytes left than its lead byte
        // promises.
        needed = std::min(needed, text.size() - end);
    }
    std::string entry(text.substr(end, needed));
    // The count goes last, after the bytes it counts, so that it can be found from the end of the
    // record. It does not include itself.
    entry.push_back(static_cast<char>(needed));
    return entry;
}

namespace {

// Gives the pages wholly inside `consumed` back to the system; their bytes read as zero afterwards.
void release_pages(const char* begin, std::size_t consumed) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, because the partial pages at either edge may hold
    // other data still in use. With 4096-byte pages, begin 0x1010 and 0x3000 bytes consumed, only
    // 0x2000 to 0x4000 is released.
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(begin) + consumed) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Each record depends only on the text and its own index, and is stored in its own slot of a
// vector sized beforehand. Workers therefore need no lock, and the order in which they finish
// doesn't affect the result. With `release` the text's memory is overwritten despite the read-only
// view, so the caller must own it and give up its contents.
TextRecords make_records(std::string_view text, bool compress, bool release) {
    TextRecords out;
    out.text_length = text.size();
    out.record_size = text_record_size(text.size());
    const std::size_t size = out.record_size;
    // Rounds up so a short last piece gets its own record; an empty text gives none.
    const std::size_t count = (text.size() + size - 1) / size;
    out.records.resize(count);
    auto build = [&](std::size_t k) {
        const std::size_t start = k * size;
        const std::size_t end = std::min(text.size(), start + size);
        const auto chunk = text.substr(start, end - start);
        std::string record;
        if (compress) {
            record = palmdoc::compress(chunk);
            // Every record is decoded again; a mismatch falls back to plain literals.
            auto back = palmdoc::decompress(record);
            if (!back || *back != chunk) {
                record.clear();
                for (std::size_t i = 0; i < chunk.size(); ++i) {
                    const auto b = static_cast<unsigned char>(chunk[i]);
                    // In PalmDOC, 00 and 09 to 7F stand for themselves. Any other byte would be
                    // read as a code, so it is preceded by 01, meaning one literal byte follows:
                    // C3 A9 is stored as 01 C3 01 A9.
                    if (b == 0x00 || (b >= 0x09 && b <= 0x7F)) record.push_back(chunk[i]);
                    else {
                        record.push_back('\x01');
                        record.push_back(chunk[i]);
                    }
                }
            }
        } else {
            record = std::string(chunk);
        }
        // Takes the whole text, not the chunk, because the missing bytes lie past `end`. The entry
        // is added after compression and stays uncompressed.
        record += multibyte_trailing_entry(text, end);
        record.shrink_to_fit();
        out.records[k] = std::move(record);
    };
    // Records are made a batch at a time; a consumed text gives back each batch's pages once it is made.
    constexpr std::size_t kBatch = 1024;
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t last = std::min(count, first + kBatch);
        if (compress) {
            parallel::for_each(first, last, build);
        } else {
            for (std::size_t k = first; k < last; ++k) build(k);
        }
        // Must wait until the whole batch is built. Later records never look back before their own
        // start, so the zeroed pages are not read again. The minimum matters in the last batch,
        // where last * size can pass the end of the text.
        if (release) release_pages(text.data(), std::min(text.size(), last * size));
    }
    out.count = static_cast<std::uint32_t>(count);
    return out;
}
}  // namespace

TextRecords split_text_records(std::string_view text) { return make_records(text, false, false); }
TextRecords compress_parallel(std::string_view text) { return make_records(text, true, false); }

TextRecords consume_text_records(std::string& text, bool compress) {
    auto records = make_records(text, compress, true);
    // Swapping with an empty string frees the buffer, which clear() need not do, and leaves no
    // zeroed text for the caller to see.
    std::string().swap(text);
    return records;
}

// The value 16 matches the bytes ahead of the source: the four-letter tag and three 32-bit fields.
std::string srcs_record(std::string_view source) {
    std::string r = "SRCS";
    put_u32(r, 16);
    put_u32(r, static_cast<std::uint32_t>(source.size()));
    put_u32(r, 1);
    r += source;
    return r;
}

FlisFcis append_flis_fcis(std::vector<std::string>& records, std::uint64_t text_length) {
    FlisFcis at;
    at.flis = static_cast<std::uint32_t>(records.size());
    records.push_back(flis_record());
    at.fcis = static_cast<std::uint32_t>(records.size());
    records.push_back(fcis_record(static_cast<std::uint32_t>(text_length), 1));
    return at;
}

std::optional<std::uint32_t> append_source_records(std::vector<std::string>& records, const std::string* source,
                                                   bool include_cmet,
                                                   const std::function<void(std::string_view)>& warn) {
    constexpr std::size_t kMaxSourceRecord = 16 * 1024 * 1024 - 64;
    std::optional<std::uint32_t> at;
    if (source) {
        if (source->size() > kMaxSourceRecord) {
            warn("Warning: EPUB source is too large to embed; SRCS record skipped");
        } else {
            // Only the SRCS number is returned; a CMET record added below doesn't change the
            // result, which stays empty when no source was written.
            at = static_cast<std::uint32_t>(records.size());
            records.push_back(srcs_record(*source));
        }
    }
    if (include_cmet) records.push_back(std::string("flintmoor ") + kVersion);
    return at;
}

std::string flis_record() {
    std::string r = "FLIS";
    put_u32(r, 8);
    put_u16(r, 65);
    put_u16(r, 0);
    put_u32(r, 0);
    put_u32(r, 0xFFFFFFFF);
    put_u16(r, 1);
    put_u16(r, 3);
    put_u32(r, 3);
    put_u32(r, 1);
    put_u32(r, 0xFFFFFFFF);
    return r;
}

// Only the text length and the flow count vary; the other fields are constant.
std::string fcis_record(std::uint32_t text_length, std::uint32_t flows) {
    std::string r = "FCIS";
    put_u32(r, 20);
    put_u32(r, 16);
    put_u32(r, flows);
    put_u32(r, 0);
    put_u32(r, text_length);
    put_u32(r, 0);
    put_u32(r, 32);
    put_u32(r, 8);
    put_u16(r, 1);
    put_u16(r, 1);
    put_u32(r, 0);
    return r;
}

std::string eof_record() { return std::string("\xE9\x8E\x0D\x0A", 4); }
std::string boundary_record() { return "BOUNDARY"; }

std::uint32_t build_timestamp() {
    // The variable takes precedence over the clock. strtoul yields 0 for a value that doesn't
    // start with a number.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return static_cast<std::uint32_t>(std::strtoul(epoch, nullptr, 10));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, now.count()));
}

// Runs of replaced characters collapse into one underscore: "Café: Überblick" becomes
// "Caf_berblick". An empty title gives "Book".
std::string palmdb_name(std::string_view title) {
    std::string out;
    for (std::size_t i = 0; i < title.size() && out.size() < 31; ++i) {
        const auto c = static_cast<unsigned char>(title[i]);
        if (c >= 0x80) {
            // One "_" per non-ASCII character.
            const int len = utf8_length(c);
            // Skips the continuation bytes, with the loop's own increment passing the lead byte. A
            // stray byte has length 0 and is passed alone.
            if (len > 1) i += len - 1;
            if (out.empty() || out.back() != '_') out.push_back('_');
            continue;
        }
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(static_cast<char>(c));
        else if (out.empty() || out.back() != '_') out.push_back('_');
    }
    if (out.empty()) out = "Book";
    return out;
}

std::expected<std::string, std::string> palmdb_header(std::string_view name, const std::vector<std::size_t>& sizes,
                                                      std::uint32_t timestamp) {
    if (sizes.empty()) return std::unexpected("no records to write");
    // The record count is stored in 16 bits.
    if (sizes.size() > 0xFFFF)
        return std::unexpected("book is too large: " + std::to_string(sizes.size()) + " PalmDB records (at most 65535)");
    // Summed in 64 bits so that the check against the 32-bit offsets sees the true total. The
    // fixed part is 78 header bytes, 8 per record and 2 of padding.
    std::uint64_t total = 78 + 8 * sizes.size() + 2;
    for (const auto size : sizes) total += size;
    if (total > 0xFFFFFFFFull) return std::unexpected("book is too large: over 4 GB");

    std::string out;
    out.reserve(78 + 8 * sizes.size() + 2);
    // Cutting to 31 bytes keeps at least one zero at the end of the 32-byte field.
    std::string db_name(name.substr(0, 31));
    db_name.resize(32, '\0');
    out += db_name;
    put_u16(out, 0);
    put_u16(out, 0);
    put_u32(out, timestamp);
    put_u32(out, timestamp);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    out += "BOOKMOBI";
    put_u32(out, static_cast<std::uint32_t>(2 * sizes.size() - 1));  // above every unique id
    put_u32(out, 0);
    put_u16(out, static_cast<std::uint16_t>(sizes.size()));
    // For two records of 100 and 50 bytes, the first starts at 78 + 16 + 2 = 96 and the second at
    // 196.
    std::uint32_t offset = static_cast<std::uint32_t>(78 + 8 * sizes.size() + 2);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        put_u32(out, offset);
        // Ids are the even numbers 0, 2, 4 and so on, held in the low 24 bits; the top byte, the
        // record's attributes, stays zero.
        put_u32(out, static_cast<std::uint32_t>(2 * k) & 0x00FFFFFF);
        offset += static_cast<std::uint32_t>(sizes[k]);
    }
    put_u16(out, 0);
    return out;
}

namespace {

// The file bytes; records that are not const are freed once copied.
template <typename Records>
std::expected<std::string, std::string> palmdb_bytes(std::string_view name, Records& records, std::uint32_t timestamp) {
    // Sizes are gathered before anything is copied, since the header lists every offset and
    // freeing a record loses its size.
    std::vector<std::size_t> sizes;
    sizes.reserve(records.size());
    std::size_t total = 0;
    for (const auto& r : records) {
        sizes.push_back(r.size());
        total += r.size();
    }
    auto out = palmdb_header(name, sizes, timestamp);
    if (!out) return out;
    out->reserve(out->size() + total);
    for (auto& r : records) {
        *out += r;
        if constexpr (!std::is_const_v<Records>) std::string().swap(r);
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> write_palmdb(std::string_view name, const std::vector<std::string>& records,
                                                     std::uint32_t timestamp) {
    return palmdb_bytes(name, records, timestamp);
}

std::expected<std::string, std::string> write_palmdb(std::string_view name, std::vector<std::string>&& records,
                                                     std::uint32_t timestamp) {
    // A named rvalue parameter is an lvalue, so the template deduces a non-const vector and frees
    // as it copies. On success the caller's vector keeps its length but holds empty strings; if
    // the header fails, the records are untouched.
    return palmdb_bytes(name, records, timestamp);
}

void warn_self_check_issues(const std::vector<std::string>& issues) {
    std::string text = "Warning: MOBI output self-check found issues:\n";
    for (const auto& issue : issues) text += "  - " + issue + "\n";
    text += "These may indicate a flintmoor bug. Please report at https://github.com/quennet/tomery/issues\n";
    text += "The MOBI will still be written; use --no-self-check to suppress these warnings.\n";
    // The whole message goes out in one write, so other output to stderr is less likely to land
    // between its lines.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace flintmoor::mobi
