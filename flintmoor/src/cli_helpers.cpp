// Helpers shared by the subcommands, and the legacy argument form.
#include "cli.hpp"
#include "text.hpp"
#include "commands.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace flintmoor::cli {
namespace {

// The byte range of the last component of a path, the way a file name is found: trailing
// separators and "." components are skipped. Empty when there is no file name.
struct NameRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Stays false in the `{}` returned when no name is found, so callers test it before using the
    // offsets.
    bool ok = false;
};

// Works backwards from the end and returns offsets into `s`, so callers can cut the original
// string. For "books/a.opf/./" it drops the slash, the "." and the next slash, then returns 6 to
// 11, which is "a.opf".
NameRange file_name_range(const std::string& s) {
    std::size_t end = s.size();
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        if (end == 0) return {};
        std::size_t begin = s.rfind('/', end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string_view name(s.data() + begin, end - begin);
        if (name == ".") {
            // Cuts the "." off and searches again; `end` shrinks on each pass, so the loop
            // finishes.
            end = begin;
            continue;
        }
        // ".." names a parent folder and not a file, so it has no stem or extension to work on.
        if (name == "..") return {};
        return {begin, end, true};
    }
}

// Position of the dot that starts the extension within `name`, or npos.
std::size_t extension_dot(std::string_view name) {
    if (name == "..") return std::string_view::npos;
    const auto dot = name.rfind('.');
    // A leading dot belongs to the name: ".hidden" has no extension, while "a.tar.gz" splits at
    // its last dot, position 5.
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return text::decode_lossy(bytes); }

std::string display_path(const Path& path) { return lossy_utf8(path.native()); }

bool env_flag(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return false;
    std::string_view value(raw);
    // A value that is not valid UTF-8 counts as unset.
    if (!text::is_valid_utf8(value)) return false;
    const std::string v = text::ascii_lower(text::trim_unicode(value));
    // Anything outside this list turns the flag on, so "1" and "banana" are both true, while " Off
    // " is false after trimming and lowering.
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

// Letter case is ignored, and the error message quotes the value in its lowered form. "none"
// succeeds with an empty DocType, which keeps it distinct from a failure.
std::expected<DocType, std::string> parse_doc_type(std::string_view value) {
    const std::string lower = text::unicode_lower(value);
    if (lower == "none") return DocType{};
    if (lower == "ebok") return DocType{"EBOK"};
    if (lower == "pdoc") return DocType{"PDOC"};
    return std::unexpected(
        fmt::format("Error: unknown --doc-type '{}' (expected 'none', 'ebok' or 'pdoc')", lower));
}

DocType parse_doc_type_or_exit(std::string_view value) {
    auto parsed = parse_doc_type(value);
    if (!parsed) {
        std::fputs((parsed.error() + "\n").c_str(), stderr);
        // std::exit does not destroy the callers' local objects, so cleanup that relies on their
        // destructors will not run. Call this before creating such resources.
        std::exit(1);
    }
    return *parsed;
}

void remove_temp_dir(const Path& dir) {
    std::error_code ec;
    (void)std::filesystem::status(dir, ec);
    // When the folder's status cannot be read there is nothing to remove or warn about, so it
    // returns silently.
    if (ec) return;
    std::filesystem::remove_all(dir, ec);
    // A failed removal only warns; the command's result is left as it was.
    if (ec) fmt::print(stderr, "Warning: failed to clean up temp dir {}: {}\n", display_path(dir), ec.message());
}

Path with_extension(const Path& path, std::string_view ext) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    // A path without a file name, such as "/" or "..", comes back unchanged.
    if (!r.ok) return path;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    // The count runs from the start of the path, so the folders are kept and anything after the
    // name is dropped. "books/a.tar.gz/" with "mobi" keeps 6 + 5 bytes, "books/a.tar", and becomes
    // "books/a.tar.mobi". An empty `ext` just removes the extension.
    std::string out = s.substr(0, dot == std::string_view::npos ? r.end : r.begin + dot);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return Path(std::move(out));
}

