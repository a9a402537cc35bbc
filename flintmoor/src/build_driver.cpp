/*
 * Turns an EPUB or OPF input into a Mobi file at the output path, with checks before and after the
 * writing. Both commands fill a BuildInputs and call run_build, which goes through fonts, source,
 * opening, pre-flight, build, readback and commit in that order and returns 0 or 1. It reaches the
 * checks, the writer and the readback through a Services table, so the order and the messages stay
 * here while the callables can be replaced. OpenedInput carries the extraction folder, which is
 * released as soon as the writer has read the book. The book is written to a staged file, and
 * moving that into place is the last step that can fail.
 */
#include "build_driver.hpp"
#include "paths.hpp"

#include "cli/commands.hpp"
#include "kdp_rules.hpp"
#include "mobi/mobi_build.hpp"
#include "epub/opf.hpp"
#include "parallel.hpp"
#include "staged_output.hpp"
#include "text.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace flintmoor::build {
namespace fs = std::filesystem;

namespace {

// One of these lines goes to out as the outcome, while the reason goes to err. The same-file and
// font errors return before any of them is printed.
constexpr const char* kBuilt = "Info(prcgen):I1036: Mobi file built successfully\n";
constexpr const char* kCouldNotBuild = "Error(prcgen):E24000: Could not build Mobi file\n";
constexpr const char* kTooBig = "Error(prcgen):E23026: File too big\n";
constexpr const char* kCouldNotProcess = "Error(prcgen):E24000: Could not process input file\n";

std::string shown(const fs::path& p) { return paths::display_path(p); }

std::expected<std::string, std::string> read_bytes(const fs::path& path) {
    std::error_code ec;
    // When ec is set the status lookup itself failed and its text is the reason; otherwise the
    // path is there but is a directory or something else that isn't a regular file.
    if (!fs::is_regular_file(path, ec)) return std::unexpected(ec ? ec.message() : std::string("not a regular file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    // Read at its size: the bytes stay for the whole build.
    std::string data;
    if (const auto size = fs::file_size(path, ec); !ec) {
        data.resize(static_cast<std::size_t>(size));
        in.read(data.data(), static_cast<std::streamsize>(size));
        // Trims the buffer to what really arrived, in case the file is shorter than its reported
        // size.
        data.resize(static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::unexpected(std::string("read error"));
        // End of file is only met when fewer bytes came than were asked for. A read of exactly the
        // reported size doesn't set it, and goes on to pick up whatever was added since.
        if (in.eof()) return data;
        in.clear();
    }
    data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("read error"));
    // Appending may have grown the capacity past the contents, and the string may be held for
    // long.
    data.shrink_to_fit();
    return data;
}

// The size of a file that reads: what read_bytes would find wrong with it, else its size.
std::expected<std::size_t, std::string> readable_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::unexpected(ec ? ec.message() : std::string("not a regular file"));
    // Opened only to find out whether it can be; no contents are read.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    return static_cast<std::size_t>(size);
}

// Goes by the wording of the error text, so rewording a size error in the writer changes which
// outcome line run_build prints.
bool names_size(const std::string& text) {
    return text.find("too big") != std::string::npos || text.find("too large") != std::string::npos;
}

// An empty title or first creator leaves its expectation unset instead of expecting an empty
// string. Either dictionary language alone is enough to expect a dictionary.
mobi_check::ReadbackOptions expectations_from(const opf::Package& package) {
    mobi_check::ReadbackOptions o;
    if (!package.title.empty()) o.expected_title = package.title;
    if (!package.creators.empty() && !package.creators.front().empty()) o.expected_author = package.creators.front();
    o.comic = false;
    o.dictionary = !package.dictionary_in_language.empty() || !package.dictionary_out_language.empty();
    return o;
}

// Threads for building an EPUB of this size: a small book's work is over before a worker per processor has
// started, so it gets one thread per 256 KB of the file. The output is the same at any count.
int build_threads(const fs::path& input) {
    std::error_code ec;
    // A file's size is a measure only for an EPUB; other inputs, and those whose status can't be
    // read, get the full concurrency.
    if (text::ascii_lower(input.extension().string()) != ".epub" || !fs::is_regular_file(input, ec))
        return tbb::this_task_arena::max_concurrency();
    const auto size = fs::file_size(input, ec);
    if (ec) return tbb::this_task_arena::max_concurrency();
    // Division rounds down and one is added, so the result is at least 1: 200,000 bytes give 1
    // thread, 262,144 give 2 and 1,000,000 give 4.
    const std::uintmax_t wanted = size / (256 * 1024) + 1;
    if (wanted == 1) return 1;  // without asking the thread pool, which would start loading its libraries
    // The smaller value is picked in the wide type, so a huge file can't overflow the int.
    return static_cast<int>(std::min<std::uintmax_t>(wanted, static_cast<std::uintmax_t>(tbb::this_task_arena::max_concurrency())));
}

// Whether an input's package declares a dictionary; any failure counts as a book.
bool declares_dictionary(const OpenedInput& opened) {
    if (!opened.book) return false;
    const auto& package = opened.book->package;
    return !package.dictionary_in_language.empty() || !package.dictionary_out_language.empty();
}

}  // namespace

// An EPUB is extracted first and its OPF and folder are used; any other input is taken as the OPF
// itself, with root_dir left at its default. Failures are kept in the result for run_build to
// report.
OpenedInput open_input(const fs::path& input) {
    OpenedInput opened;
    opened.opf_path = input;
    if (paths::has_extension(input, "epub")) {
        std::ostringstream log;
        auto extracted = opf::open_epub(input, &log);
        // Taken before the result is looked at, so the messages of a failed extraction are kept
        // too.
        opened.extraction_log = log.str();
        if (!extracted) {
            opened.extraction_error = extracted.error();
            // Set along with extraction_error, so code that looks only at book, as
            // declares_dictionary does, sees the failure as well.
            opened.book = std::unexpected(extracted.error());
            return opened;
        }
        // Moved first, and the paths are then asked of the new owner, since the moved-from object
        // may no longer hold them.
        opened.extracted = std::move(*extracted);
        opened.opf_path = opened.extracted.opf_path();
        opened.root_dir = opened.extracted.folder();
    }
    opened.book = profile::open_book(opened.opf_path, opened.root_dir);
    return opened;
}

std::expected<std::string, std::string> EpubSource::read() const {
    auto bytes = read_bytes(path_);
    // size_ was measured when the build began and has been announced to the user; a different
    // length now means the bytes are no longer that file.
    if (bytes && bytes->size() != size_) return std::unexpected(std::string("the file changed during the build"));
    return bytes;
}

// The callables used by the real commands. run_build calls nothing in kdp_rules or mobi directly,
// so another Services can stand in for them.
Services default_services() {
    Services s;
    s.run_checks = [](const profile::OpenedBook& book) {
        std::vector<PreflightFinding> out;
        // The severity travels as a plain int, which run_preflight compares with 4, 3 and 2.
        for (const auto& f : kdp_rules::run_kdp_checks(book.package))
            out.push_back({static_cast<int>(f.severity), kdp_rules::format_finding(f)});
        return out;
    };
    s.build_mobi = [](const BuildRequest& r) {
        // A copy, because the request's inputs are shared and the fields below are set for this
        // build only. The writer gets the staged path as r.output and the final one as
        // shown_output.
        BuildOptions options = r.inputs.options;
        options.shown_output = r.inputs.output;
        options.inputs_read = r.inputs_read;
        options.output_staged = true;
        // The source is read when its record is written, past the peak of the build's memory.
        std::function<std::optional<std::string>()> read_source;
        // Left empty when no source is to be embedded. The captured reference stays good for the
        // build because run_build owns the source until after build_mobi returns.
        if (r.epub_source)
            read_source = [&source = *r.epub_source]() -> std::optional<std::string> {
                // A source that can't be read, or has changed size, costs a warning and gives
                // nullopt; it isn't returned as a build error.
                auto bytes = source.read();
                if (!bytes) {
                    std::cerr << fmt::format("Warning: could not read EPUB for SRCS embedding: {}\n", bytes.error());
                    return std::nullopt;
                }
                return std::move(*bytes);
            };
        return mobi::build_mobi(r.book.package, r.output, options, std::nullopt, r.fonts ? &*r.fonts : nullptr, read_source);
    };
    s.self_check = [](const fs::path& path, const mobi_check::ReadbackOptions& options) {
        return mobi_check::self_check_mobi(path, options);
    };
    s.report_readback = [](const fs::path& path, const mobi_check::ReadbackReport& report) {
        return mobi_check::report_readback(path, report);
    };
    return s;
}

PreflightOutcome run_preflight(const profile::OpenedBook& book, bool skip, const Services& services, std::ostream& out,
                               std::ostream&) {
    // The default outcome has no abort set, so a skipped validation lets the build go on.
    if (skip) {
        out << "Skipping KDP validation (--no-validate)\n";
        return {};
    }
    out << fmt::format("Validating {} against Kindle Publishing Guidelines v{}\n", shown(book.opf_path), kGuidelineVersion);
    auto findings = services.run_checks(book);
    std::size_t errors = 0, warnings = 0, infos = 0;
    for (const auto& f : findings) {
        out << f.line << '\n';
        // A finding of another severity is still printed above but enters none of the three
        // counts.
        if (f.severity == 4) ++errors;
        else if (f.severity == 3) ++warnings;
        else if (f.severity == 2) ++infos;
    }
    out << fmt::format("{} errors, {} warnings, {} info\n", errors, warnings, infos);
    // Only errors stop the build. Two errors and a warning give {true, 2}; warnings alone give the
    // default outcome.
    if (errors != 0) return {true, errors};
    if (warnings != 0) out << fmt::format("Validation passed with {} warnings\n", warnings);
    return {};
}

// Returns the exit code. The caller may pass an input it has already opened; with a null pointer
// run_build opens it itself.
int run_build(const BuildInputs& inputs, const Services& services, std::ostream& out, std::ostream& err,
              OpenedInput* opened) {
    // Writing over the input would destroy the book being read.
    if (paths::same_file(inputs.input, inputs.output)) {
        err << fmt::format("Error: the output {} is the input file; choose another output path\n", shown(inputs.output));
        return 1;
    }

    // 1. fonts
    std::optional<std::vector<fonts::FontFace>> faces;
    // Done before the input is opened here, so a bad font ends the run without extracting anything
    // in this function.
    if (!inputs.embed_fonts.empty()) {
        auto inspected = fonts::inspect_embed_font(inputs.embed_fonts, inputs.font_family);
        if (!inspected) {
            err << fmt::format("Error: {}\n", inspected.error());
            return 1;
        }
        faces = std::move(*inspected);
    }

    // 2. input kind, 3. source bytes
    const bool is_epub = paths::has_extension(inputs.input, "epub");
    std::optional<EpubSource> source;
    if (inputs.embed_source) {
        if (is_epub) {
            auto size = readable_size(inputs.input);
            if (size) {
                // Only the size is known so far; the bytes are read by EpubSource::read when the
                // writer asks. If the size can't be had, source stays empty and the book is built
                // without it.
                err << fmt::format("SRCS: embedding {} bytes of EPUB source\n", *size);
                source.emplace(inputs.input, *size);
            } else {
                err << fmt::format("Warning: could not read EPUB for SRCS embedding: {}\n", size.error());
            }
        } else {
            err << "Note: EPUB source embedding skipped for non-EPUB input\n";
        }
    }

    // 4. OPF path; the extraction folder is removed on every way out
    std::optional<OpenedInput> own;
    // own lives to the end of the function, so the pointer holds for all later steps whether the
    // input came from the caller or was opened here.
    if (!opened) opened = &own.emplace(open_input(inputs.input));
    err << opened->extraction_log;
    if (opened->extraction_error) {
        err << fmt::format("Error extracting EPUB: {}\n", *opened->extraction_error);
        out << kCouldNotProcess;
        return 1;
    }
    const fs::path& opf_path = opened->opf_path;
    // Removes the folder before returning, for the aborted pre-flight. release() gives up
    // ownership, so nothing else should remove it after this.
    auto remove_folder = [&] {
        if (!opened->extracted.folder().empty()) paths::remove_temp_dir(opened->extracted.release());
    };

    // 5. the book, opened once
    const auto& book = opened->book;

    // 6. pre-flight
    PreflightOutcome preflight;
    // A package that didn't open can't be checked, which is only a warning at this point; the same
    // error becomes the build's result in step 8 and ends the run in step 9.
    if (book) {
        preflight = run_preflight(*book, inputs.skip_validation, services, out, err);
    } else if (inputs.skip_validation) {
        out << "Skipping KDP validation (--no-validate)\n";
    } else {
        out << fmt::format("Validating {} against Kindle Publishing Guidelines v{}\n", shown(opf_path), kGuidelineVersion);
        err << fmt::format("Warning: could not parse OPF for pre-flight validation ({}): {}\n", shown(opf_path),
                           book.error());
    }
    if (preflight.abort) {
        remove_folder();
        err << fmt::format("Build aborted: {} validation errors. Run with --no-validate to skip.\n", preflight.errors);
        out << kCouldNotBuild;
        return 1;
    }

    // 7. readback expectations
    mobi_check::ReadbackOptions expectations;
    if (book) expectations = expectations_from(book->package);

    // 8. build, into a temporary file beside the output that only a clean readback moves into place; the
    // extraction folder goes whatever the outcome, from the moment the writer has read the book (while the output
    // is written, flushed, read back and moved into place)
    std::jthread removing;
    // Called by the writer through inputs_read and again after the build. The second call relies
    // on the folder being empty once released, and then does nothing. The path is captured by
    // value, so the thread doesn't depend on opened.
    auto remove_extraction = [&] {
        if (!opened->extracted.folder().empty())
            removing = parallel::beside([folder = opened->extracted.release()] { paths::remove_temp_dir(folder); });
    };
    std::expected<void, std::string> built;
    auto staged = StagedOutput::create(inputs.output);
    if (!staged) {
        built = std::unexpected(staged.error());
    } else if (book) {
        // Leaves its result in built, so the serial and the arena branch can run the same
        // callable.
        auto build = [&] {
            built = services.build_mobi(BuildRequest{*book, staged->path(), inputs, source, faces, remove_extraction});
        };
        // A book built on one thread starts no thread pool (its images still get theirs); a dictionary's encoder
        // keeps its one-thread pool. Under a process limit with little room the pool is kept within it, a few
        // threads left for the work beside it; a thread that still can't start ends the build with the reason.
        int threads = build_threads(inputs.input);
        // The limit lasts as long as this object, so it is declared outside the if and covers the
        // whole build below.
        std::optional<tbb::global_control> within_limit;
        const int pool = tbb::info::default_concurrency();
        if (const int available = parallel::threads_available(pool); available < pool) {
            // With 16 processors and room for 10 threads the cap is 7, and a build that wanted 12
            // gets 7. With room for 2 the difference is negative and the cap is held at 1.
            const int cap = std::max(1, available - 3);
            within_limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(cap));
            threads = std::min(threads, cap);
        }
        try {
            // Within a process limit even a dictionary goes the serial way when it is down to one
            // thread; without one it gets an arena of one.
            if (threads == 1 && (book->content_profile != profile::ContentProfile::Dictionary || within_limit)) {
                parallel::Serial serial;
                build();
            } else {
                tbb::task_arena(threads).execute(build);
            }
        } catch (const std::exception& e) {
            // Any other exception is passed on; only a failed thread start is turned into an
            // ordinary build error.
            if (!parallel::is_thread_start_failure(e)) throw;
            built = std::unexpected(fmt::format("cannot start the threads the build needs ({})", e.what()));
        }
    } else {
        built = std::unexpected(book.error());
    }
    // Covers the ways on which the writer never reported the book as read: no staged file, no
    // opened book, or a build that ended early.
    remove_extraction();

