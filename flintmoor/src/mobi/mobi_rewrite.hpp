#pragma once
// Rewriting the metadata (EXTH records, full name) and the cover of a built MOBI/AZW3 file in place: the
// records keep their order, only record 0, the KF8 record 0, the cover and the thumbnail change.
#include "mobi/exth.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi_rewrite {

struct RewriteError {
    enum class Kind { Io, NotMobi, Drm, Malformed, NoCoverRecord, BadCoverImage, NoDeviceCover };
    Kind kind = Kind::Io;
    std::string detail;  // system error text or the malformed detail; empty for the fixed texts

    // The user-facing message (the command prints "Error: " before it).
    std::string message() const;

    static RewriteError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static RewriteError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
};

using ExthRecord = exth::Record;

// One record 0 (the first, or the KF8 one of a dual file) as the rewrite reads it.
struct Record0 {
    std::uint32_t number = 0;  // record number in the file
    std::size_t start = 0;     // byte range in the file
    std::size_t end = 0;
    std::uint32_t header_length = 0;  // MOBI header length h
    std::uint32_t full_name_offset = 0;
    std::uint32_t full_name_length = 0;
    std::uint32_t text_encoding = 65001;  // 1252 or 65001 (UTF-8), from the MOBI header
    std::vector<ExthRecord> exth;  // file order
};

struct ParsedFile {
    std::vector<std::uint32_t> offsets;  // start of every record
    Record0 record0;
    std::optional<Record0> kf8;  // the KF8 record 0 of a dual file
    std::optional<std::uint32_t> cover_record;      // first image + EXTH 201
    std::optional<std::uint32_t> thumbnail_record;  // first image + EXTH 202
    std::optional<std::uint64_t> thumbnail_index;   // the same sum, also when it lies past the record list
    bool drm = false;
};

// Reads the PalmDB header, the record list and record 0 (and the KF8 record 0).
std::expected<ParsedFile, RewriteError> parse_record0(std::string_view file);

// The values of one EXTH type, in file order.
std::vector<std::string> exth_values(const Record0& record, std::uint32_t type);

struct RewriteOptions {
    std::optional<std::string> title{};
    std::optional<std::vector<std::string>> authors{};  // given only when the option was given
    std::optional<std::string> publisher{};
    std::optional<std::string> description{};
    std::optional<std::string> language{};
    std::optional<std::string> isbn{};
    std::optional<std::string> asin{};
    std::optional<std::string> publication_date{};
    std::optional<std::vector<std::string>> subjects{};
    std::optional<std::string> cover{};     // image bytes
    std::optional<std::string> doc_type{};  // "EBOK" or "PDOC"
    std::optional<std::string> identifier{};
};

struct ExthChange {
    enum class Kind { Replaced, Added, Removed };
    Kind kind = Kind::Added;
    std::uint32_t type = 0;
    std::string old_value;  // replaced, removed
    std::string new_value;  // replaced, added
    friend bool operator==(const ExthChange&, const ExthChange&) = default;
};

struct RewriteReport {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    std::vector<ExthChange> changes;
    bool cover_updated = false;
    bool no_op = false;
    // Texts the book's encoding can't hold in full (a Windows-1252 book given other characters).
    std::vector<std::string> warnings;
};

// The new file bytes (the input unchanged on a no-op) and the report without its paths. Notes and
// warnings (re-encoded cover, HD image container, undecodable thumbnail) go to standard error; the report's
// warnings are the caller's to print.
struct Rewritten {
    std::string bytes;
    RewriteReport report;
};
std::expected<Rewritten, RewriteError> rewrite_bytes(std::string_view file, const RewriteOptions& options);

// A regular file's whole bytes, or the system's error text (pipes and devices are refused, not read).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads the input whole, rewrites it and writes the output through a temporary file beside it, so a
// failed run leaves no half-written output and the output may be the input itself.
std::expected<RewriteReport, RewriteError> rewrite_mobi(const std::filesystem::path& input,
                                                        const std::filesystem::path& output,
                                                        const RewriteOptions& options);

// The source identifier of the embedded source archive (SRCS record), if any.
std::optional<std::string> source_identifier(std::string_view file, const std::vector<std::uint32_t>& offsets);

// ---- Reports.

// A JSON string when the bytes are UTF-8, else {"hex":"…"} with lower-case digits.
std::string json_bytes(std::string_view bytes);
// Text in double quotes: \" \\ \t \n \r \0 escaped, unprintable characters (controls, format, separators other
// than the space, unassigned, private use, grapheme extenders) as \u{hex}; invalid UTF-8 as U+FFFD.
std::string debug_quote(std::string_view text);
// The same escapes without the quotes (file bytes shown as text in a message).
std::string debug_escape(std::string_view text);
// A value as the text report shows it: quoted and cut to 80 bytes, or "{} bytes".
std::string display_value(std::string_view bytes);
// The report as one JSON line (with its line feed).
std::string report_json(const RewriteReport& report);
// The text report lines (each with its line feed); `dry_run` adds the prefix and drops the output line.
std::string report_text(const RewriteReport& report, bool dry_run);

}  // namespace flintmoor::mobi_rewrite
