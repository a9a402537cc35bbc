// Helpers shared by the subcommands, and the legacy argument form.
#include "cli/cli.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "cli/commands.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace flintmoor::cli {

// Unset, blank and invalid UTF-8 values all count as off; any other text except 0, false, no and
// off counts as on. So " Off " is trimmed and lowered to "off" and gives false, while "2" gives
// true.
bool env_flag(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return false;
    std::string_view value(raw);
    if (!text::is_valid_utf8(value)) return false;
    const std::string v = text::ascii_lower(text::trim_unicode(value));
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

// Matching ignores case, so "EBOK" and "ebok" agree. "none" succeeds with an empty DocType, which
// callers must not mistake for a failure. The error text quotes the lowered value, not the
// spelling that was typed.
std::expected<DocType, std::string> parse_doc_type(std::string_view value) {
    const std::string lower = text::unicode_lower(value);
    if (lower == "none") return DocType{};
    if (lower == "ebok") return DocType{"EBOK"};
    if (lower == "pdoc") return DocType{"PDOC"};
    return std::unexpected(
        fmt::format("Error: unknown --doc-type '{}' (expected 'none', 'ebok' or 'pdoc')", lower));
}

// Ends the whole process with status 1 on a bad value, so it belongs only where nothing is left to
// unwind.
DocType parse_doc_type_or_exit(std::string_view value) {
    auto parsed = parse_doc_type(value);
    if (!parsed) {
        std::fputs((parsed.error() + "\n").c_str(), stderr);
        std::exit(1);
    }
    return *parsed;
}

// ---- Legacy form.

bool is_legacy_form(std::span<const std::string> args) {
    if (args.empty()) return false;
    // Only the ending of the first argument counts, whether or not such a file exists.
    const std::string lower = text::unicode_lower(text::decode_lossy(args[0]));
    return lower.ends_with(".opf") || lower.ends_with(".epub");
}

std::string_view legacy_c2_note() {
    return "note: -c2 asks for HUFF/CDIC compression. The output here is PalmDOC compressed (-c1). flintmoor "
           "can write HUFF/CDIC for a dictionary with FLINTMOOR_HUFFDIC=1, which is off by default until it "
           "has been confirmed on a device.\n";
}

Legacy parse_legacy(std::span<const std::string> args) {
    Legacy form;
    if (args.empty()) return form;
    form.input = Path(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o") {
            // A trailing -o with nothing after it is ignored and the derived name stays in use.
            if (i + 1 < args.size()) form.output_name = Path(args[++i]);
        } else if (a == "-c2") {
            ++form.c2_count;
        } else if (a == "-locale") {
            // Steps over the locale's value so that it is not read as an option.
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
    // The environment is asked only when the flag was absent, so it can switch the setting on but
    // never off.
    if (!form.strict_accents) form.strict_accents = env_flag("FLINTMOOR_STRICT_ACCENTS");
    if (!form.fold_accents) form.fold_accents = env_flag("FLINTMOOR_FOLD_ACCENTS");
    // Worked out after the loop because -o may stand anywhere.
    form.output = form.output_name ? paths::sibling_path(form.input, *form.output_name) : paths::with_extension(form.input, "mobi");
    return form;
}

}  // namespace flintmoor::cli

namespace flintmoor::commands {

int not_built_yet(const char* name) {
    fmt::print(stderr, "Error: the '{}' command is not built yet\n", name);
    return 1;
}

}  // namespace flintmoor::commands
