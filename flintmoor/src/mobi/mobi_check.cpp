/*
 * Reads a MOBI file back and tests whether its structure holds together. self_check_mobi maps or
 * loads the file and calls check_bytes, which goes from the PalmDB header through record 0 and its
 * EXTH block to the cover, the record sizes, the KF8 section and the index records. Findings
 * gather in one ReadbackReport as a count of passed checks, a list of errors and a list of
 * warnings. A fault that makes later offsets meaningless ends the walk early, while others are
 * noted and the walk goes on. report_readback prints the result and turns any error into a
 * failure.
 */
#include "mobi/mobi_check.hpp"

#include "mobi/exth.hpp"

#include "markup/html_check.hpp"
#include "mobi/kf8.hpp"
#include "lookup/orth_reader.hpp"
#include "mobi/mobi_bytes.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flintmoor::mobi_check {

using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

namespace {

// 16 MiB. A larger record is an error, and one of exactly this size passes.
constexpr std::size_t kMaxRecord = 16777216;
// 128 KiB. A larger image record is only a warning.
constexpr std::size_t kMaxImage = 131072;

// Bytes from the file may be anything, so they are decoded lossily before they go into a message.
std::string q(std::string_view bytes) { return html_check::quote(text::decode_lossy(bytes)); }

// When a type is repeated, as with several authors, only the first record is seen. The pointer
// leads into the given vector and is valid only as long as that vector is left unchanged.
const ExthRecord* first_of(const std::vector<ExthRecord>& records, std::uint32_t type) {
    for (const auto& r : records)
        if (r.type == type) return &r;
    return nullptr;
}

// A record has no stored length: it runs to the start of the next one, and the last runs to the
// end of the file. With offsets 100 and 250 in a file of 400 bytes, both records are 150 bytes
// long. get does no checks, so usable must have returned true for the same index.
struct Spans {
    std::vector<std::uint32_t> offsets;
    std::size_t file_size = 0;
    bool usable(std::size_t i) const {
        if (i >= offsets.size()) return false;
        const std::size_t start = offsets[i];
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : file_size;
        // Start and end may be equal, so an empty record is usable. Code that takes fixed fields
        // from a record has to test its size first.
        return end >= start && end <= file_size;
    }
    std::string_view get(std::string_view file, std::size_t i) const {
        const std::size_t start = offsets[i];
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : file_size;
        return file.substr(start, end - start);
    }
};

std::string hex_list(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("{:02X}", static_cast<unsigned char>(bytes[k]));
    }
    return out + "]";
}

// Frame size of a JPEG from its first start-of-frame marker.
std::optional<std::pair<unsigned, unsigned>> jpeg_frame_size(std::string_view r) {
    // Steps from marker to marker without decoding the picture. Each branch moves i forward or
    // returns, so damaged data cannot keep the loop going.
    std::size_t i = 0;
    while (i + 1 < r.size()) {
        if (static_cast<unsigned char>(r[i]) != 0xFF) {
            ++i;
            continue;
        }
        const auto m = static_cast<unsigned char>(r[i + 1]);
        // A stuffed zero byte and the start-of-image marker have no length field after them.
        if (m == 0x00 || m == 0xD8) {
            i += 2;
        } else if (m == 0xD9 || m == 0xDA) {
            // The image ends or its compressed data begins here, and no frame header came before
            // it.
            return std::nullopt;
        } else if (m >= 0xC0 && m <= 0xC3) {
            // After the two marker bytes come a two-byte length, one byte of precision, the height
            // at 5 and the width at 7, so nine bytes are needed. The pair is returned as width,
            // then height.
            if (i + 9 > r.size()) return std::nullopt;
            return std::make_pair<unsigned, unsigned>(get_u16(r, i + 7), get_u16(r, i + 5));
        } else {
            if (i + 4 > r.size()) return std::nullopt;
            // The stored length counts its own two bytes but not the marker. For FF E0 00 10 the
            // step is 2 + 16 = 18 bytes.
            i += 2 + get_u16(r, i + 2);
        }
    }
    return std::nullopt;
}

// Used for messages only: bytes that do not print are dropped, so the result may be shorter than
// four characters or empty.
std::string printable_magic(std::string_view record) {
    if (record.size() < 4) return {};
    std::string out;
    for (char c : text::decode_lossy(record.substr(0, 4)))
        if (c >= '!' && c <= '~') out.push_back(c);
    return out;
}

}  // namespace

