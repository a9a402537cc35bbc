#pragma once
// Paths as the commands use them: output names made from the input's, file names and extensions read the
// way a user sees them, paths shown as text, and the removal of a finished temporary folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace flintmoor::paths {

// Removes a folder and everything in it; never fails its caller (a failed removal only warns).
void remove_temp_dir(const std::filesystem::path& dir);

// The path with the last extension of its file name replaced by `ext` (or ".ext" added when it has
// none; a leading "." of a file name does not start an extension).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);
// The input path with its last component replaced by `name`; "./name" when the input has no parent.
std::filesystem::path sibling_path(const std::filesystem::path& input, const std::filesystem::path& name);
// The file name without its last extension, as text (invalid UTF-8 replaced); absent when the path
// has no file name (empty, a root, or ending in "..").
std::optional<std::string> file_stem(const std::filesystem::path& path);
// The last extension of the file name, as text; absent when there is none.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// True when the file name's extension is exactly `ext` ignoring ASCII case (used with "epub", "mobi").
bool has_extension(const std::filesystem::path& path, std::string_view ext);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
// Whether the two paths name one existing file, whatever the spelling (relative, "..", symbolic links,
// hard links); false when either does not exist.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace flintmoor::paths