    // 9. build failure
    if (!built) {
        err << fmt::format("Error: {}\n", built.error());
        // A size error gets its own outcome line; all other build errors share the general one.
        out << (names_size(built.error()) ? kTooBig : kCouldNotBuild);
        return 1;
    }

    // 10. readback, while the written book is flushed to disk; a failed one leaves nothing at the output path
    std::expected<void, std::string> flushed;
    // The thread writes flushed through a reference, so the value may be read only after the join
    // below. Being declared after flushed, the thread is also joined first if self_check throws.
    std::jthread flushing = parallel::beside([&] { flushed = staged->flush(); });
    // Reads the staged file, while report_readback is given the final path, the one the user
    // knows.
    auto report = services.self_check(staged->path(), expectations);
    if (flushing.joinable()) flushing.join();
    if (!flushed) {
        err << fmt::format("Error: {}\n", flushed.error());
        out << kCouldNotBuild;
        return 1;
    }
    if (!report) {
        // A check that couldn't run is no verdict on the book: it is reported and the file is
        // still moved into place. A bad verdict returns before commit.
        err << fmt::format("Warning: MOBI post-build check could not run: {}\n", report.error());
    } else if (auto verdict = services.report_readback(inputs.output, *report); !verdict) {
        err << fmt::format("Error: {}\n", verdict.error());
        out << kCouldNotBuild;
        return 1;
    }
    // Until this succeeds the book exists only under its staged name, so the success line is
    // printed after it.
    if (auto moved = staged->commit(); !moved) {
        err << fmt::format("Error: {}\n", moved.error());
        out << kCouldNotBuild;
        return 1;
    }

