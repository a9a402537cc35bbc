// Metadata rewrite of built MOBI/AZW3 files: reading record 0, planning the EXTH changes, rebuilding the
// record 0s and reassembling the PalmDB with every offset recomputed.
#include "mobi/mobi_rewrite.hpp"
#include "staged_output.hpp"

#include "digest.hpp"
#include "mobi/exth.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"
#include "text.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace flintmoor::mobi_rewrite {

using mobi::bytes::get_u16;
using mobi::bytes::get_u32;
using mobi::bytes::set_u32;
using text::json_string;

namespace {

constexpr std::size_t kPalmHeader = 78;
constexpr std::size_t kMaxOpfEntry = 16u << 20;


std::string md5_prefix4(std::string_view data) {
    const auto d = digest::md5(data);
    return std::string(d.begin(), d.begin() + 4);
}

std::string errno_text(int err) { return std::strerror(err); }

// Reads a record 0 at [start, end) of the file as record number r.
std::expected<Record0, RewriteError> parse_one(std::string_view file, std::size_t start, std::size_t end,
                                               std::uint32_t r) {
    const std::string_view rec = file.substr(start, end - start);
    const std::size_t len = rec.size();
    if (len < 40)
        return std::unexpected(
            RewriteError::malformed(fmt::format("record {} is {} bytes, too small for PalmDOC + MOBI header", r, len)));
    if (rec.substr(16, 4) != "MOBI")
        return std::unexpected(RewriteError::malformed(
            fmt::format("expected MOBI magic at record {} offset {}, got {}", r, 16,
                        debug_escape(rec.substr(16, 4)))));
    Record0 out;
    out.number = r;
    out.start = start;
    out.end = end;
    out.header_length = get_u32(rec, 20);
    const std::uint64_t h = out.header_length;
    if (h < 232)
        return std::unexpected(
            RewriteError::malformed(fmt::format("MOBI header length {} is too short (expected >= 232)", h)));
    if (len >= 132 && (get_u32(rec, 128) & 0x40) != 0) {
        if (len < h + 28)
            return std::unexpected(RewriteError::malformed(
                fmt::format("EXTH block would start at {} but record 0 is only {} bytes", h + 16, len)));
        if (rec.substr(h + 16, 4) != "EXTH")
            return std::unexpected(RewriteError::malformed(
                fmt::format("expected EXTH magic at record0 offset {}, got {}", h + 16,
                            debug_escape(rec.substr(h + 16, 4)))));
        const std::uint64_t block_length = get_u32(rec, h + 20);
        if (h + 16 + block_length > len)
            return std::unexpected(RewriteError::malformed(
                fmt::format("EXTH block padded length {} exceeds record 0 bound", block_length)));
        auto block = exth::read_block(rec, h + 16);
        if (block.stop) {
            const auto& stop = *block.stop;
            if (!stop.type)
                return std::unexpected(RewriteError::malformed(
                    fmt::format("EXTH record {} header truncated at pos {}", stop.index, stop.pos)));
            return std::unexpected(RewriteError::malformed(
                fmt::format("EXTH record {} (type {}) has invalid length {}", stop.index, *stop.type, *stop.length)));
        }
        out.exth = std::move(block.records);
    }
    if (len >= 32) out.text_encoding = get_u32(rec, 28);
    out.full_name_offset = len >= 88 ? get_u32(rec, 84) : 0;
    out.full_name_length = len >= 92 ? get_u32(rec, 88) : 0;
    const std::uint64_t name_end = std::uint64_t{out.full_name_offset} + out.full_name_length;
    if (name_end > len)
        return std::unexpected(RewriteError::malformed(fmt::format("full_name range [{}..{}] exceeds record {} length {}",
                                                                   out.full_name_offset, name_end, r, len)));
    return out;
}

std::optional<std::uint64_t> image_index(std::string_view rec0, const Record0& parsed, std::uint32_t exth_type) {
    if (rec0.size() < 112) return std::nullopt;
    const auto it = std::find_if(parsed.exth.begin(), parsed.exth.end(),
                                 [&](const ExthRecord& e) { return e.type == exth_type; });
    if (it == parsed.exth.end() || it->data.size() != 4) return std::nullopt;
    return std::uint64_t{get_u32(rec0, 108)} + get_u32(it->data, 0);
}

std::optional<std::uint32_t> image_record(std::optional<std::uint64_t> index, std::size_t record_count) {
    if (!index || *index >= record_count) return std::nullopt;
    return static_cast<std::uint32_t>(*index);
}

// ---- planning

struct Plan {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> entries;  // empty list: type deleted
    std::vector<ExthChange> changes;
    std::optional<std::string> full_name;
    std::optional<std::string> cover;
    std::optional<std::string> thumbnail;
    std::vector<std::string> warnings;  // not changes: a plan with only warnings is still empty

