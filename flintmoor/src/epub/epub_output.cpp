// The epub2 and epub3 subcommands: input, output path, book or dictionary, and the status line.
#include "cli/cli.hpp"
#include "paths.hpp"
#include "cli/commands.hpp"
#include "epub/epub_build.hpp"
#include "staged_output.hpp"
#include "text.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <iostream>

namespace flintmoor::commands {
namespace {

// Runs the two EPUB output commands through one shared function that picks the output path,
// unpacks an EPUB input if needed, loads the package and hands it to the dictionary or the book
// writer. The command wrappers only turn their arguments into a version, a mode and language
// codes. Messages go to stderr, and the exit code is 0 on success and 1 on failure.
struct DictionaryCodes {
    std::string source;
    std::string target;
};

// Auto decides from package metadata, Book rules out the dictionary layer, and Explicit takes the
// caller's codes. The mode matters only for version 3.
enum class Mode { Auto, Book, Explicit };

int run_epub_output(const cli::Path& input, const std::optional<cli::Path>& output, int version,
                    const std::optional<std::string>& title, const std::optional<std::string>& author, Mode mode,
                    const DictionaryCodes& explicit_codes) {
    const auto word = version == 2 ? "epub2" : "epub3";
    // Without an output path, an input with the stem "words" gives "words.epub3.epub" for version
    // 3; "book" stands in when there is no stem.
    const cli::Path out = output ? *output
                                 : paths::sibling_path(input, fmt::format("{}.{}.epub", paths::file_stem(input).value_or("book"), word));
    // Checked before anything is opened or written, so the source cannot be replaced by its own
    // output.
    if (paths::same_file(input, out)) {
        fmt::print(stderr, "Error: the output {} is the input file; choose another output path\n", paths::display_path(out));
        return 1;
    }
    std::optional<opf::ExtractedEpub> extracted;
    cli::Path opf_path = input;
    if (paths::has_extension(input, "epub")) {
        auto opened = opf::open_epub(input, &std::cerr);
        if (!opened) {
            fmt::print(stderr, "Error extracting EPUB: {}\n", opened.error());
            return 1;
        }
        extracted = std::move(*opened);
        opf_path = extracted->opf_path();
    }

    // From here errors are stored instead of returned, so the extracted folder is removed on
    // failure as well.
    std::expected<void, std::string> result;
    auto package = extracted ? opf::load_package(opf_path, extracted->folder()) : opf::load_package(opf_path);
    if (!package) {
        result = std::unexpected(package.error());
    } else {
        epub_build::EpubWriterOptions options{title, author, std::nullopt};
        std::optional<DictionaryCodes> dictionary;
        if (version == 3) {
            if (mode == Mode::Explicit) {
                dictionary = explicit_codes;
            } else if (mode == Mode::Auto) {
                // A declared input language is tried first, then an output language alone, then a
                // "dictionary" type in any letter case. Empty codes are filled in by the writer:
                // output "de" with package language "en" gives source "en" and target "de".
                if (!package->dictionary_in_language.empty())
                    dictionary = DictionaryCodes{package->dictionary_in_language, package->dictionary_out_language};
                else if (!package->dictionary_out_language.empty())
                    dictionary = DictionaryCodes{"", package->dictionary_out_language};
                else
                    for (const auto& t : package->dc_types)
                        if (text::iequals_ascii(t, "dictionary")) {
                            dictionary = DictionaryCodes{};
                            break;
                        }
            }
        }
        if (dictionary)
            result = epub_build::write_epub3_dictionary(*package, out, options, dictionary->source, dictionary->target);
        else
            result = epub_build::write_epub_book(*package, out, options, version);
    }
    // Must follow the writer call, which still reads the spine documents from this folder.
    if (extracted) paths::remove_temp_dir(extracted->release());
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error());
        return 1;
    }
    fmt::print(stderr, "Wrote {} to {}\n", version == 2 ? "EPUB2" : "EPUB3", paths::display_path(out));
    return 0;
}

}  // namespace

int run_epub2_command(const cli::Epub2& args) {
    return run_epub_output(args.input, args.output, 2, args.title, args.author, Mode::Auto, {});
}

// The book flag wins over language codes. A dictionary list with fewer than two values leaves the
// mode at Auto, and values after the second are ignored.
int run_epub3_command(const cli::Epub3& args) {
    Mode mode = Mode::Auto;
    DictionaryCodes codes;
    if (args.book) {
        mode = Mode::Book;
    } else if (args.dictionary && args.dictionary->size() >= 2) {
        mode = Mode::Explicit;
        codes = {(*args.dictionary)[0], (*args.dictionary)[1]};
    }
    return run_epub_output(args.input, args.output, 3, args.title, args.author, mode, codes);
}

}  // namespace flintmoor::commands
