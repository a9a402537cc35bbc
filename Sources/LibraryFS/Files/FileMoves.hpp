#pragma once
// Moving book files without ever replacing another file.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tomery::libraryfs {

// Why an item was not moved. `code` is std::errc::file_exists when the target is taken.
struct MoveError {
    std::error_code code;
    std::string message;  // for people: names both paths and the reason

    bool targetExists() const { return code == std::errc::file_exists; }
};

// Moves one file or folder from `source` to `target` (whose folder must exist) and never replaces anything at
// `target`: when an item is there, nothing happens and the error says so.
//
// Within one file system this is a single rename that refuses an existing target. A change of letter case only
// (on a volume that ignores case) goes through a temporary name beside the item. Across file systems a regular
// file is copied under a temporary name beside the target, flushed, checked against the source (size and
// SHA-256), published under the target name (again refusing an existing item), and only then is the source
// removed; when any step fails the copy is removed and the source stays. Folders are not moved across file
// systems.
std::expected<void, MoveError> moveItem(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the regular file `source` to a new file `target` (refusing an existing item), with the source's
// permissions. The failing step's own error (ENOSPC, EROFS, EDQUOT…) when it can't; no part of a copy is left then.
std::error_code copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
// Puts a second copy of the regular file `source` at `target` (whose folder must exist) and leaves the source as it
// is, never replacing anything at `target`. Within one file system the copy is a hard link; across file systems,
// or where links are refused, a checked copy as moveItem makes one. A move that must leave a file at every instant
// places the copy, records it and only then removes the source.
std::expected<void, MoveError> placeCopy(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether two paths hold the same regular file: one file under two names, or equal size and SHA-256.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The SHA-256 digest of a file (read in pieces of 1 MiB) as 64 lower-case hexadecimal digits; an error when it
// can’t be read.
std::expected<std::string, std::error_code> fileSHA256(const std::filesystem::path& file);

}  // namespace tomery::libraryfs