    bool empty() const { return entries.empty() && !full_name && !cover; }
};

ExthChange added(std::uint32_t type, std::string value) {
    return {ExthChange::Kind::Added, type, {}, std::move(value)};
}
ExthChange removed(std::uint32_t type, std::string value) {
    return {ExthChange::Kind::Removed, type, std::move(value), {}};
}
ExthChange replaced(std::uint32_t type, std::string old_value, std::string new_value) {
    return {ExthChange::Kind::Replaced, type, std::move(old_value), std::move(new_value)};
}

void single_value(Plan& plan, const Record0& rec, std::uint32_t type, const std::optional<std::string>& value) {
    if (!value) return;
    const auto existing = exth_values(rec, type);
    if (value->empty()) {
        if (existing.empty()) return;
        for (const auto& old : existing) plan.changes.push_back(removed(type, old));
        plan.entries.emplace_back(type, std::vector<std::string>{});
        return;
    }
    if (existing.empty()) {
        plan.changes.push_back(added(type, *value));
    } else if (existing.size() == 1) {
        if (existing.front() == *value) return;
        plan.changes.push_back(replaced(type, existing.front(), *value));
    } else {
        for (const auto& old : existing) plan.changes.push_back(removed(type, old));
        plan.changes.push_back(added(type, *value));
    }
    plan.entries.emplace_back(type, std::vector<std::string>{*value});
}

void list_values(Plan& plan, const Record0& rec, std::uint32_t type, const std::optional<std::vector<std::string>>& given) {
    if (!given) return;
    std::vector<std::string> values;
    for (const auto& v : *given)
        if (!v.empty()) values.push_back(v);
    const auto existing = exth_values(rec, type);
    if (values == existing) return;
    for (const auto& old : existing) plan.changes.push_back(removed(type, old));
    for (const auto& v : values) plan.changes.push_back(added(type, v));
    plan.entries.emplace_back(type, std::move(values));
}

std::string first_text(const Record0& rec, std::uint32_t type) {
    const auto values = exth_values(rec, type);
    if (values.empty() || !text::is_valid_utf8(values.front())) return {};
    return values.front();
}

bool is_cover_format(std::string_view b) {
    return b.starts_with("\xFF\xD8\xFF") || b.starts_with("\x89PNG\r\n\x1A\n") || b.starts_with("GIF87a") ||
           b.starts_with("GIF89a");
}

struct CoverFacts {
    bool has_cover = false;
    bool separate_thumbnail = false;
};

bool printable(UChar32 c);

// The characters of a UTF-8 text that Windows-1252 lacks, each once, in order of first use.
std::u32string missing_in_cp1252(std::string_view s) {
    std::u32string missing;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_scalar(s, pos);
        if (c != '?' && text::utf8_to_cp1252(s.substr(start, pos - start)) == "?" &&
            missing.find(c) == std::u32string::npos)
            missing.push_back(c);
    }
    return missing;
}

