// The `validate` subcommand: checks an OPF against the publishing rules and prints one line per finding.
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "paths.hpp"
#include "cli/commands.hpp"
#include "kdp_rules.hpp"
#include "profile.hpp"

namespace flintmoor::kdp_rules {

namespace {

// Whether the file begins as a ZIP archive (an EPUB) does.
bool looks_like_zip(const std::filesystem::path& path) {
    // A file that cannot be opened or holds fewer than four bytes counts as not a ZIP, so the
    // caller goes on and lets the OPF parser report the problem.
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, 4)) return false;
    // "PK" 3 4 starts the header of a first entry; "PK" 5 6 starts the end record, which comes
    // first in an archive with no entries.
    return magic[0] == 'P' && magic[1] == 'K' && ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

}  // namespace

// Status 2 means the document could not be checked at all, 1 that the findings fail it and 0 that
// it passes.
int run_validate(const std::filesystem::path& opf_path, bool strict, std::ostream& out, std::ostream& err) {
    out << fmt::format("Validating {} against Kindle Publishing Guidelines v{}\n", paths::display_path(opf_path),
                       KPG_VERSION);
    if (looks_like_zip(opf_path)) {
        // Flushed first so that the heading appears before the error when both streams reach the
        // same terminal.
        out.flush();
        err << fmt::format("Error: {} is an EPUB/ZIP archive; validate takes the package document (.opf) inside it, "
                           "or run `flintmoor build`, whose pre-flight checks EPUBs\n",
                           paths::display_path(opf_path));
        return 2;
    }
    auto book = profile::open_book(opf_path);
    if (!book) {
        out.flush();
        err << fmt::format("Error: could not parse OPF {}: {}\n", paths::display_path(opf_path), book.error());
        return 2;
    }
    const Findings findings = run_kdp_checks(book->package);
    for (const auto& finding : findings) out << format_finding(finding) << '\n';
    const FindingCounts counts = count_findings(findings);
    out << fmt::format("{} errors, {} warnings, {} info\n", counts.errors, counts.warnings, counts.info);
    // Info findings never affect the status. With 0 errors and 3 warnings the result is 1 under
    // `strict` and 0 otherwise.
    return counts.errors != 0 || (strict && counts.warnings != 0) ? 1 : 0;
}

}  // namespace flintmoor::kdp_rules

namespace flintmoor::commands {

int run_validate_command(const cli::Validate& args) {
    return kdp_rules::run_validate(args.input, args.strict, std::cout, std::cerr);
}

}  // namespace flintmoor::commands
