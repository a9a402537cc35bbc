// The thumbnail command: installs a book's thumbnail record as the library tile of a mounted Kindle, with a
// backup copy on the volume.
#include "cli/cli.hpp"
#include "paths.hpp"
#include "staged_output.hpp"
#include "text.hpp"
#include "cli/commands.hpp"
#include "mobi/mobi_rewrite.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace flintmoor::commands {
namespace {

using mobi_rewrite::RewriteError;

// The text of the first EXTH record of a type when it is UTF-8 and not empty.
std::optional<std::string> exth_string(const mobi_rewrite::Record0& record, std::uint32_t type) {
    // The first record of the type decides: if it is empty or not UTF-8 the result is nullopt,
    // even when a later record of the same type would do.
    for (const auto& e : record.exth) {
        if (e.type != type) continue;
        if (e.data.empty() || !text::is_valid_utf8(e.data)) return std::nullopt;
        return e.data;
    }
    return std::nullopt;
}

// A value that can stand inside the tile's file name: no separators, no "..", no control characters.
bool usable_in_name(std::string_view s) {
    // Two dots in a row are refused anywhere in the value, so "a..b" fails as well as "..".
    if (s.empty() || s.find("..") != std::string_view::npos) return false;
    for (const unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// A failed status query counts as "not a directory" instead of throwing.
bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec) && !ec;
}


// Does all checks on the volume, the book and the names before it creates a directory, so a
// refused book leaves the volume untouched. The tile is written before the backup; if the backup
// fails, the call reports an error although the new tile is already in place.
std::expected<std::string, std::string> install(const cli::Thumbnail& args) {
    auto io = [](const std::string& text) { return RewriteError::io(text).message(); };
    // Either directory is enough to accept the volume; system/thumbnails is created later if it is
    // absent.
    if (!is_dir(args.kindle / "system") && !is_dir(args.kindle / "documents"))
        return std::unexpected(fmt::format("{} does not look like a mounted Kindle (no system/ or documents/ directory). "
                                           "Pass the volume root, e.g. --kindle /Volumes/Kindle",
                                           paths::display_path(args.kindle)));
    auto file = mobi_rewrite::read_file(args.input);
    if (!file) return std::unexpected(io(file.error()));
    auto parsed = mobi_rewrite::parse_record0(*file);
    if (!parsed) return std::unexpected(parsed.error().message());

    const auto asin = exth_string(parsed->record0, 113);
    const auto doc_type = exth_string(parsed->record0, 501);
    if (!asin || !doc_type || !parsed->thumbnail_index)
        return std::unexpected(RewriteError{RewriteError::Kind::NoDeviceCover, {}}.message());
    // Both values come from the book and are pasted into a path below, so a separator in one of
    // them could move the file out of its directory.
    if (!usable_in_name(*asin) || !usable_in_name(*doc_type))
        return std::unexpected(RewriteError::malformed(fmt::format("EXTH 113/501 are {}/{}, which cannot form a filename",
                                                                   mobi_rewrite::debug_quote(*asin), mobi_rewrite::debug_quote(*doc_type)))
                                   .message());

    // A record ends where the next one starts, and the last ends at the end of the file. With
    // offsets 100, 300, 700 and a 900-byte file, index 2 gives bytes 700 to 900 and index 3 is
    // refused.
    const std::uint64_t i = *parsed->thumbnail_index;
    const auto& offsets = parsed->offsets;
    const std::uint64_t start = i < offsets.size() ? offsets[i] : 0;
    const std::uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : file->size();
    // Must come before substr, which throws when start is past the end; start <= end also keeps
    // the length from wrapping round.
    if (i >= offsets.size() || start > end || end > file->size())
        return std::unexpected(RewriteError::malformed(fmt::format("thumbnail record {} is out of bounds", i)).message());
    const std::string_view bytes = std::string_view(*file).substr(start, end - start);

    const std::string name = fmt::format("thumbnail_{}_{}_portrait.jpg", *asin, *doc_type);
    std::error_code ec;
    const auto tiles = args.kindle / "system" / "thumbnails";
    std::filesystem::create_directories(tiles, ec);
    if (ec) return std::unexpected(io(ec.message()));
    const auto tile = tiles / name;
    // Asked before the write, since afterwards the tile exists either way; it only chooses between
    // "Replaced" and "Wrote".
    const bool existed = std::filesystem::exists(tile, ec) && !ec;
    if (auto w = write_whole_file(tile, bytes); !w) return std::unexpected(io(w.error()));

    const auto backups = args.kindle / "amazon-cover-bug";
    std::filesystem::create_directories(backups, ec);
    if (ec) return std::unexpected(io(ec.message()));
    // Same file name as the tile, so the backup can be copied over it without renaming.
    const auto backup = backups / name;
    if (auto w = write_whole_file(backup, bytes); !w) return std::unexpected(io(w.error()));

    return fmt::format("{} {} ({} bytes)\nBackup copy: {}\nEject the Kindle to see the tile update. If a later sync puts "
                       "the Amazon placeholder back, copy the backup over it again.\n",
                       existed ? "Replaced" : "Wrote", paths::display_path(tile), bytes.size(), paths::display_path(backup));
}

}  // namespace

// Returns the exit status: the report goes to standard output with 0, a failure to standard error
// with 1.
int run_thumbnail_command(const cli::Thumbnail& args) {
    auto result = install(args);
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error());
        return 1;
    }
    std::fputs(result->c_str(), stdout);
    return 0;
}

}  // namespace flintmoor::commands