std::string cp1252_warning(std::uint32_t type, std::string_view value, const std::u32string& missing) {
    std::string chars;
    for (const char32_t c : missing) {
        if (!chars.empty()) chars += ", ";
        if (c == 0xFFFD || !printable(static_cast<UChar32>(c)))
            chars += fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
        else
            text::append_utf8(chars, c);
    }
    return fmt::format("Warning: EXTH {} {}: the book's text encoding, Windows-1252, has no {}; written as \"?\"", type,
                       display_value(value), chars);
}

// The texts of the options in the record's own text encoding: a Windows-1252 file gets Windows-1252 bytes, and
// every text that loses characters on the way gets a warning.
RewriteOptions in_file_encoding(const Record0& rec, RewriteOptions o, std::vector<std::string>& warnings) {
    if (rec.text_encoding != 1252) return o;
    auto convert = [&](std::uint32_t type, std::string& v) {
        if (const auto missing = missing_in_cp1252(v); !missing.empty())
            warnings.push_back(cp1252_warning(type, v, missing));
        v = text::utf8_to_cp1252(v);
    };
    const std::pair<std::uint32_t, std::optional<std::string>*> singles[] = {
        {503, &o.title},    {101, &o.publisher}, {103, &o.description},       {524, &o.language},
        {104, &o.isbn},     {504, &o.asin},      {106, &o.publication_date}, {113, &o.identifier}};
    for (const auto& [type, v] : singles)
        if (*v) convert(type, **v);
    for (const auto& [type, v] : {std::pair{100u, &o.authors}, std::pair{105u, &o.subjects}})
        if (*v)
            for (auto& s : **v) convert(type, s);
    return o;
}

std::expected<Plan, RewriteError> plan_record(const Record0& rec, const RewriteOptions& utf8_options,
                                              const std::optional<std::string>& source_id, CoverFacts cover,
                                              bool with_cover, std::string_view content_id) {
    Plan plan;
    const RewriteOptions o = in_file_encoding(rec, utf8_options, plan.warnings);
    single_value(plan, rec, 101, o.publisher);
    single_value(plan, rec, 103, o.description);
    single_value(plan, rec, 524, o.language);
    single_value(plan, rec, 104, o.isbn);
    single_value(plan, rec, 504, o.asin);
    single_value(plan, rec, 106, o.publication_date);

    if (o.doc_type) {
        single_value(plan, rec, 501, o.doc_type);
        std::string id;
        const std::string existing = first_text(rec, 113);
        if (o.identifier && !o.identifier->empty())
            id = *o.identifier;
        else if (!existing.empty())
            id = existing;
        else if (source_id)
            id = *source_id;
        else  // the title and author alone are shared by many books (or absent): the book's text tells it apart
            id = exth::uuid_identifier({std::string(content_id)}, o.title ? *o.title : first_text(rec, 503),
                                       first_text(rec, 100));
        single_value(plan, rec, 113, id);
    } else if (o.identifier) {
        single_value(plan, rec, 113, o.identifier);
    }

    if (o.title) {
        const auto titles = exth_values(rec, 503);
        const auto hashes = exth_values(rec, 542);
        const std::string& title = *o.title;
        if (!titles.empty() && titles.front() == title) {
            // unchanged; the full name stays as it is
        } else if (title.empty()) {
            if (!titles.empty()) {
                plan.changes.push_back(removed(503, titles.front()));
                if (!hashes.empty()) plan.changes.push_back(removed(542, hashes.front()));
                plan.entries.emplace_back(503, std::vector<std::string>{});
                plan.entries.emplace_back(542, std::vector<std::string>{});
                plan.full_name = std::string();
            }
        } else {
            plan.changes.push_back(titles.empty() ? added(503, title) : replaced(503, titles.front(), title));
            plan.entries.emplace_back(503, std::vector<std::string>{title});
            plan.full_name = title;
            const std::string hash = md5_prefix4(*utf8_options.title);
            if (hashes.empty() || hashes.front() != hash) {
                plan.changes.push_back(hashes.empty() ? added(542, hash) : replaced(542, hashes.front(), hash));
                plan.entries.emplace_back(542, std::vector<std::string>{hash});
            }
        }
    }

    list_values(plan, rec, 100, o.authors);
    list_values(plan, rec, 105, o.subjects);

    if (with_cover && o.cover) {
        if (!cover.has_cover) return std::unexpected(RewriteError{RewriteError::Kind::NoCoverRecord, {}});
        if (!is_cover_format(*o.cover)) return std::unexpected(RewriteError{RewriteError::Kind::BadCoverImage, {}});
        std::string bytes = *o.cover;
        if (auto jfif = mobi::add_jfif_header(bytes)) bytes = std::move(*jfif);
        std::string final_bytes = bytes;
        if (auto converted = mobi::convert_image(bytes, 85)) {
            std::fprintf(stderr, "cover: %s\n", mobi::reencode_note(*converted, 85).c_str());
            final_bytes = converted->bytes;
        }
        plan.cover = std::move(final_bytes);
        if (cover.separate_thumbnail) {
            if (auto thumb = mobi::make_thumbnail(bytes))
                plan.thumbnail = std::move(*thumb);
            else
                std::fputs("Warning: could not decode the new cover to regenerate the library thumbnail; EXTH 202 "
                           "still holds a tile made from the old cover\n",
                           stderr);
        }
    }
    return plan;
}