// Tests the header from front to back and stops at the first fault, with one error in the report
// and nothing returned. Each test passed adds one to report.passed. check_bytes uses it for record
// 0 and again for the KF8 header record, and index serves only the messages.
std::optional<ExthHeaderInfo> check_exth_header(std::string_view rec, std::size_t index, ReadbackReport& report) {
    const std::size_t s = rec.size();
    // The version field at 36 ends at byte 40, so this one test covers the fixed reads up to
    // there.
    if (s < 40) {
        report.errors.push_back(fmt::format("Record {} too small for PalmDOC + MOBI header: {} bytes", index, s));
        return std::nullopt;
    }
    ExthHeaderInfo info;
    info.index = index;
    info.compression = get_u16(rec, 0);
    info.text_record_count = get_u16(rec, 8);
    if (info.compression != 1 && info.compression != 2 && info.compression != 17480) {
        report.errors.push_back(fmt::format(
            "Record {}: unknown PalmDOC compression type {} (expected 1, 2, or 17480)", index, info.compression));
        return std::nullopt;
    }
    ++report.passed;
    if (rec.substr(16, 4) != "MOBI") {
        report.errors.push_back(fmt::format("Record {}: expected MOBI magic at offset 16, got {}", index, q(rec.substr(16, 4))));
        return std::nullopt;
    }
    ++report.passed;
    const std::uint32_t h = get_u32(rec, 20);
    if (h < 232) {
        report.errors.push_back(fmt::format("Record {}: MOBI header length {} is too short (expected >= 232)", index, h));
        return std::nullopt;
    }
    ++report.passed;
    info.file_version = get_u32(rec, 36);
    if (info.file_version < 6) {
        report.errors.push_back(fmt::format("Record {}: MOBI file version {} < 6", index, info.file_version));
        return std::nullopt;
    }
    ++report.passed;
    // The message counts from the start of the MOBI header: 16 + 0x70 = 128. A record too short to
    // hold the field gives 0 and is reported as having the flag unset.
    const std::uint32_t flags = s < 132 ? 0 : get_u32(rec, 128);
    if (!(flags & 0x40)) {
        report.errors.push_back(
            fmt::format("Record {}: EXTH flag bit 0x40 not set at header offset 0x70 (raw=0x{:X})", index, flags));
        return std::nullopt;
    }
    ++report.passed;
    // The MOBI header starts at 16, so with a length of 232 the EXTH block is at 248 and the
    // record needs at least 260 bytes. The sum is 64 bits wide so that a huge length cannot wrap
    // round and pass the size test.
    const std::uint64_t e = 16 + static_cast<std::uint64_t>(h);
    if (s < e + 12 || rec.substr(e, 4) != "EXTH") {
        report.errors.push_back(fmt::format("Record {}: EXTH magic missing at expected offset {}", index, e));
        return std::nullopt;
    }
    ++report.passed;
    auto block = exth::read_block(rec, e);
    // A stop without a type means that the list ended too soon, and one with a type means that
    // this record's length is invalid.
    if (block.stop) {
        if (!block.stop->type)
            report.errors.push_back(fmt::format("Record {}: EXTH record list truncated at pos {}", index, block.stop->pos));
        else
            report.errors.push_back(fmt::format("Record {}: EXTH record {} has invalid length {}", index,
                                                *block.stop->type, *block.stop->length));
        return std::nullopt;
    }
    info.records = std::move(block.records);
    // A record of fewer than four bytes leaves the boundary unset, and check_bytes then treats the
    // file as having no KF8 section.
    if (const auto* b = first_of(info.records, 121); b && b->data.size() >= 4) info.kf8_boundary = get_u32(b->data, 0);
    return info;
}

