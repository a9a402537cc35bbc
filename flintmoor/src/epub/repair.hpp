#pragma once
// EPUB repair: four text fixes for cleaner Kindle ingest, with a report of what changed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flintmoor::repair {

enum class LanguageSource { FromOpf, FallbackEn };
std::string_view language_source_text(LanguageSource source);

struct AddedXmlDeclaration {
    std::string file;
};
struct FixedBodyIdLink {
    std::string file;
    std::string original_href;
    std::string new_href;
};
struct AddedLanguageTag {
    std::string file;
    std::string lang;
    LanguageSource source = LanguageSource::FallbackEn;
};
struct RemovedStrayImg {
    std::string file;
    std::uint64_t count = 0;
};
// The mimetype entry rewritten as an EPUB reader needs it: first, stored, exactly "application/epub+zip".
struct MendedMimetype {
    std::string file;
    std::string problems;  // what was wrong, e.g. "deflated, not first"
};
using RepairFix = std::variant<AddedXmlDeclaration, FixedBodyIdLink, AddedLanguageTag, RemovedStrayImg, MendedMimetype>;

struct RepairWarning {
    std::string file;
    std::string message;
    bool unmended = false;  // a problem of the archive that the repair leaves as it was
};

struct RepairReport {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    std::vector<RepairFix> fixes;
    std::vector<RepairWarning> warnings;
};

struct RepairError {
    enum class Kind { Io, ZipRead, ZipWrite, DrmEncrypted, NotEpub, MalformedOpf, Unmendable };
    Kind kind = Kind::Io;
    std::string detail;  // the carried system / ZIP error or detail text; for Unmendable, what stays broken
    std::string message() const;
};

// Repairs `input` into `output` (which may be `input` itself). In dry-run mode nothing is written.
// The output is written through a temporary file beside it and renamed into place. An archive with an entry
// that points outside it or is a symbolic link is an Unmendable error, and nothing is written; what else the
// fixes cannot mend (no mimetype entry, a package document that is missing or not well-formed) is written as
// it was and listed among the warnings, marked unmended. Fonts obfuscated the IDPF or Adobe way are no DRM:
// they and their encryption.xml are carried over unchanged.
std::expected<RepairReport, RepairError> repair_epub(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, bool dry_run);

// The one-line text of a fix.
std::string fix_text(const RepairFix& fix);
// The report as one JSON line (without the final line feed).
std::string report_json(const RepairReport& report);
// The text report lines (each ending in a line feed) as printed on standard error.
std::string report_text(const RepairReport& report, bool dry_run);

// Whether a primary language code is on the Kindle publishing list.
bool kdp_language_allowed(std::string_view primary);

}  // namespace flintmoor::repair