// ---- rebuilding

std::expected<std::string, RewriteError> rebuild_record0(std::string_view file, const Record0& rec, const Plan& plan) {
    const std::string_view old = file.substr(rec.start, rec.end - rec.start);
    const std::uint64_t headers = std::uint64_t{16} + rec.header_length;
    if (headers > old.size())
        return std::unexpected(RewriteError::malformed(fmt::format(
            "record {} is {} bytes, too short for its MOBI header of {} bytes", rec.number, old.size(), rec.header_length)));

    std::vector<exth::Record> records;
    for (const auto& e : rec.exth) {
        const bool planned = std::any_of(plan.entries.begin(), plan.entries.end(),
                                         [&](const auto& entry) { return entry.first == e.type; });
        if (!planned) records.push_back({e.type, e.data});
    }
    for (const auto& [type, values] : plan.entries)
        for (const auto& v : values) records.push_back({type, v});
    const std::string block = exth::build_block(records);

    const std::string full_name =
        plan.full_name ? *plan.full_name : std::string(old.substr(rec.full_name_offset, rec.full_name_length));
    std::string out(old.substr(0, headers));
    out += block;
    const std::uint64_t name_offset = out.size();
    out += full_name;
    mobi::bytes::pad4(out);
    if (out.size() < old.size()) out.resize(old.size(), '\0');
    if (name_offset > 0xFFFFFFFFu || full_name.size() > 0xFFFFFFFFu)
        return std::unexpected(RewriteError::malformed(fmt::format("record {} grows past 4 GB", rec.number)));
    set_u32(out, 84, static_cast<std::uint32_t>(name_offset));
    set_u32(out, 88, static_cast<std::uint32_t>(full_name.size()));
    // Without the EXTH flag a reader would never see the new records.
    if (!records.empty() && out.size() >= 132) {
        const std::uint32_t flags = get_u32(out, 128);
        if ((flags & 0x40) == 0) set_u32(out, 128, flags | 0x40);
    }
    return out;
}