// Runs once for each section, with label telling them apart in the messages. Values that
// contradict the caller's expectations give warnings, never errors.
void check_exth_values(std::string_view label, const std::vector<ExthRecord>& records, const ReadbackOptions& options,
                       ReadbackReport& report) {
    const auto* author = first_of(records, 100);
    // Kept outside the branches because the comparison with the expected author further down is
    // skipped when the text is not valid UTF-8.
    std::optional<std::string> author_error;
    if (!author || author->data.empty()) {
        report.errors.push_back(fmt::format(
            "{}: EXTH 100 (author) missing or empty. Kindle silently drops library entries with no author.", label));
    } else if ((author_error = html_check::utf8_error(author->data))) {
        report.errors.push_back(fmt::format("{}: EXTH 100 (author) is not valid UTF-8: {}", label, *author_error));
    } else {
        ++report.passed;
    }

    const auto* title = first_of(records, 503);
    if (!title || title->data.empty()) {
        report.warnings.push_back(fmt::format(
            "{}: EXTH 503 (updated_title) missing. KF8 Record 0 full_name provides the library title instead. (other "
            "converters also omit EXTH 503.)",
            label));
    } else if (auto err = html_check::utf8_error(title->data)) {
        report.errors.push_back(fmt::format("{}: EXTH 503 (updated_title) is not valid UTF-8: {}", label, *err));
    } else {
        ++report.passed;
        // The title has already been counted as passed, and a mismatch adds a warning without
        // taking that back.
        if (options.expected_title && *options.expected_title != title->data)
            report.warnings.push_back(
                fmt::format("{}: EXTH 503 is {}, expected {}", label, q(title->data), q(*options.expected_title)));
    }

    const auto* language = first_of(records, 524);
    if (!language || language->data.empty()) {
        report.errors.push_back(fmt::format("{}: EXTH 524 (language) missing or empty", label));
    } else {
        ++report.passed;
    }

    // The document type may be absent, which counts as one passed check. When present it counts
    // once for being there and once more if its value is accepted.
    if (const auto* doc = first_of(records, 501)) {
        ++report.passed;
        if (doc->data == "EBOK" || doc->data == "PDOC") ++report.passed;
        else report.errors.push_back(fmt::format("{}: EXTH 501 is {}, expected EBOK or PDOC", label, q(doc->data)));
    } else {
        ++report.passed;
    }

    // Looks for the expected author as a part of the first author record, so a longer name that
    // contains it is accepted.
    if (options.expected_author && author && !author->data.empty() && !author_error &&
        author->data.find(*options.expected_author) == std::string::npos) {
        report.warnings.push_back(fmt::format("{}: EXTH 100 is {}, does not contain expected author {}", label,
                                              q(author->data), q(*options.expected_author)));
    }

    if (options.comic) {
        // Either record of the pair is enough, so the warning comes only when both are absent. The
        // same holds for the resolution below.
        if (!first_of(records, 525) && !first_of(records, 529))
            report.warnings.push_back(fmt::format("{}: comic is missing EXTH 525/529 (primary_writing_mode)", label));
        if (!first_of(records, 538) && !first_of(records, 307))
            report.warnings.push_back(fmt::format("{}: comic is missing EXTH 307/538 (original-resolution)", label));
    }
}