// Swaps the last component of `input` for `name`: "books/dict.opf" with "out.mobi" gives
// "books/out.mobi". An absolute `name` replaces the parent altogether, as path's `/` operator
// does.
Path sibling_path(const Path& input, const Path& name) {
    const std::string& s = input.native();
    std::size_t end = s.size();
    // Skip trailing separators and "." components, as a file name is found.
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        if (end >= 2 && s[end - 1] == '.' && s[end - 2] == '/') {
            // Removes only the dot; the next pass strips the slash before it.
            end -= 1;
            continue;
        }
        if (end == 1 && s[0] == '.') end = 0;
        break;
    }
    if (end == 0) return Path(".") / name;  // empty path or a root: no parent
    const auto slash = s.rfind('/', end - 1);
    if (slash == std::string::npos) return name;  // bare file name: parent is empty
    std::size_t pend = slash;
    while (pend > 0 && s[pend - 1] == '/') --pend;
    // Nothing left before the slash means the parent is the root, as for "/dict.opf".
    const std::string parent = pend == 0 ? std::string("/") : s.substr(0, pend);
    return Path(parent) / name;
}

// The result is text for use as a name; bytes that are not UTF-8 are replaced, so it may not lead
// back to the file.
std::optional<std::string> file_stem(const Path& path) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return std::nullopt;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    return lossy_utf8(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::optional<std::string> file_extension(const Path& path) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return std::nullopt;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    // No dot gives nothing, whereas a trailing dot, as in "a.", gives an empty string.
    if (dot == std::string_view::npos) return std::nullopt;
    return lossy_utf8(name.substr(dot + 1));
}

bool has_extension(const Path& path, std::string_view ext) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return false;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    if (dot == std::string_view::npos) return false;
    std::string_view got = name.substr(dot + 1);
    return got.size() == 4 && ext.size() == 4 && text::iequals_ascii(got, ext);
}

// ---- Legacy form.

bool is_legacy_form(std::span<const std::string> args) {
    if (args.empty()) return false;
    // Only the ending of the first argument decides, in any letter case; the disk is not
    // consulted.
    const std::string lower = text::unicode_lower(lossy_utf8(args[0]));
    return lower.ends_with(".opf") || lower.ends_with(".epub");
}

std::string_view legacy_c2_note() {
    return "note: -c2 asks for HUFF/CDIC compression. The output here is PalmDOC compressed (-c1). flintmoor "
           "can write HUFF/CDIC for a dictionary with FLINTMOOR_HUFFDIC=1, which is off by default until it "
           "has been confirmed on a device.\n";
}

// Arguments that match no branch are skipped without a message, and a repeated `-o` keeps the last
// value.
Legacy parse_legacy(std::span<const std::string> args) {
    Legacy form;
    // With no arguments the defaults are returned, before the environment is read or an output
    // path is set.
    if (args.empty()) return form;
    form.input = Path(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o") {
            // The increment consumes the value so that it is not read as an option; a final `-o`
            // without one is ignored.
            if (i + 1 < args.size()) form.output_name = Path(args[++i]);
        } else if (a == "-c2") {
            ++form.c2_count;
        } else if (a == "-locale") {
            // Steps over the locale's value, which is not stored.
            ++i;
        } else if (a == "-no_validate" || a == "--no-validate") {
            form.no_validate = true;
        } else if (a == "-no_self_check" || a == "--no-self-check") {
            form.self_check = false;
        } else if (a == "-fold_accents" || a == "--fold-accents") {
            form.fold_accents = true;
        } else if (a == "-strict_accents" || a == "--strict-accents") {
            form.strict_accents = true;
        }
    }
    // The environment is read only when the option was absent, so it can switch the setting on but
    // cannot cancel the option.
    if (!form.strict_accents) form.strict_accents = env_flag("FLINTMOOR_STRICT_ACCENTS");
    if (!form.fold_accents) form.fold_accents = env_flag("FLINTMOOR_FOLD_ACCENTS");
    // Done after the loop, once the last `-o` is known. The name is placed beside the input;
    // without one, "dict.opf" gives "dict.mobi".
    form.output = form.output_name ? sibling_path(form.input, *form.output_name) : with_extension(form.input, "mobi");
    return form;
}

}  // namespace flintmoor::cli

namespace flintmoor::commands {

int not_built_yet(const char* name) {
    fmt::print(stderr, "Error: the '{}' command is not built yet\n", name);
    return 1;
}

}  // namespace flintmoor::commands