std::expected<std::string, RewriteError> reassemble(std::string_view file, const ParsedFile& parsed,
                                                    const std::string& record0, const std::string* kf8,
                                                    const Plan& plan0) {
    const std::size_t n = parsed.offsets.size();
    const std::size_t list_end = kPalmHeader + 8 * n;
    if (parsed.offsets[0] < list_end)
        return std::unexpected(RewriteError::malformed(
            fmt::format("record 0 offset {} lies before end of record info table at {}", parsed.offsets[0], list_end)));
    std::string out(file.substr(0, parsed.offsets[0]));
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t start = parsed.offsets[j];
        const std::uint64_t end = j + 1 < n ? parsed.offsets[j + 1] : file.size();
        if (start > end || end > file.size())
            return std::unexpected(
                RewriteError::malformed(fmt::format("record {} bounds [{}..{}] invalid against file length {}", j, start,
                                                    end, file.size())));
        if (out.size() > 0xFFFFFFFFu)
            return std::unexpected(RewriteError::malformed("rewritten file would pass 4 GB"));
        set_u32(out, kPalmHeader + 8 * j, static_cast<std::uint32_t>(out.size()));
        if (j == 0)
            out += record0;
        else if (kf8 != nullptr && parsed.kf8 && j == parsed.kf8->number)
            out += *kf8;
        else if (plan0.cover && parsed.cover_record && j == *parsed.cover_record)
            out += *plan0.cover;
        else if (plan0.thumbnail && parsed.thumbnail_record && j == *parsed.thumbnail_record)
            out += *plan0.thumbnail;
        else
            out.append(file.substr(start, end - start));
    }
    return out;
}

