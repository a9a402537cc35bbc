// The comic command: checks its options, fills the comic build's options and runs the build.
#include "cli/cli.hpp"
#include "comic/comic.hpp"
#include "cli/commands.hpp"
#include "paths.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

namespace flintmoor::commands {

// Turns the parsed command-line options into a comic build and reports the outcome on stderr,
// returning 0 on success and 1 for an unknown device or a failed build. The device is looked up
// first, so a bad name ends the run before other options are looked at. One choice, dual or
// KF8-only, then steers the rest: the warnings, the default extension, the kf8_only option and the
// closing message. The warnings and notes printed on the way do not stop the build.
int run_comic_command(const cli::Comic& args) {
    auto profile = comic::find_device(args.device);
    if (!profile) {
        fmt::print(stderr, "Error: unknown device '{}'. Valid devices: {}\n", args.device, comic::valid_device_names());
        return 1;
    }
    // Both flags select the same dual container. The messages below form an if/else chain, so when
    // both flags are given only the --legacy-mobi text is printed.
    const bool dual = args.legacy_mobi || args.mobi_ext;
    if (comic::is_pre_kf8(profile->name) && !dual)
        fmt::print(stderr,
                   "Warning: --device {} is a pre-KF8 Kindle, which cannot open the KF8-only .azw3 this writes by "
                   "default. Add --legacy-mobi for a dual MOBI7+KF8 file those devices can read.\n",
                   profile->name);
    if (args.kf8_only)
        fmt::print(stderr, "Note: --kf8-only is now the default for comic builds and has no effect. Pass --legacy-mobi "
                           "for the old dual MOBI7+KF8 behavior.\n");
    if (args.legacy_mobi)
        fmt::print(stderr, "Building dual-format MOBI7+KF8 (.mobi). Modern Kindles prefer KF8-only .azw3. Drop "
                           "--legacy-mobi to use the modern default.\n");
    else if (args.mobi_ext)
        fmt::print(stderr,
                   "Warning: --mobi-ext is deprecated and now builds the same dual MOBI7+KF8 as --legacy-mobi. Naming "
                   "KF8-only bytes .mobi showed the library cover but left a book no Kindle would open (issue #24); the "
                   "dual container gives you both. Pass --legacy-mobi instead.\n");
    // An output path given by the user is taken as it is. The format follows `dual` alone, not the
    // file name, which is why the next check compares the two.
    const cli::Path output = args.output ? *args.output : paths::with_extension(args.input, dual ? "mobi" : "azw3");
    if (!dual && paths::has_extension(output, "mobi"))
        fmt::print(stderr,
                   "Warning: writing KF8-only bytes to {}. Kindle devices show the cover for a .mobi but refuse to open "
                   "it when the payload has no MOBI7 layer (issue #24). Use .azw3, or pass --legacy-mobi for a dual "
                   "MOBI7+KF8 .mobi that opens.\n",
                   paths::display_path(output));
    auto doc_type = cli::parse_doc_type_or_exit(args.doc_type);

    comic::ComicOptions o;
    if (args.cover) {
        const std::string& v = *args.cover;
        // The value stays a path unless it reads as a page number of at least 1. "3" and "+3" give
        // page 3; "3a", "-1" and "0" stay paths, and so does a number too large for 64 bits,
        // because from_chars then reports an error.
        bool is_path = true;
        if (!v.empty() && v != "+" && v != "-") {
            std::string_view digits = v;
            // std::from_chars accepts no leading plus sign, so it is taken off here. A bare "+"
            // was ruled out above, so at least one character is left.
            if (digits.front() == '+') digits.remove_prefix(1);
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (all_digits && ec == std::errc() && end == digits.data() + digits.size()) {
                if (n >= 1) {
                    o.cover.value = n;
                    is_path = false;
                } else {
                    fmt::print(stderr, "Warning: cover page number must be >= 1, treating as file path\n");
                }
            }
        }
        if (is_path) o.cover.value = cli::Path(v);
    }
    if (args.no_embed_source) fmt::print(stderr, "Note: --no-embed-source is now the default for comics and has no effect\n");

    o.doc_type = doc_type;
    o.title = args.title;
    o.author = args.author;
    o.language = args.language;
    o.panel_reading_order = args.panel_reading_order;
    o.max_height = args.max_height;
    o.rtl = args.rtl;
    o.split_spreads = !args.no_split;
    o.enhance = !args.no_enhance;
    o.webtoon = args.webtoon;
    o.panel_view = !args.no_panel_view;
    o.embed_source = args.embed_source;
    o.rotate_spreads = args.rotate_spreads;
    o.no_optimize = args.no_optimize;
    o.cover_fill = args.cover_fill;
    // The negative flag wins when both are given.
    o.kindle_limits = args.kindle_limits && !args.no_kindle_limits;
    o.kf8_only = !dual;
    o.self_check = !args.no_self_check;
    o.legacy_parity = args.legacy_parity;
    // Level 0 replaces whatever --crop says when --no-crop is given.
    o.crop_level = args.no_crop ? 0 : args.crop;
    o.jpeg_quality = args.jpeg_quality;

    auto result = comic::build_comic(args.input, output, *profile, o);
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error());
        return 1;
    }
    fmt::print(stderr, "Comic {} built successfully: {}\n", dual ? "MOBI" : "AZW3", paths::display_path(output));
    return 0;
}

}  // namespace flintmoor::commands