// path is used only for its extension. The bytes come from file, which has to stay valid during
// the call, while the report holds texts of its own.
ReadbackReport check_bytes(std::string_view file, const std::filesystem::path& path, const ReadbackOptions& options) {
    ReadbackReport report;
    const std::size_t size = file.size();

    // PalmDB header.
    if (size < 78) {
        // The fixed header ends at 78, so the type, creator and record count can be read without
        // further tests.
        report.errors.push_back(fmt::format("PalmDB header truncated: file is {} bytes, need >= 78", size));
        return report;
    }
    if (file.substr(60, 4) != "BOOK") {
        report.errors.push_back(fmt::format("PalmDB type is {}, expected BOOK", q(file.substr(60, 4))));
        return report;
    }
    ++report.passed;
    if (file.substr(64, 4) != "MOBI") {
        report.errors.push_back(fmt::format("PalmDB creator is {}, expected MOBI", q(file.substr(64, 4))));
        return report;
    }
    ++report.passed;
    const std::uint32_t n = get_u16(file, 76);
    if (n == 0) {
        report.errors.push_back("PalmDB record count is 0");
        return report;
    }
    if (size >= 82) {
        // The first record's offset gives away the true count, since 78 bytes of header, 8 for
        // each record and 2 of padding come before it. With 70000 records it is 560080, so m is
        // 70000, while the 16-bit field holds 70000 - 65536 = 4464. An offset that does not fit
        // this layout skips the test.
        const std::uint32_t f = get_u32(file, 78);
        if (f >= 80 && (f - 80) % 8 == 0) {
            const std::uint32_t m = (f - 80) / 8;
            if (m != n && m % 65536 == n) {
                report.errors.push_back(fmt::format(
                    "PalmDB record count wrapped: the header says {} but the record list holds {}. A Kindle reads only "
                    "the first {} records and cannot open the rest of the book.",
                    n, m, n));
                return report;
            }
        }
    }
    ++report.passed;
    // The multiplication is done in 64 bits. Passing this test makes the read of each offset in
    // the loop below safe from running past the end.
    if (size < 78 + 8ull * n) {
        report.errors.push_back(fmt::format("PalmDB record list truncated: need {} bytes, file is {}", 78 + 8ull * n, size));
        return report;
    }
    Spans spans;
    spans.file_size = size;
    // Each list entry takes 8 bytes, and only the first four, the offset, are used.
    for (std::uint32_t i = 0; i < n; ++i) spans.offsets.push_back(get_u32(file, 78 + 8 * i));
    if (spans.offsets[0] >= size) {
        report.errors.push_back(fmt::format("Record 0 offset {} is outside file bounds {}", spans.offsets[0], size));
        return report;
    }
    ++report.passed;
    for (std::uint32_t i = 1; i < n; ++i) {
        // Equal offsets are refused as well, so a record that has another after it is never empty.
        if (spans.offsets[i] <= spans.offsets[i - 1]) {
            report.errors.push_back(
                fmt::format("PalmDB record offsets not monotonic: {} -> {}", spans.offsets[i - 1], spans.offsets[i]));
            return report;
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // An offset equal to the file size is allowed, which makes the last record empty.
        if (spans.offsets[i] > size) {
            report.errors.push_back(fmt::format("PalmDB record {} offset {} exceeds file size {}", i, spans.offsets[i], size));
            return report;
        }
    }
    ++report.passed;

    // Record 0.
    if (!spans.usable(0)) {
        report.errors.push_back("Could not read PalmDB record 0");
        return report;
    }
    const auto rec0 = spans.get(file, 0);
    auto info = check_exth_header(rec0, 0, report);
    // Without a readable header there are no EXTH records to judge, so the walk ends here.
    if (!info) return report;
    check_exth_values("KF7 section", info->records, options, report);

    // First image, cover and thumbnail.
    const auto& records = info->records;
    // The field at 108 ends at byte 112, and all bits set means that there is no first image.
    // Outside comics that is accepted without a message.
    if (rec0.size() < 112 || get_u32(rec0, 108) == 0xFFFFFFFF) {
        if (options.comic)
            report.errors.push_back(
                "comic MOBI has no first-image record pointer; the library cannot find a cover and the book will not open");
    } else {
        // Widened to 64 bits so that adding a cover offset from the file cannot wrap round to a
        // valid record number.
        const std::uint64_t first_image = get_u32(rec0, 108);
        const auto* cover = first_of(records, 201);
        const auto* thumb = first_of(records, 202);
        const auto* uri = first_of(records, 129);
        if (options.comic) {
            if (!cover)
                report.errors.push_back("comic MOBI is missing EXTH 201 (cover_offset); the Kindle library thumbnail "
                                        "pipeline depends on this");
            else ++report.passed;
            if (!thumb)
                report.errors.push_back("comic MOBI is missing EXTH 202 (thumbnail_offset); the library grid tile will "
                                        "fall back to the gray placeholder");
            else ++report.passed;
            // Compares the raw four-byte values. If either has another length, the pair counts as
            // different here.
            if (cover && thumb) {
                if (cover->data.size() == 4 && thumb->data.size() == 4 && cover->data == thumb->data)
                    report.errors.push_back(
                        "comic MOBI has EXTH 201 and EXTH 202 pointing at the same record; the thumbnail must live in "
                        "its own downscaled record or the Kindle library tile renders as placeholder");
                else ++report.passed;
            }
            // Record 0 has version 8 or more only when the file does not open with a MOBI7
            // section, so a dual file is not asked for the URI.
            if (info->file_version >= 8) {
                if (!uri)
                    report.errors.push_back(
                        "KF8-only comic MOBI is missing EXTH 129 (kindle:embed thumbnail URI); modern Kindle firmware "
                        "uses this to locate the library thumbnail and the book will fail to open");
                else if (uri->data.size() < 13 || !uri->data.starts_with("kindle:embed:"))
                    report.errors.push_back(fmt::format(
                        "EXTH 129 has invalid value {} (expected \"kindle:embed:XXXX\")", q(uri->data)));
                else ++report.passed;
            }
        }
        // Runs for books as well as comics. The stored values count from the first image: with
        // first_image 50 and an offset of 3, the target is record 53. A missing record or one of
        // another length is passed over.
        for (std::uint32_t type : {201u, 202u}) {
            const auto* r = first_of(records, type);
            if (!r || r->data.size() != 4) continue;
            const std::uint64_t target = first_image + get_u32(r->data, 0);
            if (target >= n || !spans.usable(target)) {
                report.errors.push_back(
                    fmt::format("EXTH {}: cover/thumb points at record {} which does not exist", type, target));
                continue;
            }
            const auto img = spans.get(file, target);
            if (img.size() >= 2 && static_cast<unsigned char>(img[0]) == 0xFF && static_cast<unsigned char>(img[1]) == 0xD8) {
                ++report.passed;
                if (type == 202 && options.comic) {
                    // When no frame header is found, the size is neither passed nor reported.
                    if (auto wh = jpeg_frame_size(img)) {
                        // The longer side decides, so 600x800 passes and 600x801 is an error.
                        if (std::max(wh->first, wh->second) > 800)
                            report.errors.push_back(fmt::format(
                                "EXTH 202 thumbnail record {} is {}x{}; expected a downscaled library tile (<= 800px "
                                "long edge) or the Kindle library grid will fall back to a placeholder",
                                target, wh->first, wh->second));
                        else ++report.passed;
                    }
                }
            } else if (img.size() >= 4 && img.substr(0, 4) == "\x89PNG") {
                ++report.passed;
            } else {
                report.errors.push_back(fmt::format("EXTH {}: cover/thumb record {} is not a JPEG or PNG (first bytes {})",
                                                    type, target, hex_list(img.substr(0, 4))));
            }
        }
        if (thumb && thumb->data.size() == 4 && uri) {
            std::uint32_t number = 0;
            const std::string_view v = uri->data;
            // The prefix is 13 characters long, and the digits after it are parsed only once the
            // prefix has matched, so substr cannot throw.
            if (!v.starts_with("kindle:embed:") || !kf8::parse_base32(v.substr(13), number)) {
                report.errors.push_back(
                    fmt::format("EXTH 129 has invalid value {} (expected \"kindle:embed:XXXX\")", q(uri->data)));
            } else if (number == get_u32(thumb->data, 0)) {
                ++report.passed;
            } else {
                report.errors.push_back(fmt::format(
                    "EXTH 129 points at resource {} but EXTH 202 (thumbnail) is resource {}; 129 is the thumbnail URI and "
                    "must match",
                    number, get_u32(thumb->data, 0)));
            }
        }
    }

    // Record sizes.
    bool oversized = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!spans.usable(i)) continue;
        const auto r = spans.get(file, i);
        if (r.size() > kMaxRecord) {
            oversized = true;
            report.errors.push_back(fmt::format(
                "PalmDB record {} is {} bytes ({} MB), over the {} MB sanity limit; this trips the Kindle reader's "
                "\"Unable to Open Item\" path. Magic: {}",
                i, r.size(), r.size() / 1048576, 16, printable_magic(r)));
        }
    }
    if (!oversized) ++report.passed;

    // Image sizes.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!spans.usable(i)) continue;
        const auto r = spans.get(file, i);
        // Goes by the opening bytes, as records carry no type. GIF8 covers both GIF87a and GIF89a.
        const bool image = r.starts_with("\xFF\xD8\xFF") || r.starts_with("\x89PNG\r\n\x1A\n") || r.starts_with("GIF8");
        if (image && r.size() > kMaxImage)
            report.warnings.push_back(fmt::format(
                "image record {} is {} bytes, over the {} KB per-record limit the Kindle reader can decode; the reading "
                "app may close when the page using it is reached (issue #25)",
                i, r.size(), 128));
    }

    // PalmDB name.
    if (file.substr(0, 32).find('\0') == std::string_view::npos)
        report.warnings.push_back(fmt::format("PalmDB name is {} bytes (expected <= 31)", 32));

    // KF8 section.
    if (info->kf8_boundary) {
        // The number of the record that holds the second, KF8 header. It comes from the file, so
        // it is compared with the record count before use.
        const std::uint32_t b = *info->kf8_boundary;
        if (b >= n) {
            report.errors.push_back(fmt::format("EXTH 121 KF8 boundary is {} but file only has {} records", b, n));
        } else {
            ++report.passed;
            if (!spans.usable(b)) {
                report.errors.push_back(fmt::format("KF8 boundary points at record {} which cannot be read", b));
                return report;
            }
            const auto kf8 = spans.get(file, b);
            // Tested here to give a message about the boundary itself. check_exth_header then
            // applies its stricter minimum of 40 bytes.
            if (kf8.size() < 20 || kf8.substr(16, 4) != "MOBI") {
                report.errors.push_back(fmt::format("KF8 boundary record {} does not start with PalmDOC+MOBI", b));
                return report;
            }
            ++report.passed;
            auto kinfo = check_exth_header(kf8, b, report);
            // Also leaves out the dictionary and record structure checks below.
            if (!kinfo) return report;
            if (kinfo->file_version < 8)
                report.warnings.push_back(fmt::format("KF8 section has file_version {} (expected 8)", kinfo->file_version));
            check_exth_values("KF8 section", kinfo->records, options, report);
        }
    } else {
        const std::string ext = text::ascii_lower(path.extension().string());
        // The missing boundary matters only for a .mobi book whose record 0 is older than version
        // 8. Files with other extensions and dictionaries get no warning.
        if (info->file_version < 8 && ext == ".mobi" && !options.dictionary)
            report.warnings.push_back("no EXTH 121 (KF8 boundary) found in a .mobi file (dual format expected)");
    }

    // Dictionary: the orthographic index.
    if (options.dictionary) {
        // Searches the bytes of the whole file, without regard to where records start.
        if (file.find("INDX") == std::string_view::npos)
            report.warnings.push_back("dictionary MOBI has no INDX section; lookups will fail");
        std::optional<std::uint32_t> named;
        // The field at 40 holds the index's record number, and all bits set means none. The record
        // must have 44 bytes for it to be read.
        if (const auto r0 = spans.get(file, 0); r0.size() >= 44 && get_u32(r0, 40) != 0xFFFFFFFF)
            named = get_u32(r0, 40);
        // The index is located apart from the header's number, and the two are then compared. The
        // second test reads named only after the first has dealt with the case where it is empty.
        const auto located = lookup::read_orth_index(file);
        if (located.found && !named)
            report.warnings.push_back(fmt::format(
                "orth index is at record {} but the MOBI header does not name it; on-device lookup will find nothing",
                located.record));
        else if (located.found && *named != located.record)
            report.warnings.push_back(fmt::format("MOBI header names record {} for the orth index but the index is at "
                                                  "record {}; on-device lookup will find nothing",
                                                  *named, located.record));
    }

    // Record structure.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!spans.usable(i)) continue;
        const auto r = spans.get(file, i);
        // Shorter records cannot hold a four-letter magic. From here on, faults are warnings only.
        if (r.size() < 4) continue;
        const auto s = r.size();
        const auto magic = r.substr(0, 4);
        if (magic == "FCIS" && s < 36) {
            report.warnings.push_back(fmt::format("FCIS record {} is only {} bytes", i, s));
        } else if (magic == "FLIS" && s < 36) {
            report.warnings.push_back(fmt::format("FLIS record {} is only {} bytes", i, s));
        } else if (magic == "FDST") {
            if (s < 12) {
                report.warnings.push_back(fmt::format("FDST record {} is only {} bytes", i, s));
            } else {
                const std::uint64_t k = get_u32(r, 8);
                // The header takes 12 bytes and each section 8, so 3 sections need 36 bytes. The
                // count is held in 64 bits so that a huge value cannot wrap.
                if (12 + 8 * k > s)
                    report.warnings.push_back(fmt::format(
                        "FDST record {} declares {} sections (needs {} bytes) but record is {} bytes", i, k, 12 + 8 * k, s));
            }
        } else if (magic == "INDX") {
            if (s < 192) {
                report.warnings.push_back(fmt::format("INDX record {} is {} bytes (header must be >= 192)", i, s));
                continue;
            }
            const std::uint32_t h = get_u32(r, 4);
            if (h < 192 || h > s)
                report.warnings.push_back(fmt::format("INDX record {} declares header length {}, record is {} bytes", i, h, s));
            const std::uint64_t t = get_u32(r, 20);
            // The entries are examined only when the offset is not zero and the four bytes of the
            // magic fit in the record.
            if (t != 0 && t + 4 <= s) {
                if (r.substr(t, 4) != "IDXT") {
                    report.warnings.push_back(fmt::format("INDX record {}: IDXT offset {} does not point at IDXT magic", i, t));
                } else {
                    const std::uint32_t c = get_u32(r, 24);
                    std::uint32_t prev = 0;
                    // The two-byte offsets follow the magic, with entry k at t + 4 + 2k. The
                    // second condition keeps a count that is too large from leading outside the
                    // record.
                    for (std::uint32_t k = 0; k < c && t + 4 + 2 * k + 2 <= s; ++k) {
                        const std::uint32_t v = get_u16(r, t + 4 + 2 * k);
                        // Entries lie between the 192-byte header and the IDXT table, in rising
                        // order. An entry that really starts at 65600 is stored as 64, which falls
                        // below 192 and is caught.
                        if (v < 192 || v >= t || (k > 0 && v <= prev)) {
                            report.warnings.push_back(fmt::format(
                                "INDX record {}: entry {} of {} starts at offset {}, out of order or outside the entries; "
                                "an index record past 64 KB wraps its 16-bit IDXT offsets",
                                i, k, c, v));
                            // One warning is enough for a record, since later offsets would be
                            // compared with one already known to be bad.
                            break;
                        }
                        prev = v;
                    }
                }
            }
        }
    }

    if (info->text_record_count == 0) report.warnings.push_back("KF7 text record count is 0");
    return report;
}