// ---- reports

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
}

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool printable(UChar32 c) {
    if (c == ' ') return true;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string debug_quote(std::string_view text) { return "\"" + debug_escape(text) + "\""; }

std::string debug_escape(std::string_view text) {
    std::string out;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else if (!printable(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

namespace {

const char* kind_name(ExthChange::Kind kind) {
    switch (kind) {
        case ExthChange::Kind::Replaced: return "replaced";
        case ExthChange::Kind::Added: return "added";
        case ExthChange::Kind::Removed: return "removed";
    }
    return "";
}

std::string describe(const ExthChange& c) {
    switch (c.kind) {
        case ExthChange::Kind::Replaced:
            return fmt::format("replaced EXTH {} ({} -> {})", c.type, display_value(c.old_value), display_value(c.new_value));
        case ExthChange::Kind::Added: return fmt::format("added EXTH {} ({})", c.type, display_value(c.new_value));
        case ExthChange::Kind::Removed: return fmt::format("removed EXTH {} ({})", c.type, display_value(c.old_value));
    }
    return {};
}

}  // namespace

std::string RewriteError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + detail;
        case Kind::NotMobi: return "not a MOBI file: " + detail;
        case Kind::Drm: return "file is DRM-encrypted; refusing to rewrite";
        case Kind::Malformed: return "malformed MOBI header: " + detail;
        case Kind::NoCoverRecord: return "cannot update cover: input has no existing cover record (EXTH 201)";
        case Kind::BadCoverImage: return "cover image bytes are not a recognized JPEG, PNG, or GIF";
        case Kind::NoDeviceCover:
            return "no EXTH 113/501 pair and thumbnail to build a device cover from; rebuild the book with --doc-type ebok";
    }
    return detail;
}

std::vector<std::string> exth_values(const Record0& record, std::uint32_t type) {
    std::vector<std::string> out;
    for (const auto& e : record.exth)
        if (e.type == type) out.push_back(e.data);
    return out;
}

std::expected<ParsedFile, RewriteError> parse_record0(std::string_view file) {
    const std::size_t size = file.size();
    if (size < kPalmHeader)
        return std::unexpected(RewriteError::malformed(
            fmt::format("file is {} bytes, need at least {} for PalmDB header", size, kPalmHeader)));
    if (file.substr(60, 4) != "BOOK" || file.substr(64, 4) != "MOBI")
        return std::unexpected(RewriteError{
            RewriteError::Kind::NotMobi,
            fmt::format("PalmDB type/creator is {}/{}, expected BOOK/MOBI", debug_escape(file.substr(60, 4)),
                        debug_escape(file.substr(64, 4)))});
    const std::size_t n = get_u16(file, 76);
    if (n == 0) return std::unexpected(RewriteError::malformed("PalmDB record count is 0"));
    const std::size_t need = kPalmHeader + 8 * n;
    if (size < need)
        return std::unexpected(RewriteError::malformed(
            fmt::format("PalmDB record list truncated: need {} bytes, file is {}", need, size)));
    ParsedFile out;
    out.offsets.reserve(n);
    for (std::size_t j = 0; j < n; ++j) out.offsets.push_back(get_u32(file, kPalmHeader + 8 * j));
    auto span_end = [&](std::size_t j) -> std::uint64_t { return j + 1 < n ? out.offsets[j + 1] : size; };

    const std::uint64_t start0 = out.offsets[0];
    const std::uint64_t end0 = span_end(0);
    if (end0 > size || start0 >= end0)
        return std::unexpected(RewriteError::malformed(
            fmt::format("record 0 bounds [{}..{}] invalid against file length {}", start0, end0, size)));
    auto rec0 = parse_one(file, start0, end0, 0);
    if (!rec0) return std::unexpected(rec0.error());
    out.record0 = std::move(*rec0);

    const auto boundary = std::find_if(out.record0.exth.begin(), out.record0.exth.end(),
                                       [](const ExthRecord& e) { return e.type == 121; });
    if (boundary != out.record0.exth.end() && boundary->data.size() == 4) {
        const std::uint32_t j = get_u32(boundary->data, 0);
        if (j > 0 && j < n) {
            const std::uint64_t start = out.offsets[j];
            const std::uint64_t end = span_end(j);
            if (end > size || start >= end)
                return std::unexpected(RewriteError::malformed(
                    fmt::format("KF8 boundary record {} has invalid bounds [{}..{}]", j, start, end)));
            auto kf8 = parse_one(file, start, end, j);
            if (!kf8) return std::unexpected(kf8.error());
            out.kf8 = std::move(*kf8);
        }
    }

    const std::string_view r0 = file.substr(start0, end0 - start0);
    out.drm = (r0.size() > 13 && get_u16(r0, 12) != 0) ||
              std::any_of(out.record0.exth.begin(), out.record0.exth.end(),
                          [](const ExthRecord& e) { return e.type == 401 || e.type == 402 || e.type == 403; });
    out.cover_record = image_record(image_index(r0, out.record0, 201), n);
    out.thumbnail_index = image_index(r0, out.record0, 202);
    out.thumbnail_record = image_record(out.thumbnail_index, n);
    return out;
}

std::optional<std::string> source_identifier(std::string_view file, const std::vector<std::uint32_t>& offsets) {
    const std::size_t n = offsets.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t start = offsets[j];
        if (start + 16 > file.size() || file.substr(start, 4) != "SRCS") continue;
        const std::uint64_t end = j + 1 < n ? offsets[j + 1] : file.size();
        if (end > file.size() || end < start + 16) continue;
        const std::string_view archive = file.substr(start + 16, end - start - 16);

        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
        if (source == nullptr) {
            zip_error_fini(&error);
            continue;
        }
        zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (za == nullptr) {
            zip_source_free(source);
            continue;
        }
        std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, &zip_discard);
        const zip_int64_t count = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (name == nullptr || !std::string_view(name).ends_with(".opf")) continue;
            zip_stat_t st;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
                st.size > kMaxOpfEntry)
                continue;
            std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                                  &zip_fclose);
            if (!zf) continue;
            std::string text(static_cast<std::size_t>(st.size), '\0');
            zip_int64_t got = 0;
            bool ok = true;
            while (static_cast<zip_uint64_t>(got) < st.size) {
                const zip_int64_t r = zip_fread(zf.get(), text.data() + got, st.size - static_cast<zip_uint64_t>(got));
                if (r <= 0) {
                    ok = r == 0 && static_cast<zip_uint64_t>(got) == st.size;
                    break;
                }
                got += r;
            }
            if (!ok || !text::is_valid_utf8(text)) continue;
            std::size_t from = 0;
            for (;;) {
                const auto at = text.find("identifier", from);
                if (at == std::string::npos) break;
                const auto gt = text.find('>', at + 10);
                if (gt == std::string::npos) break;
                const auto lt = text.find('<', gt + 1);
                if (lt == std::string::npos) break;
                std::string value(text::trim_ascii(std::string_view(text).substr(gt + 1, lt - gt - 1)));
                if (value.starts_with("urn:uuid:")) value.erase(0, 9);
                value = text::ascii_lower(value);
                bool uuid = value.size() == 36;
                for (std::size_t k = 0; uuid && k < 36; ++k) {
                    const char c = value[k];
                    if (k == 8 || k == 13 || k == 18 || k == 23)
                        uuid = c == '-';
                    else
                        uuid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }
                if (uuid) return value;
                from = at + 10;
            }
        }
    }
    return std::nullopt;
}