    // 11.
    out << kBuilt;
    return 0;
}

int run_build_subcommand(const cli::Build& args, const Services& services, std::ostream& out, std::ostream& err) {
    if (args.kf8_only)
        err << "Note: --kf8-only is now the default for non-dictionary builds and has no effect. Dictionaries still "
               "build as dual-format MOBI7+KF8 because Kindle's lookup popup requires the MOBI7 INDX format.\n";
    // Opened before the options are settled, because whether the book is a dictionary decides the
    // container and with it the default extension.
    OpenedInput opened = open_input(args.input);
    // An input that failed to open counts as a book here; run_build then reports the failure.
    const bool dictionary = declares_dictionary(opened);
    bool dual = false;
    // The order matters: a dictionary is dual whatever the flags, then --legacy-mobi, then
    // --mobi-ext, so at most one of these notes is printed.
    if (dictionary) {
        dual = true;
        if (args.legacy_mobi)
            err << "Note: --legacy-mobi is implicit for dictionary builds (dictionaries always use MOBI7 INDX).\n";
    } else if (args.legacy_mobi) {
        dual = true;
        err << "Building dual-format MOBI7+KF8 (.mobi). Modern Kindles prefer KF8-only .azw3. Drop --legacy-mobi to "
               "use the modern default.\n";
    } else if (args.mobi_ext) {
        dual = true;
        err << "Warning: --mobi-ext is deprecated and now builds the same dual MOBI7+KF8 as --legacy-mobi. Naming "
               "KF8-only bytes .mobi showed the library cover but left a book no Kindle would open (issue #24); the "
               "dual container gives you both. Pass --legacy-mobi instead.\n";
    }

    BuildInputs in;
    in.input = args.input;
    // A given output path is kept as it is. Otherwise book.epub becomes book.mobi for a dual build
    // and book.azw3 for a KF8-only one.
    in.output = args.output ? *args.output : paths::with_extension(args.input, dual ? "mobi" : "azw3");
    in.options.kf8_only = !dual;
    // Can only be true for an output path the user gave, since the default .mobi name goes with a
    // dual build.
    if (in.options.kf8_only && paths::has_extension(in.output, "mobi"))
        err << fmt::format("Warning: writing KF8-only bytes to {}. Kindle devices show the cover for a .mobi but refuse "
                           "to open it when the payload has no MOBI7 layer (issue #24). Use .azw3, or pass "
                           "--legacy-mobi for a dual MOBI7+KF8 .mobi that opens.\n",
                           shown(in.output));

    auto doc_type = cli::parse_doc_type(args.doc_type);
    if (!doc_type) {
        err << doc_type.error() << '\n';
        return 1;
    }
    in.options.doc_type = *doc_type;
    in.options.no_compress = args.no_compress;
    in.options.headwords_only = args.headwords_only;
    // The no_ arguments are turned round here, as the build's own fields say what to do, not what
    // to leave out.
    in.embed_source = !args.no_embed_source;
    in.options.include_cmet = args.include_cmet;
    in.options.no_hd_images = args.no_hd_images;
    in.options.creator_tag = args.creator_tag;
    in.options.kindle_limits = !args.no_kindle_limits;
    in.skip_validation = args.no_validate;
    in.options.self_check = !args.no_self_check;
    // The flag or the environment variable is enough to turn this on; the variable can't turn off
    // a flag that was given.
    in.options.strict_accents = args.strict_accents || cli::env_flag("FLINTMOOR_STRICT_ACCENTS");
    in.options.fold_accents = args.fold_accents || cli::env_flag("FLINTMOOR_FOLD_ACCENTS");
    in.options.force_user_fonts = args.force_user_fonts;
    in.embed_fonts = args.embed_font;
    in.font_family = args.font_family;
    // Passes the opened input along, so an EPUB isn't extracted a second time.
    return run_build(in, services, out, err, &opened);
}

// The older command line always builds dual format and takes its output path as given. Fields not
// set here keep the defaults of BuildInputs.
BuildInputs legacy_inputs(const cli::Legacy& legacy) {
    BuildInputs in;
    in.input = legacy.input;
    in.output = legacy.output;
    in.options.kf8_only = false;
    in.skip_validation = legacy.no_validate;
    in.options.self_check = legacy.self_check;
    in.options.strict_accents = legacy.strict_accents;
    in.options.fold_accents = legacy.fold_accents;
    return in;
}

}  // namespace flintmoor::build

namespace flintmoor::commands {

int run_build_command(const cli::Build& args) {
    return build::run_build_subcommand(args, build::default_services(), std::cout, std::cerr);
}

int run_legacy_command(const cli::Legacy& args) {
    // No opened input is passed, so run_build opens this one and owns it.
    return build::run_build(build::legacy_inputs(args), build::default_services(), std::cout, std::cerr);
}

}  // namespace flintmoor::commands