std::expected<ReadbackReport, std::string> self_check_mobi(const std::filesystem::path& path,
                                                           const ReadbackOptions& options) {
    // The file is mapped rather than read whole: the checks visit its headers and a few records.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        void* map = MAP_FAILED;
        // Only a regular file that is not empty is mapped, since a mapping of length zero fails.
        // The mapping stays valid after the descriptor is closed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map != MAP_FAILED) {
            const auto size = static_cast<std::size_t>(st.st_size);
            // The report keeps no views into the file, so it can still be returned after the
            // mapping is released.
            auto report = check_bytes(std::string_view(static_cast<const char*>(map), size), path, options);
            ::munmap(map, size);
            return report;
        }
    }
    // Reached when the file could not be opened or mapped. An open that fails here again gives the
    // error text for the caller, and an empty file goes to check_bytes, which reports the short
    // header.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("{}: read error", path.string()));
    return check_bytes(data, path, options);
}

// Only errors decide the result. With warnings alone the call succeeds and prints them on one
// line, joined by semicolons.
std::expected<void, std::string> report_readback(const std::filesystem::path& path, const ReadbackReport& report) {
    std::string text;
    if (report.errors.empty()) {
        std::string tail;
        if (!report.warnings.empty()) {
            tail = " (";
            for (std::size_t k = 0; k < report.warnings.size(); ++k) {
                if (k) tail += "; ";
                tail += report.warnings[k];
            }
            tail += ")";
        }
        text = fmt::format("MOBI check: {} P0 checks passed, {} P1 warnings{}\n", report.passed, report.warnings.size(), tail);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return {};
    }
    // The full list goes to standard error, while the returned error holds only the count and the
    // path. The file itself is not touched here.
    text = fmt::format("MOBI check FAILED ({}):\n", path.string());
    for (const auto& e : report.errors) text += "  [P0] " + e + "\n";
    for (const auto& w : report.warnings) text += "  [P1] " + w + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return std::unexpected(fmt::format(
        "MOBI readback check failed: {} P0 errors. Built MOBI at {} may be corrupted, not shipping.", report.errors.size(),
        path.string()));
}

}  // namespace flintmoor::mobi_check