namespace {

// A name for the book's text: the MD5 of its text records (those record 0 counts), in hexadecimal.
std::string text_digest(std::string_view file, const ParsedFile& parsed) {
    const auto& r0 = parsed.record0;
    std::uint32_t count = r0.end - r0.start >= 10 ? (static_cast<unsigned char>(file[r0.start + 8]) << 8) |
                                                         static_cast<unsigned char>(file[r0.start + 9])
                                                   : 0;
    digest::Md5Hasher hasher;
    for (std::uint32_t j = r0.number + 1; j <= r0.number + count && j < parsed.offsets.size(); ++j) {
        const std::size_t start = parsed.offsets[j];
        const std::size_t end = j + 1 < parsed.offsets.size() ? parsed.offsets[j + 1] : file.size();
        if (start < end && end <= file.size()) hasher.update(file.substr(start, end - start));
    }
    std::string out = "text-md5:";
    for (const std::uint8_t byte : hasher.finish()) out += fmt::format("{:02x}", byte);
    return out;
}

}  // namespace

std::expected<Rewritten, RewriteError> rewrite_bytes(std::string_view file, const RewriteOptions& options) {
    auto parsed = parse_record0(file);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->drm) return std::unexpected(RewriteError{RewriteError::Kind::Drm, {}});

    const auto source_id = source_identifier(file, parsed->offsets);

    if (options.cover) {
        for (std::size_t j = 0; j < parsed->offsets.size(); ++j) {
            const std::uint64_t start = parsed->offsets[j];
            if (start + 4 <= file.size() && file.substr(start, 4) == "CRES") {
                std::fputs("Warning: this book has an HD image container; the full-resolution copy of the old cover is "
                           "left in place. Rebuild from source to replace both.\n",
                           stderr);
                break;
            }
        }
    }

    CoverFacts facts;
    facts.has_cover = parsed->cover_record.has_value();
    facts.separate_thumbnail = parsed->thumbnail_record.has_value() && parsed->thumbnail_record != parsed->cover_record;

    const std::string content_id = text_digest(file, *parsed);
    auto plan0 = plan_record(parsed->record0, options, source_id, facts, true, content_id);
    if (!plan0) return std::unexpected(plan0.error());
    std::optional<Plan> plan8;
    if (parsed->kf8) {
        auto p = plan_record(*parsed->kf8, options, source_id, facts, false, content_id);
        if (!p) return std::unexpected(p.error());
        plan8 = std::move(*p);
    }

    Rewritten result;
    result.report.warnings = plan0->warnings;
    if (plan8)
        for (const auto& w : plan8->warnings)
            if (std::find(result.report.warnings.begin(), result.report.warnings.end(), w) ==
                result.report.warnings.end())
                result.report.warnings.push_back(w);
    if (plan0->empty() && (!plan8 || plan8->empty())) {
        result.bytes = std::string(file);
        result.report.no_op = true;
        return result;
    }

    auto record0 = rebuild_record0(file, parsed->record0, *plan0);
    if (!record0) return std::unexpected(record0.error());
    std::optional<std::string> kf8;
    if (parsed->kf8) {
        auto rebuilt = rebuild_record0(file, *parsed->kf8, *plan8);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        kf8 = std::move(*rebuilt);
    }
    auto bytes = reassemble(file, *parsed, *record0, kf8 ? &*kf8 : nullptr, *plan0);
    if (!bytes) return std::unexpected(bytes.error());

    result.bytes = std::move(*bytes);
    result.report.changes = plan0->changes;
    if (plan8)
        for (const auto& c : plan8->changes)
            if (std::find(result.report.changes.begin(), result.report.changes.end(), c) == result.report.changes.end())
                result.report.changes.push_back(c);
    result.report.cover_updated = plan0->cover.has_value();
    return result;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
    }
    std::string file(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < file.size()) {
        const ssize_t r = ::read(fd, file.data() + got, file.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    file.resize(got);
    ::close(fd);
    return file;
}

std::expected<RewriteReport, RewriteError> rewrite_mobi(const std::filesystem::path& input,
                                                        const std::filesystem::path& output,
                                                        const RewriteOptions& options) {
    auto file = read_file(input);
    if (!file) return std::unexpected(RewriteError::io(file.error()));

    auto rewritten = rewrite_bytes(*file, options);
    if (!rewritten) return std::unexpected(rewritten.error());

    if (auto written = write_whole_file(output, rewritten->bytes); !written)
        return std::unexpected(RewriteError::io(written.error()));
    RewriteReport report = std::move(rewritten->report);
    report.input_path = input;
    report.output_path = output;
    return report;
}

// ---- reports

std::string json_bytes(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return json_string(bytes);
    std::string out = "{\"hex\":\"";
    append_hex(out, bytes);
    out += "\"}";
    return out;
}

std::string display_value(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) return fmt::format("{} bytes", bytes.size());
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(bytes.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        if (is_control(c) && c != '\t' && c != '\n') return fmt::format("{} bytes", bytes.size());
    }
    if (bytes.size() <= 80) return debug_quote(bytes);
    // The longest prefix of at most 80 bytes that ends on a character boundary.
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    return debug_quote(bytes.substr(0, cut)) + "...";
}

