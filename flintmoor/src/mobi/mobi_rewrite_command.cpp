// The rewrite-metadata command: checks its options, rewrites (or dry-runs) and prints the report.
#include "cli/cli.hpp"
#include "paths.hpp"
#include "cli/commands.hpp"
#include "mobi/mobi_rewrite.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace flintmoor::commands {

// Turns the parsed command line into one rewrite call and an exit code: 0 on success, 1 on the
// failures handled here. Option checks and the cover read come first, so a bad request ends before
// an output file is created. A dry run takes the same rewrite path as a real one but aims it at a
// throwaway file, so both meet the same parsing and rewriting errors. Only then is the report
// printed.
int run_rewrite_metadata_command(const cli::RewriteMetadata& args) {
    using namespace mobi_rewrite;
    if (args.series || args.series_index) {
        std::fputs("Error: --series and --series-index are not supported. They wrote EXTH 112 and 113, which are the "
                   "source identifier and the ASIN, not series fields. The legacy converter emits no series record at "
                   "all, so there is no correct record to write instead.\n",
                   stderr);
        return 1;
    }

    std::filesystem::path output;
    if (args.output) {
        output = *args.output;
    } else {
        // The format string supplies the dot: book.azw3 gives book-meta.azw3, and an input without
        // an extension gets mobi.
        const std::string stem = paths::file_stem(args.input).value_or("rewritten");
        const std::string ext = paths::file_extension(args.input).value_or("mobi");
        output = paths::sibling_path(args.input, fmt::format("{}-meta.{}", stem, ext));
    }

    RewriteOptions options;
    if (args.cover) {
        auto bytes = read_file(*args.cover);
        if (!bytes) {
            fmt::print(stderr, "Error: could not read cover image {}: {}\n", paths::display_path(*args.cover), bytes.error());
            return 1;
        }
        options.cover = std::move(*bytes);
    }
    if (args.doc_type) {
        options.doc_type = cli::parse_doc_type_or_exit(*args.doc_type);
        // An empty result here means the flag was given as none, which differs from leaving it
        // out.
        if (!options.doc_type) {
            std::fputs("Error: --doc-type none has nothing to write; omit the flag instead\n", stderr);
            return 1;
        }
    }
    options.title = args.title;
    // An empty list stays unset, because a present but empty vector would count as the option
    // having been given.
    if (!args.authors.empty()) options.authors = args.authors;
    options.publisher = args.publisher;
    options.description = args.description;
    options.language = args.language;
    options.isbn = args.isbn;
    options.asin = args.asin;
    options.publication_date = args.publication_date;
    if (!args.subjects.empty()) options.subjects = args.subjects;
    options.identifier = args.identifier;

    // Starts out holding an empty report, so both branches must assign it before the error test
    // below.
    std::expected<RewriteReport, RewriteError> report;
    if (args.dry_run) {
        // A private file in the temporary folder that nobody else can have made or can swap.
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string name = (dir / fmt::format("flintmoor_rewrite_metadata_dryrun_{}_XXXXXX.bin", ::getpid())).string();
        // The 4 is the length of ".bin"; the six X characters must stand right before that suffix.
        // They are replaced in place, so name then holds the real path.
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) {
            fmt::print(stderr, "Error: {}\n", RewriteError::io(std::strerror(errno)).message());
            return 1;
        }
        ::close(fd);
        // The result is tested only after the unlink, so a failed dry run removes its file too.
        report = rewrite_mobi(args.input, name, options);
        ::unlink(name.c_str());
    } else {
        report = rewrite_mobi(args.input, output, options);
    }
    if (!report) {
        fmt::print(stderr, "Error: {}\n", report.error().message());
        return 1;
    }
    // Warnings go to standard error here to keep standard output a single JSON line.
    if (args.report_json) {
        for (const auto& w : report->warnings) fmt::print(stderr, "{}\n", w);
        std::fputs(report_json(*report).c_str(), stdout);
    } else
        std::fputs(report_text(*report, args.dry_run).c_str(), stderr);
    return 0;
}

}  // namespace flintmoor::commands
