#pragma once
// The converter's command line: one record per subcommand, the parser that fills them, the legacy
// argument form, and the small helpers every subcommand shares (environment flags, document type).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace flintmoor::cli {

using Path = std::filesystem::path;

// ---- Parsed records. Field names are the argument ids; an optional field is empty when its
// ---- option was not given, a field with a default always holds a value.

struct Build {
    Path input;
    std::optional<Path> output;
    bool no_compress = false;
    bool headwords_only = false;
    bool no_embed_source = false;
    bool include_cmet = false;
    bool no_hd_images = false;
    bool creator_tag = false;
    bool legacy_mobi = false;
    bool mobi_ext = false;
    bool kf8_only = false;
    bool kindle_limits = false;
    bool no_kindle_limits = false;
    bool no_validate = false;
    bool no_self_check = false;
    bool strict_accents = false;
    bool fold_accents = false;
    bool force_user_fonts = false;
    std::vector<Path> embed_font;
    std::optional<std::string> font_family;
    std::string doc_type = "none";
};

struct Comic {
    Path input;
    std::optional<Path> output;
    std::string device = "paperwhite";
    bool rtl = false;
    bool no_split = false;
    bool rotate_spreads = false;
    bool no_optimize = false;
    std::uint8_t crop = 2;
    bool no_crop = false;
    bool no_enhance = false;
    bool webtoon = false;
    bool no_panel_view = false;
    std::optional<std::string> panel_reading_order;
    std::uint8_t jpeg_quality = 85;
    std::uint32_t max_height = 65536;
    bool embed_source = false;
    bool no_embed_source = false;
    std::string doc_type = "none";
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> language;
    std::optional<std::string> cover;  // a page number counted from 1, or a file path
    bool cover_fill = false;
    bool legacy_mobi = false;
    bool mobi_ext = false;
    bool kf8_only = false;
    bool kindle_limits = false;
    bool no_kindle_limits = false;
    bool no_self_check = false;
    bool legacy_parity = false;
};

struct Validate {
    Path input;
    bool strict = false;
};

struct Repair {
    Path input;
    std::optional<Path> output;
    bool report_json = false;
    bool dry_run = false;
};

struct RewriteMetadata {
    Path input;
    std::optional<Path> output;
    bool report_json = false;
    bool dry_run = false;
    std::optional<std::string> title;
    std::vector<std::string> authors;  // each --author, in command-line order
    std::optional<std::string> publisher;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::optional<std::string> isbn;
    std::optional<std::string> asin;
    std::optional<std::string> doc_type;
    std::optional<std::string> identifier;
    std::optional<std::string> publication_date;
    std::vector<std::string> subjects;  // each --subject, in command-line order
    std::optional<std::string> series;
    std::optional<std::string> series_index;
    std::optional<Path> cover;
};

struct Stardict {
    Path input;
    std::optional<Path> output;
    std::optional<std::string> bookname;
    std::optional<std::string> author;
    std::optional<std::string> date;
    std::optional<std::string> description;
    std::optional<std::string> email;
    std::optional<std::string> website;
};

struct Epub2 {
    Path input;
    std::optional<Path> output;
    std::optional<std::string> title;
    std::optional<std::string> author;
};

struct Epub3 {
    Path input;
    std::optional<Path> output;
    std::optional<std::string> title;
    std::optional<std::string> author;
    bool book = false;
    // Absent without --dictionary; otherwise every value in order, two per occurrence.
    std::optional<std::vector<std::string>> dictionary;
};

struct Thumbnail {
    Path input;
    Path kindle;
};

struct Dump {
    Path input;
};

struct Lookup {
    Path input;
    std::string word;
};

// In help order; the variant index is the subcommand's number.
using CliCommand =
    std::variant<Build, Comic, Validate, Repair, RewriteMetadata, Stardict, Epub2, Epub3, Thumbnail, Dump, Lookup>;

struct Cli {
    CliCommand subcommand;
};

// ---- Parsing.

// Why parsing stopped without a record: help or version (status 0, standard output), or a rejected
// command line (status 2, standard error). `text` is complete, line feeds included.
struct ParseStop {
    int status = 2;
    bool to_stdout = false;
    std::string text;
};

// Parses the arguments after the program name (raw bytes, as the system passed them).
std::expected<Cli, ParseStop> parse_command_line(std::span<const std::string> args);

// What the parser matched for one argument: whether it was given, a flag's state, and its values
// (raw bytes, already checked against the argument's kind; defaults filled in).
struct ArgMatch {
    bool given = false;
    bool flag = false;
    std::vector<std::string> values;
};
struct ParseResult {
    std::optional<std::string> subcommand;
    std::vector<std::pair<std::string, ArgMatch>> args;  // by argument id
};
// Fills the record of the chosen subcommand; the error is the message of a missing subcommand, an
// unknown one, or the first missing required field.
std::expected<Cli, std::string> cli_from_parse(ParseResult result);

// The help of the top command (empty name) or of a subcommand; `long_help` as for --help.
std::string help_text(std::string_view subcommand, bool long_help);
// The subcommands in help order.
std::vector<std::string_view> subcommand_names();

// "flintmoor <version>"
std::string version_line();

// ---- The legacy argument form: a book file first, then single-dash switches.

struct Legacy {
    Path input;
    std::optional<Path> output_name;  // the last "-o" value
    Path output;                      // where the book is written
    bool no_validate = false;
    bool self_check = true;
    bool strict_accents = false;  // after the environment flag
    bool fold_accents = false;    // after the environment flag
    unsigned c2_count = 0;        // how many "-c2" switches were given
};

// True when the arguments after the program name take the legacy form (first one ends in .opf or
// .epub, any letter case).
bool is_legacy_form(std::span<const std::string> args);
// Reads the legacy form; never fails. Reads the two accent environment flags.
Legacy parse_legacy(std::span<const std::string> args);
// The note printed on standard error for each "-c2".
std::string_view legacy_c2_note();

// ---- Helpers shared by the subcommands.

// Whether environment variable `name` counts as on: unset or not UTF-8 is off; after trimming white
// space and lower-casing ASCII, "", "0", "false", "no" and "off" are off, anything else is on.
bool env_flag(const char* name);

// A --doc-type value: no document type, or the four bytes "EBOK" / "PDOC".
using DocType = std::optional<std::string>;
// The error is the whole message line: "Error: unknown --doc-type '…' (expected …)".
std::expected<DocType, std::string> parse_doc_type(std::string_view value);
// As parse_doc_type; an unknown value prints the message on standard error and exits with status 1.
DocType parse_doc_type_or_exit(std::string_view value);


}  // namespace flintmoor::cli