std::string report_json(const RewriteReport& report) {
    std::string out = "{\"input_path\":" + json_string(text::decode_lossy(report.input_path.native())) +
                      ",\"output_path\":" + json_string(text::decode_lossy(report.output_path.native())) +
                      ",\"no_op\":" + (report.no_op ? "true" : "false") +
                      ",\"cover_updated\":" + (report.cover_updated ? "true" : "false") + ",\"changes\":[";
    bool first = true;
    for (const auto& c : report.changes) {
        if (!first) out.push_back(',');
        first = false;
        out += fmt::format("{{\"kind\":\"{}\",\"exth_type\":{}", kind_name(c.kind), c.type);
        switch (c.kind) {
            case ExthChange::Kind::Replaced:
                out += ",\"old_value\":" + json_bytes(c.old_value) + ",\"new_value\":" + json_bytes(c.new_value);
                break;
            case ExthChange::Kind::Added: out += ",\"value\":" + json_bytes(c.new_value); break;
            case ExthChange::Kind::Removed: out += ",\"old_value\":" + json_bytes(c.old_value); break;
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (!report.warnings.empty()) {
        out += ",\"warnings\":[";
        for (std::size_t i = 0; i < report.warnings.size(); ++i)
            out += (i == 0 ? "" : ",") + json_string(report.warnings[i]);
        out.push_back(']');
    }
    out += "}\n";
    return out;
}

std::string report_text(const RewriteReport& report, bool dry_run) {
    const std::string prefix = dry_run ? "(dry-run) " : "";
    const std::string input = text::decode_lossy(report.input_path.native());
    std::string out;
    for (const auto& w : report.warnings) out += prefix + w + "\n";
    if (report.no_op) {
        out += fmt::format("{}No metadata changes needed for {}\n", prefix, input);
    } else {
        for (const auto& c : report.changes) out += prefix + describe(c) + "\n";
        if (report.cover_updated) out += prefix + "Replaced cover image record\n";
        const std::size_t k = report.changes.size() + (report.cover_updated ? 1 : 0);
        out += fmt::format("{}Rewrote {} metadata field{} in {}\n", prefix, k, k == 1 ? "" : "s", input);
    }
    if (!dry_run) out += fmt::format("Output written to {}\n", text::decode_lossy(report.output_path.native()));
    return out;
}

}  // namespace flintmoor::mobi_rewrite
